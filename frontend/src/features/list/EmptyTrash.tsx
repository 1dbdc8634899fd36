// Emptying Trash from its list: the bar that counts its messages and offers
// it, and the confirmation, open while the service empties the folder.
import { useState } from "react";
import type { Folder } from "../../generated/models";
import { countPhrase } from "../../lib/format";
import type { MailActions } from "../actions/mailActions";
import { ConfirmDialog } from "../common/ConfirmDialog";

export interface EmptyTrashState {
  open: boolean;
  busy: boolean;
  ask(): void;
  cancel(): void;
  confirm(): void;
}

export function useEmptyTrash(folder: Folder | null, actions: Pick<MailActions, "emptyTrash">): EmptyTrashState {
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  return {
    open,
    busy,
    ask: () => setOpen(true),
    cancel: () => {
      if (!busy) setOpen(false);
    },
    confirm: () => {
      if (!folder) return;
      setBusy(true);
      void actions.emptyTrash(folder.accountId, folder.id).finally(() => {
        setBusy(false);
        setOpen(false);
      });
    },
  };
}

export function TrashBar({ count, onEmpty }: { count: number; onEmpty: () => void }) {
  return (
    <div className="list-note trash-bar">
      <span>{countPhrase(count, "message")} in Trash</span>
      <button type="button" className="btn danger" onClick={onEmpty}>
        Empty trash…
      </button>
    </div>
  );
}

export function EmptyTrashDialog({ count, state }: { count: number; state: EmptyTrashState }) {
  return (
    <ConfirmDialog
      open={state.open}
      title="Empty Trash?"
      confirmLabel="Empty trash"
      danger
      busy={state.busy}
      body={countPhrase(count, "message") + " in Trash will be deleted permanently. This can't be undone."}
      onCancel={state.cancel}
      onConfirm={state.confirm}
    />
  );
}
