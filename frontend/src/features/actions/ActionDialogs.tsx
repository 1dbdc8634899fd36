// The dialogs message actions open: the mixed-Trash delete confirmation and
// the alert that groups operations the server refused.
import { useApp, useAppState } from "../../page/context";
import { useSelector } from "../../store/createStore";
import { parseMessageKey } from "../../store/keys";
import { ConfirmDialog } from "../common/ConfirmDialog";
import { mixedDeleteText } from "./mailActions";
import { refusedText, refusedTitle, serverReason, wentBackLine } from "./refusedActions";

export function ConfirmDeleteDialog() {
  const { store, actions } = useApp();
  const keys = useAppState((s) => s.dialogs.confirmDelete);
  const folders = useAppState((s) => s.folders);
  const trash = keys ? keys.filter((k) => folders[parseMessageKey(k).folderId]?.role === "trash").length : 0;
  return (
    <ConfirmDialog
      open={!!keys}
      title="Delete messages?"
      confirmLabel="Delete"
      danger
      body={keys ? mixedDeleteText(trash, keys.length - trash) : undefined}
      onCancel={() => store.setConfirmDelete(null)}
      onConfirm={() => {
        const k = store.getState().dialogs.confirmDelete;
        store.setConfirmDelete(null);
        if (k) void actions.delete(k, { confirmed: true });
      }}
    />
  );
}

export function RefusedActionsAlert() {
  const { refused } = useApp();
  const groups = useSelector(refused, (s) => s.groups);
  const accounts = useAppState((s) => s.accounts);
  const several = Object.keys(accounts).length > 1;
  return (
    <ConfirmDialog
      open={groups.length > 0}
      title={groups.length ? refusedTitle(groups) : ""}
      cancelLabel={null}
      confirmLabel="OK"
      body={
        <div className="refused-groups">
          {groups.map((g, i) => {
            const t = refusedText(g.message, g.kind);
            const a = accounts[g.accountId];
            return (
              <div key={i} className="refused-group">
                {groups.length > 1 ? <h3>{t.title}</h3> : null}
                <p>{t.advice}</p>
                <p>{wentBackLine(g.count, several ? a?.name || a?.email : undefined)}</p>
                <p className="muted">Server said: “{serverReason(g.message)}”</p>
              </div>
            );
          })}
        </div>
      }
      onCancel={() => refused.dismiss()}
      onConfirm={() => refused.dismiss()}
    />
  );
}

export function ActionDialogs() {
  return (
    <>
      <ConfirmDeleteDialog />
      <RefusedActionsAlert />
    </>
  );
}
