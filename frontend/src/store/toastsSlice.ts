// The toasts slice: the notes shown over the page, newest last; its
// operations.
import { generateId } from "../lib/ids";
import type { Store } from "./createStore";
import type { AppState, Toast } from "./state";

export interface ToastOps {
  // Shows the toast last, dropping one shown under the same id; returns the id.
  toast(t: Omit<Toast, "id"> & { id?: string }): string;
  dismissToast(id: string): void;
}

export function toastOps({ setState }: Store<AppState>): ToastOps {
  return {
    toast(t) {
      const id = t.id ?? generateId("toast");
      setState((s) => ({ toasts: [...s.toasts.filter((x) => x.id !== id), { ...t, id }] }));
      return id;
    },
    dismissToast(id) {
      setState((s) => (s.toasts.some((t) => t.id === id) ? { toasts: s.toasts.filter((t) => t.id !== id) } : {}));
    },
  };
}
