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
import { listKey, messageKey, parseListKey, summaryKey, type ListKey, type MessageKey } from "./keys";
import { compareMessages, insertionIndex } from "./order";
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

function finish(s: Slices, parts: Partial<Record<keyof Slices, Cow<object>>>): Slices {
  let out: Slices | null = null;
  for (const k of Object.keys(parts) as (keyof Slices)[]) {
    const c = parts[k]!;
    if (c.changed && c.value !== s[k]) {
      if (!out) out = { ...s };
      (out as unknown as Record<string, unknown>)[k] = c.value;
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

// mail:messages-upserted
export function reduceUpserted(s: Slices, p: MessagesUpserted): Slices {
  const messages = p.messages ?? [];
  if (messages.length === 0) return s;
  const entities = new Cow(s.entities);
  const keyed: [MessageKey, MessageSummary][] = [];
  for (const m of messages) {
    const k = summaryKey(m);
    keyed.push([k, entities.value[k] ?? m]);
    const old = entities.value[k];
    if (!old || !sameSummary(old, m)) {
      entities.write()[k] = m;
      keyed[keyed.length - 1][1] = m;
    }
  }
  if (p.reason === "search") return finish(s, { entities });

  const lists = new Cow(s.lists);
  const ents = entities.value;
  for (const lk of Object.keys(s.lists)) {
    if (!listBelongs(lk, p.accountId, p.folderId, p.role)) continue;
    const q = parseListKey(lk);
    let list = lists.value[lk];
    let keys: MessageKey[] | null = null; // copied on first change
    const mem: { present: Set<MessageKey> | null } = { present: null };
    // Membership: the sorted place of the message first (cheap), the whole
    // list only when that place does not hold it.
    const holds = (cur: MessageKey[], k: MessageKey, m: MessageSummary): boolean => {
      if (mem.present) return mem.present.has(k);
      const at = insertionIndex(cur, m, ents);
      for (let i = Math.max(0, at - 2); i < Math.min(cur.length, at + 1); i++) if (cur[i] === k) return true;
      mem.present = new Set(cur);
      return mem.present.has(k);
    };
    for (const [k, m] of keyed) {
      const cur: MessageKey[] = keys ?? list.keys;
      if (!passesFilters(q, m)) {
        if (holds(cur, k, m)) {
          keys = (keys ?? [...cur]).filter((x) => x !== k);
          mem.present?.delete(k);
        }
        continue;
      }
      if (holds(cur, k, m)) continue;
      const last = cur.length ? ents[cur[cur.length - 1]] : undefined;
      const insert =
        p.reason === "backfill" ||
        p.reason === "moved" ||
        list.nextCursor === "" ||
        cur.length === 0 ||
        !last ||
        compareMessages(m, last) < 0;
      if (!insert) continue;
      keys = keys ?? [...cur];
      keys.splice(insertionIndex(keys, m, ents), 0, k);
      mem.present?.add(k);
    }
    if (keys) {
      list = { ...list, keys };
      lists.write()[lk] = list;
    }
  }
  return finish(s, { entities, lists });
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
    for (const k in s.entities) {
      const m = s.entities[k];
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
    if (gone.size === 0) continue;
    if (list.keys.some((k) => gone.has(k))) {
      lists.write()[lk] = { ...list, keys: list.keys.filter((k) => !gone.has(k)) };
    }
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
        const m = s.entities[k];
        if (!m) continue;
        n++;
        if (!m.seen) unseen++;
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

  const entities = new Cow(s.entities);
  const details = new Cow(s.details);
  const view = new Cow(s.view);
  const hit = removed.filter((k) => k in s.entities || k in s.details);
  const touchesView =
    gone.size > 0 &&
    ((s.view.selected !== null && gone.has(s.view.selected)) ||
      s.view.multi.some((k) => gone.has(k)) ||
      (s.view.search?.keys.some((k) => gone.has(k)) ?? false));
  if (hit.length > 0 || touchesView) {
    for (const k of hit) {
      if (k in entities.value) delete entities.write()[k];
      if (k in details.value) delete details.write()[k];
    }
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
  return finish(s, { lists, folders, entities, details, view });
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
  const entities = new Cow(s.entities);
  const details = new Cow(s.details);
  const nowSeen = new Set<MessageKey>();
  for (const c of changes) {
    const k = messageKey(p.accountId, p.folderId, c.uid);
    const m = entities.value[k];
    if (m && marksDiffer(m, c)) {
      if (!m.seen && c.seen) nowSeen.add(k);
      entities.write()[k] = takeMarks(m, c);
    }
    const d = details.value[k];
    if (d && marksDiffer(d, c)) details.write()[k] = takeMarks(d, c);
  }
  const lists = new Cow(s.lists);
  if (nowSeen.size > 0) {
    for (const lk of Object.keys(s.lists)) {
      if (!parseListKey(lk).unreadOnly) continue;
      const list = s.lists[lk];
      if (list.keys.some((k) => nowSeen.has(k))) {
        lists.write()[lk] = { ...list, keys: list.keys.filter((k) => !nowSeen.has(k)) };
      }
    }
  }
  return finish(s, { entities, details, lists });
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
  return finish(s, { folders, lists });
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
