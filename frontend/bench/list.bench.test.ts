// The message list at the sizes a large folder reaches. Prints figures and
// asserts only that the work was done:
// - merging a page of 100 and an upsert of 100 into a list of 100,000 keys;
// - in Chromium, a page with the list over 100,000 generated summaries (its
//   calls answered in the page): rows in the DOM at top, middle and end, frame
//   times scrolling top to bottom, List calls on reaching the end;
// - with the test host and the mail servers (scripts/bench --ui), the real
//   engine over 5,000 cached messages: folder chosen to first rows painted,
//   and per page to the end.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { build, preview } from "vite";
import { afterAll, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { MessageListModel, type ListApi } from "../src/features/list/listModel";
import { FetchLedger } from "../src/store/fetchLedger";
import type { ListPage, MessageSummary } from "../src/generated/models";
import { methodId } from "../src/lib/fnv";
import { createAppStore, type AppStore } from "../src/store/appStore";
import { EntityMap } from "../src/store/entities";
import { listKey, messageKey } from "../src/store/keys";
import { reduceUpserted } from "../src/store/reducers";
import { EMPTY_LIST } from "../src/store/state";
import { folder, summary } from "../src/testing/fixtures";
import { buildTypeOf, hostLine, loadAverage, openOnList, printProfile, within } from "./benchenv";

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

// A production build of the bench page, as the program ships its own, served
// once for the tests below.
let pageUrl: Promise<string> | null = null;
function benchPageUrl(): Promise<string> {
  pageUrl ??= (async () => {
    const out = mkdtempSync(join(tmpdir(), "orvesta-list-bench-"));
    stops.push(async () => rmSync(out, { recursive: true, force: true }));
    const root = new URL("./list-page", import.meta.url).pathname;
    const configFile = new URL("../vite.config.ts", import.meta.url).pathname;
    // Inside Vitest NODE_ENV says "test", which would build React's
    // development code. Unminified while profiling, so that the profile
    // names the functions.
    const nodeEnv = process.env.NODE_ENV;
    process.env.NODE_ENV = "production";
    try {
      await build({ configFile, root, mode: "production", logLevel: "error", build: { outDir: out, emptyOutDir: true, minify: !PROFILE } });
    } finally {
      process.env.NODE_ENV = nodeEnv;
    }
    const server = await preview({ configFile, root, logLevel: "error", build: { outDir: out }, preview: { port: 0, host: "127.0.0.1", strictPort: false } });
    stops.push(() => new Promise<void>((r) => server.httpServer.close(() => r())));
    const addr = server.httpServer.address() as { port: number };
    return `http://127.0.0.1:${addr.port}/index.html?n=${N}`;
  })();
  return pageUrl;
}

it(`the list of ${N} summaries in Chromium`, { timeout: 900_000 }, async () => {
  const h: Harness = await import("../journeys/harness");
  const url = await benchPageUrl();
  const session = await h.openBrowser({ viewport: { width: 1400, height: 900 } });
  stops.push(() => session.close());
  const { page } = session;
  await page.goto(url);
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

// ---- Wheel scrolling -------------------------------------------------------
//
// The folder scrolled from top to end by real wheel input (the browser's own
// scrolling, not scrollTop written by the page), its last pages loading as it
// goes. At the end of every frame's layout, just before it paints, the page
// checks what the frame shows: the rows covering the viewport, each showing
// the message that belongs at its place, none twice; and times the frames.

const WHEEL_STEP = Number(process.env.BENCH_LIST_WHEEL_STEP ?? 1000);

interface WheelFigures {
  frames: number[];
  checked: number;
  blank: number;
  blankMaxPx: number;
  wrong: number;
  twice: number;
  maxRows: number;
  painted: number;
  longTasks: number[];
  // Frames over 50 ms, and those of them in which a page of older mail landed.
  slow: number;
  slowAtPage: number;
  // The browser's long animation frames (over 50 ms from the frame's start
  // to its paint): duration, and the part of it that script blocked.
  // [duration, blocking, tasks before the frame's rendering, its animation
  // frame callbacks, its style, layout and the rest to its end], ms.
  longFrames: number[][];
  // Per frame in which the page's own animation-frame callbacks ran (the
  // list's scroll callback; the watch's are not counted): their script, ms.
  callbacks: number[];
  keys: number;
  distinctKeys: number;
  endShown: boolean;
  lastShown: string;
}

// What the page gathers while the wheel runs: the figures but those read at
// the end, with the painted rows as a set.
interface Watch extends Omit<WheelFigures, "painted" | "keys" | "distinctKeys" | "endShown" | "lastShown" | "callbacks"> {
  painted: Set<number>;
  callbacks: Map<number, number>;
  stop: () => void;
}

// In the page: starts the watch. The check runs in a resize observer's
// callback, which the browser calls after the frame's layout and before its
// paint; a probe element that changes size every frame makes it run each frame.
// The page's requestAnimationFrame is wrapped while the watch runs, so that
// the script of the page's own callbacks is timed per frame (all callbacks of
// one frame get that frame's time).

function startWatch(total: number) {
  const el = document.querySelector<HTMLElement>(".list-scroll")!;
  const w: Watch = {
    frames: [],
    checked: 0,
    blank: 0,
    blankMaxPx: 0,
    wrong: 0,
    twice: 0,
    maxRows: 0,
    painted: new Set<number>(),
    longTasks: [],
    slow: 0,
    slowAtPage: 0,
    longFrames: [],
    callbacks: new Map<number, number>(),
    stop: () => {},
  };
  (window as unknown as { __wheel: Watch }).__wheel = w;
  const realRaf = window.requestAnimationFrame;
  const watchRaf = realRaf.bind(window);
  // The probe is resized once a frame, after the page's own callbacks of
  // that frame: resized before them, it would leave the layout dirty for
  // them, and the first read of the layout in the list's callback (its read
  // of the scroll position) would lay out the page for the probe, in the
  // list's time. `pending` holds the page's callbacks asked for and not run.
  const pending = new Set<number>();
  let flip = false;
  let flippedAt = -1;
  const flipProbe = (now: number) => {
    if (flippedAt === now) return;
    flippedAt = now;
    flip = !flip;
    probe.style.width = flip ? "2px" : "1px";
  };
  const realCancel = window.cancelAnimationFrame;
  window.requestAnimationFrame = (cb: FrameRequestCallback) => {
    const id = watchRaf((now) => {
      pending.delete(id);
      const t = performance.now();
      try {
        cb(now);
      } finally {
        w.callbacks.set(now, (w.callbacks.get(now) ?? 0) + performance.now() - t);
        if (pending.size === 0) flipProbe(now);
      }
    });
    pending.add(id);
    return id;
  };
  window.cancelAnimationFrame = (id: number) => {
    pending.delete(id);
    realCancel.call(window, id);
  };
  const check = () => {
    const listbox = el.querySelector<HTMLElement>('[role="listbox"]');
    if (!listbox) return;
    w.checked++;
    const box = el.getBoundingClientRect();
    const top = box.top + el.clientTop;
    const bottom = top + el.clientHeight;
    const lb = listbox.getBoundingClientRect();
    const rows = listbox.querySelectorAll<HTMLElement>(".msg-row");
    w.maxRows = Math.max(w.maxRows, rows.length);
    const spans: [number, number][] = [];
    const uids = new Set<number>();
    for (const row of rows) {
      const r = row.getBoundingClientRect();
      const index = Math.round((r.top - lb.top) / 64);
      const uid = Number(/^Message (\d+) /.exec(row.querySelector(".row-subject")?.textContent ?? "")?.[1] ?? -1);
      if (uids.has(uid)) w.twice++;
      uids.add(uid);
      if (uid !== total - index) w.wrong++;
      if (r.bottom > top && r.top < bottom) {
        spans.push([Math.max(r.top, top), Math.min(r.bottom, bottom)]);
        w.painted.add(index);
      }
    }
    spans.sort((a, b) => a[0] - b[0]);
    let at = Math.max(top, lb.top);
    const end = Math.min(bottom, lb.bottom);
    let gap = 0;
    for (const [a, b] of spans) {
      if (a > at + 0.5) gap += a - at;
      at = Math.max(at, b);
    }
    if (at < end - 0.5) gap += end - at;
    if (gap > 0) {
      w.blank++;
      w.blankMaxPx = Math.max(w.blankMaxPx, gap);
    }
  };
  const probe = document.createElement("div");
  probe.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;contain:strict;visibility:hidden;pointer-events:none";
  document.body.append(probe);
  const ro = new ResizeObserver(check);
  ro.observe(probe);
  const lt = new PerformanceObserver((l) => {
    for (const e of l.getEntries()) w.longTasks.push(e.duration);
  });
  try {
    lt.observe({ type: "longtask" });
  } catch {
    // No long-task timing in this browser.
  }
  const lf = new PerformanceObserver((l) => {
    type Loaf = PerformanceEntry & { blockingDuration?: number; renderStart?: number; styleAndLayoutStart?: number };
    for (const e of l.getEntries() as Loaf[]) {
      const end = e.startTime + e.duration;
      const render = e.renderStart || end;
      const layout = e.styleAndLayoutStart || end;
      w.longFrames.push([e.duration, e.blockingDuration ?? 0, render - e.startTime, layout - render, end - layout]);
    }
  });
  try {
    lf.observe({ type: "long-animation-frame" });
  } catch {
    // No long animation frame timing in this browser.
  }
  let last = performance.now();
  let on = true;
  const store = (window as unknown as { __bench: { store: AppStore } }).__bench.store;
  const loaded = () => Object.values(store.getState().lists)[0]?.keys.length ?? 0;
  let loadedBefore = loaded();
  const tick = (now: number) => {
    if (!on) return;
    const dt = now - last;
    w.frames.push(dt);
    const loadedNow = loaded();
    if (dt > 50) {
      w.slow++;
      if (loadedNow !== loadedBefore) w.slowAtPage++;
    }
    loadedBefore = loadedNow;
    last = now;
    if (pending.size === 0) flipProbe(now);
    watchRaf(tick);
  };
  watchRaf(tick);
  w.stop = () => {
    on = false;
    window.requestAnimationFrame = realRaf;
    window.cancelAnimationFrame = realCancel;
    ro.disconnect();
    lt.disconnect();
    lf.disconnect();
    probe.remove();
  };
}

// In the page (whose store holds the one list): whether the list is
// complete and scrolled to its end.
function atEnd(): boolean {
  const el = document.querySelector<HTMLElement>(".list-scroll")!;
  const store = (window as unknown as { __bench: { store: AppStore } }).__bench.store;
  const l = Object.values(store.getState().lists)[0];
  return !!l && l.nextCursor === "" && l.status === "idle" && el.scrollTop + el.clientHeight >= el.scrollHeight - 1;
}

// "duration/blocking (tasks+callbacks+style, layout and the rest)" of each
// long animation frame.
function longFrameList(frames: number[][]): string {
  const ms = (x: number) => x.toFixed(0);
  return frames.map(([d, b, t, r, l]) => `${ms(d)}/${ms(b)} (${ms(t)}+${ms(r)}+${ms(l)})`).join(" ") || "none";
}

function stopWatch(): WheelFigures {
  const w = (window as unknown as { __wheel: Watch }).__wheel;
  w.stop();
  const store = (window as unknown as { __bench: { store: AppStore } }).__bench.store;
  const keys = Object.values(store.getState().lists)[0]?.keys ?? [];
  // The rows in the order of their places (in the document they may keep another order).
  const subjects = [...document.querySelectorAll<HTMLElement>(".msg-row")]
    .sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top)
    .map((e) => e.querySelector(".row-subject")?.textContent ?? "");
  return {
    frames: w.frames.slice(1),
    checked: w.checked,
    blank: w.blank,
    blankMaxPx: w.blankMaxPx,
    wrong: w.wrong,
    twice: w.twice,
    maxRows: w.maxRows,
    painted: w.painted.size,
    longTasks: w.longTasks,
    slow: w.slow,
    slowAtPage: w.slowAtPage,
    longFrames: w.longFrames,
    callbacks: [...w.callbacks.values()],
    keys: keys.length,
    distinctKeys: new Set(keys).size,
    endShown: (document.querySelector(".list-footer")?.textContent ?? "").includes("End of folder"),
    lastShown: subjects[subjects.length - 1] ?? "",
  };
}

// Generous: the whole folder at a crawl of 2,000 px/s.
const WHEEL_LIMIT_MS = Math.max(120_000, (N * 64) / 2);

// Starts the watch and wheels down a step at a time until `done` holds in the
// page (asked every 20 steps).
async function wheelToEnd(page: Page, done: () => boolean, what: string) {
  await page.evaluate(startWatch, N);
  const t0 = performance.now();
  let steps = 0;
  for (;;) {
    await page.mouse.wheel(0, WHEEL_STEP);
    steps++;
    if (steps % 20 === 0 && (await page.evaluate(done))) break;
    if (performance.now() - t0 > WHEEL_LIMIT_MS) throw new Error(`${what}: the end not reached within ${WHEEL_LIMIT_MS / 1000} s (${steps} wheel steps)`);
  }
  return { steps, seconds: (performance.now() - t0) / 1000 };
}

// The control: the same wheel run and watch over a plain page of the same
// height, a scroller with sixteen rows that its scroll handler moves, no
// framework, no store. It shows what the browser and the machine alone give;
// slow frames the list run sees come here too when the browser or the
// machine is their cause. BENCH_LIST_CONTROL=1 runs one after each list run,
// at the same load, and the ratio of their rates of long frames is printed
// (BENCH_LIST_CONTROL=rows runs the second control below as well).

function plainPage(total: number) {
  document.body.innerHTML = "";
  document.body.style.margin = "0";
  const el = document.createElement("div");
  el.className = "list-scroll";
  el.style.cssText = "position:absolute;left:280px;top:120px;width:420px;height:700px;overflow:auto";
  const content = document.createElement("div");
  content.style.cssText = `position:relative;height:${total * 64}px`;
  el.append(content);
  document.body.append(el);
  const rows: HTMLElement[] = [];
  for (let i = 0; i < 16; i++) {
    const row = document.createElement("div");
    row.style.cssText = "position:absolute;left:0;right:0;height:63px;border-bottom:1px solid #ddd;font:14px sans-serif";
    content.append(row);
    rows.push(row);
  }
  const draw = () => {
    const first = Math.min(Math.floor(el.scrollTop / 64), total - rows.length);
    for (let i = 0; i < rows.length; i++) {
      const index = first + i;
      const row = rows[index % rows.length];
      row.style.top = `${index * 64}px`;
      row.textContent = `Message ${total - index} subject`;
    }
  };
  el.addEventListener("scroll", draw, { passive: true });
  draw();
  // What the watch reads of the list page's store: no list.
  (window as unknown as { __bench: { store: { getState: () => { lists: object } } } }).__bench = {
    store: { getState: () => ({ lists: {} }) },
  };
}

// The second control (BENCH_LIST_CONTROL=rows): the list's own rows without
// the framework. In the list page once it has drawn its rows, the scroller is
// copied with the rows as the interface drew them (their markup, the sheet
// and the sizes they have there), the interface is taken out of the page, and
// the copy's scroll handler writes each row's place, texts and avatar the
// way the plain control does its one text. What this page gives, the list's
// rows cost the browser whatever draws them.
async function rowsPage(total: number) {
  const live = document.querySelector<HTMLElement>(".list-scroll")!;
  // Far enough down that the list's window holds all its rows.
  live.scrollTop = 64 * 60;
  for (let i = 0; i < 3; i++) await new Promise((r) => requestAnimationFrame(r));
  const box = live.getBoundingClientRect();
  const copy = live.cloneNode(true) as HTMLElement;
  const list = document.createElement("div");
  list.className = "message-list";
  list.style.cssText = `position:absolute;left:${box.left}px;top:${box.top}px;width:${box.width}px;height:${box.height}px`;
  copy.style.height = box.height + "px";
  list.append(copy);
  document.body.replaceChildren(list);
  const listbox = copy.querySelector<HTMLElement>('[role="listbox"]')!;
  listbox.style.height = total * 64 + "px";
  const starBox = copy.querySelector<HTMLElement>(".list-stars");
  if (starBox) starBox.style.height = total * 64 + "px";
  const text = (el: Element | null) => {
    const t = document.createTextNode("");
    el?.replaceChildren(t);
    return t;
  };
  const rows = [...listbox.querySelectorAll<HTMLElement>(".msg-row")].map((el) => {
    const avatar = el.querySelector<HTMLElement>(".avatar")!;
    return { el, avatar, initials: text(avatar), sender: text(el.querySelector(".row-sender")), date: text(el.querySelector(".row-date")), subject: text(el.querySelector(".row-subject")), snippet: text(el.querySelector(".row-snippet")) };
  });
  const stars = [...(starBox?.querySelectorAll<HTMLElement>(".row-star-button") ?? [])];
  const draw = () => {
    const first = Math.max(0, Math.min(Math.floor(copy.scrollTop / 64) - 10, total - rows.length));
    for (let i = 0; i < rows.length; i++) {
      const index = first + i;
      const r = rows[index % rows.length];
      const uid = total - index;
      const s = uid % 97;
      r.el.style.top = `${index * 64}px`;
      r.el.id = "row-" + uid;
      r.avatar.className = "avatar initials hue-" + (s % 8);
      r.initials.data = "S" + (s % 10);
      r.sender.data = `Sender ${s}`;
      r.date.data = `Jan ${1 + (uid % 28)}`;
      r.subject.data = `Message ${uid} about topic ${uid % 31}`;
      r.snippet.data = `A line of text that message ${uid} starts with, long enough to be cut.`;
      const star = stars[index % rows.length];
      if (star) star.style.top = `${index * 64 + 41}px`;
    }
  };
  copy.addEventListener("scroll", draw, { passive: true });
  copy.scrollTop = 0;
  draw();
  (window as unknown as { __bench: { store: { getState: () => { lists: object } } } }).__bench = {
    store: { getState: () => ({ lists: {} }) },
  };
}

function plainAtEnd(): boolean {
  const el = document.querySelector<HTMLElement>(".list-scroll")!;
  return el.scrollTop + el.clientHeight >= el.scrollHeight - 1;
}


// A frame of three vsyncs or more (60 Hz): a gap of at least 2.5 vsyncs
// between two animation frames, so that timer jitter does not count.
const VSYNC_MS = 1000 / 60;
const LONG_FRAME_MS = 2.5 * VSYNC_MS;
const perThousand = (frames: number[]) => (1000 * frames.filter((d) => d >= LONG_FRAME_MS).length) / Math.max(1, frames.length);
// Frames over 35 ms (two vsyncs missed), per 1000.
const SLOW_FRAME_MS = 35;
const over35 = (frames: number[]) => (1000 * frames.filter((d) => d > SLOW_FRAME_MS).length) / Math.max(1, frames.length);

// The page's JavaScript heap after a full collection, MB.
async function heapAfterGc(page: Page, context: import("playwright-core").BrowserContext): Promise<number> {
  const cdp = await context.newCDPSession(page);
  try {
    await cdp.send("HeapProfiler.enable");
    await cdp.send("HeapProfiler.collectGarbage");
    const { usedSize } = (await cdp.send("Runtime.getHeapUsage")) as { usedSize: number };
    return usedSize / (1 << 20);
  } finally {
    await cdp.detach();
  }
}

it(`wheel-scrolling ${N} summaries from top to end in Chromium`, { timeout: 3_600_000 }, async () => {
  const h: Harness = await import("../journeys/harness");
  const url = await benchPageUrl();
  const runs = Number(process.env.BENCH_LIST_RUNS ?? 5);
  const control = !!process.env.BENCH_LIST_CONTROL;
  const rowsControl = process.env.BENCH_LIST_CONTROL === "rows";
  console.log(
    `wheel scrolling, ${runs} runs of ${N} messages${control ? ", each followed by a control run over a plain page" : ""}` +
      `${process.env.BENCH_PINNED ? ", " + process.env.BENCH_PINNED : ""}, ` +
      `${WHEEL_STEP} px a wheel step; load average ${loadAverage()}`,
  );
  const session = await h.openBrowser({ viewport: { width: 1400, height: 900 } });
  stops.push(() => session.close());
  const { page } = session;
  const frames: number[] = [];
  const controlFrames: number[] = [];
  const rowsFrames: number[] = [];
  const callbacks: number[] = [];
  const longTasks: number[] = [];
  const heaps: number[] = [];
  for (let run = 1; run <= runs; run++) {
    await page.goto(url);
    await page.locator(".msg-row").first().waitFor({ timeout: 120_000 });
    const box = (await page.locator(".list-scroll").boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.waitForTimeout(300);
    // BENCH_LIST_PROFILE=FILE: a CPU profile of the first run, written
    // beside FILE with "-wheel" before its extension.
    const cdp = PROFILE && run === 1 ? await session.context.newCDPSession(page) : null;
    if (cdp) {
      await cdp.send("Profiler.enable");
      await cdp.send("Profiler.setSamplingInterval", { interval: 500 });
      await cdp.send("Profiler.start");
    }
    const { steps, seconds } = await wheelToEnd(page, atEnd, `run ${run}`);
    // Two more frames, so the end is checked as painted.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const f = await page.evaluate(stopWatch);
    const heap = await heapAfterGc(page, session.context);
    heaps.push(heap);
    if (cdp) {
      const { profile } = await cdp.send("Profiler.stop");
      const file = PROFILE!.replace(/(\.[^./]*)?$/, "-wheel$1");
      writeFileSync(file, JSON.stringify(profile));
      printProfile(profile, `profile of wheel run 1 (${file})`);
      await cdp.detach();
    }
    frames.push(...f.frames);
    callbacks.push(...f.callbacks);
    longTasks.push(...f.longTasks);
    const { p50, p95, max } = stats(f.frames);
    const cb = stats(f.callbacks.length ? f.callbacks : [0]);
    console.log(
      `  run ${run}: ${steps} wheel steps in ${seconds.toFixed(1)} s (${Math.round((steps * WHEEL_STEP) / seconds)} px/s), ` +
        `frames p50 ${p50.toFixed(1)} p95 ${p95.toFixed(1)} max ${max.toFixed(1)} ms over ${f.frames.length}; ` +
        `frames of 3 vsyncs or more ${perThousand(f.frames).toFixed(1)} per 1000, over 35 ms ${over35(f.frames).toFixed(2)} per 1000; ` +
        `JS heap after the scroll ${heap.toFixed(1)} MB; ` +
        `scroll callback script per frame p50 ${cb.p50.toFixed(2)} p95 ${cb.p95.toFixed(2)} max ${cb.max.toFixed(1)} ms over ${f.callbacks.length}; ` +
        `long tasks ${f.longTasks.length}${f.longTasks.length ? ` (max ${Math.max(...f.longTasks).toFixed(0)} ms)` : ""}; ` +
        `frames over 50 ms ${f.slow} (${f.slowAtPage} as a page of older mail landed); ` +
        `long animation frames ${f.longFrames.length} (${f.longFrames.filter(([, b]) => b > 0).length} with script blocking; ` +
        `${longFrameList(f.longFrames)} ms); ` +
        `frames with a blank strip ${f.blank} of ${f.checked} (${((100 * f.blank) / Math.max(1, f.checked)).toFixed(1)}%, widest ${f.blankMaxPx.toFixed(0)} px); ` +
        `rows in the DOM ≤ ${f.maxRows}; rows painted ${f.painted}; a row showing another message ${f.wrong}, a message twice ${f.twice}; load average ${loadAverage()}`,
    );
    expect(f.keys).toBe(N);
    expect(f.distinctKeys).toBe(N);
    expect(f.endShown).toBe(true);
    expect(f.lastShown).toMatch(/^Message 1 /);
    if (control) {
      await page.goto("about:blank");
      await page.evaluate(plainPage, N);
      await page.mouse.move(490, 470);
      await page.waitForTimeout(300);
      const c = await wheelToEnd(page, plainAtEnd, `control run ${run}`);
      const cf = await page.evaluate(stopWatch);
      controlFrames.push(...cf.frames);
      const s = stats(cf.frames);
      console.log(
        `  control run ${run}: ${c.steps} wheel steps in ${c.seconds.toFixed(1)} s, frames p50 ${s.p50.toFixed(1)} p95 ${s.p95.toFixed(1)} max ${s.max.toFixed(1)} ms over ${cf.frames.length}; ` +
          `frames of 3 vsyncs or more ${perThousand(cf.frames).toFixed(1)} per 1000, over 35 ms ${over35(cf.frames).toFixed(2)} per 1000; ` +
          `long tasks ${cf.longTasks.length}; frames over 50 ms ${cf.slow}; long animation frames ${cf.longFrames.length} ` +
          `(${cf.longFrames.filter(([, b]) => b > 0).length} with script blocking; ${longFrameList(cf.longFrames)} ms); load average ${loadAverage()}`,
      );
    }
    if (rowsControl) {
      await page.goto(url);
      await page.locator(".msg-row").first().waitFor({ timeout: 120_000 });
      await page.waitForTimeout(300);
      await page.evaluate(rowsPage, N);
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.waitForTimeout(300);
      const c = await wheelToEnd(page, plainAtEnd, `rows control run ${run}`);
      const rf = await page.evaluate(stopWatch);
      rowsFrames.push(...rf.frames);
      const s = stats(rf.frames);
      console.log(
        `  rows control run ${run}: ${c.steps} wheel steps in ${c.seconds.toFixed(1)} s, frames p50 ${s.p50.toFixed(1)} p95 ${s.p95.toFixed(1)} max ${s.max.toFixed(1)} ms over ${rf.frames.length}; ` +
          `frames of 3 vsyncs or more ${perThousand(rf.frames).toFixed(1)} per 1000; ` +
          `long tasks ${rf.longTasks.length}; frames over 50 ms ${rf.slow}; long animation frames ${rf.longFrames.length} ` +
          `(${rf.longFrames.filter(([, b]) => b > 0).length} with script blocking; ${longFrameList(rf.longFrames)} ms); ` +
          `rows ${rf.maxRows}, a row showing another message ${rf.wrong}; load average ${loadAverage()}`,
      );
    }
  }
  report(`frame times wheel-scrolling ${N} messages, all runs`, frames, "p95 ≤ 16.7 ms, max ≤ 50 ms");
  report(`the list's scroll callback, script per frame, all runs`, callbacks.length ? callbacks : [0], "p95 ≤ 2 ms");
  const listRate = perThousand(frames);
  console.log(`  frames of 3 vsyncs or more (≥ ${LONG_FRAME_MS.toFixed(1)} ms), list: ${listRate.toFixed(1)} per 1000 over ${frames.length}`);
  const maxFrame = (xs: number[]) => xs.reduce((a, b) => Math.max(a, b), 0);
  console.log(
    `  frames over 35 ms, list: ${over35(frames).toFixed(2)} per 1000 over ${frames.length}, max frame ${maxFrame(frames).toFixed(0)} ms` +
      (control ? `; control: ${over35(controlFrames).toFixed(2)} per 1000 over ${controlFrames.length}, max frame ${maxFrame(controlFrames).toFixed(0)} ms` : "") +
      ` (goal ≤ 1.5 per 1000 on a loaded machine, beside a control that gives 1 or less)`,
  );
  console.log(
    `  JS heap after the scroll to the end (after a full collection): median ${median(heaps).toFixed(1)} MB, ` +
      `runs ${heaps.map((x) => x.toFixed(1)).join(", ")} MB (goal ≤ 30 MB); load average ${loadAverage()}`,
  );
  if (control) {
    report("control frame times, all runs", controlFrames, "none, a control");
    const controlRate = perThousand(controlFrames);
    console.log(
      `  frames of 3 vsyncs or more, control: ${controlRate.toFixed(1)} per 1000 over ${controlFrames.length}; ` +
        `list / control ${controlRate > 0 ? (listRate / controlRate).toFixed(2) : listRate > 0 ? "∞" : "1.00"} (goal ≤ 1.5 on a loaded machine)`,
    );
  }
  if (rowsControl) {
    const rowsRate = perThousand(rowsFrames);
    console.log(
      `  frames of 3 vsyncs or more, the list's rows without the framework: ${rowsRate.toFixed(1)} per 1000 over ${rowsFrames.length}; ` +
        `list / rows control ${rowsRate > 0 ? (listRate / rowsRate).toFixed(2) : listRate > 0 ? "∞" : "1.00"}`,
    );
  }
  console.log(
    `  long tasks (> 50 ms), all runs: ${longTasks.length}` +
      (longTasks.length ? `, median ${median(longTasks).toFixed(0)} ms, max ${Math.max(...longTasks).toFixed(0)} ms` : "") +
      `; load average ${loadAverage()}`,
  );
  expect(session.pageErrors.map((e) => e.message)).toEqual([]);
});

// ---- The real engine through the test host -------------------------------
//
// Every wait below is bounded and fails with what it waited for (and the end
// of the test host's log); afterAll then stops the browser and the host, and
// scripts/bench stops the mail servers.

const RUNS = Number(process.env.BENCH_LIST_RUNS ?? 5);
const SYNC_TIMEOUT_MS = Number(process.env.BENCH_LIST_SYNC_TIMEOUT_S ?? 600) * 1000;
// One wait in the page: a folder's first rows, or one page of rows.
const PAGE_WAIT_MS = 20_000;

const PROFILE = process.env.BENCH_LIST_PROFILE;

type EngineFolder = { id: number; name: string; role: string; selectable: boolean; cached: number; total: number; syncing: boolean };

function sleep(ms: number): Promise<void> {
  return new Promise((r) => setTimeout(r, ms));
}

function spread(name: string, xs: number[], goal: string) {
  const s = [...xs].sort((a, b) => a - b);
  const med = s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  const p95 = s[Math.min(s.length - 1, Math.floor(s.length * 0.95))];
  console.log(
    `${name}: median ${med.toFixed(1)} ms, range ${s[0].toFixed(1)}–${s[s.length - 1].toFixed(1)} ms, p95 ${p95.toFixed(1)} ms over ${s.length} (goal ${goal})`,
  );
}

function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}

// The fixture tool, bounded in time (seeding writes the Maildir directly).
function fixtureTool(h: Harness, ...args: string[]): string {
  return execFileSync(h.fixtureEnv("dovecot").MAILCTL, args, { encoding: "utf8", env: process.env, timeout: 180_000, maxBuffer: 1 << 29 });
}

interface RunArgs {
  // The bridge id of MailService.List: the page functions go to the page as
  // text, so they cannot import the hash.
  listId: number;
  accountId: string;
  inboxId: number;
  otherId: number;
  newest: string;
  count: number;
  deadline: number;
}

// In the page: leaves the Inbox for another folder, drops the Inbox's lists
// and their summaries from the store (so its rows come from the engine again,
// as the first time it is chosen in a session), chooses it again and times
// the choice to the first frame showing its newest message.
async function chooseInbox(a: RunArgs): Promise<{ ms: number } | { error: string }> {
  const store = (window as unknown as { __orvestaJourney: { store: AppStore } }).__orvestaJourney.store;
  const frame = () => new Promise<number>((r) => requestAnimationFrame(r));
  const q = (folderId: number) => ({ accountId: a.accountId, folderId, unreadOnly: false, flaggedOnly: false });
  const until = async (what: string, ok: () => boolean) => {
    const t = performance.now();
    while (!ok()) {
      if (performance.now() - t > a.deadline) throw new Error(`${what} did not happen within ${a.deadline} ms`);
      await frame();
    }
  };
  try {
    store.navigate({ type: "openFolder", query: q(a.otherId) });
    await until("leaving the Inbox", () => store.getState().view.query.folderId === a.otherId);
    const prefix = `${a.accountId}:${a.inboxId}:`;
    store.setState((st) => {
      const lists = { ...st.lists };
      const dropped: string[] = [];
      for (const k of Object.keys(lists)) {
        if (!k.startsWith(prefix)) continue;
        dropped.push(...lists[k].keys);
        delete lists[k];
      }
      return { lists, entities: st.entities.without(dropped) };
    });
    await frame();
    await frame();
    let ms = -1;
    const t0 = performance.now();
    store.navigate({ type: "openFolder", query: q(a.inboxId) });
    await until(`the row "${a.newest}" showing`, () => {
      if (document.querySelector(".msg-row .row-subject")?.textContent !== a.newest) return false;
      ms = performance.now() - t0;
      return true;
    });
    return { ms };
  } catch (e) {
    const s = store.getState();
    const list = s.lists[`${a.accountId}:${a.inboxId}:00`];
    const scroller = document.querySelector<HTMLElement>(".list-scroll");
    const shown = [...document.querySelectorAll<HTMLElement>(".msg-row")]
      .slice(0, 3)
      .map((r) => `${r.style.top || r.style.transform} ${r.querySelector(".row-subject")?.textContent ?? ""}`);
    return { error: `${(e as Error).message} (query ${JSON.stringify(s.view.query)}, list ${JSON.stringify(list && { ...list, keys: list.keys.length })}, scrolled ${scroller?.scrollTop} of ${scroller?.scrollHeight}, rows ${JSON.stringify(shown)})` };
  }
}

// In the page: from the top, scrolls to the end of the list again and again;
// each time, the time from the scroll to the frame showing the first row of
// the page it asked for (the list renders ten rows past the viewport), until
// the folder's messages are all listed.
type PageSplit = { ask: number; answer: number; merge: number; render: number };

async function pageToEnd(
  a: RunArgs,
): Promise<{ times: number[]; splits: PageSplit[]; longTasks: number[]; keys: number; endShown: boolean } | { error: string }> {
  const store = (window as unknown as { __orvestaJourney: { store: AppStore } }).__orvestaJourney.store;
  const frame = () => new Promise<number>((r) => requestAnimationFrame(r));
  const el = document.querySelector<HTMLElement>(".list-scroll");
  if (!el) return { error: "no .list-scroll in the page" };
  const list = () => store.getState().lists[`${a.accountId}:${a.inboxId}:00`];
  const idOf = (key: string) => {
    let out = "msg-row-";
    for (const ch of key) out += /[A-Za-z0-9_-]/.test(ch) ? ch : "." + (ch.codePointAt(0) ?? 0).toString(16) + ".";
    return out;
  };
  // Where a page's time goes: the List call asked for (fetch called), its
  // answer's headers in, the store holding the new keys, the first new row
  // shown; and the page's long tasks meanwhile.
  const win = window as unknown as { fetch: typeof fetch };
  const realFetch = win.fetch;
  let asked = -1;
  let answered = -1;
  let stored = -1;
  win.fetch = async (input, init) => {
    const isList = typeof init?.body === "string" && init.body.startsWith(`{"id":${a.listId},`);
    if (isList) asked = performance.now();
    const res = await realFetch(input, init);
    if (isList) answered = performance.now();
    return res;
  };
  let wanted = Infinity;
  const unsubscribe = store.subscribe(() => {
    if (stored < 0 && (list()?.keys.length ?? 0) >= wanted) stored = performance.now();
  });
  const longTasks: number[] = [];
  const observer = new PerformanceObserver((l) => {
    for (const e of l.getEntries()) longTasks.push(e.duration);
  });
  try {
    observer.observe({ type: "longtask" });
  } catch {
    // No long-task timing in this browser.
  }
  const times: number[] = [];
  const splits: PageSplit[] = [];
  try {
    el.scrollTop = 0;
    await frame();
    await frame();
    while ((list()?.keys.length ?? 0) < a.count) {
      const before = list()?.keys.length ?? 0;
      asked = answered = stored = -1;
      wanted = before + 1;
      const t0 = performance.now();
      el.scrollTop = el.scrollHeight;
      for (;;) {
        await frame();
        const keys = list()?.keys ?? [];
        if (keys.length > before && document.getElementById(idOf(keys[before]))) {
          const shown = performance.now();
          splits.push({ ask: asked - t0, answer: answered - asked, merge: stored - answered, render: shown - stored });
          break;
        }
        if (performance.now() - t0 > a.deadline) {
          const l = list();
          return {
            error:
              `page ${times.length + 1}: no new rows showed within ${a.deadline} ms after ${before} rows ` +
              `(list ${JSON.stringify(l && { ...l, keys: l.keys.length })}, scrollTop ${el.scrollTop}, scrollHeight ${el.scrollHeight})`,
          };
        }
      }
      times.push(performance.now() - t0);
    }
    await frame();
    await frame();
  } finally {
    win.fetch = realFetch;
    unsubscribe();
    observer.disconnect();
  }
  return { times, splits, longTasks, keys: list()?.keys.length ?? 0, endShown: (document.body.textContent ?? "").includes("End of folder") };
}

it.skipIf(!engineReady)(`the real engine over ${ENGINE_N} cached messages`, { timeout: SYNC_TIMEOUT_MS + RUNS * 60 * PAGE_WAIT_MS + 300_000 }, async () => {
  const h: Harness = await import("../journeys/harness");
  const buildType = buildTypeOf(process.env.ORVESTA_TESTHOST!);
  console.log(`real engine, ${RUNS} runs: ${hostLine()}`);
  const user = h.newUser("blist");
  let t = performance.now();
  fixtureTool(h, "seed", user.user, "--count", String(ENGINE_N));
  fixtureTool(h, "create", user.user, "Archive");
  console.log(`seeded ${ENGINE_N} messages into the Maildir: ${((performance.now() - t) / 1000).toFixed(1)} s (not a goal)`);

  const host = await within("the test host to start", 30_000, h.startHost());
  stops.push(() => host.stop());
  const failure = (what: string) => new Error(`${what}\n--- end of the test host's log ---\n${host.stderr().slice(-3000)}`);
  const acct = await within("saving the account", 30_000, h.addAccount(host, user, { name: "Bench", initialWindow: ENGINE_N }));

  // The whole folder in the first sync, so that every message is cached.
  t = performance.now();
  let folders: EngineFolder[] = [];
  let inbox: EngineFolder | undefined;
  for (;;) {
    folders = await within("MailService.Folders", 15_000, host.call<EngineFolder[]>("MailService", "Folders", acct.id));
    inbox = folders.find((f) => f.role === "inbox");
    if (inbox && inbox.total >= ENGINE_N && inbox.cached >= ENGINE_N && !inbox.syncing) break;
    if (performance.now() - t > SYNC_TIMEOUT_MS)
      throw failure(`the first sync did not cache the Inbox's ${ENGINE_N} messages within ${SYNC_TIMEOUT_MS / 1000} s: ${JSON.stringify(inbox ?? folders)}`);
    await sleep(250);
  }
  const other = folders.find((f) => f.id !== inbox!.id && f.selectable);
  if (!other) throw failure(`no folder besides the Inbox: ${JSON.stringify(folders)}`);
  console.log(`first sync of ${ENGINE_N} messages: ${((performance.now() - t) / 1000).toFixed(1)} s (not a goal)`);

  // The engine and the bridge alone, from this process: every page of the
  // folder through List, as the page asks for them.
  const bridgeFirst: number[] = [];
  const bridgeNext: number[] = [];
  for (let run = 0; run < RUNS; run++) {
    let cursor = "";
    let listed = 0;
    do {
      const t1 = performance.now();
      const page = await within(
        "MailService.List",
        15_000,
        host.call<ListPage>("MailService", "List", { accountId: acct.id, folderId: inbox.id, cursor, limit: 100, unreadOnly: false, flaggedOnly: false }),
      );
      (cursor === "" ? bridgeFirst : bridgeNext).push(performance.now() - t1);
      listed += page.items?.length ?? 0;
      cursor = page.nextCursor;
    } while (cursor && listed <= ENGINE_N);
    if (listed !== ENGINE_N) throw failure(`List gave ${listed} messages of the Inbox's ${ENGINE_N}`);
  }

  const session = await openOnList(h, host.url, stops);
  const { page } = session;
  await page.waitForFunction(() => !!(window as unknown as { __orvestaJourney?: unknown }).__orvestaJourney, null, { timeout: 10_000 });

  // The same pages asked for by the page's own fetch, nothing rendered: the
  // browser's side of the bridge.
  const pageFetch = await within(
    "List through the page's fetch",
    60_000,
    page.evaluate(
      async ({ accountId, folderId, listId }) => {
        const token = new URLSearchParams(location.search).get("token") ?? "";
        const times: number[] = [];
        let cursor = "";
        for (let i = 0; i < 50; i++) {
          const t0 = performance.now();
          const res = await fetch("/_bridge/call", {
            method: "POST",
            headers: { "Content-Type": "application/json", "X-Orvesta-Token": token },
            body: JSON.stringify({ id: listId, args: [{ accountId, folderId, cursor, limit: 100, unreadOnly: false, flaggedOnly: false }], callId: "bench-page-" + i }),
          });
          const reply = JSON.parse(await res.text()) as { result?: ListPage };
          times.push(performance.now() - t0);
          cursor = reply.result?.nextCursor ?? "";
          if (!cursor) break;
        }
        return times;
      },
      { accountId: acct.id, folderId: inbox.id, listId: methodId("MailService", "List") },
    ),
  );

  const args: RunArgs = { listId: methodId("MailService", "List"), accountId: acct.id, inboxId: inbox.id, otherId: other.id, newest: "Seed message " + ENGINE_N, count: ENGINE_N, deadline: PAGE_WAIT_MS };
  const chosen: number[] = [];
  const perPage: number[] = [];
  const runMedians: number[] = [];
  const runTotals: number[] = [];
  const splits: PageSplit[] = [];
  const longTasks: number[] = [];
  for (let run = 1; run <= RUNS; run++) {
    const first = await within(`run ${run}: the Inbox's first rows`, 3 * PAGE_WAIT_MS, page.evaluate(chooseInbox, args));
    if ("error" in first) throw failure(`run ${run}: ${first.error}`);
    chosen.push(first.ms);
    // BENCH_LIST_PROFILE=FILE: a JavaScript CPU profile of the first run's
    // paging, for Chromium's DevTools (and the summary printed below).
    const cdp = PROFILE && run === 1 ? await session.context.newCDPSession(page) : null;
    if (cdp) {
      await cdp.send("Profiler.enable");
      await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
      await cdp.send("Profiler.start");
    }
    const pages = await within(`run ${run}: paging to the end`, (ENGINE_N / 100 + 2) * PAGE_WAIT_MS, page.evaluate(pageToEnd, args));
    if (cdp) {
      const { profile } = await cdp.send("Profiler.stop");
      writeFileSync(PROFILE!, JSON.stringify(profile));
      printProfile(profile, `profile of run 1 (${PROFILE})`);
      await cdp.detach();
    }
    if ("error" in pages) throw failure(`run ${run}: ${pages.error}`);
    if (pages.keys !== ENGINE_N) throw failure(`run ${run}: ${pages.keys} rows listed of ${ENGINE_N}`);
    if (!pages.endShown) throw failure(`run ${run}: all ${ENGINE_N} rows listed but no "End of folder"`);
    perPage.push(...pages.times);
    splits.push(...pages.splits);
    longTasks.push(...pages.longTasks);
    runMedians.push(median(pages.times));
    runTotals.push(pages.times.reduce((x, y) => x + y, 0));
  }
  console.log(`real engine figures (${buildType} test host), load average now ${loadAverage()}:`);
  spread("  List through the bridge from Node, first page", bridgeFirst, "not a goal: engine and bridge alone");
  spread("  List through the bridge from Node, next pages", bridgeNext, "not a goal: engine and bridge alone");
  spread("  List through the page's own fetch, nothing rendered", pageFetch, "not a goal: the browser's side of the bridge");
  spread(`  folder chosen to its first rows painted`, chosen, "≤ 300 ms");
  spread(`  per page of 100 to the end (${ENGINE_N / 100 - 1} pages a run)`, perPage, "≤ 50 ms");
  console.log(`  per page, median of each run: ${runMedians.map((x) => x.toFixed(1)).join(", ")} ms`);
  const part = (k: keyof PageSplit) => median(splits.map((x) => x[k])).toFixed(1);
  console.log(
    `  per page, medians of its parts: scroll to List asked ${part("ask")} ms, List answered ${part("answer")} ms, ` +
      `answer to the store ${part("merge")} ms, store to the frame showing the rows ${part("render")} ms`,
  );
  console.log(
    `  long tasks (> 50 ms) while paging: ${longTasks.length}` +
      (longTasks.length ? `, median ${median(longTasks).toFixed(0)} ms, max ${Math.max(...longTasks).toFixed(0)} ms` : ""),
  );
  console.log(`  whole folder paged to the end, each run: ${runTotals.map((x) => (x / 1000).toFixed(2)).join(", ")} s`);
  expect(session.pageErrors.map((e) => e.message)).toEqual([]);
});

it.skipIf(engineReady)("engine list benchmark skipped", () => {
  console.log("the real-engine part needs the test host and the mail servers: run scripts/bench --ui");
});
