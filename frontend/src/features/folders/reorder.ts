// Optimistic folder reordering. The new positions show at once; the calls of
// one account go to the backend one at a time, in the order the user made
// them, so the store ends with the last move. A failure undoes its own
// change when it is still the account's newest; a failure overtaken by a
// newer change is not undone then, and the stored order is read back once
// nothing of the account is in flight.
import { mailApi } from "../../api/facades";
import { normalizeError, type UiError } from "../../api/errors";
import type { FolderReads } from "../../page/folderReads";
import type { Folder } from "../../generated/models";
import type { AppStore } from "../../store/appStore";
import { siblingPlace } from "./tree";
import { accountFolders, accountTree } from "./treeCache";

export interface ReorderDeps {
  store: AppStore;
  folderReads: Pick<FolderReads, "read">;
  api?: Pick<typeof mailApi, "reorderFolders" | "resetFolderOrder">;
}

export interface MoveResult {
  index: number;
  count: number;
}

interface AccountQueue {
  generation: number;
  tail: Promise<void>;
  inFlight: number;
  stale: boolean;
}

export interface FolderOrderer {
  // Moves a folder one place among its siblings; null when it cannot move.
  move(accountId: string, folderId: number, dir: -1 | 1): { place: MoveResult; done: Promise<void> } | null;
  reset(accountId: string): Promise<void>;
}

function toastFailure(store: AppStore, what: string, err: UiError) {
  store.toast({ kind: "error", text: "Couldn't " + what + ": " + err.message, sticky: !err.retryable });
}

export function createFolderOrderer({ store, folderReads, api = mailApi }: ReorderDeps): FolderOrderer {
  const queues = new Map<string, AccountQueue>();
  const queueOf = (accountId: string): AccountQueue => {
    let q = queues.get(accountId);
    if (!q) {
      q = { generation: 0, tail: Promise.resolve(), inFlight: 0, stale: false };
      queues.set(accountId, q);
    }
    return q;
  };

  // Applies new positions; returns the previous positions of the folders changed.
  const applyPositions = (accountId: string, positions: Map<number, number>): Map<number, number> => {
    const before = new Map<number, number>();
    const list = accountFolders(store.getState(), accountId).map((f) => {
      const p = positions.get(f.id);
      if (p === undefined || p === f.position) return f;
      before.set(f.id, f.position);
      return { ...f, position: p };
    });
    if (before.size) store.setFolders(accountId, list);
    return before;
  };

  // Puts back the previous positions, leaving whatever else changed meanwhile.
  const undo = (accountId: string, before: Map<number, number>) => {
    let changed = false;
    const list = accountFolders(store.getState(), accountId).map((f: Folder) => {
      const p = before.get(f.id);
      if (p === undefined || p === f.position) return f;
      changed = true;
      return { ...f, position: p };
    });
    if (changed) store.setFolders(accountId, list);
  };

  const reload = async (accountId: string) => {
    try {
      const r = await folderReads.read(accountId);
      if (r.current) store.setFolders(accountId, r.folders);
    } catch {
      // The next folders-changed event reads them again.
    }
  };

  // Queues one call of the account after the ones before it.
  const enqueue = (accountId: string, before: Map<number, number>, call: () => Promise<void>, what: string, ok?: () => void) => {
    const q = queueOf(accountId);
    const gen = ++q.generation;
    q.inFlight++;
    const run = async () => {
      try {
        await call();
        ok?.();
      } catch (e) {
        const err = normalizeError(e);
        if (q.generation === gen) undo(accountId, before);
        else q.stale = true;
        toastFailure(store, what, err);
      } finally {
        q.inFlight--;
        if (q.inFlight === 0 && q.stale) {
          q.stale = false;
          await reload(accountId);
        }
      }
    };
    const done = q.tail.then(run);
    q.tail = done;
    return done;
  };

  return {
    move(accountId, folderId, dir) {
      const tree = accountTree(store.getState(), accountId);
      const place = siblingPlace(tree.roots, folderId);
      if (!place) return null;
      const to = place.index + dir;
      if (to < 0 || to >= place.count) return null;
      const order = [...place.siblings];
      [order[place.index], order[to]] = [order[to], order[place.index]];
      const positions = new Map(order.map((f, i) => [f.id, i + 1]));
      const before = applyPositions(accountId, positions);
      const ids = order.map((f) => f.id);
      const done = enqueue(accountId, before, () => api.reorderFolders(accountId, ids), "move the folder");
      return { place: { index: to, count: place.count }, done };
    },

    reset(accountId) {
      const positions = new Map(accountFolders(store.getState(), accountId).map((f) => [f.id, 0]));
      const before = applyPositions(accountId, positions);
      return enqueue(
        accountId,
        before,
        () => api.resetFolderOrder(accountId),
        "reset the folder order",
        () => store.toast({ kind: "info", text: "Folders are back in the default order" }),
      );
    },
  };
}

declare module "../../page/context" {
  interface AppDeps {
    orderer: FolderOrderer;
  }
}
