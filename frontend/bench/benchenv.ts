// What every benchmark prints with its figures (the test host's build type,
// the load average) and a bound for its waits.
import { existsSync, readFileSync } from "node:fs";
import { loadavg } from "node:os";
import { dirname, join } from "node:path";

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
