// The message list at the sizes a large folder reaches. Prints figures and
// asserts only that the work was done:
// - merging a page of 100 and an upsert of 100 into a list of 100,000 keys;
// - in Chromium, a page with the list over 100,000 generated summaries (its
//   calls answered in the page): rows in the DOM at top, middle and end, frame
//   times scrolling top to bottom, List calls on reaching the end;
// - with the test host and the mail servers (scripts/bench --ui), the real
//   engine over 5,000 cached messages: folder chosen to first rows painted,
//   and per page to the end.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { build, preview } from "vite";
import { afterAll, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { MessageListModel, type ListApi } from "../src/features/list/listModel";
import { FetchLedger } from "../src/features/fetchLedger";
import type { ListPage, MessageSummary } from "../src/generated/models";
import { createAppStore, type AppStore } from "../src/store/appStore";
import { EntityMap } from "../src/store/entities";
import { listKey, messageKey } from "../src/store/keys";
import { reduceUpserted } from "../src/store/reducers";
import { EMPTY_LIST } from "../src/store/state";
import { folder, summary } from "../src/testing/fixtures";

const N = Number(process.env.BENCH_LIST_MESSAGES ?? 100_000);
const ENGINE_N = Number(process.env.BENCH_LIST_ENGINE_MESSAGES ?? 5_000);
const engineReady = !!(process.env.ORVESTA_TESTHOST && process.env.ORVESTA_FRONTEND_DIST && process.env.ORVESTA_FIXTURES);
const A = "acct";
const Q = { accountId: A, folderId: 1, unreadOnly: false, flaggedOnly: false };
const LK = listKey(Q);

type Harness = typeof import("../journeys/harness");
const stops: (() => Promise<void>)[] = [];
afterAll(async () => {
  for (const s of stops.reverse()) await s();
});

function stats(xs: number[]) {
  const s = [...xs].sort((a, b) => a - b);
  const at = (q: number) => s[Math.min(s.length - 1, Math.floor(s.length * q))];
  return { p50: at(0.5), p95: at(0.95), max: s[s.length - 1], n: s.length };
}

function report(name: string, xs: number[], goal: string) {
  const { p50, p95, max, n } = stats(xs);
  console.log(`${name}: p50 ${p50.toFixed(2)} ms, p95 ${p95.toFixed(2)} ms, max ${max.toFixed(2)} ms over ${n} (goal ${goal})`);
}

it(`merging into a list of ${N} keys`, async () => {
  // Held: uids N+1000 .. 1001; pages bring the older ones, upserts newer ones.
  const held: MessageSummary[] = [];
  for (let uid = N + 1000; uid > 1000; uid--) held.push(summary(A, 1, uid));
  const pageTimes: number[] = [];
  const upsertTimes: number[] = [];
  for (let run = 0; run < 10; run++) {
    const store = createAppStore();
    store.setState({
      entities: EntityMap.of(held),
      lists: { [LK]: { ...EMPTY_LIST, keys: held.map((m) => m.key), nextCursor: "c1000", total: N + 1000, status: "idle" } },
    });
    store.setFolders(A, [folder(A, 1, "inbox", { total: N + 1000, cached: N + 1000 })]);
    store.setQuery(Q);
    let answer: (p: ListPage) => void = () => {};
    const api: ListApi = {
      list: (req: { cursor: string }) =>
        req.cursor === ""
          ? Promise.resolve({ items: [], nextCursor: "", serverHasMore: false, total: N + 1000 })
          : new Promise<ListPage>((r) => (answer = r)),
      setViewedFolder: () => Promise.resolve(),
      loadOlder: () => Promise.resolve(0),
      sync: () => Promise.resolve(),
    } as unknown as ListApi;
    const model = new MessageListModel({ store, api, ledger: new FetchLedger(), log: () => {} });
    const detach = model.attach();
    await new Promise((r) => setTimeout(r, 0));
    const more = model.loadMore();
    const items = Array.from({ length: 100 }, (_, i) => summary(A, 1, 1000 - run * 100 - i));
    const t = performance.now();
    answer({ items, nextCursor: "", serverHasMore: false, total: N + 1000 });
    await more;
    pageTimes.push(performance.now() - t);
    expect(store.getState().lists[LK].keys.length).toBe(N + 100);

    const fresh = Array.from({ length: 100 }, (_, i) => summary(A, 1, N + 2000 + run * 100 + i));
    const t2 = performance.now();
    store.apply((s) => reduceUpserted(s, { accountId: A, folderId: 1, role: "inbox", reason: "new", messages: fresh }));
    upsertTimes.push(performance.now() - t2);
    expect(store.getState().lists[LK].keys[0]).toBe(messageKey(A, 1, N + 2000 + run * 100 + 99));
    detach();
  }
  report(`a page of 100 merged into ${N} keys (answer to store)`, pageTimes, "≤ 30 ms");
  report(`an upsert of 100 into ${N} keys`, upsertTimes, "≤ 30 ms");
});

// Scrolls the list from top to bottom, a step per frame, and gives the time
// between frames.
async function scrollFrames(page: Page, step: number): Promise<number[]> {
  return page.evaluate(async (step) => {
    const el = document.querySelector<HTMLElement>(".list-scroll")!;
    el.scrollTop = 0;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const times: number[] = [];
    let last = performance.now();
    await new Promise<void>((done) => {
      const tick = (now: number) => {
        times.push(now - last);
        last = now;
        if (el.scrollTop + el.clientHeight >= el.scrollHeight - 1) return done();
        el.scrollTop += step;
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    return times.slice(1);
  }, step);
}

async function rowsAt(page: Page, where: "top" | "middle" | "end"): Promise<number> {
  return page.evaluate(async (where) => {
    const el = document.querySelector<HTMLElement>(".list-scroll")!;
    el.scrollTop = where === "top" ? 0 : where === "middle" ? el.scrollHeight / 2 : el.scrollHeight;
    for (let i = 0; i < 4; i++) await new Promise((r) => requestAnimationFrame(r));
    return document.querySelectorAll(".msg-row").length;
  }, where);
}

it(`the list of ${N} summaries in Chromium`, { timeout: 900_000 }, async () => {
  const h: Harness = await import("../journeys/harness");
  // A production build of the bench page, as the program ships its own.
  const out = mkdtempSync(join(tmpdir(), "orvesta-list-bench-"));
  stops.push(async () => rmSync(out, { recursive: true, force: true }));
  const root = new URL("./list-page", import.meta.url).pathname;
  const configFile = new URL("../vite.config.ts", import.meta.url).pathname;
  await build({ configFile, root, logLevel: "error", build: { outDir: out, emptyOutDir: true } });
  const server = await preview({ configFile, root, logLevel: "error", build: { outDir: out }, preview: { port: 0, host: "127.0.0.1", strictPort: false } });
  stops.push(() => new Promise<void>((r) => server.httpServer.close(() => r())));
  const addr = server.httpServer.address() as { port: number };
  const session = await h.openBrowser({ viewport: { width: 1400, height: 900 } });
  stops.push(() => session.close());
  const { page } = session;
  await page.goto(`http://127.0.0.1:${addr.port}/index.html?n=${N}`);
  await page.locator(".msg-row").first().waitFor({ timeout: 120_000 });
  const height = await page.locator(".list-scroll").evaluate((el) => el.clientHeight);
  const limit = Math.ceil(height / 64) + 1 + 21;
  const counts = [await rowsAt(page, "top"), await rowsAt(page, "middle")];
  // The end is reached here: a page is asked for, so count before it lands.
  counts.push(await rowsAt(page, "end"));
  console.log(`rows in the DOM (viewport ${height} px): top ${counts[0]}, middle ${counts[1]}, end ${counts[2]} (goal ≤ ${limit})`);

  await page.waitForTimeout(500);
  const callsAtOpen = await page.evaluate(() => (window as unknown as { __bench: { calls: unknown[] } }).__bench.calls.length);
  // Arrive at the end several times; each arrival should ask for one page.
  const perArrival: number[] = [];
  for (let i = 0; i < 5; i++) {
    const before = await page.evaluate(() => (window as unknown as { __bench: { calls: unknown[] } }).__bench.calls.length);
    // One arrival: the end is reached once; the page that it asks for
    // lands below the viewport and moves the end away.
    await page.evaluate(async () => {
      const el = document.querySelector<HTMLElement>(".list-scroll")!;
      el.scrollTop = el.scrollHeight;
      await new Promise((r) => requestAnimationFrame(r));
    });
    await page.waitForTimeout(300);
    perArrival.push((await page.evaluate(() => (window as unknown as { __bench: { calls: unknown[] } }).__bench.calls.length)) - before);
  }
  console.log(`List calls: ${callsAtOpen} by opening and the first arrival; then per arrival at the end: ${perArrival.join(", ")} (goal 1 each)`);

  // About a viewport a frame: a fast flick, every frame showing new rows.
  const step = Number(process.env.BENCH_LIST_STEP ?? 900);
  const frames = await scrollFrames(page, step);
  report(`frame times scrolling top to bottom, ${step} px a frame`, frames, "p95 ≤ 16.7 ms, max ≤ 50 ms");
  expect(session.pageErrors.map((e) => e.message)).toEqual([]);
});

it.skipIf(!engineReady)(`the real engine over ${ENGINE_N} cached messages`, { timeout: 1_800_000 }, async () => {
  const h: Harness = await import("../journeys/harness");
  const user = h.newUser("blist");
  h.mailctl("seed", user.user, "--count", String(ENGINE_N));
  const host = await h.startHost();
  stops.push(() => host.stop());
  // The whole folder in the first sync, so that every message is cached.
  const acct = await h.addAccount(host, user, { name: "Bench", initialWindow: ENGINE_N });
  const t = performance.now();
  for (;;) {
    const folders = await host.call<{ role: string; cached: number; total: number }[]>("MailService", "Folders", acct.id);
    const inbox = folders.find((f) => f.role === "inbox");
    if (inbox && inbox.total >= ENGINE_N && inbox.cached >= ENGINE_N) break;
    if (performance.now() - t > 900_000) throw new Error("the inbox did not sync: " + JSON.stringify(inbox));
    await new Promise((r) => setTimeout(r, 500));
  }
  console.log(`first sync of ${ENGINE_N} messages: ${((performance.now() - t) / 1000).toFixed(1)} s (not a goal)`);
  const session = await h.openBrowser({ viewport: { width: 1400, height: 900 } });
  stops.push(() => session.close());
  const { page } = session;
  await page.goto(host.url);
  await page.locator(".msg-row").first().waitFor({ timeout: 60_000 });

  // Away to Trash and back to the Inbox, through the store, with the Inbox's
  // list dropped so that its rows come from the engine again; timed in the
  // page from the choice to the first frame showing the newest row.
  const newest = "Seed message " + ENGINE_N;
  const chosen: number[] = [];
  for (let run = 0; run < 5; run++) {
    chosen.push(
      await page.evaluate(async (newest) => {
        const store = (window as unknown as { __orvestaJourney: { store: AppStore } }).__orvestaJourney.store;
        const s = store.getState();
        const inbox = Object.values(s.folders).find((f) => f.role === "inbox")!;
        const acc = inbox.accountId;
        // Any other folder of the account to go away to.
        const trash = Object.values(s.folders).find((f) => f.accountId === acc && f.id !== inbox.id && f.selectable)!;
        const q = (folderId: number) => ({ accountId: acc, folderId, unreadOnly: false, flaggedOnly: false });
        store.navigate({ type: "openFolder", query: q(trash.id) });
        await new Promise((r) => setTimeout(r, 300));
        store.setState((st) => {
          const lists = { ...st.lists };
          for (const k of Object.keys(lists)) if (k.startsWith(acc + ":" + inbox.id + ":")) delete lists[k];
          return { lists };
        });
        await new Promise((r) => setTimeout(r, 50));
        const t0 = performance.now();
        store.navigate({ type: "openFolder", query: q(inbox.id) });
        return new Promise<number>((done) => {
          const check = () => {
            const row = document.querySelector(".msg-row .row-subject");
            if (row && row.textContent === newest) done(performance.now() - t0);
            else requestAnimationFrame(check);
          };
          requestAnimationFrame(check);
        });
      }, newest),
    );
  }
  report("folder chosen to its first rows painted (real engine)", chosen, "≤ 300 ms");

  // Per page: from the scroll that reaches the end to the frame that shows
  // the page's rows, until the folder's cached messages are all listed.
  const perPage = await page.evaluate(async (count) => {
    const store = (window as unknown as { __orvestaJourney: { store: AppStore } }).__orvestaJourney.store;
    const el = document.querySelector<HTMLElement>(".list-scroll")!;
    const keysNow = () => {
      const s = store.getState();
      const q = s.view.query;
      return s.lists[q.accountId + ":" + q.folderId + ":00"]?.keys.length ?? 0;
    };
    const times: number[] = [];
    el.scrollTop = 0;
    await new Promise((r) => requestAnimationFrame(r));
    while (keysNow() < count) {
      const before = keysNow();
      const t0 = performance.now();
      el.scrollTop = el.scrollHeight;
      const ok = await new Promise<boolean>((done) => {
        const check = () => {
          if (keysNow() > before && document.querySelectorAll(".msg-row").length > 0 && el.scrollHeight >= (before + 1) * 64) return done(true);
          if (performance.now() - t0 > 20_000) return done(false);
          requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      });
      if (!ok) break;
      times.push(performance.now() - t0);
    }
    return { times, keys: keysNow() };
  }, ENGINE_N);
  report(`per page of 100 to the end (real engine, ${perPage.keys} rows)`, perPage.times, "≤ 50 ms");
  expect(perPage.keys).toBe(ENGINE_N);
  expect(session.pageErrors.map((e) => e.message)).toEqual([]);
});

it.skipIf(engineReady)("engine list benchmark skipped", () => {
  console.log("the real-engine part needs the test host and the mail servers: run scripts/bench --ui");
});
