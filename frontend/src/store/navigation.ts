// The navigation reducer over the screen and the view, and the view and
// search switches that several operations share.
import type { SearchRequest } from "../generated/models";
import { sameQuery, type ListQuery, type MessageKey } from "./keys";
import type { AppState, Screen, SearchState, ViewState } from "./state";

export type NavAction =
  | { type: "mailboxes" }
  | { type: "openAccount"; accountId: string; inboxId: number; drill?: boolean }
  | { type: "openFolder"; query: ListQuery }
  | { type: "openMessage"; key: MessageKey }
  | { type: "back" }
  | { type: "removed"; keys: MessageKey[] };

const EMPTY: MessageKey[] = [];

// The view switched to a query: nothing changes for the same query without a
// search; else the selection stays only for the same query, and the
// multi-selection, the search and select mode are cleared.
export function switchView(view: ViewState, query: ListQuery): ViewState {
  const same = sameQuery(view.query, query);
  if (same && !view.search) return view;
  return {
    query: same ? view.query : { ...query },
    selected: same ? view.selected : null,
    multi: EMPTY,
    search: null,
    selectMode: false,
  };
}

function clearMulti(view: ViewState): ViewState {
  if (view.multi.length === 0 && !view.selectMode) return view;
  return { ...view, multi: EMPTY, selectMode: false };
}

const SEARCH_FIELDS: (keyof SearchRequest)[] = [
  "accountId",
  "folderId",
  "text",
  "from",
  "subject",
  "since",
  "before",
  "unreadOnly",
  "flaggedOnly",
  "limit",
  "allFolders",
];

export function sameSearchRequest(a: SearchRequest, b: SearchRequest): boolean {
  return SEARCH_FIELDS.every((f) => a[f] === b[f]);
}

// The search switch.
export function switchSearch(view: ViewState, search: SearchState | null): ViewState {
  if (search) {
    if (view.search && sameSearchRequest(view.search.request, search.request)) {
      return { ...view, search };
    }
    return { ...view, search, multi: EMPTY, selectMode: false };
  }
  if (!view.search && !view.selectMode) return view;
  return { ...view, search: null, selectMode: false, multi: view.search ? EMPTY : view.multi };
}

// The screen actually shown for a requested one.
export function shownScreen(s: Pick<AppState, "accountOrder" | "accounts" | "activeAccountId" | "booted">, requested: Screen, view: ViewState): Screen {
  if (s.booted && s.accountOrder.length === 0) return "mailboxes";
  if (requested === "account" && !(s.activeAccountId && s.accounts[s.activeAccountId])) return "mailboxes";
  if (requested === "message" && !view.selected) return "list";
  return requested;
}

export interface NavResult {
  screen: Screen;
  view: ViewState;
  desktopDrill: boolean;
  activate?: string;
}

export function navReduce(s: AppState, action: NavAction): NavResult {
  const screen = shownScreen(s, s.nav.screen, s.view);
  const view = s.view;
  const drill = s.desktopDrill;
  switch (action.type) {
    case "mailboxes":
      return { screen: "mailboxes", view: clearMulti(view), desktopDrill: false };
    case "openAccount": {
      const own = view.query.accountId === action.accountId;
      const next = own
        ? clearMulti(view)
        : switchView(view, { accountId: action.accountId, folderId: action.inboxId, unreadOnly: false, flaggedOnly: false });
      return {
        screen: "account",
        view: next,
        desktopDrill: action.drill === false ? drill : true,
        activate: action.accountId,
      };
    }
    case "openFolder":
      return { screen: "list", view: switchView(view, action.query), desktopDrill: drill };
    case "openMessage":
      return {
        screen: "message",
        view: { ...view, selected: action.key, multi: EMPTY, selectMode: false },
        desktopDrill: drill,
      };
    case "back":
      if (screen === "message") return { screen: "list", view: { ...view, selected: null }, desktopDrill: drill };
      if (screen === "list") {
        if (view.multi.length > 0 || view.selectMode) return { screen: "list", view: clearMulti(view), desktopDrill: drill };
        return { screen: view.query.accountId ? "account" : "mailboxes", view, desktopDrill: drill };
      }
      if (screen === "account") return { screen: "mailboxes", view, desktopDrill: false };
      return { screen: s.nav.screen, view, desktopDrill: drill };
    case "removed": {
      const gone = new Set(action.keys);
      let next = view;
      if (view.selected !== null && gone.has(view.selected)) next = { ...next, selected: null };
      if (view.multi.some((k) => gone.has(k))) next = { ...next, multi: view.multi.filter((k) => !gone.has(k)) };
      return { screen: s.nav.screen, view: next, desktopDrill: drill };
    }
  }
}
