// Start-up of the interface with a large account: from opening the page to
// "Up to date" in the status bar, and to the first page of the inbox through
// the page's own bridge. Prints figures; needs the test host and the
// mail-server fixtures (scripts/bench-frontend provides both), else it says
// so and measures nothing.
import { readFileSync } from "node:fs";
import { afterAll, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { methodId } from "../src/lib/fnv";
import { hostLine, loadAverage, printProfile } from "./benchenv";

const ready = !!(process.env.ORVESTA_TESTHOST && process.env.ORVESTA_FRONTEND_DIST && process.env.ORVESTA_FIXTURES);
const COUNT = Number(process.env.BENCH_BOOT_MESSAGES ?? 10_000);
const RUNS = Number(process.env.BENCH_BOOT_RUNS ?? 3);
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
  console.log(`${name}: median ${median(ms).toFixed(0)} ms, runs ${ms.map((x) => x.toFixed(0)).join(", ")} (goal ${goal})`);
}

// Opens the page and times "Up to date", then the first page of the inbox
// asked for from inside the page, as the list asks for it.
async function timeBoot(page: Page, url: string, listId: number, accountId: string, folderId: number): Promise<[number, number]> {
  const t0 = performance.now();
  await page.goto(url);
  await page.locator("footer.statusbar", { hasText: "Up to date" }).waitFor({ timeout: 120_000 });
  const upToDate = performance.now() - t0;
  const items = await page.evaluate(
    async ([id, accountId, folderId, limit]) => {
      const token = new URLSearchParams(location.search).get("token") ?? "";
      const res = await fetch("/_bridge/call", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Orvesta-Token": token },
        body: JSON.stringify({
          id,
          args: [{ accountId, folderId, cursor: "", limit, unreadOnly: false, flaggedOnly: false }],
          callId: "bench-first-page",
        }),
      });
      const text = await res.text();
      const reply = JSON.parse(text) as { result?: { items?: unknown[] } };
      return reply.result?.items?.length ?? text;
    },
    [listId, accountId, folderId, PAGE] as const,
  );
  const done = performance.now() - t0;
  if (items !== PAGE) throw new Error(`the first page: ${items}`);
  return [upToDate, done];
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

  const listId = methodId("MailService", "List");
  const session = await h.openBrowser();
  stops.push(() => session.close());
  if (TRACE) {
    await session.context.addInitScript(traceScript);
    // A JavaScript profile of the same boot (a new page on the same tab).
    const cdp = await session.context.newCDPSession(session.page);
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
    await cdp.send("Profiler.start");
    await timeBoot(session.page, host.url, listId, acct.id, inbox.id);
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
    console.log("boot timeline (from the page's start):\n" + trace.map((l) => "  " + l.replace(/call (\d+)/, (_, id) => "call " + (names.get(Number(id)) ?? id))).join("\n"));
  }
  const pageRuns: [number, number][] = [];
  for (let i = 0; i < RUNS; i++) pageRuns.push(await timeBoot(session.page, host.url, listId, acct.id, inbox.id));
  console.log(`load average after the runs: ${loadAverage()}`);
  line("page boot to \"Up to date\" (engine running)", pageRuns.map((r) => r[0]), "< 1 s");
  line("page boot to the first page of 100 (engine running)", pageRuns.map((r) => r[1]), "< 1 s");

  // A new host on the same configuration: the program's own cold start.
  const coldRuns: [number, number][] = [];
  for (let i = 0; i < RUNS; i++) {
    await current.stop();
    const t1 = performance.now();
    current = await h.startHost({ configDir });
    const started = performance.now() - t1;
    const [up, first] = await timeBoot(session.page, current.url, listId, acct.id, inbox.id);
    coldRuns.push([started + up, started + first]);
  }
  console.log(`load average after the runs: ${loadAverage()}`);
  line("host start and page boot to \"Up to date\"", coldRuns.map((r) => r[0]), "< 1 s");
  line("host start and page boot to the first page of 100", coldRuns.map((r) => r[1]), "< 1 s");
  expect(session.pageErrors.map((e) => e.message)).toEqual([]);
});

it.skipIf(ready)("boot benchmark skipped", () => {
  console.log("boot benchmark skipped: run scripts/bench-frontend (it starts the test host and the mail servers)");
});
