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

export interface SearchState {
  request: SearchRequest;
  keys: MessageKey[];
  status?: string;
  [extra: string]: unknown;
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

export interface AppState {
  accounts: Record<string, Account>;
  accountOrder: string[];
  activeAccountId: string | null;
  statuses: Record<string, AccountStatus>;
  folders: Record<number, Folder>;
  foldersByAccount: Record<string, number[]>;
  // Every summary the interface holds, by key; read with `.get(key)` (or entityOf).
  entities: EntityMap;
  details: Record<MessageKey, MessageDetail>;
  detailOrder: MessageKey[];
  lists: Record<ListKey, ListRecord>;
  view: ViewState;
  compose: { sheets: Record<string, ComposeSheet>; active: string | null };
  dialogs: {
    accounts: boolean;
    editingAccountId: string | null;
    accountsRequest: number;
    movePicker: boolean;
    confirmDelete: MessageKey[] | null;
  };
  syncing: Record<number, import("../generated/models").SyncProgress>;
  ops: Record<string, OpsRecord>;
  toasts: Toast[];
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
