// The interface's state: everything it shows, in one object.
import type {
  Account,
  AccountStatus,
  ComposeRequest,
  Folder,
  MessageDetail,
  SearchRequest,
  SendProgress,
  SiteConfig,
} from "../generated/models";
import type { UiError } from "../lib/uiError";
import { EntityMap } from "./entities";
import { EMPTY_QUERY, type ListKey, type ListQuery, type MessageKey } from "./keys";

export type ListStatus = "idle" | "loading" | "paging" | "loadingOlder" | "error";

export interface ListRecord {
  keys: MessageKey[];
  nextCursor: string;
  serverHasMore: boolean;
  total: number;
  status: ListStatus;
  error?: UiError;
  // Set when the error came from a failed sync of the list's folder, which
  // still lets the list page and load older mail.
  syncError?: boolean;
}

export const EMPTY_LIST: ListRecord = Object.freeze({
  keys: [] as MessageKey[],
  nextCursor: "",
  serverHasMore: false,
  total: 0,
  status: "idle" as ListStatus,
}) as ListRecord;

// "waiting": held until the account's pending changes are done (or go
// quiet); "loading": asked; "idle": answered; "error": failed, the keys
// shown before are kept.
export type SearchStatus = "waiting" | "loading" | "idle" | "error";

export interface SearchState {
  request: SearchRequest;
  // The matches shown, in their order.
  keys: MessageKey[];
  status?: SearchStatus;
  // The answer held back matches beyond its limit.
  truncated?: boolean;
  // The account was not connected: the matches are from the local copy.
  offline?: boolean;
  // How many folders of an all-folder search could not be searched.
  skipped?: number;
  error?: UiError;
}

export interface ViewState {
  query: ListQuery;
  selected: MessageKey | null;
  multi: MessageKey[];
  search: SearchState | null;
  selectMode: boolean;
}

export interface ComposeSheet {
  id: string;
  request: ComposeRequest;
  dirty: boolean;
  minimized: boolean;
  progress?: SendProgress;
  error?: UiError;
  [extra: string]: unknown;
}

export interface ToastAction {
  label: string;
  onClick: () => void;
}

export interface Toast {
  id: string;
  kind: "info" | "error" | "progress";
  text: string;
  sticky?: boolean;
  action?: ToastAction;
}

export interface OpsRecord {
  pending: number;
  total: number;
  action: string;
  changedAt: number;
}

export interface PlatformState {
  os: string;
  mobile: boolean;
}

export type Screen = "mailboxes" | "account" | "list" | "message";

// Grouped by the slice whose operations write it (the `*Slice.ts` files;
// appStore.ts composes them).
export interface AppState {
  // accountsSlice
  accounts: Record<string, Account>;
  accountOrder: string[];
  activeAccountId: string | null;
  statuses: Record<string, AccountStatus>;
  // foldersSlice
  folders: Record<number, Folder>;
  foldersByAccount: Record<string, number[]>;
  // listsSlice. Every summary the interface holds, by key; read with
  // `.get(key)` (or entityOf).
  entities: EntityMap;
  lists: Record<ListKey, ListRecord>;
  // detailsSlice
  details: Record<MessageKey, MessageDetail>;
  detailOrder: MessageKey[];
  // viewSlice
  view: ViewState;
  // sheetsSlice
  compose: { sheets: Record<string, ComposeSheet>; active: string | null };
  // dialogsSlice
  dialogs: {
    accounts: boolean;
    editingAccountId: string | null;
    accountsRequest: number;
    movePicker: boolean;
    confirmDelete: MessageKey[] | null;
  };
  // progressSlice
  syncing: Record<number, import("../generated/models").SyncProgress>;
  ops: Record<string, OpsRecord>;
  // toastsSlice
  toasts: Toast[];
  // pageSlice
  site: SiteConfig | null;
  booted: boolean;
  platform: PlatformState | null;
  nav: { screen: Screen };
  desktopDrill: boolean;
}

// The slices that event reducers and optimistic actions work on.
export interface Slices {
  entities: AppState["entities"];
  details: AppState["details"];
  lists: AppState["lists"];
  folders: AppState["folders"];
  statuses: AppState["statuses"];
  view: ViewState;
}

export const SLICE_NAMES = ["entities", "details", "lists", "folders", "statuses", "view"] as const;

export const MAX_DETAILS = 50;

export function initialView(): ViewState {
  return { query: EMPTY_QUERY, selected: null, multi: [], search: null, selectMode: false };
}

export function initialState(activeAccountId: string | null): AppState {
  return {
    accounts: {},
    accountOrder: [],
    activeAccountId,
    statuses: {},
    folders: {},
    foldersByAccount: {},
    entities: EntityMap.EMPTY,
    details: {},
    detailOrder: [],
    lists: {},
    view: initialView(),
    compose: { sheets: {}, active: null },
    dialogs: { accounts: false, editingAccountId: null, accountsRequest: 0, movePicker: false, confirmDelete: null },
    syncing: {},
    ops: {},
    toasts: [],
    site: null,
    booted: false,
    platform: null,
    nav: { screen: "mailboxes" },
    desktopDrill: false,
  };
}
