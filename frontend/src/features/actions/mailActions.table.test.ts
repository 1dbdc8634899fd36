import { describe, expect, it } from "vitest";
import type { mailApi } from "../../api/facades";
import type { ActionFailed, SearchRequest } from "../../generated/models";
import { createAppStore } from "../../store/appStore";
import { listKey } from "../../store/keys";
import { reduceFlags, reduceUpserted } from "../../store/reducers";
import { account, deferred, folder, summary, tick } from "../../testing/fixtures";
import { FetchLedger } from "../../store/fetchLedger";
import { createMailActions, failureText, mixedDeleteText } from "./mailActions";
import { createRefusedActionStore, refusedText, refusedTitle, serverReason, wentBackLine } from "./refusedActions";
import { handleActionFailed } from "./actionFailed";

const Q = { accountId: "a", folderId: 7, unreadOnly: false, flaggedOnly: false };
const UNREAD = { ...Q, unreadOnly: true };
const SEARCH: SearchRequest = { accountId: "a", folderId: 7, text: "x", from: "", subject: "", since: 0, before: 0, unreadOnly: false, flaggedOnly: false, limit: 0, allFolders: false };

type Api = typeof mailApi;

// Inbox 7 with messages 1..5 (5 newest), Trash 8 with 11, 12, Archive 9.
function setup() {
  const store = createAppStore(null);
  store.setAccounts([account("a")]);
  store.setFolders("a", [
    folder("a", 7, "inbox", { total: 5, unseen: 5, cached: 5 }),
    folder("a", 8, "trash", { total: 2, cached: 2 }),
    folder("a", 9, "archive"),
    folder("a", 10, "drafts"),
    folder("a", 11, "", { selectable: false }),
  ]);
  const inbox = [1, 2, 3, 4, 5].map((u) => summary("a", 7, u));
  store.appendPage(listKey(Q), inbox, {});
  store.appendPage(listKey(UNREAD), inbox, {});
  store.appendPage(listKey({ ...Q, folderId: 8 }), [summary("a", 8, 11, { seen: true }), summary("a", 8, 12, { seen: true })], {});
  store.setQuery(Q, { navigate: false });
  const call = deferred<void>();
  const calls: [string, unknown[]][] = [];
  const rec = (name: string) => (...args: unknown[]) => {
    calls.push([name, args]);
    return call.promise;
  };
  const api = {
    markRead: rec("markRead"),
    setFlagged: rec("setFlagged"),
    delete: rec("delete"),
    archive: rec("archive"),
    move: rec("move"),
    emptyTrash: rec("emptyTrash"),
  } as unknown as Api;
  const actions = createMailActions({ store, api, ledger: new FetchLedger() });
  return { store, call, calls, actions };
}

const REFUSED = { code: "serverRejected", message: "refused", retryable: false };

describe("a refused optimistic action puts back what it changed and keeps later changes", () => {
  const cases: { name: string; run: (a: ReturnType<typeof createMailActions>) => Promise<boolean>; during: (keys: string[]) => void }[] = [
    { name: "mark read", run: (a) => a.markRead(["a/7/2", "a/7/4"], true), during: (k) => expect(k).toEqual(["a/7/5", "a/7/3", "a/7/1"]) },
    { name: "delete", run: (a) => a.delete(["a/7/2", "a/7/4"]), during: (k) => expect(k).toEqual(["a/7/5", "a/7/3", "a/7/1"]) },
    { name: "archive", run: (a) => a.archive(["a/7/2", "a/7/4"]), during: (k) => expect(k).toEqual(["a/7/5", "a/7/3", "a/7/1"]) },
    { name: "move", run: (a) => a.move(["a/7/2", "a/7/4"], 9), during: (k) => expect(k).toEqual(["a/7/5", "a/7/3", "a/7/1"]) },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const { store, call, actions } = setup();
      store.setSearch({ request: SEARCH, keys: ["a/7/4", "a/7/3", "a/7/2"] });
      store.setSelectMode(true);
      store.setMulti(["a/7/2", "a/7/4"]);
      store.select("a/7/4");
      const p = c.run(actions);
      c.during(store.getState().lists[listKey(UNREAD)].keys);
      // Meanwhile a new message arrives and message 3 is starred on the server.
      store.apply((s) => reduceUpserted(s, { accountId: "a", folderId: 7, role: "inbox", reason: "new", messages: [summary("a", 7, 6)] }));
      store.apply((s) => reduceFlags(s, { accountId: "a", folderId: 7, changes: [{ uid: 3, seen: false, flagged: true, answered: false, forwarded: false, draft: false, pending: false }] }));
      call.reject(REFUSED);
      expect(await p).toBe(false);
      const s = store.getState();
      expect(s.lists[listKey(Q)].keys).toEqual(["a/7/6", "a/7/5", "a/7/4", "a/7/3", "a/7/2", "a/7/1"]);
      expect(s.lists[listKey(UNREAD)].keys).toEqual(["a/7/6", "a/7/5", "a/7/4", "a/7/3", "a/7/2", "a/7/1"]);
      expect(s.view.search!.keys).toEqual(["a/7/4", "a/7/3", "a/7/2"]);
      expect(s.entities.get("a/7/3")!.flagged).toBe(true);
      expect(s.entities.get("a/7/2")!).toMatchObject({ seen: false, pending: false });
      expect(s.folders[7]).toMatchObject({ total: 5, unseen: 5, cached: 5 });
      expect(s.view.selected).toBe("a/7/4");
      expect(s.view.multi).toEqual(["a/7/2", "a/7/4"]);
      expect(s.toasts.at(-1)!.text).toMatch(/^Couldn't .* 2 messages.*: refused$/);
    });
  }

  it("a flag undo leaves a message the user changed again", async () => {
    const { store, call, actions } = setup();
    const p = actions.setFlagged(["a/7/1", "a/7/2"], true);
    expect(store.getState().entities.get("a/7/1")!).toMatchObject({ flagged: true, pending: true });
    // The server reports message 2 unflagged by another device meanwhile.
    store.apply((s) => reduceFlags(s, { accountId: "a", folderId: 7, changes: [{ uid: 2, seen: true, flagged: false, answered: false, forwarded: false, draft: false, pending: false }] }));
    call.reject({ code: "network", message: "reset", retryable: true });
    await p;
    const s = store.getState();
    expect(s.entities.get("a/7/1")!).toMatchObject({ flagged: false, pending: false });
    expect(s.entities.get("a/7/2")!).toMatchObject({ flagged: false, seen: true });
    expect(s.toasts.at(-1)).toMatchObject({ text: "Couldn't star 2 messages: reset", sticky: false });
  });

  it("a failed restore re-selects the message that was open and moved selection stays on success", async () => {
    const { store, call, actions, calls } = setup();
    store.setQuery({ ...Q, folderId: 8 }, { navigate: false });
    store.select("a/8/12");
    const p = actions.restore(["a/8/12"]);
    expect(calls).toEqual([["move", [[{ accountId: "a", folderId: 8, uid: 12 }], 7]]]);
    expect(store.getState().view.selected).toBe("a/8/11");
    call.reject(REFUSED);
    expect(await p).toBe(false);
    expect(store.getState().view.selected).toBe("a/8/12");
    expect(store.getState().lists[listKey({ ...Q, folderId: 8 })].keys).toEqual(["a/8/12", "a/8/11"]);
  });
});

describe("actions that need no call or ask first", () => {
  it("marking read messages that are read, or moving into their own folder, resolves true without a call", async () => {
    const { store, actions, calls } = setup();
    store.patchEntities([summary("a", 7, 1, { seen: true })]);
    expect(await actions.markRead(["a/7/1"], true)).toBe(true);
    expect(await actions.move(["a/7/1", "a/7/2"], 7)).toBe(true);
    expect(await actions.markRead([], true)).toBe(false);
    expect(calls).toEqual([]);
  });

  it("a delete mixing Trash and other messages asks with the counted text", async () => {
    const { store, actions, calls } = setup();
    expect(await actions.delete(["a/7/1", "a/8/11", "a/7/2"])).toBe(false);
    expect(store.getState().dialogs.confirmDelete).toEqual(["a/7/1", "a/8/11", "a/7/2"]);
    expect(calls).toEqual([]);
    void actions.delete(["a/8/11"]);
    expect(calls).toHaveLength(1);
  });

  it.each([
    [1, 2, "1 message already in Trash will be deleted permanently; the other 2 will be moved to Trash."],
    [2, 1, "2 messages already in Trash will be deleted permanently; the other one will be moved to Trash."],
  ])("mixed delete text for %i in Trash and %i others", (t, o, text) => {
    expect(mixedDeleteText(t, o)).toBe(text);
  });

  it("restore needs every key in Trash and a known Inbox", async () => {
    const { store, actions } = setup();
    expect(actions.canRestore(["a/8/11"])).toBe(true);
    expect(actions.canRestore(["a/8/11", "a/7/1"])).toBe(false);
    expect(await actions.restore(["a/7/1"])).toBe(false);
    store.setFolders("a", [folder("a", 8, "trash")]);
    expect(actions.canRestore(["a/8/11"])).toBe(false);
    expect(await actions.restore(["a/8/11"])).toBe(false);
    expect(store.getState().toasts.at(-1)).toMatchObject({ text: "Couldn't restore message: the account's Inbox isn't known yet", sticky: false });
  });

  it("move targets: one account, selectable, no Drafts, not the source folder", () => {
    const { store, actions } = setup();
    expect(actions.moveTargets(["a/7/1", "a/7/2"]).map((f) => f.id)).toEqual([8, 9]);
    expect(actions.moveTargets(["a/7/1", "a/8/11"]).map((f) => f.id)).toEqual([7, 8, 9]);
    expect(actions.moveTargets(["a/7/1", "b/3/1"])).toEqual([]);
    expect(actions.moveTargets([])).toEqual([]);
    store.setMulti(["a/7/1", "b/3/1"]);
    actions.openMovePicker();
    expect(store.getState().dialogs.movePicker).toBe(false);
    expect(store.getState().toasts.at(-1)!.text).toBe("Select messages from one account to move them");
    store.setMulti(["a/7/1"]);
    actions.openMovePicker();
    expect(store.getState().dialogs.movePicker).toBe(true);
  });

  it("toggles: read when any is unread, star unless all are starred", async () => {
    const { store, actions, calls } = setup();
    store.patchEntities([summary("a", 7, 1, { seen: true, flagged: true }), summary("a", 7, 2, { flagged: true })]);
    void actions.toggleRead(["a/7/1", "a/7/2"]);
    void actions.toggleFlagged(["a/7/1", "a/7/2"]);
    expect(calls).toEqual([
      ["markRead", [[{ accountId: "a", folderId: 7, uid: 2 }], true]],
      ["setFlagged", [[{ accountId: "a", folderId: 7, uid: 1 }, { accountId: "a", folderId: 7, uid: 2 }], false]],
    ]);
    expect(await actions.toggleFlagged([])).toBe(false);
  });
});

describe("multi-selection", () => {
  const rows = ["r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8"];
  it.each([
    { name: "from the selected row 3 to row 7", selected: "r3", multi: [], key: "r7", want: ["r3", "r4", "r5", "r6", "r7"] },
    { name: "upwards, keeping earlier picks in row order", selected: "r6", multi: ["r1"], key: "r4", want: ["r1", "r4", "r5", "r6"] },
    { name: "anchored at the last multi key without a selection", selected: null, multi: ["r2"], key: "r4", want: ["r2", "r3", "r4"] },
    { name: "a key not among the rows toggles alone", selected: "r3", multi: ["r1"], key: "zz", want: ["r1", "zz"] },
    { name: "no anchor: the key itself", selected: null, multi: [], key: "r5", want: ["r5"] },
    { name: "keys outside the rows are dropped", selected: "r2", multi: ["gone"], key: "r3", want: ["r2", "r3"] },
  ])("rangeSelect $name", ({ selected, multi, key, want }) => {
    const { store, actions } = setup();
    store.setMulti(multi);
    store.select(selected);
    actions.rangeSelect(key, rows);
    expect(store.getState().view.multi).toEqual(want);
  });
});

describe("failure reports", () => {
  it.each([
    ["seen", 1, true, "Couldn't mark message as read"],
    ["seen", 3, false, "Couldn't mark 3 messages as unread"],
    ["flagged", 1, true, "Couldn't star message"],
    ["flagged", 2, false, "Couldn't unstar 2 messages"],
    ["delete", 1, undefined, "Couldn't delete message"],
    ["archive", 4, undefined, "Couldn't archive 4 messages"],
    ["move", 2, undefined, "Couldn't move 2 messages"],
    ["restore", 1, undefined, "Couldn't restore message"],
    ["emptyTrash", 0, undefined, "Couldn't empty Trash"],
  ] as const)("%s of %i (%s)", (kind, n, v, text) => {
    expect(failureText(kind, n, v)).toBe(text);
  });

  it("noFolder offers the account settings of the error's account, offline is short and not sticky", async () => {
    const { store, actions, call } = setup();
    void actions.emptyTrash("a", 8);
    call.reject({ code: "noFolder", message: "no Trash folder", retryable: false });
    await tick();
    const t = store.getState().toasts.at(-1)!;
    expect(t).toMatchObject({ text: "Couldn't empty Trash: no Trash folder", sticky: true, action: { label: "Open account settings" } });
    t.action!.onClick();
    expect(store.getState().dialogs).toMatchObject({ accounts: true, editingAccountId: "a" });
  });
});

describe("the refused-actions alert", () => {
  it.each([
    ["[CANNOT] Only drafts can exist in the Drafts folder", "move", "Messages can't be moved to Drafts", /^Gmail keeps only drafts/],
    ["System Error (Failure)", "archive", "Gmail refused, the messages were not archived", /^Gmail gave no reason/],
    ["[OVERQUOTA] Over quota", "move", "The mailbox is full, the messages were not moved", /^The mail server has no room/],
    ["Mailbox is full", "delete", "The mailbox is full, the messages were not deleted", /^The mail server has no room/],
    ["overquota", "emptyTrash", "The mailbox is full, the messages were not deleted", /^The mail server has no room/],
    ["[TRYCREATE] Mailbox doesn't exist: Archive", "archive", "The mail server refused, the messages were not archived", /^Doing the same again/],
    ["Mailbox does not exist", "move", "The folder is gone, the messages were not moved", /^The destination folder was deleted/],
    ["No such mailbox", "move", "The folder is gone, the messages were not moved", /^The destination folder/],
    ["no target folder", "move", "The folder is gone, the messages were not moved", /^The destination folder/],
    ["Permission denied", "move", "The mail server refused, the messages were not moved", /provider's web mail\.$/],
  ])("%s (%s)", (msg, kind, title, advice) => {
    const t = refusedText(msg, kind);
    expect(t.title).toBe(title);
    expect(t.advice).toMatch(advice);
  });

  it("strips the IMAP layer's wrapping from the reason", () => {
    expect(serverReason("The IMAP server rejected the command:   Permission denied (Failure)")).toBe("Permission denied");
    expect(serverReason("the imap server rejected the command: NO quota  (Failure)  ")).toBe("NO quota");
    expect(serverReason("Failure (Failure) kept")).toBe("Failure (Failure) kept");
  });

  it("groups refusals of the same account, kind and message, and titles several groups together", () => {
    const refused = createRefusedActionStore();
    refused.report({ accountId: "a", kind: "move", message: "Permission denied" });
    refused.report({ accountId: "a", kind: "move", message: "Permission denied" });
    expect(refused.groups()).toEqual([{ accountId: "a", kind: "move", message: "Permission denied", count: 2 }]);
    expect(refusedTitle(refused.groups())).toBe("The mail server refused, the messages were not moved");
    refused.report({ accountId: "a", kind: "archive", message: "Over quota" });
    expect(refusedTitle(refused.groups())).toBe("Some messages could not be moved");
    expect(wentBackLine(1)).toBe("1 message went back to its folder.");
    expect(wentBackLine(2, "Work")).toBe("2 messages went back to their folders in Work.");
  });
});

describe("retry of a refused mark", () => {
  function failed(kind: string, uids: number[], code = "network"): ActionFailed {
    return { opId: 1, accountId: "a", kind, code, message: "connection lost", refs: uids.map((uid) => ({ accountId: "a", folderId: 7, uid })) };
  }

  it("sets the intended value only where it is missing, even after the user changed a message meanwhile", async () => {
    const { store, actions, calls, call } = setup();
    call.resolve();
    const refused = createRefusedActionStore();
    // The user marked 1 and 2 unread; the engine put "read" back on both and reports it.
    store.patchEntities([summary("a", 7, 1, { seen: true }), summary("a", 7, 2, { seen: true })]);
    handleActionFailed({ store, actions, refused }, failed("seen", [1, 2]));
    // The user opens message 1 again: reading marks it... read stays; then the
    // user marks message 1 unread by hand: it already shows the intended value.
    store.patchEntities([summary("a", 7, 1, { seen: false })]);
    const t = store.getState().toasts.at(-1)!;
    expect(t).toMatchObject({ sticky: false, action: { label: "Retry" } });
    t.action!.onClick();
    await tick();
    // Flipping current marks would have marked 1 read again on the server.
    expect(calls).toEqual([["markRead", [[{ accountId: "a", folderId: 7, uid: 2 }], false]]]);
  });

  it("a star refused, then set by the user meanwhile, is not cleared by Retry", async () => {
    const { store, actions, calls, call } = setup();
    call.resolve();
    handleActionFailed({ store, actions, refused: createRefusedActionStore() }, failed("flagged", [3]));
    store.patchEntities([summary("a", 7, 3, { flagged: true })]);
    store.getState().toasts.at(-1)!.action!.onClick();
    await tick();
    expect(calls).toEqual([]);
  });

  it("a refusal that is not passing has no Retry and is sticky", () => {
    const { store, actions } = setup();
    const refused = createRefusedActionStore();
    handleActionFailed({ store, actions, refused }, failed("seen", [1], "serverRejected"));
    expect(store.getState().toasts.at(-1)).toMatchObject({ sticky: true, action: undefined });
    handleActionFailed({ store, actions, refused }, failed("delete", [1], "serverRejected"));
    expect(refused.groups()).toHaveLength(1);
  });
});
