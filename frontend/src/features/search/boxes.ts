// The behaviour of the two search boxes apart from their markup: which
// request a text makes, when typing searches, and what Enter does.
import type { SearchRequest } from "../../generated/models";
import type { AppStore } from "../../store/appStore";
import type { AppState } from "../../store/state";
import { accountInbox } from "../../store/selectors";
import {
  ALL_FOLDERS_LIMIT,
  DEBOUNCE_MS,
  MIN_CHARS,
  allFoldersRequest,
  folderSearchRequest,
  realTimers,
  type SearchRunner,
  type Timers,
} from "./runner";

export const MIN_CHARS_HINT = "Type at least 2 characters to search.";

export function queryPending(s: AppState): boolean {
  const q = s.view.query;
  return !!q.accountId && q.folderId === 0;
}

export function allFolderSearchShown(s: AppState): boolean {
  return !!s.view.search?.request.allFolders;
}

export function listBoxPlaceholder(s: AppState): string {
  if (allFolderSearchShown(s)) return "Search all folders";
  const q = s.view.query;
  if (!q.accountId && q.folderId === 0) return "Search all inboxes";
  return "Search this folder";
}

export function listBoxMayRun(s: AppState): boolean {
  return allFolderSearchShown(s) || !queryPending(s);
}

export function listBoxRequest(s: AppState, text: string): SearchRequest {
  const shown = s.view.search;
  if (shown?.request.allFolders) return { ...shown.request, text, limit: ALL_FOLDERS_LIMIT };
  return folderSearchRequest(s.view.query, text);
}

// The list box's typing and Enter, with the debounce.
export class ListBoxController {
  private scheduled: unknown = null;
  // The request of the last search this box ran, so that the box can tell its
  // own searches from those started elsewhere (the sidebar's), whose text it
  // takes. Requests are compared by identity: the store holds the very object.
  private own: SearchRequest | null = null;
  constructor(
    private readonly store: AppStore,
    private readonly runner: SearchRunner,
    private readonly timers: Timers = realTimers,
  ) {}

  started(r: SearchRequest | null | undefined): boolean {
    return !!r && r === this.own;
  }

  private run(r: SearchRequest): void {
    this.own = r;
    void this.runner.runSearch(r);
  }

  cancelScheduled(): void {
    if (this.scheduled !== null) this.timers.clear(this.scheduled);
    this.scheduled = null;
  }

  typed(text: string): void {
    this.cancelScheduled();
    const t = text.trim();
    const s = this.store.getState();
    if (t === "") {
      this.runner.cancelSearch();
      return;
    }
    if (t.length >= MIN_CHARS && listBoxMayRun(s)) {
      this.scheduled = this.timers.set(() => {
        this.scheduled = null;
        const now = this.store.getState();
        if (listBoxMayRun(now)) this.run(listBoxRequest(now, t));
      }, DEBOUNCE_MS);
    }
  }

  entered(text: string): void {
    this.cancelScheduled();
    const t = text.trim();
    const s = this.store.getState();
    if (t === "" || !listBoxMayRun(s)) {
      this.runner.cancelSearch();
      return;
    }
    if (t.length < MIN_CHARS && allFolderSearchShown(s)) return;
    this.run(listBoxRequest(s, t));
  }

  cleared(): void {
    this.cancelScheduled();
    this.runner.cancelSearch();
  }
}

// The sidebar's all-folder search. False when nothing was searched.
export function searchAllFolders(
  store: AppStore,
  runner: SearchRunner,
  accountId: string,
  text: string,
  opts: { mobile?: boolean } = {},
): boolean {
  const t = text.trim();
  if (!accountId || t.length < MIN_CHARS) return false;
  const s = store.getState();
  const inbox = accountInbox(s, accountId);
  const inboxId = inbox?.id ?? 0;
  const q = s.view.query;
  const query = { accountId, folderId: inboxId, unreadOnly: false, flaggedOnly: false };
  if (opts.mobile) store.setQuery(query, { navigate: true });
  else if (!(q.accountId === accountId && q.folderId === inboxId && !q.unreadOnly && !q.flaggedOnly)) {
    store.setQuery(query, { navigate: false });
  }
  void runner.runSearch(allFoldersRequest(accountId, inboxId, t));
  return true;
}
