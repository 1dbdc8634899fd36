// A plain view of the shown search: its notes and rows, grouped by folder for
// an all-folder search. It stands in the list pane until the message list
// shows search results itself.
import { useAppState } from "../../app/context";
import { countPhrase, displayName } from "../../lib/format";
import { shallowEqual } from "../../store/createStore";
import { summedOps } from "../../store/selectors";
import { folderDisplayName } from "../sidebar/model";

export function SearchResults() {
  const search = useAppState((s) => s.view.search);
  const entities = useAppState((s) => s.entities);
  const folders = useAppState((s) => s.folders);
  const ops = useAppState((s) => (s.view.search ? summedOps(s, s.view.query) : null), shallowEqual);
  if (!search) return null;
  const all = !!search.request.allFolders;
  const status = search.status;
  const notes = [];
  if (search.error) notes.push(<div key="e" className="search-note" role="alert">{(search.error as { message: string }).message}</div>);
  if (search.offline) notes.push(<div key="o" className="search-note"><span className="pill search-pill">offline</span> Showing cached matches only</div>);
  if (search.truncated && search.keys.length) {
    notes.push(
      <div key="t" className="search-note">
        {all ? "Showing the newest matches of each folder" : `Showing the first ${search.keys.length} matches`} — refine the search to see more
      </div>,
    );
  }
  const skipped = Number(search.skipped ?? 0);
  if (all && skipped > 0) notes.push(<div key="s" className="search-note">{skipped === 1 ? "1 folder" : skipped + " folders"} could not be searched</div>);

  let body;
  if (search.keys.length === 0) {
    if (status === "waiting") {
      const total = ops?.total ?? 0;
      const done = total - (ops?.pending ?? 0);
      body = (
        <div className="search-empty">
          <p>{ops ? "Applying " + countPhrase(total, "change") + "…" : "Applying your changes…"}</p>
          <p>{total > 1 ? `${done} of ${total} done · ` : ""}The results will show when this is finished</p>
        </div>
      );
    } else if (status === "loading") body = <div className="search-empty">Searching…</div>;
    else body = <div className="search-empty">{all ? `No messages in any folder match “${search.request.text}”` : `No messages match “${search.request.text}”`}</div>;
  } else {
    const out = [];
    let last = -1;
    for (const k of search.keys) {
      const m = entities.get(k);
      if (!m) continue;
      if (all && m.folderId !== last) {
        last = m.folderId;
        const f = folders[m.folderId];
        out.push(
          <div key={"h" + m.folderId} className="search-section" role="heading" aria-level={3}>
            {f ? folderDisplayName(f) : "Folder"}
          </div>,
        );
      }
      out.push(
        <div key={k} className="search-row" data-key={k} role="option" aria-selected={false}>
          <div className="from">{displayName(m.from)}</div>
          <div className="search-row-subject">{m.subject || "(no subject)"}</div>
        </div>,
      );
    }
    body = (
      <div role="listbox" aria-label={all ? "Search results by folder" : "Messages"}>
        {out}
      </div>
    );
  }
  return (
    <div className="search-results">
      <h2 className="search-title">{all ? "Search results · all folders" : "Search results"}</h2>
      {notes}
      {body}
    </div>
  );
}
