import { describe, expect, it } from "vitest";
import { folder, summary } from "../testing/fixtures";
import type { MessageSummary } from "../generated/models";
import { EntityMap } from "./entities";
import { listKey, messageKey } from "./keys";
import { mergeOps, reduceFlags, reduceFolderCounts, reduceRemoved, reduceStatus, reduceUpserted } from "./reducers";
import { EMPTY_LIST, initialView, type ListRecord, type Slices } from "./state";

const A = "a/1"; // an account id holding "/"
const lk = (folderId: number, unread = false, flagged = false) => listKey({ accountId: A, folderId, unreadOnly: unread, flaggedOnly: flagged });
const UNIFIED = listKey({ accountId: "", folderId: 0, unreadOnly: false, flaggedOnly: false });

function slices(msgs: MessageSummary[], lists: Record<string, Partial<ListRecord>> = {}, extra: Partial<Slices> = {}): Slices {
  const entities = EntityMap.of(msgs);
  const l: Slices["lists"] = {};
  for (const [k, v] of Object.entries(lists)) l[k] = { ...EMPTY_LIST, ...v };
  return { entities, details: {}, lists: l, folders: { 7: folder(A, 7, "inbox", { total: 5, unseen: 3, cached: 5 }) }, statuses: {}, view: initialView(), ...extra };
}

const m = (uid: number, over: Partial<MessageSummary> = {}) => summary(A, 7, uid, over);
const keys = (...uids: number[]) => uids.map((u) => messageKey(A, 7, u));

describe("messages-upserted", () => {
  it("an identical summary leaves the state object as it was", () => {
    const s = slices([m(1)], { [lk(7)]: { keys: keys(1) } });
    expect(reduceUpserted(s, { accountId: A, folderId: 7, role: "inbox", reason: "sync", messages: [m(1)] })).toBe(s);
  });

  it("a summary with a changed recipient replaces the stored one", () => {
    const s = slices([m(1)]);
    const changed = m(1, { to: [{ name: "", address: "other@example.com" }] });
    const out = reduceUpserted(s, { accountId: A, folderId: 7, role: "", reason: "sync", messages: [changed] });
    expect(out.entities.get(m(1).key)).toBe(changed);
  });

  it.each([
    ["sync", false],
    ["new", false],
    ["backfill", true],
    ["moved", true],
  ])("an older message in a list with further pages, reason %s: inserted=%s", (reason, inserted) => {
    const s = slices([m(5), m(4)], { [lk(7)]: { keys: keys(5, 4), nextCursor: "c" } });
    const out = reduceUpserted(s, { accountId: A, folderId: 7, role: "inbox", reason, messages: [m(2)] });
    expect(out.lists[lk(7)].keys).toEqual(inserted ? keys(5, 4, 2) : keys(5, 4));
  });

  it.each([
    ["read to its end", { keys: keys(5, 4), nextCursor: "" }, keys(5, 4, 2)],
    ["empty", { keys: [], nextCursor: "c" }, keys(2)],
  ])("an older message goes in when the list is %s", (_n, list, want) => {
    const s = slices([m(5), m(4)], { [lk(7)]: list });
    expect(reduceUpserted(s, { accountId: A, folderId: 7, role: "inbox", reason: "sync", messages: [m(2)] }).lists[lk(7)].keys).toEqual(want);
  });

  it("a newer message goes to its sorted place; ties sort by folder then UID", () => {
    const s = slices([m(5), m(3)], { [lk(7)]: { keys: keys(5, 3), nextCursor: "c" } });
    const tie = m(4, { internalDate: 3000 }); // same date as uid 3, higher uid: before it
    const out = reduceUpserted(s, { accountId: A, folderId: 7, role: "inbox", reason: "new", messages: [tie, m(6)] });
    expect(out.lists[lk(7)].keys).toEqual(keys(6, 5, 4, 3));
  });

  it("a message already listed is not moved", () => {
    const s = slices([m(5), m(3)], { [lk(7)]: { keys: keys(3, 5) } });
    const out = reduceUpserted(s, { accountId: A, folderId: 7, role: "inbox", reason: "sync", messages: [m(5, { subject: "new" })] });
    expect(out.lists[lk(7)].keys).toEqual(keys(3, 5));
  });

  it("one event of messages in any order, one of them twice, lands each once at its place", () => {
    const s = slices([m(8), m(4)], { [lk(7)]: { keys: keys(8, 4) } });
    const out = reduceUpserted(s, { accountId: A, folderId: 7, role: "inbox", reason: "sync", messages: [m(2), m(9), m(6), m(9, { subject: "again" }), m(4)] });
    expect(out.lists[lk(7)].keys).toEqual(keys(9, 8, 6, 4, 2));
    expect(out.entities.get(m(9).key)!.subject).toBe("again");
  });

  it("state put back to an earlier one still knows which keys its lists hold", () => {
    // The first reduction moves the list's key set on to its new array; the
    // earlier state's array must not answer from the moved set.
    const s = slices([m(5)], { [lk(7)]: { keys: keys(5) } });
    const ev = { accountId: A, folderId: 7, role: "inbox", reason: "new", messages: [m(6)] };
    const once = reduceUpserted(s, ev);
    expect(once.lists[lk(7)].keys).toEqual(keys(6, 5));
    const again = reduceUpserted(s, ev);
    expect(again.lists[lk(7)].keys).toEqual(keys(6, 5));
    const removed = reduceRemoved(once, { accountId: A, folderId: 7, uids: [6], all: false });
    expect(reduceUpserted(removed, ev).lists[lk(7)].keys).toEqual(keys(6, 5));
    expect(reduceUpserted(once, ev)).toBe(once);
  });

  it("a seen message leaves an unread-only list that holds it; a flagged list takes only flagged mail", () => {
    const s = slices([m(5), m(4)], { [lk(7, true)]: { keys: keys(5, 4) }, [lk(7, false, true)]: { keys: [] } });
    const out = reduceUpserted(s, { accountId: A, folderId: 7, role: "inbox", reason: "sync", messages: [m(5, { seen: true }), m(6)] });
    expect(out.lists[lk(7, true)].keys).toEqual(keys(6, 4));
    expect(out.lists[lk(7, false, true)].keys).toEqual([]);
  });

  it("the unified list takes inbox mail only; other folders' lists are untouched", () => {
    const s = slices([], { [UNIFIED]: { keys: [] }, [lk(8)]: { keys: [] } });
    const inbox = reduceUpserted(s, { accountId: A, folderId: 7, role: "inbox", reason: "new", messages: [m(1)] });
    expect(inbox.lists[UNIFIED].keys).toEqual(keys(1));
    expect(inbox.lists[lk(8)]).toBe(s.lists[lk(8)]);
    const sent = reduceUpserted(s, { accountId: A, folderId: 9, role: "sent", reason: "new", messages: [summary(A, 9, 1)] });
    expect(sent.lists[UNIFIED].keys).toEqual([]);
  });

  it("search results are stored but no list changes", () => {
    const s = slices([], { [lk(7)]: { keys: [] } });
    const out = reduceUpserted(s, { accountId: A, folderId: 7, role: "inbox", reason: "search", messages: [m(1)] });
    expect(out.entities.get(m(1).key)).toBeDefined();
    expect(out.lists).toBe(s.lists);
  });

  it("a message without a key is stored under the key of its reference", () => {
    const s = slices([]);
    const out = reduceUpserted(s, { accountId: A, folderId: 7, role: "", reason: "sync", messages: [m(3, { key: "" })] });
    expect([...out.entities.keys()]).toEqual([messageKey(A, 7, 3)]);
  });

  it("no messages: no change", () => {
    const s = slices([]);
    expect(reduceUpserted(s, { accountId: A, folderId: 7, role: "", reason: "sync", messages: [] })).toBe(s);
  });
});

describe("messages-removed", () => {
  it("all: the folder's lists become empty and idle, its counts 0, other folders' lists keep theirs", () => {
    const other = summary(A, 8, 1);
    const s = slices([m(1), m(2), other], {
      [lk(7)]: { keys: keys(2, 1), nextCursor: "c", status: "paging" },
      [lk(7, true)]: { keys: [], status: "error", error: { code: "network", message: "x", retryable: true } },
      [lk(8)]: { keys: [other.key] },
    });
    const out = reduceRemoved(s, { accountId: A, folderId: 7, uids: [], all: true });
    expect(out.lists[lk(7)]).toEqual({ ...EMPTY_LIST, keys: [] });
    expect(out.lists[lk(7, true)]).toEqual({ ...EMPTY_LIST, keys: [] });
    expect(out.lists[lk(8)]).toBe(s.lists[lk(8)]);
    expect(out.folders[7]).toMatchObject({ total: 0, unseen: 0, cached: 0 });
    expect([...out.entities.keys()]).toEqual([other.key]);
  });

  it("counts go down by the removed stored summaries, never below 0", () => {
    const s = slices([m(1), m(2, { seen: true })], { [lk(7)]: { keys: keys(2, 1) } });
    s.folders = { 7: folder(A, 7, "inbox", { total: 1, unseen: 5, cached: 2 }) };
    const out = reduceRemoved(s, { accountId: A, folderId: 7, uids: [1, 2, 99], all: false });
    expect(out.folders[7]).toMatchObject({ total: 0, unseen: 4, cached: 0 });
  });

  it.each([
    ["third of five", 3, 2],
    ["the last", 1, 2],
  ])("the selected message standing %s: selection moves to the message now at its index (or the new last)", (_n, uid, want) => {
    const s = slices([m(5), m(4), m(3), m(2), m(1)], { [lk(7)]: { keys: keys(5, 4, 3, 2, 1) } });
    s.view = { ...initialView(), query: { accountId: A, folderId: 7, unreadOnly: false, flaggedOnly: false }, selected: messageKey(A, 7, uid) };
    const out = reduceRemoved(s, { accountId: A, folderId: 7, uids: [uid], all: false });
    expect(out.view.selected).toBe(messageKey(A, 7, want));
  });

  it("removing the only message leaves no selection; removals leave multi and search keys", () => {
    const s = slices([m(1), m(2)], { [lk(7)]: { keys: keys(1) } });
    s.view = {
      ...initialView(),
      query: { accountId: A, folderId: 7, unreadOnly: false, flaggedOnly: false },
      selected: messageKey(A, 7, 1),
      multi: keys(1, 2),
      search: { request: {} as never, keys: keys(2, 1) },
    };
    const out = reduceRemoved(s, { accountId: A, folderId: 7, uids: [1], all: false });
    // The search is shown, so the selection moves within the search's keys.
    expect(out.view.selected).toBe(messageKey(A, 7, 2));
    expect(out.view.multi).toEqual(keys(2));
    expect(out.view.search!.keys).toEqual(keys(2));
  });

  it("a removal of unknown messages changes nothing", () => {
    const s = slices([m(1)], { [lk(7)]: { keys: keys(1) } });
    expect(reduceRemoved(s, { accountId: A, folderId: 7, uids: [50], all: false })).toBe(s);
  });
});

describe("flags-changed", () => {
  const flags = (uid: number, over: Partial<Record<string, boolean>> = {}) => ({ uid, seen: false, flagged: false, answered: false, forwarded: false, draft: false, pending: false, ...over });

  it("a message marked seen leaves every unread-only list, of any folder", () => {
    const s = slices([m(1)], { [lk(7, true)]: { keys: keys(1) }, [UNIFIED.replace(":00", ":10")]: { keys: keys(1) }, [lk(7)]: { keys: keys(1) } });
    const out = reduceFlags(s, { accountId: A, folderId: 7, changes: [flags(1, { seen: true })] });
    expect(out.lists[lk(7, true)].keys).toEqual([]);
    expect(out.lists[":0:10"].keys).toEqual([]);
    expect(out.lists[lk(7)].keys).toEqual(keys(1));
    expect(out.entities.get(m(1).key)!.seen).toBe(true);
  });

  it("losing the flag keeps the message in flagged-only lists", () => {
    const s = slices([m(1, { flagged: true })], { [lk(7, false, true)]: { keys: keys(1) } });
    const out = reduceFlags(s, { accountId: A, folderId: 7, changes: [flags(1)] });
    expect(out.lists[lk(7, false, true)].keys).toEqual(keys(1));
    expect(out.entities.get(m(1).key)!.flagged).toBe(false);
  });

  it("the stored detail takes the marks too; unchanged marks change nothing", () => {
    const s = slices([m(1)]);
    s.details = { [m(1).key]: { ...m(1), cc: [], bcc: [], replyTo: [], inReplyTo: "", references: [], text: "", html: "", hasBlockedRemote: false, remoteAllowed: false, attachments: [], warnings: [] } };
    expect(reduceFlags(s, { accountId: A, folderId: 7, changes: [flags(1)] })).toBe(s);
    const out = reduceFlags(s, { accountId: A, folderId: 7, changes: [flags(1, { flagged: true, pending: true })] });
    expect(out.details[m(1).key]).toMatchObject({ flagged: true, pending: true });
  });
});

describe("folder-counts and status", () => {
  it("the folder and its lists take the counts; the same counts change nothing", () => {
    const s = slices([], { [lk(7)]: { keys: [], total: 5, serverHasMore: false }, [lk(7, true)]: { keys: [] } });
    const p = { accountId: A, folderId: 7, total: 9, unseen: 2, cached: 9, complete: false, syncing: false, syncError: "" };
    const out = reduceFolderCounts(s, p);
    expect(out.folders[7]).toMatchObject({ total: 9, unseen: 2, complete: false });
    expect(out.folders[7].syncError).toBeUndefined();
    expect(out.lists[lk(7)]).toMatchObject({ total: 9, serverHasMore: true });
    expect(out.lists[lk(7, true)]).toMatchObject({ total: 9, serverHasMore: true });
    expect(reduceFolderCounts(out, p)).toBe(out);
  });

  it("status is stored under its account", () => {
    const s = slices([]);
    const st = { accountId: A, state: "online", lastSyncAt: 0, nextRetryAt: 0, pendingOps: 0, idleActive: true, capabilities: [], unreadInbox: 0 };
    expect(reduceStatus(s, st).statuses[A]).toBe(st);
  });
});

describe("ops-progress merge", () => {
  it("pending 3, then 5, then 2: totals 3, 5, 5; then 0 removes the record", () => {
    let r = mergeOps(undefined, { accountId: A, pending: 3, action: "move" }, 1);
    expect(r).toEqual({ pending: 3, total: 3, action: "move", changedAt: 1 });
    r = mergeOps(r, { accountId: A, pending: 5, action: "move" }, 2);
    expect(r).toEqual({ pending: 5, total: 5, action: "move", changedAt: 2 });
    r = mergeOps(r, { accountId: A, pending: 2, action: "move" }, 3);
    expect(r).toEqual({ pending: 2, total: 5, action: "move", changedAt: 3 });
    const same = mergeOps(r, { accountId: A, pending: 2, action: "move" }, 4);
    expect(same).toBe(r);
    const act = mergeOps(r, { accountId: A, pending: 2, action: "delete" }, 5);
    expect(act).toEqual({ pending: 2, total: 5, action: "delete", changedAt: 3 });
    expect(mergeOps(r, { accountId: A, pending: 0 }, 6)).toBeUndefined();
  });
  it.each([[-4], [2.7], [Number.NaN]])("pending %s is a whole number not below 0", (n) => {
    const r = mergeOps(undefined, { accountId: A, pending: n }, 1);
    expect(r === undefined ? 0 : r.pending).toBe(n === 2.7 ? 2 : 0);
  });
});
