// The stack of notices: the last five, newest last.
import { useEffect } from "react";
import { useApp, useAppState } from "../app/context";
import type { Toast } from "../store/state";
import { Icon, Spinner } from "./Icon";

const DISMISS_MS = 6000;

function ToastItem({ t }: { t: Toast }) {
  const { store } = useApp();
  useEffect(() => {
    if (t.sticky || t.kind === "progress") return;
    const timer = setTimeout(() => store.dismissToast(t.id), DISMISS_MS);
    return () => clearTimeout(timer);
  }, [store, t.id, t.text, t.sticky, t.kind]);
  return (
    <div className={"toast toast-" + t.kind} role={t.kind === "error" ? "alert" : "status"}>
      {t.kind === "progress" ? <Spinner /> : <Icon name={t.kind === "error" ? "warning" : "info"} />}
      <span className="toast-text">{t.text}</span>
      {t.action ? (
        <button
          type="button"
          className="btn"
          onClick={() => {
            store.dismissToast(t.id);
            t.action!.onClick();
          }}
        >
          {t.action.label}
        </button>
      ) : null}
      <button type="button" className="btn icon" aria-label="Dismiss" onClick={() => store.dismissToast(t.id)}>
        <Icon name="close" />
      </button>
    </div>
  );
}

export function Toasts() {
  const toasts = useAppState((s) => s.toasts);
  return (
    <div className="toasts" aria-live="polite">
      {toasts.slice(-5).map((t) => (
        <ToastItem key={t.id} t={t} />
      ))}
    </div>
  );
}
