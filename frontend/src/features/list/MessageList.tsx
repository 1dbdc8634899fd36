// The middle pane: toolbar, notes about the list, the list's body (a
// placeholder, or the rows: ListRows.tsx, scrolled by listScroll.ts) and its
// footer. This file holds, in order: the selection's scroll into view, row
// clicks, phone gestures, the selection helpers, the toolbar, the notes and
// the Trash dialog.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent, type ReactNode } from "react";
import { useApp, useAppState } from "../../page/context";
import type { SyncProgress } from "../../generated/models";
import { countLine, countPhrase, tooltip } from "../../lib/format";
import { Icon, Spinner } from "../../layout/Icon";
import { shallowEqual } from "../../store/createStore";
import { listKey, parseMessageKey, type MessageKey } from "../../store/keys";
import { hasActivePending, summedOps } from "../../store/selectors";
import type { AppState } from "../../store/state";
import { MovePicker, useMovePickerHost } from "../actions/MovePicker";
import { ConfirmDialog } from "../common/ConfirmDialog";
import { MessageListModel, modelView } from "./listModel";
import { ListRows } from "./ListRows";
import { ListScroll } from "./listScroll";
import { PullToRefresh } from "./PullToRefresh";
import { setMoveKeys } from "../actions/moveTarget";
import { folderDisplayName } from "../folders/tree";
import { opsAction, opsText, selectAllText, syncLine, unifiedCounts } from "./texts";
import { HEADER_HEIGHT, ROW_HEIGHT, scrollIntoView, sectionLayout, type SectionLayout } from "./virtual";
import "./list.css";

const TROUBLE = new Set(["offline", "error", "authFailed"]);

// Sync progress entries of the query's folder (any inbox for the unified list).
function progressFor(s: AppState): SyncProgress[] {
  const q = s.view.query;
  const out: SyncProgress[] = [];
  for (const p of Object.values(s.syncing)) {
    if (q.accountId === "" && q.folderId === 0) {
      if (s.folders[p.folderId]?.role === "inbox") out.push(p);
    } else if (p.accountId === q.accountId && p.folderId === q.folderId) out.push(p);
  }
  return out;
}

export function Skeleton() {
  return (
    <div className="list-skeleton" aria-hidden="true">
      {Array.from({ length: 8 }, (_, i) => (
        <div key={i} className="list-skeleton-row" style={{ height: ROW_HEIGHT }}>
          <span className="list-skeleton-bar" style={{ width: "38%", height: 11 }} />
          <span className="list-skeleton-bar" style={{ width: "72%", height: 11 }} />
          <span className="list-skeleton-bar" style={{ width: "55%", height: 10 }} />
        </div>
      ))}
    </div>
  );
}

function Placeholder({ icon, spinner, children }: { icon?: string; spinner?: boolean; children: ReactNode }) {
  return (
    <div className="list-placeholder">
      {spinner ? <Spinner size={20} /> : icon ? <Icon name={icon} size={24} /> : null}
      {children}
    </div>
  );
}

function SelectAll({ rows, multi, onAll }: { rows: MessageKey[]; multi: MessageKey[]; onAll: () => void }) {
  const ref = useRef<HTMLInputElement>(null);
  const chosen = new Set(multi);
  const n = rows.filter((k) => chosen.has(k)).length;
  const all = rows.length > 0 && n === rows.length;
  useEffect(() => {
    if (ref.current) ref.current.indeterminate = n > 0 && !all;
  }, [n, all]);
  return (
    <label className="select-all">
      <input ref={ref} type="checkbox" checked={all} title={all ? "Unselect all" : "Select all"} onChange={onAll} />
      <span>{selectAllText(rows.length, n)}</span>
    </label>
  );
}

export function MessageList({ mobile = false }: { mobile?: boolean }) {
  const deps = useApp();
  const { store, actions } = deps;
  const model = useMemo(
    () => new MessageListModel({ store, ledger: deps.ledger, searchRunner: deps.search }),
    [store, deps.ledger, deps.search],
  );
  useEffect(() => model.attach(), [model]);

  const mv = useAppState(modelView, shallowEqual);
  const { rows, list, query, search, folder, unified, pending, neverSynced } = mv;
  const selected = useAppState((s) => s.view.selected);
  const multi = useAppState((s) => s.view.multi);
  const selectMode = useAppState((s) => s.view.selectMode);
  const account = useAppState((s) => (query.accountId ? s.accounts[query.accountId] : undefined));
  const accountState = useAppState((s) => (query.accountId ? s.statuses[query.accountId]?.state ?? "" : ""));
  const knowsFolders = useAppState((s) => !!query.accountId && (s.foldersByAccount[query.accountId]?.length ?? 0) > 0);
  const progress = useAppState(progressFor, shallowEqual);
  const ops = useAppState((s) => summedOps(s, query), shallowEqual);
  const waitingOps = useAppState((s) => hasActivePending(s, query));
  const uni = useAppState(unifiedCounts, shallowEqual);
  const anyInboxSyncing = useAppState((s) =>
    unified ? Object.values(s.folders).some((f) => f.role === "inbox" && f.syncing) : false,
  );
  const folders = useAppState((s) => s.folders);
  const picker = useMovePickerHost();

  const allFolders = !!search?.request.allFolders;
  const searchStatus = (search?.status as string | undefined) ?? "";
  const checkboxMode = rows.length > 0 && (multi.length > 0 || (!!search && selectMode));
  const showAccount = unified;

  // --- scrolling ---
  // The engine follows the scroll container outside React (listScroll.ts);
  // only the rows re-render as the list scrolls.
  const scroller = useRef<HTMLDivElement>(null);
  const listbox = useRef<HTMLDivElement>(null);
  const scroll = useMemo(() => new ListScroll(), []);
  useLayoutEffect(() => (scroller.current ? scroll.attach(scroller.current) : undefined), [scroll]);
  const layout: SectionLayout | null = useMemo(() => (allFolders ? sectionLayout(rows) : null), [allFolders, rows]);
  const loadMore = useCallback(() => void model.loadMore(), [model]);
  const showRows = useCallback((first: number, last: number) => model.showRows(first, last), [model]);

  // Bring the selected row into view when the selection changes. Only that
  // change scrolls: the rows and sizes are read as they are at that moment,
  // from what the list knows (the latest position read in a frame and the
  // observed viewport), so a selection never forces a layout of the page.
  const placement = useRef({ layout, rows });
  useLayoutEffect(() => {
    placement.current = { layout, rows };
  });
  useEffect(() => {
    if (!selected) return;
    const { layout, rows } = placement.current;
    const top = scroll.seenTop;
    const height = scroll.height();
    let target: number | null = null;
    if (layout) {
      const item = layout.rowItem.get(selected);
      if (item === undefined) return;
      const it = layout.items[item];
      const prev = layout.items[item - 1];
      if (prev && prev.kind === "header") target = scrollIntoView(prev.top, it.top + ROW_HEIGHT, top, height);
      else target = scrollIntoView(it.top, it.top + ROW_HEIGHT, top, height, HEADER_HEIGHT);
    } else {
      const i = rows.indexOf(selected);
      if (i < 0) return;
      target = scrollIntoView(i * ROW_HEIGHT, (i + 1) * ROW_HEIGHT, top, height);
    }
    if (target !== null) scroll.scrollTo(target);
  }, [selected, scroll]);

  // --- clicks ---
  // On the desktop a row acts at the press of the primary button, not at
  // its release: the message starts to load and shows a press earlier. The
  // click that follows the press is then the same act and does nothing; a
  // click without a press (assistive technology, scripts) acts on its own.
  const pressed = useRef<MessageKey | null>(null);
  const act = useCallback(
    (key: MessageKey, e: MouseEvent) => {
      const s = store.getState();
      const shown = s.view.search ? s.view.search.keys : (s.lists[listKey(s.view.query)]?.keys ?? []);
      if (mobile) {
        if (s.view.multi.length > 0 || (s.view.search && s.view.selectMode)) actions.toggleMulti(key);
        else store.select(key);
        return;
      }
      // (Focusing brings the page's style up to date: only when it moves.)
      if (listbox.current && document.activeElement !== listbox.current) listbox.current.focus({ preventScroll: true });
      const toggle = e.metaKey || e.ctrlKey;
      // One notification of the store for the whole act.
      store.batch(() => {
        let inSelect = !!s.view.search && s.view.selectMode;
        if (s.view.search && !s.view.selectMode && (e.shiftKey || toggle)) {
          store.setSelectMode(true);
          inSelect = true;
        }
        if (e.shiftKey) {
          actions.rangeSelect(key, shown);
          if (!store.getState().view.selected) store.select(key);
        } else if (toggle || inSelect) {
          actions.toggleMulti(key);
        } else {
          actions.clearMulti();
          store.select(key);
        }
      });
    },
    [store, actions, mobile],
  );
  const onRowPress = useCallback(
    (key: MessageKey, e: MouseEvent) => {
      pressed.current = null;
      if (mobile || e.button !== 0 || (e.target as Element | null)?.closest?.(".row-check")) return;
      // Keeps the text selection from following a shift-press.
      if (e.shiftKey) e.preventDefault();
      pressed.current = key;
      act(key, e);
    },
    [act, mobile],
  );
  const onRowClick = useCallback(
    (key: MessageKey, e: MouseEvent) => {
      const done = pressed.current === key && e.detail > 0;
      pressed.current = null;
      if (!done) act(key, e);
    },
    [act],
  );
  const onStar = useCallback(
    (key: MessageKey) => {
      const m = store.getState().entities.get(key);
      if (m) void actions.setFlagged([key], !m.flagged);
    },
    [store, actions],
  );
  const onCheck = useCallback((key: MessageKey) => actions.toggleMulti(key), [actions]);

  // --- phone gestures ---
  const onLongPress = useCallback(
    (key: MessageKey) => {
      const s = store.getState();
      if (s.view.search && !s.view.selectMode) store.setSelectMode(true);
      actions.toggleMulti(key);
    },
    [store, actions],
  );
  // A far swipe deletes unless the row's own folder is Trash.
  const canCommit = useCallback(
    (key: MessageKey) => store.getState().folders[parseMessageKey(key).folderId]?.role !== "trash",
    [store],
  );
  const onSwipeAction = useCallback(
    (key: MessageKey, action: "move" | "archive" | "restore" | "delete") => {
      if (action === "move") {
        if (!actions.canMove([key])) return;
        setMoveKeys([key]);
        store.setMovePicker(true);
      } else if (action === "archive") void actions.archive([key]);
      else if (action === "restore") void actions.restore([key]);
      else void actions.delete([key]);
    },
    [store, actions],
  );
  const swipe = mobile && multi.length === 0 && !(search && selectMode);

  const selectAllRows = () => {
    const chosen = new Set(multi);
    const all = rows.length > 0 && rows.every((k) => chosen.has(k));
    store.setMulti(all ? [] : [...rows]);
  };

  const toggleSection = (keys: MessageKey[]) => {
    const chosen = new Set(multi);
    if (keys.every((k) => chosen.has(k))) {
      store.setMulti(multi.filter((k) => !keys.includes(k)));
      return;
    }
    for (const k of keys) chosen.add(k);
    const inRows = rows.filter((k) => chosen.has(k));
    const rowSet = new Set(rows);
    store.setMulti([...inRows, ...multi.filter((k) => !rowSet.has(k))]);
  };

  // --- toolbar ---
  let title: string;
  if (search) title = allFolders ? "Search results · all folders" : "Search results";
  else if (unified) title = "All Inboxes";
  else if (folder) title = folderDisplayName(folder);
  else if (pending) title = "Inbox";
  else title = "Messages";
  const accountName = account?.name || account?.email || "";
  let counts = "";
  if (!search) {
    if (unified) counts = countLine(Math.max(uni.total, list.keys.length), uni.unseen, "inbox");
    else if (folder) counts = countLine(Math.max(folder.total, list.keys.length), folder.unseen, folder.role);
  }
  const syncingNow = unified ? anyInboxSyncing || progress.length > 0 : !!folder?.syncing || progress.length > 0;

  // --- selection bar ---
  const selKeys = multi;
  const allInTrash = selKeys.length > 0 && selKeys.every((k) => folders[parseMessageKey(k).folderId]?.role === "trash");
  const oneAccount = actions.canMove(selKeys);

  // --- Trash bar and its dialog ---
  const [emptyOpen, setEmptyOpen] = useState(false);
  const [emptyBusy, setEmptyBusy] = useState(false);
  const trashCount = folder ? Math.max(folder.total, list.keys.length) : 0;
  const showTrash = !!folder && folder.role === "trash" && !search && trashCount > 0;

  const error = search ? (search.error as { message: string } | undefined) : list.status === "error" ? list.error : undefined;

  // --- body ---
  let body: ReactNode;
  const listExists = useAppState((s) => !!s.lists[listKey(query)]);
  if (pending && !search) {
    if (account && !account.enabled) body = <Placeholder icon="clock">This account is paused</Placeholder>;
    else if (TROUBLE.has(accountState)) body = <Placeholder icon="wifiOff">Waiting for a connection…</Placeholder>;
    else body = <Placeholder spinner>{knowsFolders ? "Waiting for the Inbox…" : "Loading folders…"}</Placeholder>;
  } else if (
    rows.length === 0 &&
    (search ? searchStatus === "loading" : !listExists || list.status === "loading")
  ) {
    body = <Skeleton />;
  } else if (rows.length === 0) {
    const text = (search?.request.text ?? "").trim();
    if (search && searchStatus === "waiting") {
      const done = ops ? ops.total - ops.pending : 0;
      body = (
        <Placeholder spinner>
          <div>{ops ? opsAction(ops) : "Applying your changes…"}</div>
          {ops && ops.total > 1 ? (
            <div className="list-progress">
              <span className="list-progress-fill" style={{ width: Math.round((done / ops.total) * 100) + "%" }} />
            </div>
          ) : null}
          <div className="muted">
            {ops && ops.total > 1 ? done + " of " + ops.total + " done · " : ""}The results will show when this is finished
          </div>
        </Placeholder>
      );
    } else if (search && searchStatus === "loading") body = <Placeholder spinner>Searching…</Placeholder>;
    else if (search && search.truncated) {
      body = (
        <Placeholder>
          <div>More messages match “{text}”</div>
          <button type="button" className="btn" onClick={() => void model.retry()}>
            Show more matches
          </button>
        </Placeholder>
      );
    } else if (search && allFolders && Number(search.skipped ?? 0) > 0) {
      body = (
        <Placeholder>
          <div>No messages match “{text}” in the folders that could be searched</div>
          <button type="button" className="btn" onClick={() => void model.retry()}>
            Retry
          </button>
        </Placeholder>
      );
    } else if (search) {
      body = <Placeholder>{allFolders ? "No messages in any folder match “" + text + "”" : "No messages match “" + text + "”"}</Placeholder>;
    } else if (query.unreadOnly) body = <Placeholder>No unread messages</Placeholder>;
    else if (query.flaggedOnly) body = <Placeholder>No starred messages</Placeholder>;
    else if (!unified && account && !account.enabled) body = <Placeholder icon="clock">This account is paused</Placeholder>;
    else if (neverSynced || progress.length > 0) {
      if (TROUBLE.has(accountState)) body = <Placeholder icon="wifiOff">Waiting for a connection…</Placeholder>;
      else {
        const p = progress[0];
        body = (
          <Placeholder spinner>
            <div>Syncing…</div>
            {p && p.total > 0 ? (
              <>
                <div className="list-progress">
                  <span className="list-progress-fill" style={{ width: Math.min(100, Math.round((p.done / p.total) * 100)) + "%" }} />
                </div>
                <div className="muted">
                  {p.done} of {p.total}
                </div>
              </>
            ) : null}
          </Placeholder>
        );
      }
    } else body = <Placeholder>No messages</Placeholder>;
  } else {
    body = (
      <ListRows
        scroll={scroll}
        listbox={listbox}
        rows={rows}
        layout={layout}
        selected={selected}
        multi={multi}
        checkboxMode={checkboxMode}
        showAccount={showAccount}
        mobile={mobile}
        swipe={swipe}
        folders={folders}
        list={listKey(query)}
        search={!!search}
        loadMore={loadMore}
        onRows={showRows}
        onRowClick={onRowClick}
        onRowPress={onRowPress}
        onCheck={onCheck}
        onStar={onStar}
        onLongPress={onLongPress}
        canCommit={canCommit}
        onSwipeAction={onSwipeAction}
        toggleSection={toggleSection}
      />
    );
  }

  // --- footer ---
  let footer: ReactNode = null;
  if (!search && rows.length > 0) {
    if (list.status === "paging") footer = <><Spinner /> Loading…</>;
    else if (list.status === "loadingOlder") footer = <><Spinner /> Fetching older messages from the server…</>;
    else if (list.nextCursor === "" && list.serverHasMore) {
      const more = list.total - list.keys.length;
      footer = (
        <>
          <button type="button" className="btn" onClick={() => void model.loadOlder()}>
            <Icon name="download" /> Load older messages
          </button>
          {more > 0 ? <span className="muted">{more} more on the server</span> : null}
        </>
      );
    } else if (list.nextCursor === "") footer = <span className="muted">End of folder</span>;
  }

  return (
    <div className="message-list" data-mobile={mobile ? "" : undefined}>
      <div className="list-toolbar">
        <div className="list-heading">
          <h1 className="list-title" title={allFolders && accountName ? tooltip(title + " — " + accountName) : undefined}>
            {title}
          </h1>
          {!unified && !allFolders && accountName ? <span className="list-account muted">{accountName}</span> : null}
          {counts ? <span className="list-counts muted">{counts}</span> : null}
        </div>
        <div className="list-tools">
          {search && (rows.length > 0 || selectMode) ? (
            <button
              type="button"
              className="btn"
              title={selectMode ? "Leave select mode" : "Select messages"}
              onClick={() => store.setSelectMode(!selectMode)}
            >
              {selectMode ? "Done" : "Select"}
            </button>
          ) : null}
          {!mobile ? (
            <button type="button" className="btn" title="New message (c)" onClick={() => actions.composeNew()}>
              <Icon name="pencil" /> New message
            </button>
          ) : null}
          {!allFolders ? (
            <>
              <button
                type="button"
                className="btn icon-text list-tool"
                aria-pressed={query.unreadOnly}
                disabled={pending}
                onClick={() => model.setFilter({ unreadOnly: !query.unreadOnly })}
              >
                <Icon name="mail" /> Unread only
              </button>
              <button
                type="button"
                className="btn icon-text list-tool"
                aria-pressed={query.flaggedOnly}
                disabled={pending}
                onClick={() => model.setFilter({ flaggedOnly: !query.flaggedOnly })}
              >
                <Icon name={query.flaggedOnly ? "starFilled" : "star"} /> Starred only
              </button>
            </>
          ) : null}
          {allFolders ? (
            <button
              type="button"
              className="btn"
              disabled={searchStatus === "loading" || searchStatus === "waiting"}
              onClick={() => void model.retry()}
            >
              Search again
            </button>
          ) : (
            <button type="button" className="btn" disabled={syncingNow || pending} onClick={() => void model.refresh()}>
              {syncingNow ? <Spinner /> : <Icon name="refresh" />} Refresh
            </button>
          )}
        </div>
        {progress.length > 0 ? <div className="list-sync muted">{syncLine(progress)}</div> : null}
      </div>

      {!mobile && (multi.length > 0 || checkboxMode) ? (
        <div className="list-note selection-bar">
          {checkboxMode ? <SelectAll rows={rows} multi={multi} onAll={selectAllRows} /> : <span>{countPhrase(multi.length, "message")} selected</span>}
          {multi.length > 0 ? (
            <div className="selection-actions">
              <button type="button" className="btn" onClick={() => void actions.toggleRead(actions.selectionKeys())}>
                Mark read / unread
              </button>
              <button type="button" className="btn" onClick={() => void actions.toggleFlagged(actions.selectionKeys())}>
                Star / unstar
              </button>
              {allInTrash ? (
                <button type="button" className="btn" onClick={() => void actions.restore(actions.selectionKeys())}>
                  Restore to Inbox
                </button>
              ) : (
                <button type="button" className="btn" onClick={() => void actions.archive(actions.selectionKeys())}>
                  Archive
                </button>
              )}
              <button type="button" className="btn" onClick={() => void actions.delete(actions.selectionKeys())}>
                Delete
              </button>
              <span className="move-host">
                <button
                  type="button"
                  className="btn"
                  title={oneAccount ? "Move to…" : "Select messages from one account to move them"}
                  disabled={!oneAccount}
                  onClick={() => picker.open()}
                >
                  <Icon name="move" /> Move to…
                </button>
                {picker.shown && oneAccount ? <MovePicker keys={multi} /> : null}
              </span>
              <button type="button" className="btn" onClick={() => actions.clearMulti()}>
                Clear selection
              </button>
            </div>
          ) : null}
        </div>
      ) : null}
      {mobile && checkboxMode ? (
        <div className="list-note select-all-bar">
          <SelectAll rows={rows} multi={multi} onAll={selectAllRows} />
        </div>
      ) : null}
      {showTrash ? (
        <div className="list-note trash-bar">
          <span>{countPhrase(trashCount, "message")} in Trash</span>
          <button type="button" className="btn danger" onClick={() => setEmptyOpen(true)}>
            Empty trash…
          </button>
        </div>
      ) : null}
      {error ? (
        <div className="list-note list-error" role="alert">
          <Icon name="warning" />
          <span>{error.message}</span>
          <button type="button" className="btn" onClick={() => void model.retry()}>
            Retry
          </button>
        </div>
      ) : null}
      {search?.offline ? (
        <div className="list-note">
          <span className="pill">offline</span> Showing cached matches only
        </div>
      ) : null}
      {search?.truncated && rows.length > 0 ? (
        <div className="list-note">
          {allFolders ? "Showing the newest matches of each folder" : "Showing the first " + rows.length + " matches"} — refine the search to see more
        </div>
      ) : null}
      {allFolders && Number(search?.skipped ?? 0) > 0 ? (
        <div className="list-note">
          {Number(search!.skipped) === 1 ? "1 folder" : search!.skipped + " folders"} could not be searched
        </div>
      ) : null}
      {ops && !(search && searchStatus === "waiting") ? (
        <div className="list-note ops-note">
          {waitingOps ? <Spinner /> : null}
          <span>{opsText(ops)}</span>
        </div>
      ) : null}

      {mobile ? <PullToRefresh scroller={scroller} enabled={!search} onRefresh={() => void model.refresh()} /> : null}
      <div className="list-scroll" ref={scroller}>
        {body}
        {footer ? <div className="list-footer">{footer}</div> : null}
      </div>

      <ConfirmDialog
        open={emptyOpen}
        title="Empty Trash?"
        confirmLabel="Empty trash"
        danger
        busy={emptyBusy}
        body={countPhrase(trashCount, "message") + " in Trash will be deleted permanently. This can't be undone."}
        onCancel={() => {
          if (!emptyBusy) setEmptyOpen(false);
        }}
        onConfirm={() => {
          if (!folder) return;
          setEmptyBusy(true);
          void actions.emptyTrash(folder.accountId, folder.id).finally(() => {
            setEmptyBusy(false);
            setEmptyOpen(false);
          });
        }}
      />
    </div>
  );
}
