// One search runner and one folder orderer per store (that is, per page).
import type { AppStore } from "../../store/appStore";
import type { FolderReads } from "../../page/folderReads";
import { createFolderOrderer, type FolderOrderer } from "../folders/reorder";
import { createSearchRunner, type SearchRunner } from "./runner";

const runners = new WeakMap<AppStore, SearchRunner>();
const orderers = new WeakMap<AppStore, FolderOrderer>();

export function searchRunnerFor(store: AppStore): SearchRunner {
  let r = runners.get(store);
  if (!r) {
    r = createSearchRunner({ store });
    runners.set(store, r);
  }
  return r;
}

export function folderOrdererFor(store: AppStore, folderReads: FolderReads): FolderOrderer {
  let o = orderers.get(store);
  if (!o) {
    o = createFolderOrderer({ store, folderReads });
    orderers.set(store, o);
  }
  return o;
}
