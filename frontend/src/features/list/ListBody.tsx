// What the list shows where it has no rows (the skeleton of a list that is
// loading, or a placeholder that says why it is empty) and the footer under
// the rows (paging, older messages on the server, the folder's end).
import type { ReactNode } from "react";
import { useAppState } from "../../page/context";
import type { Account, SyncProgress } from "../../generated/models";
import { Icon, Spinner } from "../../layout/Icon";
import { listKey } from "../../store/keys";
import type { OpsRecord } from "../../store/state";
import type { ListModelView, MessageListModel } from "./listModel";
import { opsAction } from "./texts";
import { ROW_HEIGHT } from "./virtual";

const TROUBLE = new Set(["offline", "error", "authFailed"]);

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

// Whether the list shows its rows: it has some, and a folder to show.
export function showsRows(mv: ListModelView): boolean {
  return !(mv.pending && !mv.search) && mv.rows.length > 0;
}

function Searching({ ops }: { ops: OpsRecord | null }) {
  const done = ops ? ops.total - ops.pending : 0;
  return (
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
}

function Syncing({ progress, accountState }: { progress: SyncProgress[]; accountState: string }) {
  if (TROUBLE.has(accountState)) return <Placeholder icon="wifiOff">Waiting for a connection…</Placeholder>;
  const p = progress[0];
  return (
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

// The list without rows (where showsRows is false).
export function EmptyList({
  mv,
  model,
  account,
  accountState,
  knowsFolders,
  progress,
  ops,
  searchStatus,
}: {
  mv: ListModelView;
  model: MessageListModel;
  account: Account | undefined;
  accountState: string;
  knowsFolders: boolean;
  progress: SyncProgress[];
  ops: OpsRecord | null;
  searchStatus: string;
}) {
  const { rows, list, query, search, unified, pending, neverSynced } = mv;
  const allFolders = !!search?.request.allFolders;
  const listExists = useAppState((s) => !!s.lists[listKey(query)]);
  if (pending && !search) {
    if (account && !account.enabled) return <Placeholder icon="clock">This account is paused</Placeholder>;
    if (TROUBLE.has(accountState)) return <Placeholder icon="wifiOff">Waiting for a connection…</Placeholder>;
    return <Placeholder spinner>{knowsFolders ? "Waiting for the Inbox…" : "Loading folders…"}</Placeholder>;
  }
  if (rows.length === 0 && (search ? searchStatus === "loading" : !listExists || list.status === "loading")) return <Skeleton />;
  const text = (search?.request.text ?? "").trim();
  if (search && searchStatus === "waiting") return <Searching ops={ops} />;
  if (search && searchStatus === "loading") return <Placeholder spinner>Searching…</Placeholder>;
  if (search && search.truncated) {
    return (
      <Placeholder>
        <div>More messages match “{text}”</div>
        <button type="button" className="btn" onClick={() => void model.retry()}>
          Show more matches
        </button>
      </Placeholder>
    );
  }
  if (search && allFolders && (search.skipped ?? 0) > 0) {
    return (
      <Placeholder>
        <div>No messages match “{text}” in the folders that could be searched</div>
        <button type="button" className="btn" onClick={() => void model.retry()}>
          Retry
        </button>
      </Placeholder>
    );
  }
  if (search) {
    return <Placeholder>{allFolders ? "No messages in any folder match “" + text + "”" : "No messages match “" + text + "”"}</Placeholder>;
  }
  if (query.unreadOnly) return <Placeholder>No unread messages</Placeholder>;
  if (query.flaggedOnly) return <Placeholder>No starred messages</Placeholder>;
  if (!unified && account && !account.enabled) return <Placeholder icon="clock">This account is paused</Placeholder>;
  if (neverSynced || progress.length > 0) return <Syncing progress={progress} accountState={accountState} />;
  return <Placeholder>No messages</Placeholder>;
}

// The footer under a folder's rows (none for search results).
export function ListFooter({ mv, model }: { mv: ListModelView; model: MessageListModel }) {
  const { list, search, rows } = mv;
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
  return footer ? <div className="list-footer">{footer}</div> : null;
}
