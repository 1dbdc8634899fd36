// What every benchmark prints with its figures (the test host's build type,
// the load average), a bound for its waits, and Chromium on the test host.
import { existsSync, readFileSync } from "node:fs";
import { loadavg } from "node:os";
import { dirname, join } from "node:path";
import type { Session } from "../journeys/harness";

export function loadAverage(): string {
  return loadavg()
    .map((x) => x.toFixed(2))
    .join(" ");
}

// The build type of the tree a program was built in, from its CMake cache.
export function buildTypeOf(program: string): string {
  let dir = dirname(program);
  for (let i = 0; i < 6; i++) {
    const cache = join(dir, "CMakeCache.txt");
    if (existsSync(cache)) return /^CMAKE_BUILD_TYPE:\w+=(.*)$/m.exec(readFileSync(cache, "utf8"))?.[1] || "unknown";
    dir = dirname(dir);
  }
  return "unknown";
}

// One line naming the test host the figures come from.
export function hostLine(): string {
  const program = process.env.ORVESTA_TESTHOST ?? "";
  const type = buildTypeOf(program);
  const warn = type === "Release" ? "" : "; not a release build, the figures are not comparable";
  return `test host ${program} (${type} build${warn}); load average ${loadAverage()}`;
}

// The work, or an error naming what was waited for once `ms` have passed.
export async function within<T>(what: string, ms: number, work: Promise<T>): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${(ms / 1000).toFixed(0)} s waiting for ${what}`)), ms);
  });
  try {
    return await Promise.race([work, late]);
  } finally {
    clearTimeout(timer);
  }
}

// Chromium, 1400 by 900, on the test host's page once the list shows a row;
// its close is pushed onto `stops`.
export async function openOnList(
  h: typeof import("../journeys/harness"),
  url: string,
  stops: (() => Promise<void>)[],
): Promise<Session> {
  const session = await within("Chromium to start", 60_000, h.openBrowser({ viewport: { width: 1400, height: 900 } }));
  stops.push(() => session.close());
  session.page.setDefaultTimeout(30_000);
  await session.page.goto(url, { timeout: 30_000 });
  await session.page.locator(".msg-row").first().waitFor({ timeout: 60_000 });
  return session;
}

export interface CpuProfile {
  nodes: { id: number; callFrame: { functionName: string; url: string; lineNumber: number }; children?: number[] }[];
  samples?: number[];
  timeDeltas?: number[];
}

// The functions the page spent the most time in (self time), and its total.
export function printProfile(p: CpuProfile, title: string) {
  const self = new Map<number, number>();
  (p.samples ?? []).forEach((id, i) => self.set(id, (self.get(id) ?? 0) + (p.timeDeltas?.[i] ?? 0) / 1000));
  const byName = new Map<string, number>();
  let busy = 0;
  for (const n of p.nodes) {
    const ms = self.get(n.id) ?? 0;
    const f = n.callFrame;
    if (f.functionName === "(idle)" || f.functionName === "(program)") continue;
    busy += ms;
    const name = `${f.functionName || "(anonymous)"} ${f.url.split("/").pop()}:${f.lineNumber + 1}`;
    byName.set(name, (byName.get(name) ?? 0) + ms);
  }
  console.log(`  ${title}: ${busy.toFixed(0)} ms busy; most self time:`);
  for (const [name, ms] of [...byName].sort((a, b) => b[1] - a[1]).slice(0, 25)) console.log(`    ${ms.toFixed(1).padStart(8)} ms  ${name}`);
}
