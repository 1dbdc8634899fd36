import { describe, expect, it } from "vitest";
import { createAppStore } from "../../store/appStore";
import { listKey } from "../../store/keys";
import { reduceFlags, reduceUpserted } from "../../store/reducers";
import { deferred, folder, summary } from "../../testing/fixtures";
import { createMailActions } from "./mailActions";
import type { mailApi } from "../../api/facades";

const Q = { accountId: "a", folderId: 7, unreadOnly: false, flaggedOnly: false };
const UNREAD = { ...Q, unreadOnly: true };

function setup() {
  const store = createAppStore(null);
  store.setFolders("a", [folder("a", 7, "inbox", { total: 3, unseen: 3, cached: 3 })]);
  store.appendPage(listKey(Q), [summary("a", 7, 1), summary("a", 7, 2), summary("a", 7, 3)], {});
  store.appendPage(listKey(UNREAD), [summary("a", 7, 1), summary("a", 7, 2), summary("a", 7, 3)], {});
  const call = deferred<void>();
  const api = {
    markRead: () => call.promise,
    setFlagged: () => call.promise,
    delete: () => call.promise,
    archive: () => call.promise,
  } as unknown as typeof mailApi;
  return { store, call, actions: createMailActions({ store, api }) };
}

describe("rollback of a refused action keeps what arrived meanwhile", () => {
  it("a refused mark-read undoes only its own change", async () => {
    const { store, call, actions } = setup();
    const p = actions.markRead(["a/7/1", "a/7/2"], true);
    expect(store.getState().lists[listKey(UNREAD)].keys).toEqual(["a/7/3"]);
    // While the call is out, the server reports message 2 starred, and a new message arrives.
    store.apply((s) => reduceFlags(s, { accountId: "a", folderId: 7, changes: [{ uid: 2, seen: true, flagged: true, answered: false, forwarded: false, draft: false, pending: false }] }));
    store.apply((s) => reduceUpserted(s, { accountId: "a", folderId: 7, role: "inbox", reason: "new", messages: [summary("a", 7, 9)] }));
    call.reject({ code: "internal", message: "refused", retryable: false });
    expect(await p).toBe(false);
    const s = store.getState();
    expect(s.entities.get("a/7/2")).toMatchObject({ seen: false, flagged: true }); // the star stays
    expect(s.entities.get("a/7/9")).toBeDefined();
    expect(s.lists[listKey(Q)].keys).toEqual(["a/7/9", "a/7/3", "a/7/2", "a/7/1"]);
    expect(s.lists[listKey(UNREAD)].keys).toEqual(["a/7/9", "a/7/3", "a/7/2", "a/7/1"]);
    expect(s.toasts.at(-1)).toMatchObject({ text: "Couldn't mark 2 messages as read: refused", sticky: true });
  });

  it("a refused delete puts the messages back without dropping a message upserted meanwhile", async () => {
    const { store, call, actions } = setup();
    const p = actions.delete(["a/7/2"]);
    expect(store.getState().lists[listKey(Q)].keys).toEqual(["a/7/3", "a/7/1"]);
    expect(store.getState().folders[7]).toMatchObject({ total: 2, unseen: 2 });
    store.apply((s) => reduceUpserted(s, { accountId: "a", folderId: 7, role: "inbox", reason: "new", messages: [summary("a", 7, 9)] }));
    call.reject({ code: "offline", message: "the account is not connected", retryable: true });
    expect(await p).toBe(false);
    const s = store.getState();
    expect(s.lists[listKey(Q)].keys).toEqual(["a/7/9", "a/7/3", "a/7/2", "a/7/1"]);
    expect(s.folders[7]).toMatchObject({ total: 3, unseen: 3 });
    expect(s.toasts.at(-1)).toMatchObject({ text: "Couldn't delete message: you're offline", sticky: false });
  });

  it("marking read messages that are all read calls nothing and resolves true", async () => {
    const store = createAppStore(null);
    store.patchEntities([summary("a", 7, 1, { seen: true })]);
    const actions = createMailActions({ store, api: { markRead: () => Promise.reject(new Error("called")) } as unknown as typeof mailApi });
    expect(await actions.markRead(["a/7/1"], true)).toBe(true);
  });

  it("a delete that mixes Trash and other folders asks first", async () => {
    const store = createAppStore(null);
    store.setFolders("a", [folder("a", 7, "inbox"), folder("a", 8, "trash")]);
    store.patchEntities([summary("a", 7, 1), summary("a", 8, 2)]);
    const actions = createMailActions({ store, api: {} as typeof mailApi });
    expect(await actions.delete(["a/7/1", "a/8/2"])).toBe(false);
    expect(store.getState().dialogs.confirmDelete).toEqual(["a/7/1", "a/8/2"]);
  });
});

describe("a refused removal during an all-folder search", () => {
  const ALL = { accountId: "a", folderId: 7, text: "x", from: "", subject: "", since: 0, before: 0, unreadOnly: false, flaggedOnly: false, limit: 50, allFolders: true };
  // Results in the sidebar's folder order (Inbox 7 before Archive 8), newest first in each.
  const RESULTS = ["a/7/3", "a/7/2", "a/7/1", "a/8/5", "a/8/4"];

  it.each([
    // Refused, then removed meanwhile, then the keys shown when the refusal came.
    ["a/7/2", ["a/7/3"], ["a/7/2", "a/7/1", "a/8/5", "a/8/4"]],
    ["a/8/5", ["a/7/3", "a/7/2"], ["a/7/1", "a/8/5", "a/8/4"]],
    ["a/7/1", ["a/8/5", "a/8/4"], ["a/7/3", "a/7/2", "a/7/1"]],
  ])("%s comes back at its place in the folder order after %j went meanwhile", async (refused, meanwhile, want) => {
    const store = createAppStore(null);
    store.setFolders("a", [folder("a", 8, "archive"), folder("a", 7, "inbox")]);
    store.patchEntities(RESULTS.map((k) => {
      const [, f, u] = k.split("/").map(Number);
      return summary("a", f, u);
    }));
    store.setSearch({ request: ALL, keys: RESULTS });
    const calls: ReturnType<typeof deferred<void>>[] = [];
    const api = {
      delete: () => {
        const d = deferred<void>();
        calls.push(d);
        return d.promise;
      },
    } as unknown as typeof mailApi;
    const actions = createMailActions({ store, api });
    const first = actions.delete([refused]);
    const later = actions.delete(meanwhile);
    calls[1].resolve();
    expect(await later).toBe(true);
    calls[0].reject({ code: "internal", message: "refused", retryable: false });
    expect(await first).toBe(false);
    expect(store.getState().view.search?.keys).toEqual(want);
  });
});
