// Where the focus goes when the phone's shown screen changes.
import type { MessageKey } from "../../store/keys";
import type { Screen } from "../../store/state";
import { rowId } from "../list/virtual";

export const DEPTH: Record<Screen, number> = { mailboxes: 0, account: 1, list: 2, message: 3 };

export interface Remembered {
  message: MessageKey | null;
  folder: number | null;
  // "all" when the list was entered straight from the mailboxes.
  account: string | null;
}

// The element id to focus, or null for the new screen's own fallbacks
// (its title, else the reader's subject, else the back button).
export function focusTarget(prev: Screen, next: Screen, r: Remembered): string | null {
  if (prev === next) return null;
  if (prev === "message" && next === "list" && r.message) return rowId(r.message);
  if (next === "account" && (prev === "list" || prev === "message") && r.folder) return "folder-row-" + r.folder;
  if (next === "mailboxes" && DEPTH[prev] > 0 && r.account && r.account !== "all") return "account-row-" + r.account;
  return null;
}

// Focuses the target inside the screen, else its fallbacks; headings take a
// tab index of -1 when they have none and are focused without scrolling.
export function applyFocus(screen: HTMLElement | null, id: string | null): HTMLElement | null {
  if (!screen) return null;
  const byId = id ? document.getElementById(id) : null;
  const candidates: (HTMLElement | null)[] = [
    byId && screen.contains(byId) ? byId : null,
    screen.querySelector<HTMLElement>(".phone-title:not(:empty)"),
    screen.querySelector<HTMLElement>(".reader-subject"),
    screen.querySelector<HTMLElement>(".phone-back"),
  ];
  for (const el of candidates) {
    if (!el) continue;
    if (!el.hasAttribute("tabindex") && !/^(BUTTON|A|INPUT|SELECT|TEXTAREA)$/.test(el.tagName)) el.tabIndex = -1;
    el.focus({ preventScroll: /^H[1-6]$/.test(el.tagName) });
    if (document.activeElement === el) return el;
  }
  return null;
}
