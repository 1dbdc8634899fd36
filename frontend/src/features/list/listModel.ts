// The controller behind the message list pane: opens the current query's
// list, fills it page by page, loads older mail from the server, refreshes
// and retries. The lists themselves live in the store; this keeps only the
// load generation and the marks of lists whose first page came back empty.
// Each page's cursor is noted as an anchor, from which the list's window
// (listWindow.ts) asks for rows again whose summaries were let go.
import { mailApi } from "../../api/facades";
import { normalizeError } from "../../api/errors";
import type { Folder, MessageSummary } from "../../generated/models";
import type { AppStore } from "../../store/appStore";
import { isUnifiedQuery, listKey, sameQuery, summaryKey, type ListKey, type ListQuery, type MessageKey } from "../../store/keys";
import { handOver, membersOf } from "../../store/membership";
import { mergeKeys } from "../../store/order";
import { EMPTY_LIST, type AppState, type ListRecord, type SearchState } from "../../store/state";
import { fetchLedger as sharedLedger, type FetchLedger } from "../../store/fetchLedger";
import { ListWindow } from "./listWindow";
import { pageAnchors as sharedAnchors, type PageAnchors } from "./pageAnchors";
import type { SearchRunner } from "../search/runner";

export const PAGE_SIZE = 100;

export type ListApi = Pick<typeof mailApi, "list" | "setViewedFolder" | "loadOlder" | "sync">;

export interface ListModelDeps {
  store: AppStore;
  api?: ListApi;
  ledger?: FetchLedger;
  anchors?: PageAnchors;
  // The search box's runner: retrying while a search is shown runs that
  // search's request again through it.
  searchRunner?: Pick<SearchRunner, "runSearch">;
  log?: (msg: string, detail?: unknown) => void;
}

export function isPendingQuery(q: ListQuery): boolean {
  return q.accountId !== "" && q.folderId === 0;
}

export function readList(s: Pick<AppState, "lists">, key: ListKey): ListRecord {
  return s.lists[key] ?? EMPTY_LIST;
}

// A list that may take its next page or older mail: idle, or in error only
// because the last sync of its folder failed.
export function countsAsIdle(l: ListRecord): boolean {
  return l.status === "idle" || (l.status === "error" && !!l.syncError);
}

export function isNeverSynced(s: AppState, q: ListQuery): boolean {
  if (isUnifiedQuery(q)) return false;
  const f = s.folders[q.folderId];
  if (!f || f.accountId !== q.accountId) return false;
  return !f.complete && f.lastSyncAt === 0 && readList(s, listKey(q)).keys.length === 0;
}

// The rows the pane shows: the search's keys while a search is shown, else the list's.
export function shownRows(s: AppState): MessageKey[] {
  if (s.view.search) return s.view.search.keys;
  return readList(s, listKey(s.view.query)).keys;
}

export interface ListModelView {
  rows: MessageKey[];
  list: ListRecord;
  query: ListQuery;
  search: SearchState | null;
  folder: Folder | null;
  unified: boolean;
  pending: boolean;
  neverSynced: boolean;
}

export function modelView(s: AppState): ListModelView {
  const q = s.view.query;
  const f = s.folders[q.folderId];
  return {
    rows: shownRows(s),
    list: readList(s, listKey(q)),
    query: q,
    search: s.view.search,
    folder: f && f.accountId === q.accountId ? f : null,
    unified: isUnifiedQuery(q),
    pending: isPendingQuery(q),
    neverSynced: isNeverSynced(s, q),
  };
}

function withoutError(l: ListRecord, patch: Partial<ListRecord>): ListRecord {
  const next: ListRecord = { ...l, ...patch };
  delete next.error;
  delete next.syncError;
  return next;
}

export class MessageListModel {
  private readonly store: AppStore;
  private readonly api: ListApi;
  private readonly ledger: FetchLedger;
  private readonly anchors: PageAnchors;
  private readonly window: ListWindow;
  private readonly searchRunner?: Pick<SearchRunner, "runSearch">;
  private readonly log: (msg: string, detail?: unknown) => void;
  private generation = 0;
  // Lists whose last first page came back empty (after cleaning).
  private readonly emptyFirst = new Set<ListKey>();
  private openedKey: ListKey | null = null;
  private lastSeen = "";
  private unsubscribe: (() => void) | null = null;

  constructor(deps: ListModelDeps) {
    this.store = deps.store;
    this.api = deps.api ?? mailApi;
    this.ledger = deps.ledger ?? sharedLedger;
    this.searchRunner = deps.searchRunner;
    this.log = deps.log ?? ((msg, detail) => console.warn(msg, detail));
    this.anchors = deps.anchors ?? sharedAnchors;
    this.window = new ListWindow(this.store, this.api, this.anchors, this.log);
  }

  // The view draws rows [first, last) of the shown list: their summaries and
  // those of the rows around them are held, the far ones may go.
  showRows(first: number, last: number): void {
    const s = this.store.getState();
    if (s.view.search || isPendingQuery(s.view.query)) return;
    this.window.show(listKey(s.view.query), first, last);
  }

  // Follows the store: opens the list whenever the query's key changes, and
  // applies the reload rule whenever the list's shape changes.
  attach(): () => void {
    if (this.unsubscribe) return this.unsubscribe;
    const off = this.store.subscribe(() => this.onChange());
    this.unsubscribe = () => {
      off();
      this.unsubscribe = null;
      this.openedKey = null;
      this.lastSeen = "";
      // Answers still in flight belong to a pane that is gone.
      this.generation++;
      this.window.reset();
    };
    this.onChange();
    return this.unsubscribe;
  }

  private onChange(): void {
    this.window.queueRelease();
    this.window.storeChanged();
    const s = this.store.getState();
    const q = s.view.query;
    const key = listKey(q);
    if (key !== this.openedKey) {
      if (this.openedKey !== null) this.generation++;
      this.openedKey = key;
      this.lastSeen = "";
      if (!isPendingQuery(q)) {
        this.open();
        return;
      }
    }
    if (isPendingQuery(q)) return;
    const l = readList(s, key);
    const seen = key + "|" + l.status + "|" + l.keys.length + "|" + l.total;
    if (seen === this.lastSeen) return;
    this.lastSeen = seen;
    if (l.keys.length > 0) this.emptyFirst.delete(key);
    if (
      l.status === "idle" &&
      l.keys.length === 0 &&
      l.nextCursor === "" &&
      !l.error &&
      !this.emptyFirst.has(key) &&
      l.total > 0
    ) {
      this.open();
    }
  }

  // Opens the current query's list: its first page, merged with what it holds.
  open(): Promise<void> {
    const s = this.store.getState();
    const q = s.view.query;
    if (isPendingQuery(q)) return Promise.resolve();
    const key = listKey(q);
    this.api.setViewedFolder(q.accountId, q.folderId).catch((err: unknown) => {
      this.log("SetViewedFolder failed", normalizeError(err).message);
    });
    const gen = ++this.generation;
    const cur = readList(s, key);
    let status = cur.status;
    if (cur.keys.length === 0) status = "loading";
    else if (status === "error" || status === "paging") status = "idle";
    this.ledger.noteReload(key);
    const ticket = this.ledger.take(key);
    this.put(key, withoutError(cur, { status }));
    return this.api
      .list({ accountId: q.accountId, folderId: q.folderId, cursor: "", limit: PAGE_SIZE, unreadOnly: q.unreadOnly, flaggedOnly: q.flaggedOnly })
      .then(
        (page) => {
          if (gen !== this.generation || this.ledger.isStale(ticket)) return;
          this.noteAnchor(key, page.items, page.nextCursor);
          const items = this.ledger.clean(ticket, page.items);
          if (items.length === 0) this.emptyFirst.add(key);
          else this.emptyFirst.delete(key);
          const list = readList(this.store.getState(), key);
          const patch: Partial<ListRecord> = {
            serverHasMore: page.serverHasMore,
            total: page.total,
            status: "idle",
          };
          if (list.keys.length === 0) {
            patch.nextCursor = page.nextCursor;
            this.mergePage(key, items, patch);
          } else {
            patch.nextCursor = list.keys.length > page.items.length ? list.nextCursor : page.nextCursor;
            this.mergePage(key, items, patch);
          }
          // The reload rule reads the mark set above.
          this.onChange();
        },
        (err: unknown) => {
          if (gen !== this.generation) return;
          this.fail(key, err);
        },
      )
      .finally(() => this.ledger.finish(ticket));
  }

  private noteAnchor(key: ListKey, items: MessageSummary[] | undefined, cursor: string): void {
    const last = items?.[items.length - 1];
    if (last) this.anchors.note(key, last, cursor);
  }

  // Replaces a list record as a whole (so that a cleared error is gone).
  private put(key: ListKey, record: ListRecord): void {
    this.store.setState((s) => ({ lists: { ...s.lists, [key]: record } }));
  }

  private fail(key: ListKey, err: unknown): void {
    const l = readList(this.store.getState(), key);
    const next: ListRecord = { ...l, status: "error", error: normalizeError(err) };
    delete next.syncError;
    this.put(key, next);
  }

  private mergePage(key: ListKey, items: MessageSummary[], patch: Partial<ListRecord>): void {
    this.store.setState((s) => {
      const draft = s.entities.edit();
      for (const m of items) draft.set(summaryKey(m), m);
      const entities = draft.done();
      const list = readList(s, key);
      // Only keys new to the list go in, each at its sorted place; the list's
      // membership set moves on with them rather than being rebuilt.
      const members = membersOf(list.keys);
      const add: [MessageKey, MessageSummary][] = [];
      const added = new Set<MessageKey>();
      for (const m of items) {
        const k = summaryKey(m);
        if (members.has(k) || added.has(k)) continue;
        added.add(k);
        add.push([k, m]);
      }
      const keys = add.length ? mergeKeys(list.keys, add, entities) : list.keys;
      handOver(list.keys, keys, added, []);
      const next = withoutError(list, { ...patch, keys });
      return { entities, lists: { ...s.lists, [key]: next } };
    });
  }

  // The next cached page; the view calls it near the end of the rows.
  loadMore(): Promise<void> {
    const s = this.store.getState();
    const q = s.view.query;
    if (s.view.search || isPendingQuery(q)) return Promise.resolve();
    const key = listKey(q);
    const l = s.lists[key];
    if (!l || l.nextCursor === "" || !countsAsIdle(l)) return Promise.resolve();
    const ticket = this.ledger.take(key);
    this.put(key, withoutError(l, { status: "paging" }));
    return this.api
      .list({ accountId: q.accountId, folderId: q.folderId, cursor: l.nextCursor, limit: PAGE_SIZE, unreadOnly: q.unreadOnly, flaggedOnly: q.flaggedOnly })
      .then(
        (page) => {
          if (this.ledger.isStale(ticket)) {
            const cur = readList(this.store.getState(), key);
            if (cur.status === "paging") this.put(key, { ...cur, status: "idle" });
            return;
          }
          this.noteAnchor(key, page.items, page.nextCursor);
          this.mergePage(key, this.ledger.clean(ticket, page.items), {
            nextCursor: page.nextCursor,
            serverHasMore: page.serverHasMore,
            total: page.total,
            status: "idle",
          });
        },
        (err: unknown) => {
          if (this.ledger.isStale(ticket)) return;
          this.fail(key, err);
        },
      )
      .finally(() => this.ledger.finish(ticket));
  }

  // Older mail from the server; it arrives through upsert events.
  loadOlder(): Promise<void> {
    const s = this.store.getState();
    const q = s.view.query;
    if (isPendingQuery(q)) return Promise.resolve();
    const key = listKey(q);
    const l = s.lists[key];
    if (!l || !countsAsIdle(l) || !l.serverHasMore) return Promise.resolve();
    this.put(key, withoutError(l, { status: "loadingOlder" }));
    return this.api.loadOlder(q.accountId, q.folderId, PAGE_SIZE).then(
      (n) => {
        const cur = readList(this.store.getState(), key);
        this.put(key, withoutError(cur, n === 0 ? { status: "idle", serverHasMore: false } : { status: "idle" }));
      },
      (err: unknown) => this.fail(key, err),
    );
  }

  refresh(): Promise<void> {
    const s = this.store.getState();
    const q = s.view.query;
    if (isPendingQuery(q)) return Promise.resolve();
    const targets: [string, number][] = [];
    if (isUnifiedQuery(q)) {
      for (const id of s.accountOrder) {
        if (!s.accounts[id]?.enabled) continue;
        for (const fid of s.foldersByAccount[id] ?? []) {
          const f = s.folders[fid];
          if (f && f.role === "inbox" && f.selectable) targets.push([id, fid]);
        }
      }
    } else {
      targets.push([q.accountId, q.folderId]);
    }
    for (const [a, f] of targets) {
      this.api.sync(a, f).catch((e: unknown) => {
        const err = normalizeError(e);
        this.store.toast({ kind: "error", text: "Refresh failed: " + err.message, sticky: !err.retryable });
      });
    }
    return this.open();
  }

  retry(): Promise<void> {
    const s = this.store.getState();
    if (s.view.search) return this.searchRunner?.runSearch(s.view.search.request) ?? Promise.resolve();
    if (isPendingQuery(s.view.query)) return Promise.resolve();
    return this.open();
  }

  setFilter(patch: { unreadOnly?: boolean; flaggedOnly?: boolean }): void {
    const q = this.store.getState().view.query;
    const next = { ...q, ...patch };
    if (sameQuery(q, next)) return;
    this.store.setQuery(next, { navigate: false });
  }
}
