// A plain list of the view's first page, shown until the message list
// proper is mounted in its place: it lets the reader be reached.
import { useEffect } from "react";
import { mailApi } from "../../api/facades";
import { useApp, useAppState } from "../../app/context";
import { listKey } from "../../store/keys";
import { EMPTY_LIST } from "../../store/state";

export function StandInList() {
  const { store, actions } = useApp();
  const q = useAppState((s) => s.view.query);
  const lk = listKey(q);
  const list = useAppState((s) => s.lists[lk] ?? EMPTY_LIST);
  const entities = useAppState((s) => s.entities);
  const selected = useAppState((s) => s.view.selected);
  useEffect(() => {
    if (!q.accountId || !q.folderId) return;
    let alive = true;
    mailApi
      .list({ accountId: q.accountId, folderId: q.folderId, cursor: "", limit: 100, unreadOnly: q.unreadOnly, flaggedOnly: q.flaggedOnly })
      .then((page) => {
        if (alive) store.appendPage(lk, page.items, { nextCursor: page.nextCursor, serverHasMore: page.serverHasMore, total: page.total });
      })
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, [store, lk, q.accountId, q.folderId, q.unreadOnly, q.flaggedOnly]);
  return (
    <>
    <button type="button" className="btn standin-compose" onClick={() => actions.composeNew()}>
      New message
    </button>
    <ul className="standin-list" aria-label="Messages">
      {list.keys.map((k) => {
        const m = entities.get(k);
        if (!m) return null;
        return (
          <li key={k}>
            <button type="button" className={"standin-row" + (k === selected ? " selected" : "")} data-key={k} onClick={() => store.select(k)}>
              <span className={m.seen ? "" : "unread"}>{m.subject || "(no subject)"}</span>
            </button>
          </li>
        );
      })}
    </ul>
    </>
  );
}
