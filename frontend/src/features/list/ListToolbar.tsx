// The list's toolbar: its title, account and counts, then its tools (select
// mode for search results, a new message, the unread and starred filters,
// Refresh or Search again) and the line of the folder's sync progress.
import { useAppState } from "../../page/context";
import type { Account, SyncProgress } from "../../generated/models";
import { countLine, tooltip } from "../../lib/format";
import { Icon, Spinner } from "../../layout/Icon";
import type { AppStore } from "../../store/appStore";
import { shallowEqual } from "../../store/createStore";
import { drawActions } from "../actions/messageActions";
import { useActionEnv } from "../actions/useActionEnv";
import { folderDisplayName } from "../folders/tree";
import type { ListModelView, MessageListModel } from "./listModel";
import { syncLine, unifiedCounts } from "./texts";

// The list's heading: its title, the account's name and the counts.
function listHeading(mv: ListModelView, uni: { total: number; unseen: number }, allFolders: boolean) {
  const { list, search, folder, unified, pending } = mv;
  let title: string;
  if (search) title = allFolders ? "Search results · all folders" : "Search results";
  else if (unified) title = "All Inboxes";
  else if (folder) title = folderDisplayName(folder);
  else if (pending) title = "Inbox";
  else title = "Messages";
  let counts = "";
  if (!search) {
    if (unified) counts = countLine(Math.max(uni.total, list.keys.length), uni.unseen, "inbox");
    else if (folder) counts = countLine(Math.max(folder.total, list.keys.length), folder.unseen, folder.role);
  }
  return { title, counts };
}

export function ListToolbar({
  mv,
  model,
  store,
  account,
  progress,
  selectMode,
  searchStatus,
  mobile,
}: {
  mv: ListModelView;
  model: MessageListModel;
  store: AppStore;
  account: Account | undefined;
  progress: SyncProgress[];
  selectMode: boolean;
  searchStatus: string;
  mobile: boolean;
}) {
  const { rows, query, search, folder, unified, pending } = mv;
  const uni = useAppState(unifiedCounts, shallowEqual);
  const anyInboxSyncing = useAppState((s) =>
    unified ? Object.values(s.folders).some((f) => f.role === "inbox" && f.syncing) : false,
  );
  const env = useActionEnv();
  const allFolders = !!search?.request.allFolders;
  const { title, counts } = listHeading(mv, uni, allFolders);
  const accountName = account?.name || account?.email || "";
  const syncingNow = unified ? anyInboxSyncing || progress.length > 0 : !!folder?.syncing || progress.length > 0;
  return (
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
        {!mobile
          ? drawActions("listToolbar", { keys: [], inTrash: false }, env).map((a) =>
              a === "-" ? null : (
                <button key={a.id} type="button" className="btn" title={a.title} onClick={a.run}>
                  <Icon name={a.icon} />
                  {" " + a.label}
                </button>
              ),
            )
          : null}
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
  );
}
