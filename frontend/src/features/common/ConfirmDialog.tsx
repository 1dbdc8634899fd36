// The one modal confirmation. Its keys are caught before every other
// handler; a held Enter never confirms: only a key press that is not an
// auto-repeat does, and a repeat is kept from activating the focused button.
import { useEffect, useId, useRef, type ReactNode } from "react";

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
}

const FOCUSABLE = "button, [href], input, select, textarea, [tabindex]:not([tabindex='-1'])";

function enabledControls(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => !(el as HTMLButtonElement).disabled && el.getAttribute("aria-hidden") !== "true",
  );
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
}: ConfirmDialogProps) {
  const dialog = useRef<HTMLDivElement>(null);
  const confirm = useRef<HTMLButtonElement>(null);
  const titleId = useId();
  const latest = useRef({ onConfirm, onCancel, busy });
  latest.current = { onConfirm, onCancel, busy };

  // Focus: the confirm button on opening; back where it was on closing.
  useEffect(() => {
    if (!open) return;
    const before = document.activeElement as HTMLElement | null;
    confirm.current?.focus();
    return () => {
      if (before && before.isConnected && !before.closest("[inert]")) before.focus();
    };
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      const root = dialog.current;
      if (!root) return;
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopImmediatePropagation();
        latest.current.onCancel();
        return;
      }
      if (e.key === "Enter") {
        // The key that opened the dialog may still be held: its repeats
        // neither confirm nor click the focused button.
        if (e.repeat) {
          e.preventDefault();
          e.stopImmediatePropagation();
          return;
        }
        const focused = document.activeElement;
        const onOtherButton = focused instanceof HTMLButtonElement && focused !== confirm.current && root.contains(focused);
        if (onOtherButton) return;
        e.preventDefault();
        e.stopImmediatePropagation();
        if (!latest.current.busy) latest.current.onConfirm();
        return;
      }
      if (e.key === "Tab") {
        e.preventDefault();
        e.stopImmediatePropagation();
        const controls = enabledControls(root);
        if (controls.length === 0) {
          root.focus();
          return;
        }
        const at = controls.indexOf(document.activeElement as HTMLElement);
        const next = e.shiftKey ? (at <= 0 ? controls.length - 1 : at - 1) : at < 0 || at === controls.length - 1 ? 0 : at + 1;
        controls[next].focus();
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [open]);

  if (!open) return null;
  return (
    <div
      className="confirm-backdrop"
      onPointerDown={(e) => {
        if (e.target === e.currentTarget) onCancel();
      }}
    >
      <div ref={dialog} className="confirm-dialog" role="alertdialog" aria-modal="true" aria-labelledby={titleId} tabIndex={-1}>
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
          <button
            ref={confirm}
            type="button"
            className={"btn " + (danger ? "danger" : "primary")}
            disabled={busy}
            onClick={() => {
              if (!latest.current.busy) onConfirm();
            }}
          >
            {busy ? "Working…" : confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}

// A key hint.
export function Kbd({ children }: { children: ReactNode }) {
  return <kbd className="kbd">{children}</kbd>;
}
