// The one modal confirmation, on the shared modal layer: a held Enter never
// confirms (the layer swallows its repeats), only a fresh press does.
import { useId, useRef, type ReactNode } from "react";
import { Modal } from "./Modal";

export interface ConfirmDialogProps {
  open: boolean;
  title: string;
  body?: ReactNode;
  confirmLabel?: string;
  cancelLabel?: string | null;
  danger?: boolean;
  busy?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
  // Where the focus goes on closing, in order of preference (default: the
  // element that held it before opening).
  focusOnClose?: (opener: HTMLElement | null) => (HTMLElement | null | undefined)[];
}

export function ConfirmDialog({
  open,
  title,
  body,
  confirmLabel = "OK",
  cancelLabel = "Cancel",
  danger = false,
  busy = false,
  onConfirm,
  onCancel,
  focusOnClose,
}: ConfirmDialogProps) {
  const confirm = useRef<HTMLButtonElement>(null);
  const titleId = useId();
  const latest = useRef({ onConfirm, busy });
  latest.current = { onConfirm, busy };
  const run = () => {
    if (!latest.current.busy) latest.current.onConfirm();
  };

  if (!open) return null;
  return (
    <Modal
      role="alertdialog"
      backdropClassName="modal-backdrop confirm-backdrop"
      className="modal confirm-dialog"
      labelledBy={titleId}
      busy={busy}
      onDismiss={onCancel}
      initialFocus={() => confirm.current}
      focusOnClose={focusOnClose}
      onKey={(e, root) => {
        if (e.key !== "Enter") return;
        // Enter on another button of the dialog is that button's.
        const focused = document.activeElement;
        if (focused instanceof HTMLButtonElement && focused !== confirm.current && root.contains(focused)) return;
        e.preventDefault();
        e.stopImmediatePropagation();
        run();
      }}
    >
      <h2 id={titleId} className="confirm-title">
        {title}
      </h2>
      {body ? <div className="confirm-body">{body}</div> : null}
      <div className="confirm-actions">
        {cancelLabel !== null ? (
          <button type="button" className="btn" disabled={busy} onClick={onCancel}>
            {cancelLabel}
          </button>
        ) : null}
        <button ref={confirm} type="button" className={"btn " + (danger ? "danger" : "primary")} disabled={busy} onClick={run}>
          {busy ? "Working…" : confirmLabel}
        </button>
      </div>
    </Modal>
  );
}

// A key hint.
export function Kbd({ children }: { children: ReactNode }) {
  return <kbd className="kbd">{children}</kbd>;
}
