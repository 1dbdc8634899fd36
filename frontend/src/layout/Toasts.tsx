// The stack of notices: the last five, newest last, each dismissed in its
// time (counted from when it was added, shown or not).
import { useEffect, useRef } from "react";
import { useApp, useAppState } from "../page/context";
import type { AppStore } from "../store/appStore";
import type { Toast } from "../store/state";
import { Icon, Spinner } from "./Icon";
import { useToastPlace } from "./toastPlace";

const DISMISS_MS = 6000;
const SHOWN = 5;

function lapses(t: Toast): boolean {
  return !t.sticky && t.kind !== "progress";
}

// One timer per toast that lapses, started when it is added or its text
// changes, for every toast in the store: those hidden behind the five shown
// go in their time too instead of showing up afterwards.
function useDismissTimers(store: AppStore, toasts: Toast[]): void {
  const timers = useRef(new Map<string, { text: string; timer: ReturnType<typeof setTimeout> }>());
  useEffect(() => {
    const running = timers.current;
    const live = new Set<string>();
    for (const t of toasts) {
      if (!lapses(t)) continue;
      live.add(t.id);
      const cur = running.get(t.id);
      if (cur && cur.text === t.text) continue;
      if (cur) clearTimeout(cur.timer);
      const timer = setTimeout(() => {
        running.delete(t.id);
        store.dismissToast(t.id);
      }, DISMISS_MS);
      running.set(t.id, { text: t.text, timer });
    }
    for (const [id, r] of running) {
      if (live.has(id)) continue;
      clearTimeout(r.timer);
      running.delete(id);
    }
  }, [store, toasts]);
  useEffect(() => {
    const running = timers.current;
    return () => {
      for (const r of running.values()) clearTimeout(r.timer);
      running.clear();
    };
  }, []);
}

function ToastItem({ t }: { t: Toast }) {
  const { store } = useApp();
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
  const { store } = useApp();
  const toasts = useAppState((s) => s.toasts);
  useDismissTimers(store, toasts);
  const stack = useRef<HTMLDivElement>(null);
  const place = useToastPlace(stack, toasts);
  return (
    <div ref={stack} className="toasts" aria-live="polite" style={place}>
      {toasts.slice(-SHOWN).map((t) => (
        <ToastItem key={t.id} t={t} />
      ))}
    </div>
  );
}
