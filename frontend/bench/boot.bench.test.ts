// Start-up of the interface with a large account: from opening the page to
// its first paint, the boot's reads answered, the inbox's first rows on
// screen and "Up to date" in the status bar. Prints figures; needs the test host and the
// mail-server fixtures (scripts/bench-frontend provides both), else it says
// so and measures nothing.
import { readFileSync } from "node:fs";
import { afterAll, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { hostLine, loadAverage, printProfile } from "./benchenv";

const ready = !!(process.env.ORVESTA_TESTHOST && process.env.ORVESTA_FRONTEND_DIST && process.env.ORVESTA_FIXTURES);
const COUNT = Number(process.env.BENCH_BOOT_MESSAGES ?? 10_000);
const RUNS = Number(process.env.BENCH_BOOT_RUNS ?? 5);
const PAGE = 100;

type Harness = typeof import("../journeys/harness");
const stops: (() => Promise<void>)[] = [];
afterAll(async () => {
  for (const s of stops.reverse()) await s();
});

function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

function line(name: string, ms: number[], goal: string) {
  if (ms.some((x) => !Number.isFinite(x))) {
    console.log(`${name}: not measured (the page sets no such mark)`);
    return;
  }
  console.log(`${name}: median ${median(ms).toFixed(0)} ms, runs ${ms.map((x) => x.toFixed(0)).join(", ")} (${goal})`);
}

// One line per moment of the boots; `offset` (per run, or one for all) is
// added to every figure.
function report(runs: BootTimes[], offset: number | number[]) {
  const add = (i: number) => (typeof offset === "number" ? offset : offset[i]);
  const col = (f: (t: BootTimes) => number) => runs.map((t, i) => f(t) + add(i));
  line("  the script starts (orvesta:boot-start)", col((t) => t.scriptStart), "not a goal");
  line("  first contentful paint", col((t) => t.contentfulPaint), "the window's goal from exec: 1 s, scripts/bench-window");
  line("  first frame of the interface's layout (orvesta:first-paint)", col((t) => t.firstPaint), "not a goal");
  line("  boot reads answered (orvesta:boot-answered)", col((t) => t.bootAnswered), "not a goal");
  line("  first rows painted (orvesta:rows-painted)", col((t) => t.rowsPainted), "not a goal");
  line("  first rows painted, seen by the frame observer", col((t) => t.rowsSeen), "the window's goal from exec: 1.5 s");
  line("  first rows painted under the inbox's title", col((t) => t.folderRowsSeen), "not a goal; later than the above when the unified list was shown first");
  line("  status bar \"Up to date\"", col((t) => t.upToDate), "not a goal");
}

// What a boot shows and when, on the page's clock (from the start of the
// navigation): the browser's first contentful paint, the interface's own
// marks when it sets them, and, seen by an observer of the page's frames,
// the frame after which the first message rows were on screen.
interface BootTimes {
  scriptStart: number;
  contentfulPaint: number;
  firstPaint: number;
  bootAnswered: number;
  rowsPainted: number;
  rowsSeen: number;
  folderRowsSeen: number;
  upToDate: number;
}

// Runs in the page before its own scripts: watches every frame for the
// first message rows and notes the end of the frame that painted them (and
// of the first that painted rows under a folder's title rather than the
// unified list's), and the frame in which the status bar first read "Up to
// date".
function rowsWatcher() {
  const w = window as unknown as { __rowsSeenAt?: number; __folderRowsSeenAt?: number; __upToDateAt?: number };
  const afterFrame = (note: (t: number) => void) => {
    // Rows in the document at this frame's start are in this frame: the
    // message posted now arrives once the frame has been produced.
    const ch = new MessageChannel();
    ch.port1.onmessage = () => note(performance.now());
    ch.port2.postMessage(null);
  };
  let rows = false;
  let folderRows = false;
  const look = () => {
    if (w.__upToDateAt === undefined && document.querySelector("footer.statusbar")?.textContent?.includes("Up to date")) {
      w.__upToDateAt = performance.now();
    }
    const shown = !!document.querySelector(".msg-row");
    if (!rows && shown) {
      rows = true;
      afterFrame((t) => (w.__rowsSeenAt = t));
    }
    if (!folderRows && shown && document.querySelector("h1.list-title")?.textContent !== "All Inboxes") {
      folderRows = true;
      afterFrame((t) => (w.__folderRowsSeenAt = t));
    }
    if (!rows || !folderRows || w.__upToDateAt === undefined) requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
}

// Opens the page and waits until the inbox's first rows are painted, then
// until the status bar says "Up to date".
async function timeBoot(page: Page, url: string): Promise<BootTimes> {
  await page.goto(url);
  await page.locator(".msg-row").first().waitFor({ timeout: 120_000 });
  await page.waitForFunction(() => (window as unknown as { __folderRowsSeenAt?: number }).__folderRowsSeenAt !== undefined, null, { timeout: 120_000 });
  await page.locator("footer.statusbar", { hasText: "Up to date" }).waitFor({ timeout: 120_000 });
  await page.waitForFunction(() => (window as unknown as { __upToDateAt?: number }).__upToDateAt !== undefined, null, { timeout: 120_000 });
  const t = await page.evaluate(() => {
    const mark = (name: string) => performance.getEntriesByName(name, "mark")[0]?.startTime ?? NaN;
    const fcp = performance.getEntriesByType("paint").find((e) => e.name === "first-contentful-paint")?.startTime ?? NaN;
    return {
      scriptStart: mark("orvesta:boot-start"),
      contentfulPaint: fcp,
      firstPaint: mark("orvesta:first-paint"),
      bootAnswered: mark("orvesta:boot-answered"),
      rowsPainted: mark("orvesta:rows-painted"),
      rowsSeen: (window as unknown as { __rowsSeenAt: number }).__rowsSeenAt,
      folderRowsSeen: (window as unknown as { __folderRowsSeenAt: number }).__folderRowsSeenAt,
      upToDate: (window as unknown as { __upToDateAt: number }).__upToDateAt,
    };
  });
  return t;
}

// BENCH_BOOT_TRACE=1: the first boot's timeline, from the page: each bridge
// call (method, start, duration), the events as they arrive, and the
// status bar's texts.
const TRACE = process.env.BENCH_BOOT_TRACE === "1";

function methodNames(): Map<number, string> {
  const text = readFileSync(new URL("../src/generated/bindings.ts", import.meta.url), "utf8");
  const names = new Map<number, string>();
  let service = "";
  for (const line of text.split("\n")) {
    const svc = /^export const (\w+Service) = \{/.exec(line);
    if (svc) service = svc[1];
    const m = /^ {2}(\w+)\(/.exec(line);
    if (m) names.set(-1, service + "." + m[1]);
    const id = /callByID<.*>\((\d+)/.exec(line);
    if (id && names.has(-1)) names.set(Number(id[1]), names.get(-1)!);
  }
  names.delete(-1);
  return names;
}

function traceScript() {
  const w = window as unknown as { __bootTrace: string[]; fetch: typeof fetch };
  const t0 = performance.now();
  const log: string[] = (w.__bootTrace = []);
  const at = () => (performance.now() - t0).toFixed(0).padStart(5) + " ms ";
  const realFetch = w.fetch.bind(window);
  w.fetch = async (input, init) => {
    const body = typeof init?.body === "string" ? init.body : "";
    const id = /^\{"id":(\d+)/.exec(body)?.[1] ?? "";
    const start = performance.now();
    const res = await realFetch(input, init);
    if (id) log.push(at() + `call ${id} took ${(performance.now() - start).toFixed(0)} ms`);
    return res;
  };
  const RealES = window.EventSource;
  window.EventSource = class extends RealES {
    constructor(url: string | URL, init?: EventSourceInit) {
      super(url, init);
      this.addEventListener("message", (e) => {
        const name = /"name":"([^"]+)"/.exec(String((e as MessageEvent).data))?.[1] ?? "?";
        log.push(at() + "event " + name);
      });
    }
  } as typeof EventSource;
  let last = "";
  const look = () => {
    const text = document.querySelector("footer.statusbar")?.textContent ?? "";
    if (text !== last) log.push(at() + `status bar "${(last = text)}"`);
    const rows = document.querySelectorAll(".msg-row").length;
    if (rows && !log.some((l) => l.includes("first rows"))) log.push(at() + `first rows (${rows})`);
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
  document.addEventListener("DOMContentLoaded", () => log.push(at() + "DOMContentLoaded"));
}

it.skipIf(!ready)(`boot of a ${COUNT}-message account`, { timeout: 1_800_000 }, async () => {
  const h: Harness = await import("../journeys/harness");
  console.log(`boot, ${RUNS} runs: ${hostLine()}`);
  const user = h.newUser("jboot");
  h.mailctl("seed", user.user, "--count", String(COUNT));
  // A configuration directory of this run's own, kept across host restarts.
  const { mkdtempSync } = await import("node:fs");
  const { tmpdir } = await import("node:os");
  const { join } = await import("node:path");
  const configDir = mkdtempSync(join(tmpdir(), "orvesta-boot-bench-"));
  const host = await h.startHost({ configDir });
  let current = host;
  stops.push(async () => {
    await current.stop();
    const { rmSync } = await import("node:fs");
    rmSync(configDir, { recursive: true, force: true });
  });
  const acct = await h.addAccount(host, user, { name: "Boot" });

  // Wait until the engine knows the whole inbox and holds its newest window
  // (older mail is fetched as the list pages down to it).
  const t = performance.now();
  type F = { id: number; role: string; cached: number; total: number; syncing: boolean };
  let inbox: F | undefined;
  for (;;) {
    const folders = await host.call<F[]>("MailService", "Folders", acct.id);
    inbox = folders.find((f) => f.role === "inbox");
    if (inbox && inbox.total >= COUNT && inbox.cached >= PAGE && !inbox.syncing) break;
    if (performance.now() - t > 300_000) throw new Error("the inbox did not sync: " + JSON.stringify(inbox));
    await new Promise((r) => setTimeout(r, 500));
  }
  console.log(`first sync of the inbox (${inbox.cached} of ${COUNT} held): ${((performance.now() - t) / 1000).toFixed(1)} s (not a goal)`);

  const session = await h.openBrowser();
  stops.push(() => session.close());
  await session.context.addInitScript(rowsWatcher);
  if (TRACE) {
    await session.context.addInitScript(traceScript);
    // A JavaScript profile of the same boot (a new page on the same tab).
    const cdp = await session.context.newCDPSession(session.page);
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
    await cdp.send("Profiler.start");
    const traced = await timeBoot(session.page, host.url);
    const { profile } = await cdp.send("Profiler.stop");
    printProfile(profile, "profile of the traced boot");
    await cdp.detach();
    const names = methodNames();
    const trace = await session.page.evaluate(() => {
      const log = (window as unknown as { __bootTrace: string[] }).__bootTrace;
      // Every request of the page: when asked for, how long it waited for a
      // connection, and how long the host took to answer.
      for (const e of performance.getEntriesByType("resource") as PerformanceResourceTiming[]) {
        const url = new URL(e.name);
        log.push(
          `${e.startTime.toFixed(0).padStart(5)} ms (page clock) request ${url.pathname}${url.pathname.startsWith("/_bridge") ? "" : url.search.slice(0, 40)}: ` +
            `waited ${(e.requestStart - e.startTime).toFixed(0)} ms, answered in ${(e.responseStart - e.requestStart).toFixed(0)} ms, done after ${e.duration.toFixed(0)} ms`,
        );
      }
      return log;
    });
    console.log("the traced boot: " + JSON.stringify(traced, (_, v) => (typeof v === "number" ? Math.round(v) : v)));
    console.log("boot timeline (from the page's start):\n" + trace.map((l) => "  " + l.replace(/call (\d+)/, (_, id) => "call " + (names.get(Number(id)) ?? id))).join("\n"));
  }
  const pageRuns: BootTimes[] = [];
  for (let i = 0; i < RUNS; i++) pageRuns.push(await timeBoot(session.page, host.url));
  console.log(`page boots (engine running), on the page's clock; load average after the runs: ${loadAverage()}`);
  report(pageRuns, 0);

  // A new host on the same configuration: the program's own cold start;
  // the host's start is added to each figure.
  const coldRuns: BootTimes[] = [];
  const starts: number[] = [];
  for (let i = 0; i < RUNS; i++) {
    await current.stop();
    const t1 = performance.now();
    current = await h.startHost({ configDir });
    starts.push(performance.now() - t1);
    coldRuns.push(await timeBoot(session.page, current.url));
  }
  console.log(`host start and page boot; load average after the runs: ${loadAverage()}`);
  line("host start", starts, "not a goal");
  report(coldRuns, starts);
  expect(session.pageErrors.map((e) => e.message)).toEqual([]);
});

it.skipIf(ready)("boot benchmark skipped", () => {
  console.log("boot benchmark skipped: run scripts/bench-frontend (it starts the test host and the mail servers)");
});
