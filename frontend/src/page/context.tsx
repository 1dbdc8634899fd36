// The page's shared parts as components reach them: AppDeps, made once per
// page (app/deps.ts puts it together) and handed down through AppContext.
// AppDeps names the store and the reads ordered against the program's events;
// a feature that keeps a service of its own per page adds that service's field
// beside its definition (`declare module` on this module), so that this module
// stays below every feature and imports none.
import { createContext, useContext } from "react";
import type { AppStore } from "../store/appStore";
import { useSelector } from "../store/createStore";
import type { FetchLedger } from "../store/fetchLedger";
import type { AppState } from "../store/state";
import type { FolderReads } from "./folderReads";
import type { StatusReads } from "./statusReads";

export interface AppDeps {
  store: AppStore;
  ledger: FetchLedger;
  folderReads: FolderReads;
  statusReads: StatusReads;
}

export const AppContext = createContext<AppDeps | null>(null);

export function useApp(): AppDeps {
  const deps = useContext(AppContext);
  if (!deps) throw new Error("AppContext missing");
  return deps;
}

export function useAppState<T>(selector: (s: AppState) => T, equal?: (a: T, b: T) => boolean): T {
  return useSelector(useApp().store, selector, equal);
}
