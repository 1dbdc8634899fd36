import { beforeEach, describe, expect, it } from "vitest";
import { account, folder, status, summary } from "../testing/fixtures";
import type { MessageDetail, MessageSummary } from "../generated/models";
import { ACTIVE_ACCOUNT_KEY, createAppStore } from "./appStore";
import { listKey, messageKey } from "./keys";
import { reduceFlags } from "./reducers";
import { resolveActiveAccount } from "./selectors";

class MemStorage {
  data = new Map<string, string>();
  getItem(k: string) {
    return this.data.has(k) ? this.data.get(k)! : null;
  }
  setItem(k: string, v: string) {
    this.data.set(k, v);
  }
  removeItem(k: string) {
    this.data.delete(k);
  }
}
let storage: MemStorage;
beforeEach(() => {
  storage = new MemStorage();
  (globalThis as { localStorage?: unknown }).localStorage = storage;
});

function detailOf(m: MessageSummary, over: Partial<MessageDetail> = {}): MessageDetail {
  return { ...m, cc: [], bcc: [], replyTo: [], inReplyTo: "", references: [], text: "body", html: "", hasBlockedRemote: false, remoteAllowed: false, attachments: [], warnings: [], ...over };
}

describe("active account storage", () => {
  it.each([
    ["*", null],
    ["", null],
    ["a1", "a1"],
  ])("stored %j reads as %j", (v, want) => {
    storage.setItem(ACTIVE_ACCOUNT_KEY, v);
    expect(createAppStore().getState().activeAccountId).toBe(want);
  });

  it("'*' in storage: the first enabled account becomes active", () => {
    storage.setItem(ACTIVE_ACCOUNT_KEY, "*");
    const st = createAppStore();
    st.setAccounts([account("off", { enabled: false, position: 0 }), account("on", { position: 1 })]);
    expect(resolveActiveAccount(st.getState())).toBe("on");
  });

  it("an empty id removes the key; storage failures are ignored", () => {
    const st = createAppStore(null);
    st.setActiveAccount("a1");
    expect(storage.getItem(ACTIVE_ACCOUNT_KEY)).toBe("a1");
    st.setActiveAccount("");
    expect(storage.getItem(ACTIVE_ACCOUNT_KEY)).toBeNull();
    storage.setItem = () => {
      throw new Error("quota");
    };
    expect(() => st.setActiveAccount("a2")).not.toThrow();
    expect(st.getState().activeAccountId).toBe("a2");
  });
});

describe("setAccounts", () => {
  it("orders by position, takes embedded statuses, drops statuses of removed accounts", () => {
    const st = createAppStore(null);
    st.setStatuses([status("gone", "online"), status("b", "offline")]);
    st.setAccounts([account("b", { position: 2, status: status("", "") }), account("a", { position: 1, status: status("a", "syncing") })]);
    const s = st.getState();
    expect(s.accountOrder).toEqual(["a", "b"]);
    expect(s.statuses.a.state).toBe("syncing");
    expect(s.statuses.b.state).toBe("offline");
    expect(s.statuses.gone).toBeUndefined();
  });

  it("without the active account while the phone layout shows a list: back to mailboxes, selection cleared", () => {
    const st = createAppStore("a");
    st.setAccounts([account("a"), account("b")]);
    st.setQuery({ accountId: "a", folderId: 7, unreadOnly: false, flaggedOnly: false });
    st.select(messageKey("a", 7, 1));
    st.setMulti([messageKey("a", 7, 1)]);
    st.setAccounts([account("b")]);
    const s = st.getState();
    expect(s.nav.screen).toBe("mailboxes");
    expect(s.view.selected).toBeNull();
    expect(s.view.multi).toEqual([]);
    expect(s.activeAccountId).toBe("a");
  });
});

describe("detail cache", () => {
  it("storing a 51st detail drops the least recently stored", () => {
    const st = createAppStore(null);
    for (let i = 1; i <= 51; i++) st.setDetail(detailOf(summary("a", 1, i)));
    const s = st.getState();
    expect(s.detailOrder).toHaveLength(50);
    expect(s.details[messageKey("a", 1, 1)]).toBeUndefined();
    expect(s.detailOrder[0]).toBe(messageKey("a", 1, 2));
    // Storing a known detail again moves it to the end.
    st.setDetail(detailOf(summary("a", 1, 2)));
    expect(st.getState().detailOrder.at(-1)).toBe(messageKey("a", 1, 2));
  });

  it("a detail requested before a mark changed does not bring the old mark back", () => {
    const st = createAppStore(null);
    const m = summary("a", 1, 5, { seen: false, flagged: false, snippet: "" });
    st.patchEntities([m]);
    const requested = st.getState().entities.get(m.key);
    // While Open is out, the user stars and reads the message.
    st.apply((s) => reduceFlags(s, { accountId: "a", folderId: 1, changes: [{ uid: 5, seen: true, flagged: true, answered: false, forwarded: false, draft: false, pending: true }] }));
    // The detail was read before the change.
    st.setDetail(detailOf(m, { seen: false, flagged: false, bodyCached: true, snippet: "Hello" }), requested);
    const s = st.getState();
    expect(s.entities.get(m.key)).toMatchObject({ seen: true, flagged: true, bodyCached: true, snippet: "Hello" });
    expect(s.details[m.key]).toMatchObject({ seen: true, flagged: true, pending: true });
  });

  it("without a change meanwhile the summary takes the detail's marks", () => {
    const st = createAppStore(null);
    const m = summary("a", 1, 5);
    st.patchEntities([m]);
    st.setDetail(detailOf(m, { seen: true, answered: true, bodyCached: true }), st.getState().entities.get(m.key));
    expect(st.getState().entities.get(m.key)).toMatchObject({ seen: true, answered: true, bodyCached: true });
  });
});

describe("view", () => {
  const q = (accountId: string, folderId: number, unreadOnly = false) => ({ accountId, folderId, unreadOnly, flaggedOnly: false });

  it("setQuery with another account makes it active; navigate off keeps the screen", () => {
    const st = createAppStore(null);
    st.setQuery(q("b", 3), { navigate: false });
    expect(st.getState().activeAccountId).toBe("b");
    expect(storage.getItem(ACTIVE_ACCOUNT_KEY)).toBe("b");
    expect(st.getState().nav.screen).toBe("mailboxes");
    st.setQuery(q("b", 4));
    expect(st.getState().nav.screen).toBe("list");
  });

  it("the same query without search changes nothing; clearing a search with the same query keeps the selection", () => {
    const st = createAppStore(null);
    st.setQuery(q("a", 1));
    st.select("a/1/9");
    const before = st.getState();
    st.setQuery(q("a", 1), { navigate: false });
    expect(st.getState()).toBe(before);
    st.setSearch({ request: { accountId: "a", folderId: 1, text: "x", from: "", subject: "", since: 0, before: 0, unreadOnly: false, flaggedOnly: false, limit: 0, allFolders: false }, keys: [] });
    st.setQuery(q("a", 1));
    expect(st.getState().view.search).toBeNull();
    expect(st.getState().view.selected).toBe("a/1/9");
    st.setQuery(q("a", 1, true));
    expect(st.getState().view.selected).toBeNull();
  });

  it("navigation: open message, back to list, back to account, back to mailboxes", () => {
    const st = createAppStore(null);
    st.setAccounts([account("a")]);
    st.setBooted(true);
    st.navigate({ type: "openAccount", accountId: "a", inboxId: 7 });
    expect(st.getState()).toMatchObject({ nav: { screen: "account" }, desktopDrill: true, activeAccountId: "a" });
    st.navigate({ type: "openFolder", query: q("a", 7) });
    st.navigate({ type: "openMessage", key: "a/7/1" });
    expect(st.getState().nav.screen).toBe("message");
    st.navigate({ type: "back" });
    expect(st.getState().nav.screen).toBe("list");
    expect(st.getState().view.selected).toBeNull();
    st.setSelectMode(true);
    st.navigate({ type: "back" });
    expect(st.getState().nav.screen).toBe("list");
    expect(st.getState().view.selectMode).toBe(false);
    st.navigate({ type: "back" });
    expect(st.getState().nav.screen).toBe("account");
    st.navigate({ type: "back" });
    expect(st.getState()).toMatchObject({ nav: { screen: "mailboxes" }, desktopDrill: false });
  });

  it("openAccount with the drill mark off keeps desktopDrill", () => {
    const st = createAppStore(null);
    st.navigate({ type: "openAccount", accountId: "a", inboxId: 0, drill: false });
    expect(st.getState().desktopDrill).toBe(false);
  });
});

describe("snapshot, restore, apply", () => {
  it("apply stores only changed slices and keeps detailOrder to held details", () => {
    const st = createAppStore(null);
    const m = summary("a", 1, 1);
    st.setDetail(detailOf(m));
    const before = st.getState();
    st.apply((s) => s);
    expect(st.getState()).toBe(before);
    st.apply((s) => ({ ...s, details: {} }));
    expect(st.getState().detailOrder).toEqual([]);
    expect(st.getState().lists).toBe(before.lists);
  });

  it("restore puts the slices back", () => {
    const st = createAppStore(null);
    st.upsertList(listKey(q()), { total: 3 });
    const snap = st.snapshot();
    st.patchEntities([summary("a", 1, 1)]);
    st.restore(snap);
    expect(st.getState().entities.size).toBe(0);
  });
  function q() {
    return { accountId: "a", folderId: 1, unreadOnly: false, flaggedOnly: false };
  }
});

describe("lists, sheets, toasts", () => {
  it("appendPage sorts keys in message order with unknown keys last", () => {
    const st = createAppStore(null);
    const key = listKey({ accountId: "a", folderId: 1, unreadOnly: false, flaggedOnly: false });
    st.upsertList(key, { keys: ["a/1/999"] });
    st.appendPage(key, [summary("a", 1, 2), summary("a", 1, 5)], { nextCursor: "n", status: "idle" });
    expect(st.getState().lists[key]).toMatchObject({ keys: ["a/1/5", "a/1/2", "a/1/999"], nextCursor: "n" });
  });

  it("openSheet minimises the sheet in front; closeSheet clears active", () => {
    const st = createAppStore(null);
    const r = { requestId: "r" } as never;
    const one = st.openSheet(r);
    const two = st.openSheet(r);
    expect(one).toMatch(/^sheet-[0-9a-z]+-\d+$/);
    expect(st.getState().compose.sheets[one].minimized).toBe(true);
    st.setActiveSheet(one);
    expect(st.getState().compose.sheets[two].minimized).toBe(true);
    st.closeSheet(one);
    expect(st.getState().compose.active).toBeNull();
  });

  it("a toast with the id of a shown toast replaces it and moves to the end", () => {
    const st = createAppStore(null);
    st.toast({ id: "x", kind: "info", text: "1" });
    st.toast({ kind: "info", text: "2" });
    st.toast({ id: "x", kind: "error", text: "3" });
    expect(st.getState().toasts.map((t) => t.text)).toEqual(["2", "3"]);
  });

  it("setOpsProgress removes a record at 0", () => {
    const st = createAppStore(null);
    st.setOpsProgress({ accountId: "a", pending: 2, action: "move" }, 10);
    expect(st.getState().ops.a).toEqual({ pending: 2, total: 2, action: "move", changedAt: 10 });
    st.setOpsProgress({ accountId: "a", pending: 0 }, 11);
    expect(st.getState().ops.a).toBeUndefined();
  });

  it("removeKeys takes keys out of every slice", () => {
    const st = createAppStore(null);
    const key = listKey({ accountId: "a", folderId: 1, unreadOnly: false, flaggedOnly: false });
    const m = summary("a", 1, 1);
    st.appendPage(key, [m], {});
    st.setDetail(detailOf(m));
    st.select(m.key);
    st.setMulti([m.key]);
    st.removeKeys([m.key]);
    const s = st.getState();
    expect([s.entities.get(m.key), s.details[m.key], s.lists[key].keys, s.detailOrder, s.view.selected, s.view.multi]).toEqual([undefined, undefined, [], [], null, []]);
  });

  it("setFolders replaces the account's folders only", () => {
    const st = createAppStore(null);
    st.setFolders("a", [folder("a", 1, "inbox"), folder("a", 2)]);
    st.setFolders("b", [folder("b", 3, "inbox")]);
    st.setFolders("a", [folder("a", 2)]);
    const s = st.getState();
    expect(Object.keys(s.folders).sort()).toEqual(["2", "3"]);
    expect(s.foldersByAccount).toEqual({ a: [2], b: [3] });
  });
});
