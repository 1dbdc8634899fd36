// Puts together the page's AppDeps: the store and every per-page service,
// each made once.
import { createMailActions } from "../features/actions/mailActions";
import { createRefusedActionStore } from "../features/actions/refusedActions";
import { createLogoStore } from "../features/common/logos";
import { draftOpener } from "../features/compose/openDraft";
import { createFolderOrderer } from "../features/folders/reorder";
import { createSearchRunner } from "../features/search/runner";
import { createMutedAlertsStore } from "../features/sidebar/mutedAlerts";
import type { AppDeps } from "../page/context";
import { FolderReads } from "../page/folderReads";
import { StatusReads } from "../page/statusReads";
import { createAppStore, type AppStore } from "../store/appStore";
import { fetchLedger } from "../store/fetchLedger";

export function createAppDeps(store: AppStore = createAppStore()): AppDeps {
  const folderReads = new FolderReads();
  return {
    store,
    actions: createMailActions({ store }),
    muted: createMutedAlertsStore(),
    refused: createRefusedActionStore(),
    logos: createLogoStore(),
    ledger: fetchLedger,
    folderReads,
    statusReads: new StatusReads(),
    search: createSearchRunner({ store }),
    orderer: createFolderOrderer({ store, folderReads }),
    openDraft: draftOpener(store),
  };
}
