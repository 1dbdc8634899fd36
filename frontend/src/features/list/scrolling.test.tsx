// @vitest-environment jsdom
// Scrolling the message list: the row elements stay and show the messages of
// their new places, a move within a row draws nothing, the selection follows
// its message rather than an element, and the end asks for one page.
import { act, Profiler } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { AppContext } from "../../page/context";
import { createAppDeps } from "../../app/deps";
import { createAppStore, type AppStore } from "../../store/appStore";
import { listKey, type MessageKey } from "../../store/keys";
import { mountPoint } from "../../testing/dom";
import { folder, summary } from "../../testing/fixtures";
import { MessageList } from "./MessageList";
import { pageAnchors } from "./pageAnchors";
import { rowRenders } from "./rowPaint";
import { rowId } from "./virtual";

const api = vi.hoisted(() => ({
  list: vi.fn(),
  setViewedFolder: vi.fn(),
  sync: vi.fn(),
  loadOlder: vi.fn(),
}));

vi.mock("../../api/facades", async (original) => {
  const real = await original<typeof import("../../api/facades")>();
  return { ...real, mailApi: { ...real.mailApi, ...api } };
});

const dom = mountPoint();
const N = 1000;
const Q = { accountId: "a", folderId: 7, unreadOnly: false, flaggedOnly: false };
// The viewport reads 0 in jsdom, so the list takes 600 px: 11 rows and ten
// either side.
const MOST_ROWS = Math.ceil(600 / 64) + 1 + 20;

// Frames run when the test says so.
let frames: FrameRequestCallback[] = [];
function frame() {
  act(() => {
    const now = frames;
    frames = [];
    for (const f of now) f(performance.now());
  });
}

beforeEach(() => {
  for (const f of Object.values(api)) f.mockReset();
  // The first page of the opened list, and any later page, stays on its way.
  api.list.mockImplementation(() => new Promise(() => {}));
  api.setViewedFolder.mockImplementation(() => Promise.resolve());
  frames = [];
  vi.spyOn(window, "requestAnimationFrame").mockImplementation((f) => (frames.push(f), frames.length));
  vi.spyOn(window, "cancelAnimationFrame").mockImplementation(() => {});
});

function setup(
  opts: { from?: (i: number) => { name: string; address: string }; logos?: Record<string, string> } = {},
): { store: AppStore; keys: MessageKey[]; scrollTo(top: number): void; commits(): number } {
  const store = createAppStore(null);
  const deps = createAppDeps(store);
  deps.logos.lookup = () => {};
  for (const [domain, logo] of Object.entries(opts.logos ?? {})) deps.logos.set(domain, logo);
  store.setFolders("a", [folder("a", 7, "inbox", { total: N + 100 })]);
  const items = Array.from({ length: N }, (_, i) => summary("a", 7, N + 100 - i, opts.from ? { from: opts.from(i) } : {}));
  store.appendPage(listKey(Q), items, { status: "idle", nextCursor: "more", total: N + 100 });
  store.setQuery(Q, { navigate: false });
  let commits = 0;
  act(() =>
    dom.root.render(
      <AppContext.Provider value={deps}>
        <Profiler id="list" onRender={() => commits++}>
          <MessageList />
        </Profiler>
      </AppContext.Provider>,
    ),
  );
  const el = dom.host.querySelector<HTMLElement>(".list-scroll")!;
  let top = 0;
  Object.defineProperty(el, "scrollTop", { get: () => top, set: (v: number) => (top = v), configurable: true });
  return {
    store,
    commits: () => commits,
    keys: store.getState().lists[listKey(Q)].keys,
    scrollTo(to: number) {
      top = to;
      act(() => void el.dispatchEvent(new Event("scroll")));
      frame();
    },
  };
}

const rowEls = () => [...dom.host.querySelectorAll<HTMLElement>(".msg-row")];

// Every row, in the order of the places they show, is the message of its
// place: its top, its id and its subject; the stars beside them likewise.
// (In the document the rows keep the order of their slots.)
const byTop = (els: HTMLElement[]) => [...els].sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top));
function expectRowsInPlace(keys: MessageKey[], first: number) {
  const rows = byTop(rowEls());
  expect(rows.length).toBeGreaterThan(0);
  expect(rows.length).toBeLessThanOrEqual(MOST_ROWS);
  rows.forEach((row, j) => {
    const i = first + j;
    expect(row.style.top).toBe(i * 64 + "px");
    expect(row.id).toBe(rowId(keys[i]));
    expect(row.querySelector(".row-subject")!.textContent).toBe("Subject " + (N + 100 - i));
  });
  const stars = byTop([...dom.host.querySelectorAll<HTMLElement>(".list-stars .row-star-button")]);
  expect(stars.map((s) => parseFloat(s.style.top) - 41)).toEqual(rows.map((r) => parseFloat(r.style.top)));
}

describe("scrolling the message list", () => {
  it("keeps its row elements in their places in the document and shows in them the messages of their new places, down and up again", () => {
    const { keys, scrollTo } = setup();
    // Far enough down that the window holds every slot.
    scrollTo(64 * 100);
    expectRowsInPlace(keys, 90);
    const atTop = rowEls();
    const starsAtTop = [...dom.host.querySelectorAll<HTMLElement>(".list-stars .row-star-button")];
    expect(atTop.length).toBe(MOST_ROWS);
    // Table: the position, and the first row the window holds there.
    const steps: [number, number][] = [
      [64 * 500 + 10, 490],
      [64 * 503, 493],
      [64 * 520 + 63, 510],
      [64 * 300, 290],
      [64 * 100, 90],
      // At the top the window holds fewer rows than there are slots.
      [64 * 5 + 20, 0],
      [0, 0],
    ];
    for (const [top, first] of steps) {
      scrollTo(top);
      expectRowsInPlace(keys, first);
      // No element went away, and none moved among its siblings (no
      // message twice, none missing: expectRowsInPlace).
      if (first > 0) {
        expect(rowEls()).toEqual(atTop);
        expect([...dom.host.querySelectorAll<HTMLElement>(".list-stars .row-star-button")]).toEqual(starsAtTop);
      }
    }
    // (A bound for a slow machine: jsdom draws some 250 rows here.)
  }, 20_000);

  it("draws nothing for a move within a row, and on a step only the rows that come into the window", () => {
    const { keys, scrollTo, commits } = setup();
    scrollTo(64 * 400);
    rowRenders.clear();
    const before = commits();
    for (const top of [64 * 400 + 1, 64 * 400 + 30, 64 * 400 + 63]) scrollTo(top);
    expect(commits()).toBe(before);
    expect([...rowRenders.keys()]).toEqual([]);
    // One row down: only the row that comes in at the bottom is drawn; the
    // others keep their elements and what they show.
    scrollTo(64 * 401);
    expectRowsInPlace(keys, 391);
    expect([...rowRenders.keys()]).toEqual([keys[391 + MOST_ROWS - 1]]);
    // Ten rows up: the ten that come in at the top.
    rowRenders.clear();
    scrollTo(64 * 391);
    expectRowsInPlace(keys, 381);
    expect([...rowRenders.keys()].sort()).toEqual(keys.slice(381, 391).sort());
  }, 20_000);

  it("marks the selected message wherever its row is drawn, and no other row", () => {
    const { store, keys, scrollTo } = setup();
    const listbox = () => dom.host.querySelector('[role="listbox"]')!;
    act(() => store.select(keys[3]));
    expect(listbox().getAttribute("aria-activedescendant")).toBe(rowId(keys[3]));
    const marked = () => rowEls().filter((r) => r.classList.contains("selected") || r.getAttribute("aria-selected") === "true");
    expect(marked().map((r) => r.id)).toEqual([rowId(keys[3])]);
    // The element that showed it now shows another message, unmarked.
    const el = document.getElementById(rowId(keys[3]))!;
    scrollTo(64 * 200);
    expect(el.isConnected).toBe(true);
    expect(el.id).not.toBe(rowId(keys[3]));
    expect(marked()).toEqual([]);
    expect(listbox().hasAttribute("aria-activedescendant")).toBe(false);
    scrollTo(0);
    expect(marked().map((r) => r.id)).toEqual([rowId(keys[3])]);
    expect(listbox().getAttribute("aria-activedescendant")).toBe(rowId(keys[3]));
  });

  it("draws the rows where the container is after a folder without rows moved it, not where the last list was left", () => {
    const { store, keys, scrollTo } = setup();
    scrollTo(64 * 900);
    expectRowsInPlace(keys, 890);
    // An empty folder: the browser brings the position back to its top.
    const empty = { ...Q, folderId: 8 };
    act(() => {
      store.setFolders("a", [folder("a", 7, "inbox", { total: N + 100 }), folder("a", 8, "archive", { total: 0 })]);
      store.appendPage(listKey(empty), [], { status: "idle", nextCursor: "", total: 0 });
      store.setQuery(empty, { navigate: false });
    });
    expect(rowEls()).toEqual([]);
    scrollTo(0);
    // Back to the Inbox, whose rows the store still holds: its top shows.
    act(() => store.setQuery(Q, { navigate: false }));
    expectRowsInPlace(keys, 0);
  });

  it("asks for the next page when the end comes within 256 px, once however many frames it stays there", () => {
    const { scrollTo } = setup();
    const cursors = () => api.list.mock.calls.map((c) => (c[0] as { cursor: string }).cursor).filter((c) => c !== "");
    // 600 px of viewport: the end is near from 256 px before it.
    const end = N * 64 - 600;
    scrollTo(end - 257);
    expect(cursors()).toEqual([]);
    scrollTo(end - 200);
    expect(cursors()).toEqual(["more"]);
    scrollTo(end);
    scrollTo(end - 10);
    expect(cursors()).toEqual(["more"]);
  });

  it("keeps each slot's avatar as the slot is handed senders of other domains, and shows each sender's own picture", () => {
    const LOGO = "data:image/png;base64,iVBORw0KGgo=";
    // Three senders in turn, each of a domain of its own; one has a logo.
    const from = (i: number) => ({ name: "Person " + "ABC"[i % 3], address: "p@d" + (i % 3) + ".example" });
    const { keys, scrollTo } = setup({ from, logos: { "d0.example": "", "d1.example": LOGO, "d2.example": "" } });
    scrollTo(64 * 100);
    const avatars = () => byTop(rowEls()).map((r) => r.querySelector<HTMLElement>(".avatar")!);
    const shown = (first: number) =>
      byTop(rowEls()).forEach((row, j) => {
        const i = first + j;
        expect(row.id).toBe(rowId(keys[i]));
        const a = row.querySelector<HTMLElement>(".avatar")!;
        if (i % 3 === 1) expect([a.querySelector("img")?.getAttribute("src"), a.classList.contains("initials")]).toEqual([LOGO, false]);
        else expect([a.textContent, a.querySelector("img")]).toEqual(["P" + "ABC"[i % 3], null]);
      });
    shown(90);
    const before = new Set(avatars());
    // One row and then five: every slot's avatar element stays.
    for (const [top, first] of [[64 * 101, 91], [64 * 106, 96]]) {
      scrollTo(top);
      shown(first);
      expect(avatars().every((a) => before.has(a))).toBe(true);
    }
  }, 20_000);

  it("marks the row under the pointer, none while the list scrolls, and the one then under the pointer 150 ms after the scroll", () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      const { keys, scrollTo } = setup();
      scrollTo(64 * 100);
      act(() => void vi.advanceTimersByTime(150));
      const hovered = () => rowEls().filter((r) => r.classList.contains("hovered")).map((r) => r.id);
      const under = document.getElementById(rowId(keys[103]))!;
      act(() => void under.dispatchEvent(new MouseEvent("mousemove", { bubbles: true, clientX: 10, clientY: 200 })));
      expect(hovered()).toEqual([rowId(keys[103])]);
      // The rows move under the resting pointer: none is marked meanwhile.
      const at = vi.fn();
      document.elementFromPoint = at;
      scrollTo(64 * 110);
      expect(hovered()).toEqual([]);
      scrollTo(64 * 120);
      act(() => void vi.advanceTimersByTime(149));
      expect(hovered()).toEqual([]);
      // Settled: the row the pointer rests on now is marked.
      at.mockImplementation(() => document.getElementById(rowId(keys[123]))!.querySelector(".row-subject"));
      act(() => void vi.advanceTimersByTime(1));
      expect(at).toHaveBeenCalledWith(10, 200);
      expect(hovered()).toEqual([rowId(keys[123])]);
      act(() => void dom.host.querySelector('[role="listbox"]')!.dispatchEvent(new MouseEvent("mouseleave")));
      expect(hovered()).toEqual([]);
    } finally {
      vi.useRealTimers();
      delete (document as { elementFromPoint?: unknown }).elementFromPoint;
    }
  });
});

describe("a folder larger than the summaries the page holds", () => {
  it("scrolled far, draws the rows let go once their summaries come back by position", async () => {
    const M = 3000;
    const uid = (i: number) => M - i;
    const store = createAppStore(null);
    store.setFolders("a", [folder("a", 7, "inbox", { total: M })]);
    const LK = listKey(Q);
    const items = Array.from({ length: M }, (_, i) => summary("a", 7, uid(i)));
    store.appendPage(LK, items, { status: "idle", nextCursor: "", total: M });
    // The cursors paging gave after each page of 100.
    for (let p = 99; p < M; p += 100) pageAnchors.note(LK, items[p], "after:" + uid(p));
    store.setQuery(Q, { navigate: false });
    // The first page of the list, and the rows after a cursor.
    api.list.mockImplementation((req: { cursor: string; limit: number }) => {
      const from = req.cursor === "" ? 0 : M - Number(req.cursor.slice("after:".length)) + 1;
      return Promise.resolve({ items: items.slice(from, from + req.limit), nextCursor: "after:" + uid(from + req.limit - 1), serverHasMore: false, total: M });
    });
    const deps = createAppDeps(store);
    deps.logos.lookup = () => {};
    act(() =>
      dom.root.render(
        <AppContext.Provider value={deps}>
          <MessageList />
        </AppContext.Provider>,
      ),
    );
    await act(async () => {});
    const keys = store.getState().lists[LK].keys;
    expect(store.getState().entities.size).toBeLessThan(M);
    const at = 2200;
    expect(store.getState().entities.has(keys[at])).toBe(false);
    const el = dom.host.querySelector<HTMLElement>(".list-scroll")!;
    let top = 0;
    Object.defineProperty(el, "scrollTop", { get: () => top, set: (v: number) => (top = v), configurable: true });
    api.list.mockClear();
    top = at * 64;
    act(() => void el.dispatchEvent(new Event("scroll")));
    frame();
    await act(async () => {});
    // The first drawn row is 2,190 (ten above the viewport): asked for from
    // the cursor after the page that ends at row 2,099.
    expect(api.list.mock.calls[0][0]).toMatchObject({ cursor: "after:" + uid(2099), accountId: "a", folderId: 7 });
    const rows = byTop(rowEls()).filter((r) => r.style.display !== "none");
    expect(rows.length).toBe(MOST_ROWS);
    rows.forEach((row, j) => {
      expect(row.id).toBe(rowId(keys[at - 10 + j]));
      expect(row.querySelector(".row-subject")!.textContent).toBe("Subject " + uid(at - 10 + j));
    });
    expect(store.getState().lists[LK].keys).toBe(keys);
  });
});
