// Where the focus goes when a dialog, sheet or picker that holds it goes
// away: back to where it was before, and for the mail actions' sheet and
// picker, when that is gone, to the message list (whose selected row the
// list marks).
import { canTakeFocus } from "./focusable";

// Closing, while `root` is still in the page: the focus goes back unless
// something outside it holds it; when no target can take it yet (still
// inert, not yet shown) they are tried once more on the next frame.
export function restoreFocus(root: HTMLElement, targets: () => (HTMLElement | null | undefined)[]): void {
  const held = document.activeElement;
  if (held && held !== document.body && held.isConnected && !root.contains(held)) return;
  const now = targets().find(canTakeFocus);
  if (now) {
    now.focus();
    return;
  }
  requestAnimationFrame(() => {
    const a = document.activeElement;
    if (a && a !== document.body && a.isConnected) return;
    targets().find(canTakeFocus)?.focus();
  });
}

// The element that holds the focus now, unless that is the page itself or
// lies inside `inside`: read it as a sheet or picker opens.
export function focusHolder(inside?: Element | null): HTMLElement | null {
  if (typeof document === "undefined") return null;
  const a = document.activeElement;
  if (!(a instanceof HTMLElement) || a === document.body) return null;
  return inside?.contains(a) ? null : a;
}

// The message list, where the focus goes when what held it before is gone.
export function messageListFocus(): HTMLElement | null {
  return document.querySelector<HTMLElement>(".msg-listbox");
}
