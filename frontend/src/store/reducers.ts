// Pure reducers that merge the backend's events into the store's slices.
// Each returns the very same object when nothing changes, and copies a slice
// only on its first change.
import type {
  AccountStatus,
  Address,
  FlagChange,
  FlagsChanged,
  Folder,
  FolderCounts,
  MessageSummary,
  MessagesRemoved,
  MessagesUpserted,
  OpsProgress,
} from "../generated/models";
import { listKey, messageKey, parseListKey, parseMessageKey, summaryKey, type ListKey, type MessageKey } from "./keys";
import { dropKeys, handOver, membersOf } from "./membership";
import { compareToKey, mergeKeys } from "./order";
import { EMPTY_LIST, type ListRecord, type OpsRecord, type Slices } from "./state";

function sameAddress(a: Address | undefined, b: Address | undefined): boolean {
  return (a?.name ?? "") === (b?.name ?? "") && (a?.address ?? "") === (b?.address ?? "");
}

function sameAddresses(a: Address[] | undefined, b: Address[] | undefined): boolean {
  const x = a ?? [];
  const y = b ?? [];
  if (x.length !== y.length) return false;
  for (let i = 0; i < x.length; i++) if (!sameAddress(x[i], y[i])) return false;
  return true;
}

const SCALAR_FIELDS = [
  "key",
  "accountId",
  "folderId",
  "uid",
  "messageId",
  "subject",
  "date",
  "internalDate",
  "size",
  "seen",
  "flagged",
  "answered",
  "forwarded",
  "draft",
  "hasAttachments",
  "snippet",
  "pending",
  "bodyCached",
] as const;

export function sameSummary(a: MessageSummary, b: MessageSummary): boolean {
  for (const f of SCALAR_FIELDS) if (a[f] !== b[f]) return false;
  return sameAddress(a.from, b.from) && sameAddresses(a.to, b.to);
}

function passesFilters(q: { unreadOnly: boolean; flaggedOnly: boolean }, m: MessageSummary): boolean {
  if (q.unreadOnly && m.seen) return false;
  if (q.flaggedOnly && !m.flagged) return false;
  return true;
}

// Copy-on-write helper for a record slice.
class Cow<T extends object> {
  private copied = false;
  constructor(public value: T) {}
  write(): T {
    if (!this.copied) {
      this.value = (Array.isArray(this.value) ? [...this.value] : { ...this.value }) as T;
      this.copied = true;
    }
    return this.value;
  }
  set(v: T): void {
    this.value = v;
    this.copied = true;
  }
  get changed(): boolean {
    return this.copied;
  }
}

// The slices with the given values; `s` itself when every value is the one it holds.
function finish(s: Slices, values: Partial<Slices>): Slices {
  let out: Slices | null = null;
  for (const k of Object.keys(values) as (keyof Slices)[]) {
    const v = values[k];
    if (v !== undefined && v !== s[k]) {
      if (!out) out = { ...s };
      (out as unknown as Record<string, unknown>)[k] = v;
    }
  }
  return out ?? s;
}

// Whether a list belongs to the folder of an event: same account and folder,
// or the unified list and an inbox.
function listBelongs(lk: ListKey, accountId: string, folderId: number, role: string): boolean {
  const q = parseListKey(lk);
  if (q.accountId === "" && q.folderId === 0) return role === "inbox";
  return q.accountId === accountId && q.folderId === folderId;
}

// Whether a list can hold keys of a folder: the folder's own lists and the
// unified one (a key names its folder, so no other list holds it).
function mayHold(lk: ListKey, accountId: string, folderId: number): boolean {
  const q = parseListKey(lk);
  return (q.accountId === "" && q.folderId === 0) || (q.accountId === accountId && q.folderId === folderId);
}

// mail:messages-upserted
export function reduceUpserted(s: Slices, p: MessagesUpserted): Slices {
  const messages = p.messages ?? [];
  if (messages.length === 0) return s;
  const draft = s.entities.edit();
  // The event's messages as now held, once per key.
  const keyed = new Map<MessageKey, MessageSummary>();
  for (const m of messages) {
    const k = summaryKey(m);
    const old = draft.get(k);
    if (!old || !sameSummary(old, m)) {
      draft.set(k, m);
      keyed.set(k, m);
    } else {
      keyed.set(k, old);
    }
  }
  const entities = draft.done();
  if (p.reason === "search") return finish(s, { entities });

  const lists = new Cow(s.lists);
  for (const lk of Object.keys(s.lists)) {
    if (!listBelongs(lk, p.accountId, p.folderId, p.role)) continue;
    const q = parseListKey(lk);
    const list = s.lists[lk];
    const members = membersOf(list.keys);
    const drop = new Set<MessageKey>();
    const add: [MessageKey, MessageSummary][] = [];
    for (const [k, m] of keyed) {
      if (!passesFilters(q, m)) {
        if (members.has(k)) drop.add(k);
      } else if (!members.has(k)) {
        add.push([k, m]);
      }
    }
    if (drop.size === 0 && add.length === 0) continue;
    const base = drop.size > 0 ? dropKeys(list.keys, drop, drop.size) : list.keys;
    // A list that pages from the server takes only messages newer than its
    // oldest row: older ones arrive with the page that reaches them.
    const lastKey = base.length ? base[base.length - 1] : undefined;
    const last = lastKey !== undefined && entities.knows(lastKey) ? lastKey : undefined;
    const takeAll = p.reason === "backfill" || p.reason === "moved" || list.nextCursor === "" || last === undefined;
    const put = takeAll ? add : add.filter(([, m]) => compareToKey(m, last!, entities)! < 0);
    if (drop.size === 0 && put.length === 0) continue;
    const keys = put.length > 0 ? mergeKeys(base, put, entities) : base;
    handOver(list.keys, keys, put.map((e) => e[0]), drop);
    lists.write()[lk] = { ...list, keys };
  }
  return finish(s, { entities, lists: lists.value });
}

// The index of a key in the rows the view shows.
function shownRows(s: Slices): MessageKey[] {
  if (s.view.search) return s.view.search.keys;
  return (s.lists[listKey(s.view.query)] ?? EMPTY_LIST).keys;
}

// mail:messages-removed
export function reduceRemoved(s: Slices, p: MessagesRemoved): Slices {
  let removed: MessageKey[];
  if (p.all) {
    removed = [];
    for (const k of s.entities.knownKeys()) {
      const m = s.entities.get(k) ?? parseMessageKey(k);
      if (m.accountId === p.accountId && m.folderId === p.folderId) removed.push(k);
    }
  } else {
    removed = (p.uids ?? []).map((uid) => messageKey(p.accountId, p.folderId, uid));
  }
  const gone = new Set(removed);
  const before = shownRows(s);

  const lists = new Cow(s.lists);
  for (const lk of Object.keys(s.lists)) {
    const list = s.lists[lk];
    const q = parseListKey(lk);
    if (p.all && q.accountId === p.accountId && q.folderId === p.folderId) {
      if (list.keys.length > 0 || list.status !== "idle" || list.nextCursor !== "") {
        lists.write()[lk] = { ...list, keys: [], status: "idle", nextCursor: "", error: undefined, syncError: undefined };
        delete lists.value[lk].error;
        delete lists.value[lk].syncError;
      }
      continue;
    }
    if (gone.size === 0 || list.keys.length === 0 || !mayHold(lk, p.accountId, p.folderId)) continue;
    const members = membersOf(list.keys);
    const here: MessageKey[] = [];
    for (const k of gone) if (members.has(k)) here.push(k);
    if (here.length === 0) continue;
    const keys = dropKeys(list.keys, gone, here.length);
    handOver(list.keys, keys, [], here);
    lists.write()[lk] = { ...list, keys };
  }

  const folders = new Cow(s.folders);
  const folder = s.folders[p.folderId];
  if (folder) {
    if (p.all) {
      if (folder.total !== 0 || folder.unseen !== 0 || folder.cached !== 0) {
        folders.write()[p.folderId] = { ...folder, total: 0, unseen: 0, cached: 0 };
      }
    } else {
      let n = 0;
      let unseen = 0;
      for (const k of gone) {
        const seen = s.entities.seen(k);
        if (seen === undefined) continue;
        n++;
        if (!seen) unseen++;
      }
      if (n > 0) {
        folders.write()[p.folderId] = {
          ...folder,
          total: Math.max(0, folder.total - n),
          cached: Math.max(0, folder.cached - n),
          unseen: Math.max(0, folder.unseen - unseen),
        };
      }
    }
  }

  let entities = s.entities;
  const details = new Cow(s.details);
  const view = new Cow(s.view);
  const hit = removed.filter((k) => s.entities.knows(k) || k in s.details);
  const touchesView =
    gone.size > 0 &&
    ((s.view.selected !== null && gone.has(s.view.selected)) ||
      s.view.multi.some((k) => gone.has(k)) ||
      (s.view.search?.keys.some((k) => gone.has(k)) ?? false));
  if (hit.length > 0 || touchesView) {
    entities = s.entities.without(hit);
    for (const k of hit) if (k in details.value) delete details.write()[k];
    const v = s.view;
    let next = v;
    if (v.multi.some((k) => gone.has(k))) next = { ...next, multi: v.multi.filter((k) => !gone.has(k)) };
    if (v.search && v.search.keys.some((k) => gone.has(k))) {
      next = { ...next, search: { ...v.search, keys: v.search.keys.filter((k) => !gone.has(k)) } };
    }
    if (v.selected !== null && gone.has(v.selected)) {
      const idx = before.indexOf(v.selected);
      const after = next.search ? next.search.keys : (lists.value[listKey(v.query)] ?? EMPTY_LIST).keys;
      let sel: MessageKey | null = null;
      if (idx >= 0 && after.length > 0) sel = after[Math.min(idx, after.length - 1)];
      next = { ...next, selected: sel };
    }
    if (next !== v) view.set(next);
  }
  return finish(s, { lists: lists.value, folders: folders.value, entities, details: details.value, view: view.value });
}

const MARKS = ["seen", "flagged", "answered", "forwarded", "draft", "pending"] as const;

function marksDiffer(m: MessageSummary, c: FlagChange): boolean {
  for (const f of MARKS) if (m[f] !== c[f]) return true;
  return false;
}

function takeMarks<T extends MessageSummary>(m: T, c: FlagChange): T {
  return {
    ...m,
    seen: c.seen,
    flagged: c.flagged,
    answered: c.answered,
    forwarded: c.forwarded,
    draft: c.draft,
    pending: c.pending,
  };
}

// mail:flags-changed
export function reduceFlags(s: Slices, p: FlagsChanged): Slices {
  const changes = p.changes ?? [];
  if (changes.length === 0) return s;
  const draft = s.entities.edit();
  const details = new Cow(s.details);
  const nowSeen = new Set<MessageKey>();
  for (const c of changes) {
    const k = messageKey(p.accountId, p.folderId, c.uid);
    const m = draft.get(k);
    if (m && marksDiffer(m, c)) {
      if (!m.seen && c.seen) nowSeen.add(k);
      draft.set(k, takeMarks(m, c));
    } else if (!m && draft.seen(k) === !c.seen) {
      // A summary let go keeps its seen mark, which unread-only lists follow.
      if (c.seen) nowSeen.add(k);
      draft.markSeen(k, c.seen);
    }
    const d = details.value[k];
    if (d && marksDiffer(d, c)) details.write()[k] = takeMarks(d, c);
  }
  const lists = new Cow(s.lists);
  if (nowSeen.size > 0) {
    for (const lk of Object.keys(s.lists)) {
      if (!parseListKey(lk).unreadOnly || !mayHold(lk, p.accountId, p.folderId)) continue;
      const list = s.lists[lk];
      const members = membersOf(list.keys);
      const here: MessageKey[] = [];
      for (const k of nowSeen) if (members.has(k)) here.push(k);
      if (here.length === 0) continue;
      const keys = dropKeys(list.keys, nowSeen, here.length);
      handOver(list.keys, keys, [], here);
      lists.write()[lk] = { ...list, keys };
    }
  }
  return finish(s, { entities: draft.done(), details: details.value, lists: lists.value });
}

// mail:folder-counts
export function reduceFolderCounts(s: Slices, p: FolderCounts): Slices {
  const folders = new Cow(s.folders);
  const f = s.folders[p.folderId];
  const syncError = p.syncError ? p.syncError : undefined;
  if (f) {
    const fErr = f.syncError ? f.syncError : undefined;
    if (
      f.total !== p.total ||
      f.unseen !== p.unseen ||
      f.cached !== p.cached ||
      f.complete !== p.complete ||
      f.syncing !== p.syncing ||
      fErr !== syncError
    ) {
      const next: Folder = {
        ...f,
        total: p.total,
        unseen: p.unseen,
        cached: p.cached,
        complete: p.complete,
        syncing: p.syncing,
      };
      if (syncError) next.syncError = syncError;
      else delete next.syncError;
      folders.write()[p.folderId] = next;
    }
  }
  const lists = new Cow(s.lists);
  for (const lk of Object.keys(s.lists)) {
    const q = parseListKey(lk);
    if (q.accountId !== p.accountId || q.folderId !== p.folderId) continue;
    const list = s.lists[lk];
    if (list.total !== p.total || list.serverHasMore !== !p.complete) {
      lists.write()[lk] = { ...list, total: p.total, serverHasMore: !p.complete };
    }
  }
  return finish(s, { folders: folders.value, lists: lists.value });
}

// mail:account-status
export function reduceStatus(s: Slices, p: AccountStatus): Slices {
  if (!p || !p.accountId) return s;
  if (s.statuses[p.accountId] === p) return s;
  return { ...s, statuses: { ...s.statuses, [p.accountId]: p } };
}

// The pending-change merge of mail:ops-progress; undefined removes the record.
export function mergeOps(old: OpsRecord | undefined, p: OpsProgress, now: number): OpsRecord | undefined {
  const raw = Number(p.pending);
  const pending = Number.isFinite(raw) ? Math.max(0, Math.floor(raw)) : 0;
  if (pending === 0) return undefined;
  const action = p.action ?? "";
  if (!old) return { pending, total: pending, action, changedAt: now };
  const total = pending > old.pending ? old.total + (pending - old.pending) : old.total;
  if (pending === old.pending && total === old.total && action === old.action) return old;
  return { pending, total, action, changedAt: pending !== old.pending ? now : old.changedAt };
}

// Whether two lists are equal in every field the view reads.
export function sameList(a: ListRecord, b: ListRecord): boolean {
  return (
    a.keys === b.keys &&
    a.nextCursor === b.nextCursor &&
    a.serverHasMore === b.serverHasMore &&
    a.total === b.total &&
    a.status === b.status &&
    a.error === b.error
  );
}
