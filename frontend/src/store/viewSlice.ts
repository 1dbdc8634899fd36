// The view slice: the list's query, the selection (one message, or several),
// the search shown and the select mode; its operations and selectors.
import { persistActiveAccount } from "./accountsSlice";
import type { Partial1, Store } from "./createStore";
import type { ListQuery, MessageKey } from "./keys";
import { switchSearch, switchView } from "./navigation";
import type { AppState, SearchState } from "./state";

export interface ViewOps {
  setQuery(query: ListQuery, opts?: { navigate?: boolean }): void;
  select(key: MessageKey | null): void;
  setMulti(keys: MessageKey[]): void;
  setSearch(search: SearchState | null): void;
  setSelectMode(on: boolean): void;
}

export function viewOps({ getState, setState }: Store<AppState>): ViewOps {
  return {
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
  };
}
