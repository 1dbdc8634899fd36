// The notes between the list's toolbar and its rows: a failed load with
// Retry, search results from the cache only, results cut short, folders a
// search could not reach, and the changes still being applied.
import { Icon, Spinner } from "../../layout/Icon";
import type { OpsRecord, SearchState } from "../../store/state";
import { opsText } from "./texts";

export function ListNotes({
  error,
  search,
  rowCount,
  searchStatus,
  ops,
  waitingOps,
  onRetry,
}: {
  error: { message: string } | undefined;
  search: SearchState | null;
  rowCount: number;
  searchStatus: string;
  ops: OpsRecord | null;
  waitingOps: boolean;
  onRetry: () => void;
}) {
  const allFolders = !!search?.request.allFolders;
  return (
    <>
      {error ? (
        <div className="list-note list-error" role="alert">
          <Icon name="warning" />
          <span>{error.message}</span>
          <button type="button" className="btn" onClick={onRetry}>
            Retry
          </button>
        </div>
      ) : null}
      {search?.offline ? (
        <div className="list-note">
          <span className="pill">offline</span> Showing cached matches only
        </div>
      ) : null}
      {search?.truncated && rowCount > 0 ? (
        <div className="list-note">
          {allFolders ? "Showing the newest matches of each folder" : "Showing the first " + rowCount + " matches"} — refine the search to see more
        </div>
      ) : null}
      {allFolders && (search?.skipped ?? 0) > 0 ? (
        <div className="list-note">
          {search!.skipped === 1 ? "1 folder" : search!.skipped + " folders"} could not be searched
        </div>
      ) : null}
      {ops && !(search && searchStatus === "waiting") ? (
        <div className="list-note ops-note">
          {waitingOps ? <Spinner /> : null}
          <span>{opsText(ops)}</span>
        </div>
      ) : null}
    </>
  );
}
