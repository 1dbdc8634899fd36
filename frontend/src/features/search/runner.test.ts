import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CancellablePromise } from "../../bridge/runtime";
import type { SearchRequest, SearchResult } from "../../generated/models";
import { createAppStore } from "../../store/appStore";
import { account, folder, status, summary } from "../../testing/fixtures";
import { ListBoxController, searchAllFolders } from "./boxes";
import { allFolderOrder, allFoldersRequest, createSearchRunner, folderSearchRequest } from "./runner";

interface Pending {
  req: SearchRequest;
  resolve: (r: SearchResult) => void;
  reject: (e: unknown) => void;
  cancelled: boolean;
}

function fakeApi() {
  const calls: Pending[] = [];
  return {
    calls,
    search(req: SearchRequest): CancellablePromise<SearchResult> {
      let resolve!: (r: SearchResult) => void;
      let reject!: (e: unknown) => void;
      const p = new Promise<SearchResult>((res, rej) => {
        resolve = res;
        reject = rej;
      }) as CancellablePromise<SearchResult>;
      const entry: Pending = { req, resolve, reject, cancelled: false };
      p.cancel = () => {
        entry.cancelled = true;
        reject({ code: "cancelled", message: "Promise cancelled.", retryable: false });
      };
      calls.push(entry);
      return p;
    },
  };
}

const result = (items = [summary("a", 1, 5)], over: Partial<SearchResult> = {}): SearchResult => ({
  items,
  matchCount: items.length,
  truncated: false,
  offline: false,
  ...over,
});

function setup() {
  const store = createAppStore(null);
  store.setAccounts([account("a"), account("b")]);
  store.setStatuses([status("a", "online"), status("b", "online")]);
  store.setFolders("a", [folder("a", 1, "inbox", { name: "INBOX" }), folder("a", 2, "", { name: "Work" })]);
  store.setQuery({ accountId: "a", folderId: 1, unreadOnly: false, flaggedOnly: false }, { navigate: false });
  const api = fakeApi();
  const runner = createSearchRunner({ store, api });
  return { store, api, runner };
}

const flush = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("search runner", () => {
  it("stores the newest answer only; a superseded call is cancelled and its late answer ignored", async () => {
    const { store, api, runner } = setup();
    const q = store.getState().view.query;
    const r1 = folderSearchRequest(q, "ab");
    const r2 = folderSearchRequest(q, "abc");
    void runner.runSearch(r1);
    void runner.runSearch(r2);
    expect(api.calls.map((c) => [c.req.text, c.cancelled])).toEqual([
      ["ab", true],
      ["abc", false],
    ]);
    // The first call's answer arrives anyway (the backend had it ready).
    api.calls[0].resolve(result([summary("a", 1, 9)]));
    await flush();
    expect(store.getState().view.search?.status).toBe("loading");
    api.calls[1].resolve(result([summary("a", 1, 5)], { offline: true }));
    await flush();
    const s = store.getState().view.search!;
    expect([s.status, s.keys, s.offline, s.request]).toEqual(["idle", ["a/1/5"], true, r2]);
  });

  it("cancels the call when the search leaves the store, and leaves no trace", async () => {
    const { store, api, runner } = setup();
    void runner.runSearch(folderSearchRequest(store.getState().view.query, "ab"));
    store.setQuery({ accountId: "a", folderId: 2, unreadOnly: false, flaggedOnly: false });
    expect(api.calls[0].cancelled).toBe(true);
    await flush();
    expect(store.getState().view.search).toBeNull();
  });

  it("keeps the shown keys on failure, with the error", async () => {
    const { store, api, runner } = setup();
    const q = store.getState().view.query;
    void runner.runSearch(folderSearchRequest(q, "ab"));
    api.calls[0].resolve(result([summary("a", 1, 5), summary("a", 1, 4)]));
    await flush();
    // Same scope: the keys stay visible while the next one loads.
    void runner.runSearch(folderSearchRequest(q, "abc"));
    expect(store.getState().view.search?.keys).toEqual(["a/1/5", "a/1/4"]);
    api.calls[1].reject({ cause: { code: "network", message: "connection reset" }, name: "RuntimeError", message: "x" });
    await flush();
    const s = store.getState().view.search!;
    expect([s.status, s.keys, s.error?.message]).toEqual(["error", ["a/1/5", "a/1/4"], "connection reset"]);
  });

  it("starts with no keys when the scope changes (folder search to all folders)", async () => {
    const { store, api, runner } = setup();
    void runner.runSearch(folderSearchRequest(store.getState().view.query, "ab"));
    api.calls[0].resolve(result());
    await flush();
    void runner.runSearch(allFoldersRequest("a", 1, "ab"));
    expect(store.getState().view.search?.keys).toEqual([]);
  });

  it("drops from the multi-selection what the results no longer hold", async () => {
    const { store, api, runner } = setup();
    const r = folderSearchRequest(store.getState().view.query, "ab");
    void runner.runSearch(r);
    api.calls[0].resolve(result([summary("a", 1, 5), summary("a", 1, 6)]));
    await flush();
    store.setMulti(["a/1/5", "a/1/6"]);
    void runner.runSearch(r);
    api.calls[1].resolve(result([summary("a", 1, 6)]));
    await flush();
    expect(store.getState().view.multi).toEqual(["a/1/6"]);
  });

  describe("waiting for pending changes", () => {
    it.each([
      ["the pending count reaching 0", "zero"],
      ["8 s without a change of the count", "quiet"],
    ])("waits, then searches after %s", async (_label, how) => {
      const { store, api, runner } = setup();
      store.setOpsProgress({ accountId: "a", pending: 3, action: "delete" });
      void runner.runSearch(folderSearchRequest(store.getState().view.query, "ab"));
      expect(store.getState().view.search?.status).toBe("waiting");
      expect(api.calls).toHaveLength(0);
      vi.advanceTimersByTime(7000);
      // A change of the count restarts the quiet period.
      store.setOpsProgress({ accountId: "a", pending: 2, action: "delete" });
      vi.advanceTimersByTime(7000);
      expect(api.calls).toHaveLength(0);
      if (how === "zero") store.setOpsProgress({ accountId: "a", pending: 0 });
      else vi.advanceTimersByTime(1001);
      await flush();
      expect(api.calls).toHaveLength(1);
      expect(store.getState().view.search?.status).toBe("loading");
    });

    it.each([
      ["offline", true],
      ["authFailed", true],
      ["syncing", false],
    ])("an account whose state is %s searches at once: %s", (state, atOnce) => {
      const { store, api, runner } = setup();
      store.setStatus(status("a", state));
      store.setOpsProgress({ accountId: "a", pending: 1, action: "seen" });
      void runner.runSearch(folderSearchRequest(store.getState().view.query, "ab"));
      expect(api.calls.length === 1).toBe(atOnce);
    });

    it("the unified search waits for any enabled account; a newer search abandons the wait", async () => {
      const { store, api, runner } = setup();
      store.setOpsProgress({ accountId: "b", pending: 1, action: "move" });
      const unified = folderSearchRequest({ accountId: "", folderId: 0, unreadOnly: false, flaggedOnly: false }, "ab");
      void runner.runSearch(unified);
      expect(store.getState().view.search?.status).toBe("waiting");
      const cd = allFoldersRequest("a", 1, "cd");
      void runner.runSearch(cd);
      expect(api.calls.map((c) => c.req.text)).toEqual(["cd"]);
      store.setOpsProgress({ accountId: "b", pending: 0 });
      vi.advanceTimersByTime(10_000);
      await flush();
      expect(api.calls.map((c) => c.req.text)).toEqual(["cd"]);
    });
  });

  it("cancelSearch removes the search and cancels the call", async () => {
    const { store, api, runner } = setup();
    void runner.runSearch(folderSearchRequest(store.getState().view.query, "ab"));
    runner.cancelSearch();
    expect(api.calls[0].cancelled).toBe(true);
    expect(store.getState().view.search).toBeNull();
  });
});

describe("all-folder order", () => {
  it("follows the tree, then folder id, newest first, then UID; duplicates dropped", () => {
    // Tree rows: inbox (1) first, then Work (7) before Archive-less "Zed" (3).
    const ranks = new Map([
      [1, 0],
      [7, 1],
      [3, 2],
    ]);
    const items = [
      summary("a", 3, 10, { internalDate: 500 }),
      summary("a", 99, 1, { internalDate: 900 }),
      summary("a", 98, 1, { internalDate: 900 }),
      summary("a", 7, 2, { internalDate: 100 }),
      summary("a", 7, 3, { internalDate: 300 }),
      summary("a", 7, 4, { internalDate: 300 }),
      summary("a", 1, 5, { internalDate: 50 }),
      summary("a", 7, 3, { internalDate: 300 }),
    ];
    expect(allFolderOrder(items, ranks)).toEqual(["a/1/5", "a/7/4", "a/7/3", "a/7/2", "a/3/10", "a/98/1", "a/99/1"]);
  });
});

describe("list search box", () => {
  function box() {
    const t = setup();
    return { ...t, ctl: new ListBoxController(t.store, t.runner) };
  }

  it("searches \"ab\" 400 ms after the last key, \"a\" only on Enter", () => {
    const { api, ctl } = box();
    ctl.typed("a");
    vi.advanceTimersByTime(1000);
    expect(api.calls).toHaveLength(0);
    ctl.typed("ab");
    vi.advanceTimersByTime(399);
    ctl.typed("ab ");
    vi.advanceTimersByTime(399);
    expect(api.calls).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(api.calls.map((c) => [c.req.text, c.req.limit, c.req.allFolders])).toEqual([["ab", 200, false]]);
    ctl.typed("a");
    ctl.entered("a");
    vi.advanceTimersByTime(1000);
    expect(api.calls.map((c) => c.req.text)).toEqual(["ab", "a"]);
  });

  it("a single character on Enter does nothing while an all-folder search is shown; two refine it", () => {
    const { store, api, ctl, runner } = box();
    void runner.runSearch(allFoldersRequest("a", 1, "report"));
    ctl.entered("r");
    expect(api.calls).toHaveLength(1);
    expect(store.getState().view.search?.request.text).toBe("report");
    ctl.entered("re");
    expect(api.calls[1].req).toMatchObject({ text: "re", allFolders: true, limit: 50, accountId: "a" });
  });

  it("a pending query clears the search on Enter instead of searching", () => {
    const { store, api, ctl } = box();
    store.setQuery({ accountId: "a", folderId: 0, unreadOnly: false, flaggedOnly: false }, { navigate: false });
    ctl.typed("abc");
    vi.advanceTimersByTime(500);
    ctl.entered("abc");
    expect(api.calls).toHaveLength(0);
  });

  it("emptying the box clears the search", () => {
    const { store, ctl } = box();
    ctl.entered("abc");
    expect(store.getState().view.search).not.toBeNull();
    ctl.typed("  ");
    expect(store.getState().view.search).toBeNull();
  });
});

describe("searchAllFolders", () => {
  it.each([
    ["x", "a", false],
    [" x ", "a", false],
    ["ab", "", false],
    [" ab ", "a", true],
  ])("text %j for account %j searches: %s", (text, acc, searched) => {
    const { store, api, runner } = setup();
    expect(searchAllFolders(store, runner, acc, text)).toBe(searched);
    expect(api.calls.length).toBe(searched ? 1 : 0);
    if (searched) expect(api.calls[0].req).toMatchObject({ text: "ab", folderId: 1, allFolders: true, limit: 50 });
  });

  it("moves the query to the account's inbox without navigating on the desktop", () => {
    const { store, runner } = setup();
    store.setQuery({ accountId: "a", folderId: 2, unreadOnly: true, flaggedOnly: false }, { navigate: false });
    searchAllFolders(store, runner, "a", "ab");
    const s = store.getState();
    expect([s.view.query.folderId, s.view.query.unreadOnly, s.nav.screen, s.view.search?.request.allFolders]).toEqual([1, false, "mailboxes", true]);
  });
});
