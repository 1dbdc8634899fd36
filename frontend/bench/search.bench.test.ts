// Offline search over a large cached folder, in real Chromium against the
// test host and the real engine: the mail server goes away (its proxy
// refuses and drops every connection), then the list's search box asks for
// a rare word, for a word nothing has and for a word every message has.
// Per query it prints the engine's time (the Search call from this process
// through the bridge, nothing rendered), the page's Search call and the
// time from Enter to the results painted (the frame after the list shows
// them). It also prints how long the page kept showing the account as
// connected after the server went away, and what it showed when the first
// offline answer was painted.
// Prints figures; asserts only that the work was done. Run it with
// frontend/bench/search-bench.sh (fixtures, test host and build).
import { afterAll, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { methodId } from "../src/lib/fnv";
import type { SearchResult } from "../src/generated/models";
import { hostLine, openOnList, within } from "./benchenv";

const N = Number(process.env.BENCH_SEARCH_MESSAGES ?? 100_000);
const RUNS = Number(process.env.BENCH_RUNS ?? 7);
const SYNC_TIMEOUT_MS = Number(process.env.BENCH_SEARCH_SYNC_TIMEOUT_S ?? 1200) * 1000;
const SEARCH_ID = methodId("MailService", "Search");
const enabled = !!process.env.ORVESTA_TESTHOST && !!process.env.ORVESTA_FIXTURES && !!process.env.ORVESTA_FRONTEND_DIST;

// The rare word is in three messages delivered after the seeded ones.
const RARE = "quokka";
const NONE = "xylophonist";
const COMMON = "message";
const QUERIES: [string, string][] = [
  ["rare word", RARE],
  ["no match", NONE],
  ["common word", COMMON],
];

type Harness = typeof import("../journeys/harness");
const stops: (() => Promise<void>)[] = [];
afterAll(async () => {
  for (const s of stops.reverse()) await s();
});

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

function stats(all: number[]): string {
  const s = all.filter((x) => x >= 0).sort((a, b) => a - b);
  if (s.length === 0) return `none of ${all.length} runs gave one`;
  const missing = all.length - s.length;
  return `median ${s[Math.floor(s.length / 2)].toFixed(1)} ms, min ${s[0].toFixed(1)}, max ${s[s.length - 1].toFixed(1)} (n=${s.length}${missing ? `, ${missing} missing` : ""})`;
}

interface PageFigures {
  call: number; // the Search call, request sent to answer read
  painted: number; // Enter to the frame after the results showed
  shownState: string; // the account's state in the sidebar then
  status: string; // the status bar's first item then
  request: string; // the Search call's body
}

// Types `text` into the list's search box and presses Enter; resolves with
// the page's figures once the results (offline) are painted.
async function searchFromBox(page: Page, text: string, want: "rows" | "none"): Promise<PageFigures> {
  await page.evaluate(
    ({ text, want, SEARCH_ID }) => {
      const w = window as unknown as { __benchSearch?: Promise<unknown>; fetch: typeof fetch };
      let t0 = -1;
      let call = -1;
      let request = "";
      const realFetch = w.fetch;
      w.fetch = async (input, init) => {
        const isSearch = typeof init?.body === "string" && init.body.startsWith(`{"id":${SEARCH_ID},`);
        const t1 = performance.now();
        const res = await realFetch(input, init);
        if (isSearch) {
          // The answer read to its end.
          await res.clone().text();
          call = performance.now() - t1;
          request = init!.body as string;
        }
        return res;
      };
      const onKey = (e: KeyboardEvent) => {
        if (e.key === "Enter" && t0 < 0) t0 = performance.now();
      };
      window.addEventListener("keydown", onKey, true);
      const list = () => document.querySelector(".message-list");
      const shown = () => {
        const l = list();
        if (!l || t0 < 0) return false;
        const offline = [...l.querySelectorAll(".list-note")].some((n) => n.textContent?.includes("Showing cached matches only"));
        if (!offline) return false;
        if (want === "none") return (l.textContent ?? "").includes(`No messages match “${text}”`);
        return [...l.querySelectorAll(".msg-row .row-subject")].some((s) => (s.textContent ?? "").toLowerCase().includes(text));
      };
      w.__benchSearch = new Promise((resolve) => {
        const done = () => {
          mo.disconnect();
          window.removeEventListener("keydown", onKey, true);
          w.fetch = realFetch;
          // The frame that shows them: after its animation frame, the next task.
          requestAnimationFrame(() => {
            const ch = new MessageChannel();
            ch.port1.onmessage = () => {
              const painted = performance.now() - t0;
              const state = document.querySelector(".account-row .sidebar-row-state")?.textContent ?? "";
              const status = document.querySelector("footer.statusbar")?.textContent ?? "";
              resolve({ call, painted, shownState: state, status, request });
            };
            ch.port2.postMessage(null);
          });
        };
        const mo = new MutationObserver(() => {
          if (shown()) done();
        });
        mo.observe(document.body, { subtree: true, childList: true, characterData: true });
      });
    },
    { text, want, SEARCH_ID },
  );
  const box = page.getByRole("searchbox", { name: "Search messages" });
  await box.fill(text);
  await box.press("Enter");
  return within(`the results for "${text}"`, 60_000, page.evaluate(() => (window as unknown as { __benchSearch: Promise<PageFigures> }).__benchSearch));
}

async function clearSearch(page: Page) {
  const box = page.getByRole("searchbox", { name: "Search messages" });
  await box.fill("");
  await page.waitForFunction(() => ![...document.querySelectorAll(".message-list .list-note")].some((n) => n.textContent?.includes("Showing cached matches only")), null, { timeout: 30_000 });
  await page.locator(".msg-row").first().waitFor({ timeout: 30_000 });
}

it.skipIf(!enabled)(`offline search over ${N} cached messages`, { timeout: SYNC_TIMEOUT_MS + RUNS * 120_000 + 300_000 }, async () => {
  const h: Harness = await import("../journeys/harness");
  const { deliver, eml } = await import("../journeys/mailfiles");
  console.log(`search bench, ${RUNS} runs${process.env.BENCH_PINNED ? ", " + process.env.BENCH_PINNED : ""}: ${hostLine()}`);
  const user = h.newUser("bsearch");
  let t = performance.now();
  h.mailctl("seed", user.user, "--count", String(N));
  for (let i = 1; i <= 3; i++) deliver(user.user, "INBOX", eml({ subject: `Quokka sighting ${i}`, text: `A quokka was seen, note ${i}.` }));
  console.log(`seeded ${N + 3} messages: ${((performance.now() - t) / 1000).toFixed(1)} s (not a goal)`);

  const dv = h.fixtureEnv("dovecot");
  const proxy = await h.tcpProxy(dv.IMAP_HOST, Number(dv.IMAP_PORT));
  stops.push(() => proxy.close());
  const host = await within("the test host to start", 60_000, h.startHost());
  stops.push(() => host.stop());
  const failure = (what: string) => new Error(`${what}\n--- end of the test host's log ---\n${host.stderr().slice(-3000)}`);
  const acct = await within("saving the account", 30_000, h.addAccount(host, user, { name: "Bench", imapPort: proxy.port, initialWindow: N + 3 }));

  // The first sync brings the newest window; older mail is loaded as the
  // list asks for it, 5,000 at a time, until every message is cached.
  t = performance.now();
  type EngineFolder = { id: number; role: string; total: number; cached: number; syncing: boolean };
  let inbox: EngineFolder | undefined;
  for (;;) {
    const folders = await within("MailService.Folders", 15_000, host.call<EngineFolder[]>("MailService", "Folders", acct.id));
    inbox = folders.find((f) => f.role === "inbox");
    if (inbox && inbox.total >= N + 3 && inbox.cached >= N + 3) break;
    if (performance.now() - t > SYNC_TIMEOUT_MS) throw failure(`${N + 3} messages were not cached in time: ${JSON.stringify(inbox ?? folders)}`);
    if (inbox && inbox.cached > 0 && !inbox.syncing) {
      await within("MailService.LoadOlder", 300_000, host.call<number>("MailService", "LoadOlder", acct.id, inbox.id, 5000));
    } else {
      await sleep(500);
    }
  }
  console.log(`${N + 3} messages cached (first sync and older mail): ${((performance.now() - t) / 1000).toFixed(1)} s (not a goal)`);
  const state = async () => (await host.call<{ accountId: string; state: string }[]>("AccountService", "Statuses")).find((s) => s.accountId === acct.id)?.state ?? "";
  for (t = performance.now(); !/online|syncing/.test(await state()); await sleep(200)) {
    if (performance.now() - t > 60_000) throw failure("the account did not come online");
  }

  const { page } = await openOnList(h, host.url, stops);
  await page.locator(".account-row .sidebar-row-state", { hasText: /Online/ }).waitFor({ timeout: 60_000 });
  // Settled: no folder syncing, and the page's main thread free (the older
  // mail loaded above reaches it as a long run of events).
  await page.locator("footer.statusbar", { hasText: "Up to date" }).waitFor({ timeout: 120_000 });
  for (let quiet = 0; quiet < 5; ) {
    const lag = await page.evaluate(() => new Promise<number>((r) => {
      const t = performance.now();
      setTimeout(() => r(performance.now() - t), 0);
    }));
    quiet = lag < 20 ? quiet + 1 : 0;
    await sleep(200);
  }

  // The server goes away; the first search finds it so. The engine's status
  // (polled from here) and the page's shown state (watched in the page) are
  // followed from that moment until they say offline.
  const pageCutAt = await page.evaluate(() => {
    const w = window as unknown as { __benchOffline: number };
    w.__benchOffline = -1;
    const shown = () => document.querySelector(".account-row .sidebar-row-state")?.textContent ?? "";
    const mo = new MutationObserver(() => {
      if (/offline/i.test(shown())) {
        w.__benchOffline = performance.now();
        mo.disconnect();
      }
    });
    mo.observe(document.body, { subtree: true, childList: true, characterData: true });
    return performance.now();
  });
  proxy.mode("refuse");
  const cutAt = performance.now();
  let engineOffline = -1;
  const polled = (async () => {
    while (engineOffline < 0 && performance.now() - cutAt < 60_000) {
      if ((await state()) === "offline") engineOffline = performance.now() - cutAt;
      else await sleep(10);
    }
  })();
  const first = await searchFromBox(page, RARE, "rows");
  const firstAt = performance.now() - cutAt;
  await polled;
  let shownOffline = -1;
  for (const t0 = performance.now(); shownOffline < 0 && performance.now() - t0 < 60_000; await sleep(50)) {
    const at = await page.evaluate(() => (window as unknown as { __benchOffline: number }).__benchOffline);
    if (at >= 0) shownOffline = at - pageCutAt;
  }
  console.log(
    `server gone: the first search painted ${firstAt.toFixed(0)} ms after the cut (its Search call ${first.call.toFixed(0)} ms, Enter to painted ${first.painted.toFixed(0)} ms), ` +
      `the account then shown "${first.shownState}", status bar "${first.status.slice(0, 60)}"; ` +
      `the engine's status offline ${engineOffline.toFixed(0)} ms after the cut (polled every 10 ms), the page's ${shownOffline.toFixed(0)} ms`,
  );
  if (process.env.BENCH_SEARCH_LOG) console.log(`the test host's log since the cut:\n${host.stderr().slice(-6000)}`);
  await clearSearch(page);

  const figures = new Map<string, { engine: number[]; call: number[]; painted: number[] }>();
  const request = JSON.parse(first.request) as { args: [Record<string, unknown>] };
  for (let run = 0; run < RUNS; run++) {
    for (const [name, text] of QUERIES) {
      const f = figures.get(name) ?? { engine: [], call: [], painted: [] };
      figures.set(name, f);
      // The engine and the bridge alone, as the page asks.
      const t1 = performance.now();
      const res = await within("MailService.Search", 60_000, host.call<SearchResult>("MailService", "Search", { ...request.args[0], text }));
      f.engine.push(performance.now() - t1);
      expect(res.offline).toBe(true);
      if (text === RARE) expect(res.items.length).toBe(3);
      if (text === NONE) expect(res.items.length).toBe(0);
      const p = await searchFromBox(page, text, text === NONE ? "none" : "rows");
      f.call.push(p.call);
      f.painted.push(p.painted);
      await clearSearch(page);
    }
  }
  console.log(`offline search over ${N + 3} cached messages, ${RUNS} runs: ${hostLine()}`);
  for (const [name, f] of figures) {
    console.log(`  ${name.padEnd(12)} engine (Search through the bridge): ${stats(f.engine)}`);
    console.log(`  ${"".padEnd(12)} page's Search call:                ${stats(f.call)}`);
    console.log(`  ${"".padEnd(12)} Enter to results painted:          ${stats(f.painted)}`);
  }
  console.log("goals: a rare word ≤ 100 ms in the engine, ≤ 150 ms to results painted");
});

it.skipIf(enabled)("search benchmark skipped", () => {
  console.log("the search benchmark needs the test host and the mail servers: run frontend/bench/search-bench.sh");
});
