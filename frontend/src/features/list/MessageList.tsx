// The middle pane: the toolbar (ListToolbar.tsx), the selection bar
// (SelectionBar.tsx), the notes about the list (ListNotes.tsx, EmptyTrash.tsx),
// the list's body (the rows: ListRows.tsx, scrolled by listScroll.ts; or
// what it shows without rows, ListBody.tsx) and its footer. The rows' clicks
// and gestures are in useRowHandlers.ts, the selection's scroll into view in
// useSelectedInView.ts.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef } from "react";
import { useApp, useAppState } from "../../page/context";
import type { SyncProgress } from "../../generated/models";
import { shallowEqual } from "../../store/createStore";
import { listKey, type MessageKey } from "../../store/keys";
import { hasActivePending, summedOps } from "../../store/selectors";
import type { AppState } from "../../store/state";
import { useMovePickerHost } from "../actions/MovePicker";
import { MessageListModel, modelView } from "./listModel";
import { EmptyList, ListFooter, showsRows } from "./ListBody";
import { ListNotes } from "./ListNotes";
import { ListRows } from "./ListRows";
import { ListScroll } from "./listScroll";
import { ListToolbar } from "./ListToolbar";
import { EmptyTrashDialog, TrashBar, useEmptyTrash } from "./EmptyTrash";
import { PullToRefresh } from "./PullToRefresh";
import { SelectAll, SelectionBar } from "./SelectionBar";
import { useRowHandlers } from "./useRowHandlers";
import { useSelectedInView } from "./useSelectedInView";
import { sectionLayout, type SectionLayout } from "./virtual";
import "./list.css";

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

export function MessageList({ mobile = false }: { mobile?: boolean }) {
  const deps = useApp();
  const { store, actions } = deps;
  const model = useMemo(
    () => new MessageListModel({ store, ledger: deps.ledger, searchRunner: deps.search }),
    [store, deps.ledger, deps.search],
  );
  useEffect(() => model.attach(), [model]);

  const mv = useAppState(modelView, shallowEqual);
  const { rows, list, query, search, folder, unified } = mv;
  const selected = useAppState((s) => s.view.selected);
  const multi = useAppState((s) => s.view.multi);
  const selectMode = useAppState((s) => s.view.selectMode);
  const account = useAppState((s) => (query.accountId ? s.accounts[query.accountId] : undefined));
  const accountState = useAppState((s) => (query.accountId ? s.statuses[query.accountId]?.state ?? "" : ""));
  const knowsFolders = useAppState((s) => !!query.accountId && (s.foldersByAccount[query.accountId]?.length ?? 0) > 0);
  const progress = useAppState(progressFor, shallowEqual);
  const ops = useAppState((s) => summedOps(s, query), shallowEqual);
  const waitingOps = useAppState((s) => hasActivePending(s, query));
  const folders = useAppState((s) => s.folders);
  const picker = useMovePickerHost();

  const allFolders = !!search?.request.allFolders;
  const searchStatus = search?.status ?? "";
  const checkboxMode = rows.length > 0 && (multi.length > 0 || (!!search && selectMode));
  const showAccount = unified;

  // The engine follows the scroll container outside React (listScroll.ts);
  // only the rows re-render as the list scrolls.
  const scroller = useRef<HTMLDivElement>(null);
  const listbox = useRef<HTMLDivElement>(null);
  const scroll = useMemo(() => new ListScroll(), []);
  useLayoutEffect(() => (scroller.current ? scroll.attach(scroller.current) : undefined), [scroll]);
  const layout: SectionLayout | null = useMemo(() => (allFolders ? sectionLayout(rows) : null), [allFolders, rows]);
  const loadMore = useCallback(() => void model.loadMore(), [model]);
  const showRows = useCallback((first: number, last: number) => model.showRows(first, last), [model]);
  useSelectedInView(selected, scroll, layout, rows);

  const rowHandlers = useRowHandlers(store, actions, mobile, listbox, deps.openDraft);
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

  // The Trash bar and its dialog.
  const emptyTrash = useEmptyTrash(folder, actions);
  const trashCount = folder ? Math.max(folder.total, list.keys.length) : 0;
  const showTrash = !!folder && folder.role === "trash" && !search && trashCount > 0;

  const error = search ? search.error : list.status === "error" ? list.error : undefined;

  return (
    <div className="message-list" data-mobile={mobile ? "" : undefined}>
      <ListToolbar
        mv={mv}
        model={model}
        store={store}
        account={account}
        progress={progress}
        selectMode={selectMode}
        searchStatus={searchStatus}
        mobile={mobile}
      />

      {!mobile && (multi.length > 0 || checkboxMode) ? (
        <SelectionBar rows={rows} multi={multi} checkboxMode={checkboxMode} picker={picker} onAll={selectAllRows} />
      ) : null}
      {mobile && checkboxMode ? (
        <div className="list-note select-all-bar">
          <SelectAll rows={rows} multi={multi} onAll={selectAllRows} />
        </div>
      ) : null}
      {showTrash ? <TrashBar count={trashCount} onEmpty={emptyTrash.ask} /> : null}
      <ListNotes
        error={error}
        search={search}
        rowCount={rows.length}
        searchStatus={searchStatus}
        ops={ops}
        waitingOps={waitingOps}
        onRetry={() => void model.retry()}
      />

      {mobile ? <PullToRefresh scroller={scroller} enabled={!search} onRefresh={() => void model.refresh()} /> : null}
      <div className="list-scroll" ref={scroller}>
        {showsRows(mv) ? (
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
            {...rowHandlers}
            toggleSection={toggleSection}
          />
        ) : (
          <EmptyList
            mv={mv}
            model={model}
            account={account}
            accountState={accountState}
            knowsFolders={knowsFolders}
            progress={progress}
            ops={ops}
            searchStatus={searchStatus}
          />
        )}
        <ListFooter mv={mv} model={model} />
      </div>

      <EmptyTrashDialog count={trashCount} state={emptyTrash} />
    </div>
  );
}
