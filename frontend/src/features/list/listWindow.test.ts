// The list's window over the store: far summaries let go, asked for again by
// position with the page cursors, and what the view relies on unchanged.
import { describe, expect, it } from "vitest";
import type { ListPage, ListRequest, MessageSummary } from "../../generated/models";
import { createAppStore } from "../../store/appStore";
import { listKey, messageKey, type ListQuery } from "../../store/keys";
import { reduceFlags, reduceRemoved, reduceUpserted } from "../../store/reducers";
import { HOLD_LIMIT } from "../../store/residency";
import { folder, summary, tick } from "../../testing/fixtures";
import { createMailActions } from "../actions/mailActions";
import { createShortcutRunner } from "../../app/shortcuts";
import { FetchLedger } from "../../store/fetchLedger";
import { MessageListModel, PAGE_SIZE, type ListApi } from "./listModel";
import { AHEAD, REFETCH_LIMIT } from "./listWindow";
import { PageAnchors } from "./pageAnchors";

const Q: ListQuery = { accountId: "a", folderId: 7, unreadOnly: false, flaggedOnly: false };
const LK = listKey(Q);
const N = 3000;
const key = (uid: number) => messageKey("a", 7, uid);
// Row i of the folder, newest first; every third one unread.
const uidAt = (i: number) => N - i;
const msg = (uid: number) => summary("a", 7, uid, { seen: uid % 3 !== 0 });

// A folder of N messages behind List: the cursor "after:<uid>" lists the
// messages older than that UID. Answers wait until `release` (all at once).
function folderServer() {
  const calls: ListRequest[] = [];
  const gone = new Set<number>();
  let held: (() => void)[] = [];
  let holding = false;
  const answer = (req: ListRequest): ListPage => {
    let from = req.cursor === "" ? N : Number(req.cursor.slice("after:".length)) - 1;
    const items: MessageSummary[] = [];
    const limit = Math.min(200, req.limit);
    for (; from > 0 && items.length < limit; from--) if (!gone.has(from)) items.push(msg(from));
    const last = items[items.length - 1];
    return { items, nextCursor: from > 0 && last ? "after:" + last.uid : "", serverHasMore: false, total: N - gone.size };
  };
  const api = {
    list: (req: ListRequest) => {
      calls.push(req);
      if (!holding) return Promise.resolve(answer(req));
      return new Promise<ListPage>((r) => held.push(() => r(answer(req))));
    },
    setViewedFolder: () => Promise.resolve(),
    loadOlder: () => Promise.resolve(0),
    sync: () => Promise.resolve(),
  } as unknown as ListApi;
  return {
    api,
    calls,
    gone,
    hold: () => (holding = true),
    release: () => {
      holding = false;
      const h = held;
      held = [];
      for (const r of h) r();
    },
  };
}

// The folder listed to its end by paging, the view at the top. Once the
// store held more than HOLD_LIMIT summaries (at 2,100 rows), it let go of all
// but the rows near the view: rows 720 to 2,099 are let go, the later pages held.
async function listed() {
  const store = createAppStore(null);
  store.setFolders("a", [folder("a", 7, "inbox", { total: N, unseen: N / 3, cached: N })]);
  store.setQuery(Q, { navigate: false });
  const server = folderServer();
  const ledger = new FetchLedger();
  const model = new MessageListModel({ store, api: server.api, ledger, anchors: new PageAnchors(), log: () => {} });
  model.attach();
  await tick();
  model.showRows(0, 20);
  while (store.getState().lists[LK].nextCursor !== "") {
    await model.loadMore();
    await tick();
  }
  await tick();
  server.calls.length = 0;
  return { store, model, server, ledger };
}

const held = (store: ReturnType<typeof createAppStore>, i: number) => store.getState().entities.has(key(uidAt(i)));

// Until no call is waiting and the store holds what the window asked for.
async function settle() {
  for (let i = 0; i < 20; i++) await tick();
}

describe("the list's window over the store", () => {
  it("holds a bounded number of summaries; the list keeps every key, its cursor and counts", async () => {
    const { store } = await listed();
    const s = store.getState();
    const l = s.lists[LK];
    expect([l.keys.length, new Set(l.keys).size, l.total, l.nextCursor, l.status]).toEqual([N, N, N, "", "idle"]);
    expect(l.keys.slice(0, 3)).toEqual([key(N), key(N - 1), key(N - 2)]);
    expect(s.entities.size).toBeLessThanOrEqual(HOLD_LIMIT);
    // The rows near the view are held; the far ones are known by place only.
    expect([held(store, 0), held(store, 20 + AHEAD - 1), held(store, 720), held(store, 2099), held(store, 2100)]).toEqual([true, true, false, false, true]);
    const far = key(uidAt(1500));
    expect([s.entities.knows(far), s.entities.sortDate(far), s.entities.seen(far)]).toEqual([true, uidAt(1500) * 1000, false]);
    expect(s.folders[7]).toMatchObject({ total: N, unseen: N / 3 });
  });

  it("asks for rows let go again by position, from the cursor of the page before them", async () => {
    const { store, model, server } = await listed();
    const at = 1450;
    expect(held(store, at)).toBe(false);
    model.showRows(at, at + 20);
    await settle();
    // The first call starts at the page the drawn rows fall in: its cursor
    // names the last message of the page before.
    const page = Math.floor(at / PAGE_SIZE);
    expect(server.calls[0]).toMatchObject({ accountId: "a", folderId: 7, cursor: "after:" + uidAt(page * PAGE_SIZE - 1), unreadOnly: false });
    expect(server.calls.every((c) => c.limit <= REFETCH_LIMIT && c.cursor !== "")).toBe(true);
    for (let i = at - AHEAD; i < Math.min(N, at + 20 + AHEAD); i++) expect(held(store, i), `row ${i}`).toBe(true);
    // The summaries are the folder's, at their places; nothing else changed.
    const s = store.getState();
    expect(s.entities.get(s.lists[LK].keys[at])).toEqual(msg(uidAt(at)));
    expect([s.lists[LK].keys.length, s.lists[LK].nextCursor, s.entities.size <= HOLD_LIMIT + REFETCH_LIMIT]).toEqual([N, "", true]);
    expect([held(store, 0), held(store, 5)]).toEqual([false, false]);
    // Back at the top: the first rows come with the empty cursor.
    server.calls.length = 0;
    model.showRows(0, 20);
    await settle();
    expect(server.calls[0].cursor).toBe("");
    expect(held(store, 0)).toBe(true);
  });

  it("keeps the selection and the multi-selection when their rows are let go", async () => {
    const { store, model } = await listed();
    const sel = key(uidAt(5));
    const multi = [key(uidAt(7)), key(uidAt(8)), key(uidAt(9))];
    store.select(sel);
    store.setMulti(multi);
    model.showRows(2000, 2020);
    await settle();
    const s = store.getState();
    expect([s.view.selected, s.view.multi]).toEqual([sel, multi]);
    expect([sel, ...multi].map((k) => s.entities.get(k)?.uid)).toEqual([uidAt(5), uidAt(7), uidAt(8), uidAt(9)]);
    expect([held(store, 6), held(store, 10)]).toEqual([false, false]);
  });

  it("a multi-selection of rows let go brings their summaries back, and an action on it acts on every one", async () => {
    const { store } = await listed();
    const marked: number[] = [];
    const api = { markRead: (refs: { uid: number }[]) => (marked.push(...refs.map((r) => r.uid)), Promise.resolve()) };
    const actions = createMailActions({ store, api: api as never, ledger: new FetchLedger() });
    const all = store.getState().lists[LK].keys;
    expect(all.filter((k) => !store.getState().entities.has(k)).length).toBeGreaterThan(1000);
    store.setMulti([...all]);
    await settle();
    expect(all.every((k) => store.getState().entities.has(k))).toBe(true);
    await actions.markRead(actions.selectionKeys(), true);
    // Every unread one of them (every third).
    expect([marked.length, marked.every((u) => u % 3 === 0)]).toEqual([N / 3, true]);
  });

  it("an action on rows let go, pressed before they came back, waits for them and acts on every one", async () => {
    const { store, server } = await listed();
    const marked: number[] = [];
    const removed: number[] = [];
    const api = {
      markRead: (refs: { uid: number }[]) => (marked.push(...refs.map((r) => r.uid)), Promise.resolve()),
      delete: (refs: { uid: number }[]) => (removed.push(...refs.map((r) => r.uid)), Promise.resolve()),
    };
    const actions = createMailActions({ store, api: api as never, ledger: new FetchLedger() });
    const all = store.getState().lists[LK].keys;
    const some = all.slice(1000, 1300);
    expect(some.some((k) => !store.getState().entities.has(k))).toBe(true);
    server.hold();
    store.setMulti([...some]);
    const read = actions.markRead(actions.selectionKeys(), true);
    await settle();
    expect(marked).toEqual([]);
    server.release();
    expect(await read).toBe(true);
    expect([marked.length, marked.every((u) => u % 3 === 0)]).toEqual([some.filter((k) => Number(k.split("/")[2]) % 3 === 0).length, true]);
    store.setMulti([...all.slice(1500, 1600)]);
    expect(await actions.delete(actions.selectionKeys(), { confirmed: true })).toBe(true);
    expect(removed.length).toBe(100);
  });

  it("a keyboard move onto a row let go selects it by position and brings its summary back", async () => {
    const { store } = await listed();
    const actions = createMailActions({ store, api: {} as never, ledger: new FetchLedger() });
    const runner = createShortcutRunner({ store, actions });
    // The last row held of the first pages, selected; the next one let go.
    store.select(key(uidAt(719)));
    expect(held(store, 720)).toBe(false);
    runner.run("next");
    expect(store.getState().view.selected).toBe(key(uidAt(720)));
    await settle();
    expect(store.getState().entities.get(key(uidAt(720)))?.uid).toBe(uidAt(720));
    runner.run("prev");
    runner.run("prev");
    expect(store.getState().view.selected).toBe(key(uidAt(718)));
  });

  it("events over summaries let go: counts, unread-only lists and order follow their marks", async () => {
    const { store } = await listed();
    const unreadQ = { ...Q, unreadOnly: true };
    const far = uidAt(1500); // let go, unread (a multiple of 3)
    expect(far % 3).toBe(0);
    // An unread-only list holding the far key, its summary let go.
    store.setState((s) => ({ lists: { ...s.lists, [listKey(unreadQ)]: { ...s.lists[LK], keys: [key(far)] } } }));
    expect(store.getState().entities.has(key(far))).toBe(false);
    store.apply((s) => reduceFlags(s, { accountId: "a", folderId: 7, changes: [{ uid: far, seen: true, flagged: false, answered: false, forwarded: false, draft: false, pending: false }] }));
    expect([store.getState().lists[listKey(unreadQ)].keys, store.getState().entities.seen(key(far))]).toEqual([[], true]);
    // A removal of a summary let go counts it (and its seen mark) off the folder.
    const unseenFar = uidAt(1200);
    expect([unseenFar % 3, held(store, 1200)]).toEqual([0, false]);
    store.apply((s) => reduceRemoved(s, { accountId: "a", folderId: 7, uids: [unseenFar], all: false }));
    const s = store.getState();
    expect(s.folders[7]).toMatchObject({ total: N - 1, unseen: N / 3 - 1 });
    expect([s.lists[LK].keys.length, s.entities.knows(key(unseenFar))]).toEqual([N - 1, false]);
    // A new message between two rows let go goes to its place.
    const between = summary("a", 7, 50_000, { internalDate: uidAt(1600) * 1000 + 500 });
    store.apply((x) => reduceUpserted(x, { accountId: "a", folderId: 7, role: "inbox", reason: "new", messages: [between] }));
    const keys = store.getState().lists[LK].keys;
    expect(keys.indexOf(between.key)).toBe(keys.indexOf(key(uidAt(1600))) - 1);
  });

  it("a row removed while its page is on the way is not brought back", async () => {
    const { store, model, server, ledger } = await listed();
    server.hold();
    model.showRows(1500, 1520);
    const removed = uidAt(1510);
    ledger.noteRemoval({ accountId: "a", folderId: 7, uids: [removed], all: false });
    store.apply((s) => reduceRemoved(s, { accountId: "a", folderId: 7, uids: [removed], all: false }));
    server.release();
    await settle();
    expect([held(store, 1509), store.getState().lists[LK].keys.includes(key(removed)), store.getState().entities.knows(key(removed))]).toEqual([true, false, false]);
  });

  it("a row the service no longer lists is asked for once, then left", async () => {
    const { store, model, server } = await listed();
    // Gone on the server, its removal not here yet.
    const vanished = uidAt(1210);
    server.gone.add(vanished);
    model.showRows(1200, 1220);
    await settle();
    const asked = server.calls.length;
    model.showRows(1201, 1221);
    model.showRows(1200, 1220);
    await settle();
    expect(server.calls.length).toBe(asked);
    expect([held(store, 1209), held(store, 1211), store.getState().entities.has(key(vanished))]).toEqual([true, true, false]);
  });
});
