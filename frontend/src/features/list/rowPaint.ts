// What a message row shows, written into its element outside React: its
// place, id, state classes and selection, the account strip, the checkbox,
// the unread dot, the sender's picture and the face (rowFace.tsx).
//
// React renders a row element once with the fixed parts (MessageRow.tsx);
// scrolling hands the element other messages many times a second, and each
// time only what differs from what the element shows is written here.
import type { AppState } from "../../store/state";
import type { MessageKey } from "../../store/keys";
import { tooltip } from "../../lib/format";
import { paintAvatar } from "../common/avatar";
import type { LogoStore } from "../common/logos";
import { paintFace } from "./rowFace";
import { rowId } from "./virtual";

// What the list decides for a row besides its message.
export interface RowLook {
  top: number;
  selected: boolean;
  checked: boolean;
  // Desktop: the pointer rests on the row.
  hovered: boolean;
  checkbox: boolean;
  showAccount: boolean;
  // The phone's row takes the swipe tray: its contents slide.
  swipe: boolean;
}

// Rows drawn per key (a draw that changed what the row shows), read by the
// component tests.
export const rowRenders = new Map<MessageKey, number>();

interface Shown {
  key: MessageKey;
  id: string;
  cls: string;
  ariaSelected: string;
  title: string | null;
  top: number;
  strip: string;
  checked: boolean;
  dot: string;
  m: unknown;
}

// What a draw depends on: the same again draws nothing.
interface Inputs {
  key: MessageKey | null;
  m: unknown;
  account: unknown;
  role: string | undefined;
  look: RowLook;
  logos: unknown;
}

function sameInputs(a: Inputs | null, b: Inputs): boolean {
  if (!a || a.key !== b.key || a.m !== b.m || a.account !== b.account || a.role !== b.role || a.logos !== b.logos) return false;
  const x = a.look;
  const y = b.look;
  return x.top === y.top && x.selected === y.selected && x.checked === y.checked && x.hovered === y.hovered && x.checkbox === y.checkbox && x.showAccount === y.showAccount && x.swipe === y.swipe;
}

interface RowParts {
  inputs: Inputs | null;
  strip: HTMLElement | null;
  check: HTMLInputElement | null;
  dot: HTMLElement | null;
  avatar: HTMLElement | null;
  shown: Shown | null;
}

const rows = new WeakMap<HTMLElement, RowParts>();

// Forgets what a row element shows, so that the next draw writes it all
// (after React rendered the element's fixed parts again).
export function rowChanged(row: HTMLElement) {
  rows.delete(row);
}

function partsOf(row: HTMLElement): RowParts {
  let p = rows.get(row);
  if (!p) {
    p = {
      inputs: null,
      strip: row.querySelector<HTMLElement>(".row-account-strip"),
      check: row.querySelector<HTMLInputElement>(".row-check"),
      dot: row.querySelector<HTMLElement>(".row-unread-dot"),
      avatar: row.querySelector<HTMLElement>(".avatar"),
      shown: null,
    };
    rows.set(row, p);
  }
  return p;
}

// Draws message `key` into a row element. A message the store does not
// hold hides the element. Returns whether anything was written.
export function paintRow(row: HTMLElement, key: MessageKey | null, s: AppState, look: RowLook, logos: LogoStore, onBroken: () => void): boolean {
  const p = partsOf(row);
  const m = key ? s.entities.get(key) : undefined;
  // Most rows of a draw show what they showed: those stop here.
  const account = look.showAccount && m ? s.accounts[m.accountId] : undefined;
  const role = m ? s.folders[m.folderId]?.role : undefined;
  const inputs: Inputs = { key, m, account, role, look, logos: logos.getState() };
  if (sameInputs(p.inputs, inputs)) return false;
  p.inputs = inputs;
  if (!key || !m) {
    if (p.shown === null && row.style.display === "none") return false;
    row.style.display = "none";
    row.removeAttribute("id");
    p.shown = null;
    return true;
  }
  const now: Shown = {
    key,
    id: rowId(key),
    cls:
      "msg-row" +
      (look.selected ? " selected" : "") +
      (look.checked ? " checked" : "") +
      (look.hovered ? " hovered" : "") +
      (!m.seen ? " unread" : "") +
      (m.pending ? " pending" : "") +
      (look.swipe ? " swipeable" : ""),
    ariaSelected: String(look.checkbox ? look.checked : look.selected),
    title: look.showAccount ? (tooltip(account?.name || undefined) ?? null) : null,
    top: look.top,
    strip: account?.color || "var(--border-strong)",
    checked: look.checked,
    dot: m.seen ? "row-unread-dot" : "row-unread-dot lit",
    m,
  };
  const was = p.shown;
  let wrote = false;
  if (!was) {
    row.style.display = "";
    wrote = true;
  }
  if (was?.id !== now.id) row.id = now.id;
  if (was?.cls !== now.cls) row.className = now.cls;
  if (was?.ariaSelected !== now.ariaSelected) row.setAttribute("aria-selected", now.ariaSelected);
  if (was?.title !== now.title) {
    if (now.title === null) row.removeAttribute("title");
    else row.title = now.title;
  }
  if (was?.top !== now.top) row.style.top = now.top + "px";
  if (p.strip && was?.strip !== now.strip) p.strip.style.background = now.strip;
  if (p.check && p.check.checked !== now.checked) p.check.checked = now.checked;
  if (p.dot && was?.dot !== now.dot) p.dot.className = now.dot;
  const broken = () => {
    // The sender's initials take the logo's place at the next draw.
    p.inputs = null;
    onBroken();
  };
  if (p.avatar && paintAvatar(p.avatar, m.from, role !== "junk", logos, broken)) wrote = true;
  if (was?.m !== m) paintFace(row, m);
  if (!wrote && was) {
    for (const k of ["key", "cls", "ariaSelected", "title", "top", "strip", "checked", "dot", "m"] as const) {
      if (was[k] !== now[k]) {
        wrote = true;
        break;
      }
    }
  }
  p.shown = now;
  if (wrote && import.meta.env?.MODE === "test") rowRenders.set(key, (rowRenders.get(key) ?? 0) + 1);
  return wrote;
}
