// The interface's single store and its operations.
import type {
  Account,
  AccountStatus,
  ComposeRequest,
  Folder,
  MessageDetail,
  MessageSummary,
  OpsProgress,
  SiteConfig,
  SyncProgress,
} from "../generated/models";
import { generateId } from "../lib/ids";
import { readStored, writeStored } from "../lib/storage";
import { createStore, type Partial1, type Store } from "./createStore";
import { isUnifiedQuery, parseMessageKey, summaryKey, type ListKey, type ListQuery, type MessageKey } from "./keys";
import { navReduce, switchSearch, switchView, type NavAction } from "./navigation";
import { dropKeys, handOver, membersOf } from "./membership";
import { mergeKeys, sortKeys } from "./order";
import { mergeOps } from "./reducers";
import {
  EMPTY_LIST,
  MAX_DETAILS,
  SLICE_NAMES,
  initialState,
  type AppState,
  type ComposeSheet,
  type ListRecord,
  type SearchState,
  type Slices,
  type Toast,
} from "./state";

export const ACTIVE_ACCOUNT_KEY = "orvesta.activeAccount.v1";

export function readActiveAccount(): string | null {
  const v = readStored(ACTIVE_ACCOUNT_KEY);
  if (!v || v === "*") return null;
  return v;
}

function persistActiveAccount(id: string | null): void {
  writeStored(ACTIVE_ACCOUNT_KEY, id ? id : null);
}

export type Snapshot = Slices;

export type StatusFilter = (accountId: string) => boolean;
const TAKE_ALL: StatusFilter = () => true;

export interface AppStore extends Store<AppState> {
  // `takes`: which accounts' statuses (given, or embedded in the accounts)
  // may be stored; the others keep the status they have.
  setAccounts(accounts: Account[], takes?: StatusFilter): void;
  setStatus(status: AccountStatus): void;
  setStatuses(statuses: AccountStatus[], takes?: StatusFilter): void;
  setSite(site: SiteConfig | null): void;
  setBooted(on: boolean): void;
  setPlatform(p: { os?: string; mobile?: boolean } | null): void;
  navigate(action: NavAction): void;
  setFolders(accountId: string, folders: Folder[]): void;
  setActiveAccount(id: string | null): void;
  setQuery(query: ListQuery, opts?: { navigate?: boolean }): void;
  select(key: MessageKey | null): void;
  setMulti(keys: MessageKey[]): void;
  setSearch(search: SearchState | null): void;
  setSelectMode(on: boolean): void;
  upsertList(key: ListKey, patch: Partial<ListRecord>): void;
  appendPage(key: ListKey, items: MessageSummary[], patch: Partial<ListRecord>): void;
  patchEntities(items: MessageSummary[]): void;
  removeKeys(keys: MessageKey[]): void;
  setDetail(detail: MessageDetail, requested?: MessageSummary | null): void;
  setSyncing(folderId: number, progress: SyncProgress | null): void;
  clearSyncingFor(accountId: string): void;
  setOpsProgress(p: OpsProgress, now?: number): void;
  openSheet(request: ComposeRequest): string;
  updateSheet(id: string, patch: Partial<ComposeSheet>): void;
  closeSheet(id: string): void;
  setActiveSheet(id: string): void;
  openAccounts(accountId: string | null): void;
  closeAccounts(): void;
  setMovePicker(on: boolean): void;
  setConfirmDelete(keys: MessageKey[] | null): void;
  toast(t: Omit<Toast, "id"> & { id?: string }): string;
  dismissToast(id: string): void;
  apply(reducer: (s: Slices) => Slices): void;
  snapshot(): Snapshot;
  restore(snap: Snapshot): void;
}

function slicesOf(s: AppState): Slices {
  return {
    entities: s.entities,
    details: s.details,
    lists: s.lists,
    folders: s.folders,
    statuses: s.statuses,
    view: s.view,
  };
}

// The slices of `next` whose identity differs from `s`, with detailOrder kept
// to the keys still held.
function changedSlices(s: AppState, next: Slices): Partial1<AppState> {
  const out: Partial1<AppState> = {};
  for (const k of SLICE_NAMES) {
    if (next[k] !== s[k]) (out as Record<string, unknown>)[k] = next[k];
  }
  if (out.details) {
    const d = out.details;
    const order = s.detailOrder.filter((k) => k in d);
    if (order.length !== s.detailOrder.length) out.detailOrder = order;
  }
  return out;
}

const MARK_FIELDS = ["seen", "flagged", "answered", "forwarded"] as const;

function sameMarks(a: MessageSummary, b: MessageSummary): boolean {
  return MARK_FIELDS.every((f) => a[f] === b[f]);
}

export function createAppStore(activeAccountId: string | null = readActiveAccount()): AppStore {
  const base = createStore<AppState>(initialState(activeAccountId));
  const { getState, setState } = base;

  const store: AppStore = {
    ...base,

    setAccounts(accounts, takes = TAKE_ALL) {
      setState((s) => {
        const byId: Record<string, Account> = {};
        for (const a of accounts) byId[a.id] = a;
        const order = [...accounts].sort((a, b) => a.position - b.position).map((a) => a.id);
        const statuses: Record<string, AccountStatus> = {};
        for (const id of order) {
          const embedded = byId[id].status;
          if (embedded && embedded.accountId && (takes(id) || !s.statuses[id])) statuses[id] = embedded;
          else if (s.statuses[id]) statuses[id] = s.statuses[id];
        }
        const out: Partial1<AppState> = { accounts: byId, accountOrder: order, statuses };
        const active = s.activeAccountId;
        if (active && s.accounts[active] && !byId[active]) {
          out.desktopDrill = false;
          if (s.nav.screen !== "mailboxes") out.nav = { screen: "mailboxes" };
          if (s.view.query.accountId === active && (s.view.selected !== null || s.view.multi.length > 0)) {
            out.view = { ...s.view, selected: null, multi: [] };
          }
        }
        return out;
      });
    },
    setStatus(status) {
      if (!status?.accountId) return;
      setState((s) => ({ statuses: { ...s.statuses, [status.accountId]: status } }));
    },
    setStatuses(list, takes = TAKE_ALL) {
      const taken = list.filter((st) => st?.accountId && takes(st.accountId));
      if (taken.length === 0) return;
      setState((s) => {
        const statuses = { ...s.statuses };
        for (const st of taken) statuses[st.accountId] = st;
        return { statuses };
      });
    },
    setSite: (site) => setState({ site }),
    setBooted: (booted) => setState({ booted }),
    setPlatform: (p) => setState({ platform: p ? { os: p.os ?? "", mobile: !!p.mobile } : null }),

    navigate(action) {
      const s = getState();
      const r = navReduce(s, action);
      const out: Partial1<AppState> = {};
      if (r.screen !== s.nav.screen) out.nav = { screen: r.screen };
      if (r.view !== s.view) out.view = r.view;
      if (r.desktopDrill !== s.desktopDrill) out.desktopDrill = r.desktopDrill;
      if (r.activate && r.activate !== s.activeAccountId) {
        out.activeAccountId = r.activate;
        persistActiveAccount(r.activate);
      }
      setState(out);
    },

    setFolders(accountId, list) {
      setState((s) => {
        const folders = { ...s.folders };
        for (const id of s.foldersByAccount[accountId] ?? []) delete folders[id];
        for (const f of list) folders[f.id] = f;
        return {
          folders,
          foldersByAccount: { ...s.foldersByAccount, [accountId]: list.map((f) => f.id) },
        };
      });
    },

    setActiveAccount(id) {
      const next = id && id !== "*" ? id : null;
      if (next === getState().activeAccountId) return;
      persistActiveAccount(next);
      setState({ activeAccountId: next });
    },

    setQuery(query, opts) {
      const s = getState();
      const navigate = opts?.navigate !== false;
      const out: Partial1<AppState> = {};
      const view = switchView(s.view, query);
      if (view !== s.view) out.view = view;
      if (query.accountId && query.accountId !== s.activeAccountId) {
        out.activeAccountId = query.accountId;
        persistActiveAccount(query.accountId);
      }
      if (navigate || (s.nav.screen === "message" && !view.selected)) {
        if (s.nav.screen !== "list") out.nav = { screen: "list" };
      }
      setState(out);
    },

    select(key) {
      setState((s) => {
        const out: Partial1<AppState> = {};
        if (s.view.selected !== key) out.view = { ...s.view, selected: key };
        if (key !== null && s.nav.screen !== "message") out.nav = { screen: "message" };
        if (key === null && s.nav.screen === "message") out.nav = { screen: "list" };
        return out;
      });
    },
    setMulti: (keys) => setState((s) => ({ view: { ...s.view, multi: keys } })),
    setSearch(search) {
      setState((s) => {
        const view = switchSearch(s.view, search);
        return view === s.view ? {} : { view };
      });
    },
    setSelectMode(on) {
      setState((s) => {
        if (on) return s.view.selectMode ? {} : { view: { ...s.view, selectMode: true } };
        if (!s.view.selectMode && s.view.multi.length === 0) return {};
        return { view: { ...s.view, selectMode: false, multi: [] } };
      });
    },

    upsertList(key, patch) {
      setState((s) => ({ lists: { ...s.lists, [key]: { ...(s.lists[key] ?? EMPTY_LIST), ...patch } } }));
    },
    appendPage(key, items, patch) {
      setState((s) => {
        const draft = s.entities.edit();
        let moved = false;
        for (const m of items) {
          const k = summaryKey(m);
          const old = draft.get(k);
          if (old && (old.internalDate !== m.internalDate || old.folderId !== m.folderId || old.uid !== m.uid)) moved = true;
          else if (!old && (draft.sortDate(k) ?? m.internalDate) !== m.internalDate) moved = true;
          draft.set(k, m);
        }
        const entities = draft.done();
        const list = s.lists[key] ?? EMPTY_LIST;
        const members = membersOf(list.keys);
        const add = new Map<MessageKey, MessageSummary>();
        for (const m of items) {
          const k = summaryKey(m);
          if (!members.has(k)) add.set(k, m);
        }
        let keys: MessageKey[];
        if (moved) {
          // A held message changed its place: order the whole list again.
          keys = sortKeys([...list.keys, ...add.keys()], entities);
        } else {
          keys = mergeKeys(list.keys, [...add.entries()], entities);
          handOver(list.keys, keys, add.keys(), []);
        }
        return { entities, lists: { ...s.lists, [key]: { ...list, ...patch, keys } } };
      });
    },
    patchEntities(items) {
      if (items.length === 0) return;
      setState((s) => {
        const draft = s.entities.edit();
        for (const m of items) draft.set(summaryKey(m), m);
        return { entities: draft.done() };
      });
    },
    removeKeys(keys) {
      if (keys.length === 0) return;
      const gone = new Set(keys);
      setState((s) => {
        const entities = s.entities.without(keys);
        const details = { ...s.details };
        for (const k of keys) delete details[k];
        const lists: Record<ListKey, ListRecord> = {};
        for (const [lk, l] of Object.entries(s.lists)) {
          const members = membersOf(l.keys);
          const here = keys.filter((k) => members.has(k));
          if (here.length === 0) {
            lists[lk] = l;
            continue;
          }
          const next = dropKeys(l.keys, gone, here.length);
          handOver(l.keys, next, [], here);
          lists[lk] = { ...l, keys: next };
        }
        const v = s.view;
        const view = {
          ...v,
          multi: v.multi.filter((k) => !gone.has(k)),
          selected: v.selected !== null && gone.has(v.selected) ? null : v.selected,
          search: v.search ? { ...v.search, keys: v.search.keys.filter((k) => !gone.has(k)) } : null,
        };
        return { entities, details, detailOrder: s.detailOrder.filter((k) => !gone.has(k)), lists, view };
      });
    },

    // Stores an opened message. `requested` is the summary as it was when the
    // detail was asked for: when the summary's marks changed since, those
    // newer marks win over the detail's, in the summary and in the stored
    // detail alike; the body state and snippet are always taken.
    setDetail(detail, requested) {
      setState((s) => {
        const key = summaryKey(detail);
        const current = s.entities.get(key);
        const changedMeanwhile = !!(current && requested && !sameMarks(current, requested));
        let stored = detail;
        if (changedMeanwhile && current) {
          stored = {
            ...detail,
            seen: current.seen,
            flagged: current.flagged,
            answered: current.answered,
            forwarded: current.forwarded,
            draft: current.draft,
            pending: current.pending,
          };
        }
        const details = { ...s.details, [key]: stored };
        const order = s.detailOrder.filter((k) => k !== key);
        order.push(key);
        while (order.length > MAX_DETAILS) {
          const drop = order.shift()!;
          delete details[drop];
        }
        const out: Partial1<AppState> = { details, detailOrder: order };
        if (
          current &&
          (current.seen !== stored.seen ||
            current.flagged !== stored.flagged ||
            current.bodyCached !== stored.bodyCached ||
            current.snippet !== stored.snippet)
        ) {
          out.entities = s.entities.with(key, {
            ...current,
            seen: stored.seen,
            flagged: stored.flagged,
            answered: stored.answered,
            forwarded: stored.forwarded,
            bodyCached: stored.bodyCached,
            snippet: stored.snippet,
          });
        }
        return out;
      });
    },

    setSyncing(folderId, progress) {
      setState((s) => {
        if (progress) return { syncing: { ...s.syncing, [folderId]: progress } };
        if (!(folderId in s.syncing)) return {};
        const syncing = { ...s.syncing };
        delete syncing[folderId];
        return { syncing };
      });
    },
    clearSyncingFor(accountId) {
      setState((s) => {
        let syncing: AppState["syncing"] | null = null;
        for (const [id, p] of Object.entries(s.syncing)) {
          if (p.accountId === accountId) {
            syncing = syncing ?? { ...s.syncing };
            delete syncing[Number(id)];
          }
        }
        return syncing ? { syncing } : {};
      });
    },
    setOpsProgress(p, now = Date.now()) {
      if (!p?.accountId) return;
      setState((s) => {
        const old = s.ops[p.accountId];
        const next = mergeOps(old, p, now);
        if (next === old) return {};
        const ops = { ...s.ops };
        if (next) ops[p.accountId] = next;
        else delete ops[p.accountId];
        return { ops };
      });
    },

    openSheet(request) {
      const id = generateId("sheet");
      setState((s) => {
        const sheets: Record<string, ComposeSheet> = { ...s.compose.sheets };
        if (s.compose.active && sheets[s.compose.active]) {
          sheets[s.compose.active] = { ...sheets[s.compose.active], minimized: true };
        }
        sheets[id] = { id, request, dirty: false, minimized: false };
        return { compose: { sheets, active: id } };
      });
      return id;
    },
    updateSheet(id, patch) {
      setState((s) => {
        const sheet = s.compose.sheets[id];
        if (!sheet) return {};
        return { compose: { ...s.compose, sheets: { ...s.compose.sheets, [id]: { ...sheet, ...patch } } } };
      });
    },
    closeSheet(id) {
      setState((s) => {
        if (!s.compose.sheets[id]) return {};
        const sheets = { ...s.compose.sheets };
        delete sheets[id];
        return { compose: { sheets, active: s.compose.active === id ? null : s.compose.active } };
      });
    },
    setActiveSheet(id) {
      setState((s) => {
        if (!s.compose.sheets[id]) return {};
        const sheets: Record<string, ComposeSheet> = {};
        for (const [sid, sh] of Object.entries(s.compose.sheets)) {
          sheets[sid] = { ...sh, minimized: sid !== id };
        }
        return { compose: { sheets, active: id } };
      });
    },

    openAccounts(accountId) {
      setState((s) => ({
        dialogs: { ...s.dialogs, accounts: true, editingAccountId: accountId, accountsRequest: s.dialogs.accountsRequest + 1 },
      }));
    },
    closeAccounts: () => setState((s) => ({ dialogs: { ...s.dialogs, accounts: false, editingAccountId: null } })),
    setMovePicker(on) {
      setState((s) => (s.dialogs.movePicker === on ? {} : { dialogs: { ...s.dialogs, movePicker: on } }));
    },
    setConfirmDelete(keys) {
      setState((s) => (s.dialogs.confirmDelete === keys ? {} : { dialogs: { ...s.dialogs, confirmDelete: keys } }));
    },

    toast(t) {
      const id = t.id ?? generateId("toast");
      setState((s) => ({ toasts: [...s.toasts.filter((x) => x.id !== id), { ...t, id }] }));
      return id;
    },
    dismissToast(id) {
      setState((s) => (s.toasts.some((t) => t.id === id) ? { toasts: s.toasts.filter((t) => t.id !== id) } : {}));
    },

    apply(reducer) {
      const s = getState();
      const cur = slicesOf(s);
      const next = reducer(cur);
      if (next === cur) return;
      setState(changedSlices(s, next));
    },
    snapshot: () => slicesOf(getState()),
    // Puts the slices back synchronously. Never call it after awaiting: it
    // would drop every event merged meanwhile; undo a change by its own
    // targeted inverse instead.
    restore(snap) {
      setState(changedSlices(getState(), snap));
    },
  };
  return store;
}

// The account a message key names (the text before its folder and UID).
export function keyAccount(key: MessageKey): string {
  return parseMessageKey(key).accountId;
}

export function isUnified(q: ListQuery): boolean {
  return isUnifiedQuery(q);
}
