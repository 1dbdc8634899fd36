// The interface's single store: its state, and the operations of every slice
// (accounts, folders, page, view, lists, details, progress, sheets, dialogs,
// toasts) composed over it, with the snapshot of the slices that event
// reducers and optimistic actions work on.
import { accountOps, readActiveAccount, type AccountOps } from "./accountsSlice";
import { createStore, type Partial1, type Store } from "./createStore";
import { detailOps, type DetailOps } from "./detailsSlice";
import { dialogOps, type DialogOps } from "./dialogsSlice";
import { folderOps, type FolderOps } from "./foldersSlice";
import { isUnifiedQuery, parseMessageKey, type ListQuery, type MessageKey } from "./keys";
import { listOps, type ListOps } from "./listsSlice";
import { pageOps, type PageOps } from "./pageSlice";
import { progressOps, type ProgressOps } from "./progressSlice";
import { sheetOps, type SheetOps } from "./sheetsSlice";
import { SLICE_NAMES, initialState, type AppState, type Slices } from "./state";
import { toastOps, type ToastOps } from "./toastsSlice";
import { viewOps, type ViewOps } from "./viewSlice";

export { ACTIVE_ACCOUNT_KEY, readActiveAccount, type StatusFilter } from "./accountsSlice";

export type Snapshot = Slices;

export interface SnapshotOps {
  apply(reducer: (s: Slices) => Slices): void;
  snapshot(): Snapshot;
  restore(snap: Snapshot): void;
}

export interface AppStore
  extends Store<AppState>,
    AccountOps,
    PageOps,
    FolderOps,
    ViewOps,
    ListOps,
    DetailOps,
    ProgressOps,
    SheetOps,
    DialogOps,
    ToastOps,
    SnapshotOps {}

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

function snapshotOps({ getState, setState }: Store<AppState>): SnapshotOps {
  return {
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
}

export function createAppStore(activeAccountId: string | null = readActiveAccount()): AppStore {
  const base = createStore<AppState>(initialState(activeAccountId));
  return {
    ...base,
    ...accountOps(base),
    ...pageOps(base),
    ...folderOps(base),
    ...viewOps(base),
    ...listOps(base),
    ...detailOps(base),
    ...progressOps(base),
    ...sheetOps(base),
    ...dialogOps(base),
    ...toastOps(base),
    ...snapshotOps(base),
  };
}

// The account a message key names (the text before its folder and UID).
export function keyAccount(key: MessageKey): string {
  return parseMessageKey(key).accountId;
}

export function isUnified(q: ListQuery): boolean {
  return isUnifiedQuery(q);
}
