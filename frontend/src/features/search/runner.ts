// Runs searches on the server and keeps only the newest one's answer. A
// search waits while its accounts still have changes queued for the server,
// so that its results reflect them.
import { mailApi, type CancellablePromise } from "../../api/facades";
import { normalizeError } from "../../api/errors";
import type { MessageSummary, SearchRequest, SearchResult } from "../../generated/models";
import type { AppStore } from "../../store/appStore";
import { summaryKey, type MessageKey } from "../../store/keys";
import type { AppState, SearchState } from "../../store/state";
import { accountTree } from "../folders/treeCache";

export const QUIET_MS = 8000;
export const DEBOUNCE_MS = 400;
export const MIN_CHARS = 2;
export const FOLDER_LIMIT = 200;
export const ALL_FOLDERS_LIMIT = 50;

export type SearchStatus = "waiting" | "loading" | "idle" | "error";

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export const realTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export interface SearchRunner {
  runSearch(req: SearchRequest): Promise<void>;
  cancelSearch(): void;
}

export interface RunnerDeps {
  store: AppStore;
  api?: Pick<typeof mailApi, "search">;
  timers?: Timers;
  quietMs?: number;
}

const STALLED = new Set(["disabled", "offline", "authFailed", "error"]);

// The accounts a request covers: its own, or every enabled account.
function requestAccounts(s: AppState, r: SearchRequest): string[] {
  if (r.accountId) return [r.accountId];
  return s.accountOrder.filter((id) => s.accounts[id]?.enabled);
}

function pendingOf(s: AppState, id: string): number {
  return s.ops[id]?.pending ?? 0;
}

// Whether some covered account has changes queued while it can apply them.
export function waitsForChanges(s: AppState, r: SearchRequest): boolean {
  return requestAccounts(s, r).some((id) => pendingOf(s, id) > 0 && !STALLED.has(s.statuses[id]?.state ?? ""));
}

function pendingTotal(s: AppState, r: SearchRequest): number {
  return requestAccounts(s, r).reduce((n, id) => n + pendingOf(s, id), 0);
}

// Results of an all-folder search: duplicates dropped (first kept), by the
// folder's row in the sidebar's tree (folders outside it last), folder id,
// newest first, then the higher UID.
export function allFolderOrder(items: MessageSummary[], ranks: Map<number, number>): MessageKey[] {
  const seen = new Set<MessageKey>();
  const unique: { key: MessageKey; m: MessageSummary; rank: number }[] = [];
  for (const m of items) {
    const key = summaryKey(m);
    if (seen.has(key)) continue;
    seen.add(key);
    unique.push({ key, m, rank: ranks.get(m.folderId) ?? Number.MAX_SAFE_INTEGER });
  }
  unique.sort(
    (a, b) =>
      a.rank - b.rank ||
      a.m.folderId - b.m.folderId ||
      b.m.internalDate - a.m.internalDate ||
      b.m.uid - a.m.uid,
  );
  return unique.map((u) => u.key);
}

export function createSearchRunner({ store, api = mailApi, timers = realTimers, quietMs = QUIET_MS }: RunnerDeps): SearchRunner {
  let generation = 0;
  let inFlight: CancellablePromise<SearchResult> | null = null;
  let stopWaiting: (() => void) | null = null;

  const cancelInFlight = () => {
    const call = inFlight;
    inFlight = null;
    if (call) {
      call.catch(() => {});
      call.cancel();
    }
    stopWaiting?.();
  };

  const setSearch = (r: SearchRequest, patch: Partial<SearchState>, keys: MessageKey[]) => {
    const cur = store.getState().view.search;
    store.setSearch({
      truncated: false,
      offline: false,
      skipped: 0,
      ...(cur && cur.request === r ? cur : {}),
      ...patch,
      request: r,
      keys,
    });
  };

  // Resolves true once the request may run, false when it stopped being current.
  const waitForChanges = (r: SearchRequest, current: () => boolean): Promise<boolean> =>
    new Promise((resolve) => {
      let timer: unknown = null;
      let last = pendingTotal(store.getState(), r);
      let unsub = () => {};
      const finish = (ok: boolean) => {
        unsub();
        if (timer !== null) timers.clear(timer);
        timer = null;
        if (stopWaiting === stop) stopWaiting = null;
        resolve(ok);
      };
      const stop = () => finish(false);
      const arm = () => {
        if (timer !== null) timers.clear(timer);
        timer = timers.set(() => finish(current()), quietMs);
      };
      stopWaiting = stop;
      unsub = store.subscribe(() => {
        if (!current()) return finish(false);
        const s = store.getState();
        if (!waitsForChanges(s, r)) return finish(true);
        const total = pendingTotal(s, r);
        if (total !== last) {
          last = total;
          arm();
        }
      });
      arm();
    });

  return {
    async runSearch(r) {
      const gen = ++generation;
      cancelInFlight();
      const current = () => gen === generation && store.getState().view.search?.request === r;
      const shown = store.getState().view.search;
      let keys: MessageKey[] =
        shown && shown.request.allFolders === r.allFolders && shown.request.accountId === r.accountId ? shown.keys : [];

      if (waitsForChanges(store.getState(), r)) {
        setSearch(r, { status: "waiting", error: undefined }, []);
        const ok = await waitForChanges(r, current);
        if (!ok || !current()) return;
        keys = [];
      }

      setSearch(r, { status: "loading", truncated: false, offline: false, error: undefined }, keys);
      if (!current()) return;
      const call = api.search(r);
      inFlight = call;
      const unsub = store.subscribe(() => {
        if (store.getState().view.search?.request !== r && inFlight === call) {
          inFlight = null;
          call.catch(() => {});
          call.cancel();
        }
      });
      try {
        const result = await call;
        if (!current()) return;
        store.patchEntities(result.items);
        const ids = r.allFolders
          ? allFolderOrder(result.items, accountTree(store.getState(), r.accountId).ranks)
          : result.items.map(summaryKey);
        setSearch(
          r,
          {
            status: "idle",
            truncated: !!result.truncated,
            offline: !!result.offline,
            skipped: result.skipped ?? 0,
            error: undefined,
          },
          ids,
        );
        const found = new Set(ids);
        const multi = store.getState().view.multi;
        if (multi.some((k) => !found.has(k))) store.setMulti(multi.filter((k) => found.has(k)));
      } catch (err) {
        if (!current()) return;
        const shownKeys = store.getState().view.search?.keys ?? keys;
        setSearch(r, { status: "error", error: normalizeError(err) }, shownKeys);
      } finally {
        unsub();
        if (inFlight === call) inFlight = null;
      }
    },

    cancelSearch() {
      generation++;
      cancelInFlight();
      if (store.getState().view.search) store.setSearch(null);
    },
  };
}

// The request of a folder search for the list's query.
export function folderSearchRequest(
  q: { accountId: string; folderId: number; unreadOnly: boolean; flaggedOnly: boolean },
  text: string,
): SearchRequest {
  return {
    accountId: q.accountId,
    folderId: q.folderId,
    text,
    from: "",
    subject: "",
    since: 0,
    before: 0,
    unreadOnly: q.unreadOnly,
    flaggedOnly: q.flaggedOnly,
    limit: FOLDER_LIMIT,
    allFolders: false,
  };
}

export function allFoldersRequest(accountId: string, inboxId: number, text: string): SearchRequest {
  return {
    accountId,
    folderId: inboxId,
    text,
    from: "",
    subject: "",
    since: 0,
    before: 0,
    unreadOnly: false,
    flaggedOnly: false,
    limit: ALL_FOLDERS_LIMIT,
    allFolders: true,
  };
}

declare module "../../page/context" {
  interface AppDeps {
    search: SearchRunner;
  }
}
