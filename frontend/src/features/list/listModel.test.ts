import { describe, expect, it } from "vitest";
import type { ListPage, ListRequest, MessageSummary } from "../../generated/models";
import { createAppStore, type AppStore } from "../../store/appStore";
import { listKey, type ListQuery } from "../../store/keys";
import { reduceFolderCounts, reduceRemoved, reduceUpserted } from "../../store/reducers";
import { deferred, folder, summary, tick } from "../../testing/fixtures";
import { FetchLedger } from "../../store/fetchLedger";
import { MessageListModel, type ListApi } from "./listModel";

const Q: ListQuery = { accountId: "a", folderId: 7, unreadOnly: false, flaggedOnly: false };
const K = listKey(Q);

// A mail facade whose answers the test gives one by one.
function scripted() {
  const lists: { req: ListRequest; d: ReturnType<typeof deferred<ListPage>> }[] = [];
  const older: { d: ReturnType<typeof deferred<number>> }[] = [];
  const syncs: [string, number][] = [];
  const viewed: [string, number][] = [];
  const api: ListApi = {
    list: ((req: ListRequest) => {
      const d = deferred<ListPage>();
      lists.push({ req, d });
      return d.promise;
    }) as ListApi["list"],
    loadOlder: ((_a: string, _f: number, _n: number) => {
      const d = deferred<number>();
      older.push({ d });
      return d.promise;
    }) as ListApi["loadOlder"],
    sync: ((a: string, f: number) => {
      syncs.push([a, f]);
      return Promise.resolve();
    }) as ListApi["sync"],
    setViewedFolder: ((a: string, f: number) => {
      viewed.push([a, f]);
      return Promise.resolve();
    }) as ListApi["setViewedFolder"],
  };
  return { api, lists, older, syncs, viewed };
}

function msgs(from: number, to: number, folderId = 7): MessageSummary[] {
  const out: MessageSummary[] = [];
  for (let u = to; u >= from; u--) out.push(summary("a", folderId, u));
  return out;
}

function page(items: MessageSummary[], over: Partial<ListPage> = {}): ListPage {
  return { items, nextCursor: "", serverHasMore: false, total: items.length, ...over };
}

function setup(q: ListQuery = Q) {
  const store: AppStore = createAppStore(null);
  store.setFolders("a", [folder("a", 7, "inbox", { total: 300 }), folder("a", 8, "", { total: 5 })]);
  const f = scripted();
  const ledger = new FetchLedger();
  const model = new MessageListModel({ store, api: f.api, ledger, log: () => {} });
  store.setQuery(q, { navigate: false });
  const detach = model.attach();
  return { store, model, ledger, detach, ...f };
}

const list = (store: AppStore, k = K) => store.getState().lists[k];

describe("opening a list", () => {
  it("asks for the first page of 100 and says which folder is viewed", async () => {
    const { lists, viewed, store } = setup();
    expect(lists.map((l) => l.req)).toEqual([{ accountId: "a", folderId: 7, cursor: "", limit: 100, unreadOnly: false, flaggedOnly: false }]);
    expect(viewed).toEqual([["a", 7]]);
    expect(list(store).status).toBe("loading");
    lists[0].d.resolve(page(msgs(1, 100), { nextCursor: "c1", total: 300, serverHasMore: true }));
    await tick();
    expect(list(store)).toMatchObject({ status: "idle", nextCursor: "c1", total: 300, serverHasMore: true });
    expect(list(store).keys[0]).toBe("a/7/100");
    expect(list(store).keys).toHaveLength(100);
  });

  it("a list that holds 250 keys merges the first page, loses none and keeps its cursor", async () => {
    const store = createAppStore(null);
    store.appendPage(K, msgs(1, 250), { nextCursor: "c250", total: 300 });
    const f = scripted();
    const model = new MessageListModel({ store, api: f.api, ledger: new FetchLedger(), log: () => {} });
    store.setQuery(Q, { navigate: false });
    model.attach();
    expect(list(store).status).toBe("idle"); // keys present: no skeleton
    f.lists[0].d.resolve(page([summary("a", 7, 251), ...msgs(152, 250)], { nextCursor: "c100", total: 301 }));
    await tick();
    expect(list(store).keys).toHaveLength(251);
    expect(list(store).keys[0]).toBe("a/7/251");
    expect(list(store)).toMatchObject({ nextCursor: "c250", total: 301, status: "idle" });
  });

  it("a list in error or paging returns to idle on opening when it holds keys", () => {
    for (const status of ["error", "paging"] as const) {
      const store = createAppStore(null);
      store.appendPage(K, msgs(1, 3), { status, error: status === "error" ? { code: "network", message: "x", retryable: true } : undefined });
      const f = scripted();
      store.setQuery(Q, { navigate: false });
      new MessageListModel({ store, api: f.api, ledger: new FetchLedger(), log: () => {} }).attach();
      expect(list(store).status).toBe("idle");
      expect(list(store).error).toBeUndefined();
    }
  });

  it("a failed first page shows the error; a pending query asks for nothing", async () => {
    const { lists, store } = setup();
    lists[0].d.reject({ code: "network", message: "connection reset", retryable: true });
    await tick();
    expect(list(store)).toMatchObject({ status: "error", error: { code: "network", message: "connection reset" } });
    const p = setup({ ...Q, folderId: 0 });
    expect(p.lists).toHaveLength(0);
    expect(p.viewed).toHaveLength(0);
  });

  it("the late answer for a folder the user left does not change its list", async () => {
    const { lists, store } = setup();
    store.setQuery({ ...Q, folderId: 8 }, { navigate: false });
    expect(lists).toHaveLength(2);
    lists[0].d.resolve(page(msgs(1, 5), { total: 5 }));
    await tick();
    expect(list(store).keys).toEqual([]);
    lists[1].d.resolve(page(msgs(1, 2, 8)));
    await tick();
    expect(list(store, listKey({ ...Q, folderId: 8 })).keys).toEqual(["a/8/2", "a/8/1"]);
  });

  it("leaving the pane drops the answer in flight", async () => {
    const { lists, store, detach } = setup();
    detach();
    lists[0].d.resolve(page(msgs(1, 5)));
    await tick();
    expect(list(store).keys).toEqual([]);
  });
});

describe("pages and removals that cross", () => {
  it("a message removed while its page travels is not added", async () => {
    const { lists, store, ledger } = setup();
    const r = { accountId: "a", folderId: 7, uids: [4], all: false };
    ledger.noteRemoval(r);
    store.apply((s) => reduceRemoved(s, r));
    lists[0].d.resolve(page(msgs(1, 5)));
    await tick();
    expect(list(store).keys).toEqual(["a/7/5", "a/7/3", "a/7/2", "a/7/1"]);
    expect(store.getState().entities.get("a/7/4")).toBeUndefined();
  });

  it("a folder emptied while its page travels drops the page, and the list reloads when counts show mail", async () => {
    const { lists, store, ledger } = setup();
    const r = { accountId: "a", folderId: 7, uids: [], all: true };
    ledger.noteRemoval(r);
    store.apply((s) => reduceRemoved(s, r));
    lists[0].d.resolve(page(msgs(1, 5), { total: 5 }));
    await tick();
    expect(list(store)).toMatchObject({ keys: [], status: "idle", nextCursor: "" });
    expect(lists).toHaveLength(1);
    // Counts with mail: the list is asked for again; later upserts go in.
    store.apply((s) => reduceFolderCounts(s, { accountId: "a", folderId: 7, total: 2, unseen: 2, cached: 2, complete: true, syncing: false }));
    expect(lists).toHaveLength(2);
    lists[1].d.resolve(page(msgs(9, 10), { total: 2 }));
    await tick();
    store.apply((s) => reduceUpserted(s, { accountId: "a", folderId: 7, role: "inbox", reason: "new", messages: [summary("a", 7, 11)] }));
    expect(list(store).keys).toEqual(["a/7/11", "a/7/10", "a/7/9"]);
  });

  it("an unread-only list whose first page is empty is not asked for again while its folder holds 12", async () => {
    const q = { ...Q, unreadOnly: true };
    const { lists, store } = setup(q);
    const k = listKey(q);
    lists[0].d.resolve(page([], { total: 12 }));
    await tick();
    await tick();
    expect(list(store, k)).toMatchObject({ keys: [], total: 12, status: "idle" });
    // Counts arriving again change nothing.
    store.apply((s) => reduceFolderCounts(s, { accountId: "a", folderId: 7, total: 13, unseen: 0, cached: 13, complete: true, syncing: false }));
    await tick();
    expect(lists).toHaveLength(1);
    // Once it held keys, an emptied list is asked for again.
    store.apply((s) => reduceUpserted(s, { accountId: "a", folderId: 7, role: "inbox", reason: "new", messages: [summary("a", 7, 20)] }));
    store.apply((s) => reduceRemoved(s, { accountId: "a", folderId: 7, uids: [20], all: false }));
    expect(lists).toHaveLength(2);
  });

  it("a reload overtakes an earlier page of the same list", async () => {
    const { lists, store, model } = setup();
    void model.retry();
    lists[0].d.resolve(page(msgs(1, 2)));
    await tick();
    expect(list(store).keys).toEqual([]);
    lists[1].d.resolve(page(msgs(1, 3)));
    await tick();
    expect(list(store).keys).toHaveLength(3);
  });
});

describe("paging and older mail", () => {
  async function opened(over: Partial<ListPage> = {}) {
    const t = setup();
    t.lists[0].d.resolve(page(msgs(201, 300), { nextCursor: "c1", total: 300, serverHasMore: true, ...over }));
    await tick();
    return t;
  }

  it("pages with the cursor, once while a page is out", async () => {
    const { lists, store, model } = await opened();
    void model.loadMore();
    void model.loadMore();
    expect(lists).toHaveLength(2);
    expect(lists[1].req).toMatchObject({ cursor: "c1", limit: 100 });
    expect(list(store).status).toBe("paging");
    lists[1].d.resolve(page(msgs(101, 200), { nextCursor: "", total: 300, serverHasMore: true }));
    await tick();
    expect(list(store)).toMatchObject({ status: "idle", nextCursor: "", serverHasMore: true });
    expect(list(store).keys).toHaveLength(200);
    void model.loadMore();
    expect(lists).toHaveLength(2);
  });

  it("does not page while a search is shown", async () => {
    const { lists, store, model } = await opened();
    store.setSearch({ request: { accountId: "a", folderId: 7, text: "x", from: "", subject: "", since: 0, before: 0, unreadOnly: false, flaggedOnly: false, limit: 0, allFolders: false }, keys: [] });
    void model.loadMore();
    expect(lists).toHaveLength(1);
  });

  it("a stale page sets the list back to idle", async () => {
    const { lists, store, model } = await opened();
    void model.loadMore();
    void model.retry(); // reload of the same list
    lists[1].d.resolve(page(msgs(101, 200)));
    await tick();
    expect(list(store).status).toBe("idle");
    expect(list(store).keys).toHaveLength(100);
  });

  it("a list whose folder sync failed still pages and loads older mail", async () => {
    const { lists, older, store, model } = await opened();
    const l = list(store);
    store.setState((s) => ({ lists: { ...s.lists, [K]: { ...l, status: "error", error: { code: "network", message: "Sync failed", retryable: true }, syncError: true } } }));
    void model.loadMore();
    expect(lists).toHaveLength(2);
    lists[1].d.resolve(page(msgs(101, 200), { nextCursor: "", total: 300, serverHasMore: true }));
    await tick();
    store.setState((s) => ({ lists: { ...s.lists, [K]: { ...list(store), status: "error", error: { code: "network", message: "Sync failed", retryable: true }, syncError: true } } }));
    void model.loadOlder();
    expect(older).toHaveLength(1);
    expect(list(store).status).toBe("loadingOlder");
    // A plain failure blocks both.
    older[0].d.reject({ code: "network", message: "gone", retryable: true });
    await tick();
    expect(list(store)).toMatchObject({ status: "error", error: { message: "gone" } });
    void model.loadOlder();
    expect(older).toHaveLength(1);
  });

  it("older mail returning 0 ends the server's side", async () => {
    const { older, store, model } = await opened({ nextCursor: "" });
    void model.loadOlder();
    older[0].d.resolve(0);
    await tick();
    expect(list(store)).toMatchObject({ status: "idle", serverHasMore: false });
  });

  it("refresh syncs the folder, reports a failure and opens the list again", async () => {
    const { lists, syncs, store, model } = await opened();
    void model.refresh();
    expect(syncs).toEqual([["a", 7]]);
    expect(lists).toHaveLength(2);
    const f2 = scripted();
    f2.api.sync = (() => Promise.reject({ code: "authFailed", message: "bad password", retryable: false })) as unknown as ListApi["sync"];
    const m2 = new MessageListModel({ store, api: f2.api, ledger: new FetchLedger(), log: () => {} });
    void m2.refresh();
    await tick();
    expect(store.getState().toasts.at(-1)).toMatchObject({ kind: "error", text: "Refresh failed: bad password", sticky: true });
  });

  it("setFilter opens the filtered list as its own", async () => {
    const { lists, store, model } = await opened();
    model.setFilter({ unreadOnly: true });
    expect(store.getState().view.query.unreadOnly).toBe(true);
    expect(lists.at(-1)!.req).toMatchObject({ unreadOnly: true, cursor: "" });
  });
});
