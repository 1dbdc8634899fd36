// The interface's shared parts, made once per page and handed to components.
import { createContext, useContext } from "react";
import { fetchLedger, type FetchLedger } from "../features/list/fetchLedger";
import { createLogoStore, type LogoStore } from "../features/common/logos";
import { createMailActions, type MailActions } from "../features/actions/mailActions";
import { createMutedAlertsStore, type MutedAlertsStore } from "../features/sidebar/mutedAlerts";
import { createRefusedActionStore, type RefusedActionStore } from "../features/actions/refusedActions";
import { createAppStore, type AppStore } from "../store/appStore";
import { useSelector } from "../store/createStore";
import type { AppState } from "../store/state";
import { FolderReads } from "./folderReads";
import { StatusReads } from "./statusReads";

export interface AppDeps {
  store: AppStore;
  actions: MailActions;
  muted: MutedAlertsStore;
  refused: RefusedActionStore;
  logos: LogoStore;
  ledger: FetchLedger;
  folderReads: FolderReads;
  statusReads: StatusReads;
}

export function createAppDeps(store: AppStore = createAppStore()): AppDeps {
  return {
    store,
    actions: createMailActions({ store }),
    muted: createMutedAlertsStore(),
    refused: createRefusedActionStore(),
    logos: createLogoStore(),
    ledger: fetchLedger,
    folderReads: new FolderReads(),
    statusReads: new StatusReads(),
  };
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
