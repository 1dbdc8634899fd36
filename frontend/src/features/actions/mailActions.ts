// The one controller of message actions. Changes are applied to the store at
// once and, when the mail service refuses, undone by their own inverse: only
// what no later change overwrote is put back, so events merged while the call
// was out are kept.
import { mailApi, newComposeRequest } from "../../api/facades";
import { normalizeError, type UiError } from "../../api/errors";
import type { FlagChange, Folder, MessageRef, MessageSummary, MessagesRemoved, SearchRequest } from "../../generated/models";
import type { AppStore } from "../../store/appStore";
import { listKey, parseListKey, parseMessageKey, summaryKey, type ListKey, type MessageKey } from "../../store/keys";
import { sameSearchRequest } from "../../store/navigation";
import { handOver, membersOf } from "../../store/membership";
import { mergeKeys } from "../../store/order";
import { reduceFlags, reduceRemoved } from "../../store/reducers";
import { accountInbox, resolveActiveAccount } from "../../store/selectors";
import { EMPTY_LIST, type AppState, type Slices } from "../../store/state";
import { fetchLedger as sharedLedger, type FetchLedger } from "../../store/fetchLedger";
import { allFolderOrder } from "../search/runner";
import { accountTree } from "../folders/treeCache";

export type ActionKind = "seen" | "flagged" | "delete" | "archive" | "move" | "restore" | "emptyTrash";

export interface MailActions {
  selectionKeys(): MessageKey[];
  markRead(keys: MessageKey[], value: boolean): Promise<boolean>;
  setFlagged(keys: MessageKey[], value: boolean): Promise<boolean>;
  toggleRead(keys: MessageKey[]): Promise<boolean>;
  toggleFlagged(keys: MessageKey[]): Promise<boolean>;
  delete(keys: MessageKey[], opts?: { confirmed?: boolean }): Promise<boolean>;
  archive(keys: MessageKey[]): Promise<boolean>;
  restore(keys: MessageKey[]): Promise<boolean>;
  move(keys: MessageKey[], folderId: number): Promise<boolean>;
  canRestore(keys: MessageKey[]): boolean;
  canMove(keys: MessageKey[]): boolean;
  moveTargets(keys: MessageKey[]): Folder[];
  emptyTrash(accountId: string, folderId: number): Promise<boolean>;
  openMovePicker(): void;
  closeMovePicker(): void;
  toggleMulti(key: MessageKey): void;
  rangeSelect(key: MessageKey, rows: MessageKey[]): void;
  clearMulti(): void;
  composeNew(to?: string[]): string | null;
}

export function what(n: number): string {
  return n === 1 ? "message" : n + " messages";
}

// "1 message" / "3 messages"
export function messagesPhrase(n: number): string {
  return n + " " + (n === 1 ? "message" : "messages");
}

// The text of the mixed-Trash delete confirmation.
export function mixedDeleteText(inTrash: number, others: number): string {
  const rest = others === 1 ? "the other one" : "the other " + others;
  return messagesPhrase(inTrash) + " already in Trash will be deleted permanently; " + rest + " will be moved to Trash.";
}

// The first words of a failure report, by kind.
export function failureText(kind: ActionKind, n: number, value?: boolean): string {
  const w = what(n);
  switch (kind) {
    case "seen":
      return "Couldn't mark " + w + " as " + (value ? "read" : "unread");
    case "flagged":
      return "Couldn't " + (value ? "star" : "unstar") + " " + w;
    case "delete":
      return "Couldn't delete " + w;
    case "archive":
      return "Couldn't archive " + w;
    case "move":
      return "Couldn't move " + w;
    case "restore":
      return "Couldn't restore " + w;
    case "emptyTrash":
      return "Couldn't empty Trash";
  }
}

// How long an action waits for the summaries the page let go of (the list
// asks for those of the selection again) before it gives up.
export const HOLD_WAIT_MS = 30_000;

// Keys of messages the page still lists but whose summaries it let go of.
function letGo(store: AppStore, keys: readonly MessageKey[]): boolean {
  const e = store.getState().entities;
  return keys.some((k) => !e.has(k) && e.knows(k));
}

// Resolves true once every key the page knows has its summary again, false
// after HOLD_WAIT_MS.
function whenHeld(store: AppStore, keys: readonly MessageKey[]): Promise<boolean> {
  return new Promise((resolve) => {
    let stop = () => {};
    const timer = setTimeout(() => done(false), HOLD_WAIT_MS);
    function done(ok: boolean) {
      clearTimeout(timer);
      stop();
      resolve(ok);
    }
    stop = store.subscribe(() => {
      if (!letGo(store, keys)) done(true);
    });
    if (!letGo(store, keys)) done(true);
  });
}

function refOf(m: MessageSummary): MessageRef {
  return { accountId: m.accountId, folderId: m.folderId, uid: m.uid };
}

function passes(lk: ListKey, m: MessageSummary): boolean {
  const q = parseListKey(lk);
  return !((q.unreadOnly && m.seen) || (q.flaggedOnly && !m.flagged));
}

// Where the affected keys stood before an optimistic change.
interface Positions {
  lists: Map<ListKey, [MessageKey, number][]>;
  // `ranks`: for an all-folder search, the folders' rows in the sidebar's tree.
  search: { request: SearchRequest; at: [MessageKey, number][]; ranks: Map<number, number> | null } | null;
}

function positions(s: AppState, keys: MessageKey[]): Positions {
  const want = new Set(keys);
  const lists = new Map<ListKey, [MessageKey, number][]>();
  for (const [lk, l] of Object.entries(s.lists)) {
    const at: [MessageKey, number][] = [];
    l.keys.forEach((k, i) => {
      if (want.has(k)) at.push([k, i]);
    });
    if (at.length) lists.set(lk, at);
  }
  let search: Positions["search"] = null;
  const sr = s.view.search;
  if (sr) {
    const at: [MessageKey, number][] = [];
    sr.keys.forEach((k, i) => {
      if (want.has(k)) at.push([k, i]);
    });
    const ranks = sr.request.allFolders ? accountTree(s, sr.request.accountId).ranks : null;
    search = { request: sr.request, at, ranks };
  }
  return { lists, search };
}

// Puts keys back that exist and are missing: into each list that held them,
// at their sorted place when they pass its filters, and into the search
// results at their old index when the search is still the same (the results
// of an all-folder search then sorted again in their folder order).
function reinsert(s: Slices, pos: Positions): Slices {
  let lists = s.lists;
  for (const [lk, at] of pos.lists) {
    const list = lists[lk];
    if (!list) continue;
    const members = membersOf(list.keys);
    const put: [MessageKey, MessageSummary][] = [];
    const putKeys = new Set<MessageKey>();
    for (const [k] of at) {
      const m = s.entities.get(k);
      if (!m || !passes(lk, m)) continue;
      if (members.has(k) || putKeys.has(k)) continue;
      putKeys.add(k);
      put.push([k, m]);
    }
    if (put.length > 0) {
      const next = mergeKeys(list.keys, put, s.entities);
      handOver(list.keys, next, putKeys, []);
      if (lists === s.lists) lists = { ...s.lists };
      lists[lk] = { ...list, keys: next };
    }
  }
  let view = s.view;
  const sr = view.search;
  if (pos.search && sr && sameSearchRequest(sr.request, pos.search.request)) {
    const present = new Set(sr.keys);
    let keys: MessageKey[] | null = null;
    for (const [k, i] of [...pos.search.at].sort((a, b) => a[1] - b[1])) {
      if (!s.entities.has(k) || present.has(k)) continue;
      keys = keys ?? [...sr.keys];
      keys.splice(Math.min(i, keys.length), 0, k);
      present.add(k);
    }
    if (keys && pos.search.ranks) {
      const summaries = keys.map((k) => s.entities.get(k));
      if (summaries.every((m) => m !== undefined)) keys = allFolderOrder(summaries as MessageSummary[], pos.search.ranks);
    }
    if (keys) view = { ...view, search: { ...sr, keys } };
  }
  if (lists === s.lists && view === s.view) return s;
  return { ...s, lists, view };
}

function shownKeys(s: AppState): MessageKey[] {
  if (s.view.search) return s.view.search.keys;
  return (s.lists[listKey(s.view.query)] ?? EMPTY_LIST).keys;
}

function groupByFolder(summaries: MessageSummary[]): MessageSummary[][] {
  const groups = new Map<string, MessageSummary[]>();
  for (const m of summaries) {
    const g = m.accountId + "\u0000" + m.folderId;
    const list = groups.get(g);
    if (list) list.push(m);
    else groups.set(g, [m]);
  }
  return [...groups.values()];
}

function groupByAccount(keys: MessageKey[]): Map<string, MessageKey[]> {
  const groups = new Map<string, MessageKey[]>();
  for (const k of keys) {
    const a = parseMessageKey(k).accountId;
    const list = groups.get(a);
    if (list) list.push(k);
    else groups.set(a, [k]);
  }
  return groups;
}

export interface MailActionsDeps {
  store: AppStore;
  api?: typeof mailApi;
  ledger?: FetchLedger;
}

export function createMailActions({ store, api = mailApi, ledger = sharedLedger }: MailActionsDeps): MailActions {
  const report = (kind: ActionKind, n: number, e: unknown, firstKey?: MessageKey, value?: boolean, accountId?: string) => {
    const err: UiError = normalizeError(e);
    const text = failureText(kind, n, value);
    if (err.code === "noFolder") {
      const acct = err.accountId || accountId || (firstKey ? parseMessageKey(firstKey).accountId : "");
      store.toast({
        kind: "error",
        text: text + ": " + err.message,
        sticky: true,
        action: acct ? { label: "Open account settings", onClick: () => store.openAccounts(acct) } : undefined,
      });
      return;
    }
    if (err.code === "offline") {
      store.toast({ kind: "error", text: text + ": you're offline", sticky: false });
      return;
    }
    store.toast({ kind: "error", text: text + ": " + err.message, sticky: !err.retryable });
  };

  // An action acts on every message chosen, never on part of them: where the
  // page let go of some of their summaries it waits for them to come back
  // (at once, without a wait, when all are held).
  const held = (kind: ActionKind, keys: MessageKey[], run: () => Promise<boolean>, value?: boolean): Promise<boolean> => {
    if (!letGo(store, keys)) return run();
    return whenHeld(store, keys).then((ok) => {
      if (ok) return run();
      report(kind, keys.length, new Error("the messages could not be loaded"), keys[0], value);
      return false;
    });
  };

  const flag = async (keys: MessageKey[], field: "seen" | "flagged", value: boolean): Promise<boolean> => {
    if (keys.length === 0) return false;
    const s = store.getState();
    const before: MessageSummary[] = [];
    for (const k of keys) {
      const m = s.entities.get(k);
      if (m && m[field] !== value) before.push(m);
    }
    if (before.length === 0) return true;
    const pos = positions(s, before.map(summaryKey));
    const change = (m: MessageSummary, v: boolean, pending: boolean): FlagChange => ({
      uid: m.uid,
      seen: field === "seen" ? v : m.seen,
      flagged: field === "flagged" ? v : m.flagged,
      answered: m.answered,
      forwarded: m.forwarded,
      draft: m.draft,
      pending,
    });
    store.apply((sl) => {
      let out = sl;
      for (const g of groupByFolder(before)) {
        out = reduceFlags(out, { accountId: g[0].accountId, folderId: g[0].folderId, changes: g.map((m) => change(m, value, true)) });
      }
      return out;
    });
    try {
      const refs = before.map(refOf);
      if (field === "seen") await api.markRead(refs, value);
      else await api.setFlagged(refs, value);
      return true;
    } catch (e) {
      // Undo only where the message still shows this action's value.
      store.apply((sl) => {
        let out = sl;
        for (const g of groupByFolder(before)) {
          const changes: FlagChange[] = [];
          for (const old of g) {
            const cur = out.entities.get(summaryKey(old));
            if (cur && cur[field] === value) changes.push(change(cur, !value, false));
          }
          if (changes.length) out = reduceFlags(out, { accountId: g[0].accountId, folderId: g[0].folderId, changes });
        }
        return reinsert(out, pos);
      });
      report(field, keys.length, e, keys[0], value);
      return false;
    }
  };

  const removal = async (kind: ActionKind, keys: MessageKey[], call: (refs: MessageRef[]) => Promise<void>): Promise<boolean> => {
    if (keys.length === 0) return false;
    const s = store.getState();
    const summaries = keys.map((k) => s.entities.get(k)).filter((m): m is MessageSummary => !!m);
    if (summaries.length === 0) return false;
    const removedKeys = new Set(summaries.map(summaryKey));
    const pos = positions(s, [...removedKeys]);
    const selectedBefore = s.view.selected;
    const multiBefore = s.view.multi;
    const searchBefore = s.view.search?.request ?? null;
    const viewKey = listKey(s.view.query);
    const records: MessagesRemoved[] = groupByFolder(summaries).map((g) => ({
      accountId: g[0].accountId,
      folderId: g[0].folderId,
      uids: g.map((m) => m.uid),
      all: false,
    }));
    for (const r of records) ledger.noteRemoval(r);
    store.apply((sl) => {
      let out = sl;
      for (const r of records) out = reduceRemoved(out, r);
      if (out.view.multi.length > 0) out = { ...out, view: { ...out.view, multi: [] } };
      return out;
    });
    const clearedMulti = multiBefore.length > 0;
    const selectedAfter = store.getState().view.selected;
    try {
      await call(summaries.map(refOf));
      return true;
    } catch (e) {
      store.apply((sl) => {
        const entities = sl.entities.edit();
        let folders = sl.folders;
        for (const m of summaries) {
          const k = summaryKey(m);
          if (entities.has(k)) continue;
          entities.set(k, m);
          const f = folders[m.folderId];
          if (f) {
            if (folders === sl.folders) folders = { ...sl.folders };
            folders[m.folderId] = { ...f, total: f.total + 1, cached: f.cached + 1, unseen: f.unseen + (m.seen ? 0 : 1) };
          }
        }
        const nextEntities = entities.done();
        return reinsert(nextEntities === sl.entities && folders === sl.folders ? sl : { ...sl, entities: nextEntities, folders }, pos);
      });
      const now = store.getState();
      if (listKey(now.view.query) === viewKey) {
        if (
          selectedBefore !== null &&
          removedKeys.has(selectedBefore) &&
          now.view.selected === selectedAfter &&
          now.entities.has(selectedBefore) &&
          now.nav.screen === "message"
        ) {
          store.select(selectedBefore);
        }
        const after = store.getState();
        const searchNow = after.view.search?.request ?? null;
        const sameSearch = searchNow === searchBefore || (!!searchNow && !!searchBefore && sameSearchRequest(searchNow, searchBefore));
        if (sameSearch && clearedMulti && after.view.multi.length === 0 && (!after.view.search || after.view.selectMode)) {
          const rows = new Set(shownKeys(after));
          const again = multiBefore.filter((k) => rows.has(k));
          if (again.length) store.setMulti(again);
        }
      }
      report(kind, keys.length, e, keys[0]);
      return false;
    }
  };

  const inTrash = (s: AppState, k: MessageKey) => s.folders[parseMessageKey(k).folderId]?.role === "trash";

  const canMove = (keys: MessageKey[]) => keys.length > 0 && groupByAccount(keys).size === 1;

  const actions: MailActions = {
    selectionKeys() {
      const v = store.getState().view;
      if (v.multi.length > 0) return v.multi;
      return v.selected ? [v.selected] : [];
    },
    markRead: (keys, value) => held("seen", keys, () => flag(keys, "seen", value), value),
    setFlagged: (keys, value) => held("flagged", keys, () => flag(keys, "flagged", value), value),
    toggleRead(keys) {
      return held("seen", keys, () => {
        const e = store.getState().entities;
        return flag(keys, "seen", keys.some((k) => e.get(k)?.seen === false));
      });
    },
    toggleFlagged(keys) {
      if (keys.length === 0) return Promise.resolve(false);
      return held("flagged", keys, () => {
        const e = store.getState().entities;
        const all = keys.every((k) => e.get(k)?.flagged);
        return flag(keys, "flagged", !all);
      });
    },
    delete(keys, opts) {
      if (!opts?.confirmed) {
        const s = store.getState();
        const trash = keys.filter((k) => inTrash(s, k)).length;
        if (trash > 0 && trash < keys.length) {
          store.setConfirmDelete([...keys]);
          return Promise.resolve(false);
        }
      }
      return held("delete", keys, () => removal("delete", keys, (refs) => api.delete(refs)));
    },
    archive: (keys) => held("archive", keys, () => removal("archive", keys, (refs) => api.archive(refs))),
    async restore(keys) {
      const s = store.getState();
      if (keys.length === 0 || !keys.every((k) => inTrash(s, k))) return false;
      const runs: Promise<boolean>[] = [];
      for (const [acct, group] of groupByAccount(keys)) {
        const inbox = accountInbox(s, acct);
        if (!inbox) {
          store.toast({ kind: "error", text: failureText("restore", group.length) + ": the account's Inbox isn't known yet", sticky: false });
          runs.push(Promise.resolve(false));
          continue;
        }
        runs.push(held("restore", group, () => removal("restore", group, (refs) => api.move(refs, inbox.id))));
      }
      return (await Promise.all(runs)).every(Boolean);
    },
    async move(keys, folderId) {
      if (!canMove(keys)) return false;
      store.setMovePicker(false);
      const left = keys.filter((k) => parseMessageKey(k).folderId !== folderId);
      if (left.length === 0) return true;
      return held("move", left, () => removal("move", left, (refs) => api.move(refs, folderId)));
    },
    canRestore(keys) {
      const s = store.getState();
      if (keys.length === 0 || !keys.every((k) => inTrash(s, k))) return false;
      return [...groupByAccount(keys).keys()].every((a) => !!accountInbox(s, a));
    },
    canMove,
    moveTargets(keys) {
      if (!canMove(keys)) return [];
      const s = store.getState();
      const acct = parseMessageKey(keys[0]).accountId;
      const sources = new Set(keys.map((k) => parseMessageKey(k).folderId));
      const source = sources.size === 1 ? [...sources][0] : null;
      const out: Folder[] = [];
      for (const id of s.foldersByAccount[acct] ?? []) {
        const f = s.folders[id];
        if (!f || !f.selectable || f.role === "drafts" || f.id === source) continue;
        out.push(f);
      }
      return out;
    },
    async emptyTrash(accountId, folderId) {
      try {
        await api.emptyTrash(accountId, folderId);
        return true;
      } catch (e) {
        report("emptyTrash", 0, e, undefined, undefined, accountId);
        return false;
      }
    },
    openMovePicker() {
      const keys = actions.selectionKeys();
      if (canMove(keys)) store.setMovePicker(true);
      else if (keys.length > 0) store.toast({ kind: "info", text: "Select messages from one account to move them" });
    },
    closeMovePicker: () => store.setMovePicker(false),
    toggleMulti(key) {
      const multi = store.getState().view.multi;
      store.setMulti(multi.includes(key) ? multi.filter((k) => k !== key) : [...multi, key]);
    },
    rangeSelect(key, rows) {
      const v = store.getState().view;
      const anchor = v.selected ?? v.multi[v.multi.length - 1] ?? key;
      const a = rows.indexOf(anchor);
      const b = rows.indexOf(key);
      if (a < 0 || b < 0) {
        actions.toggleMulti(key);
        return;
      }
      const chosen = new Set(v.multi);
      for (let i = Math.min(a, b); i <= Math.max(a, b); i++) chosen.add(rows[i]);
      store.setMulti(rows.filter((k) => chosen.has(k)));
    },
    clearMulti() {
      if (store.getState().view.multi.length > 0) store.setMulti([]);
    },
    composeNew(to = []) {
      const s = store.getState();
      const q = s.view.query;
      const unified = q.accountId === "" && q.folderId === 0;
      const firstEnabled = s.accountOrder.find((id) => s.accounts[id]?.enabled) ?? null;
      const candidates = [
        s.desktopDrill ? s.activeAccountId : null,
        unified ? null : q.accountId || null,
        s.view.selected ? parseMessageKey(s.view.selected).accountId : null,
        s.activeAccountId && s.accounts[s.activeAccountId] ? s.activeAccountId : null,
        firstEnabled,
        resolveActiveAccount(s),
      ];
      const id = candidates.find((c) => c && s.accounts[c]) ?? null;
      return store.openSheet(newComposeRequest(id ? s.accounts[id] : null, to));
    },
  };
  return actions;
}

declare module "../../page/context" {
  interface AppDeps {
    actions: MailActions;
  }
}
