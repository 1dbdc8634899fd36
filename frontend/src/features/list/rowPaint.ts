// What a message row shows, written into its element outside React: its
// place, id, state classes and selection, the account strip, the checkbox,
// the unread dot, the sender's picture and the face (rowFace.tsx); and the
// desktop row's star button laid over it.
//
// React renders a row element once with the fixed parts (MessageRow.tsx);
// scrolling hands the element other messages many times a second, and each
// time only what differs from what the element shows is written here.
import type { MessageSummary } from "../../generated/models";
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

// Rows drawn per key (a draw of a row whose message, place or look
// changed), read by the component tests.
export const rowRenders = new Map<MessageKey, number>();

// What a row element shows, and what it was drawn from. One record per row
// element, changed in place: a draw leaves nothing behind for the collector.
interface RowParts {
  strip: HTMLElement | null;
  check: HTMLInputElement | null;
  dot: HTMLElement | null;
  avatar: HTMLElement | null;
  onBroken: () => void;
  // Given to the avatar: its logo failed.
  broken: () => void;
  // Drawn from (drawn false: nothing yet, or forgotten).
  drawn: boolean;
  key: MessageKey | null;
  m: unknown;
  account: unknown;
  role: string | undefined;
  logos: unknown;
  look: RowLook;
  // Shown.
  hidden: boolean;
  id: string;
  cls: string;
  ariaSelected: string;
  title: string | null;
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
    const parts: RowParts = {
      strip: row.querySelector<HTMLElement>(".row-account-strip"),
      check: row.querySelector<HTMLInputElement>(".row-check"),
      dot: row.querySelector<HTMLElement>(".row-unread-dot"),
      avatar: row.querySelector<HTMLElement>(".avatar"),
      onBroken: () => {},
      broken: () => brokenLogo(parts),
      drawn: false,
      key: null,
      m: undefined,
      account: undefined,
      role: undefined,
      logos: undefined,
      look: { top: NaN, selected: false, checked: false, hovered: false, checkbox: false, showAccount: false, swipe: false },
      hidden: false,
      id: "",
      cls: "",
      ariaSelected: "",
      title: null,
    };
    p = parts;
    rows.set(row, p);
  }
  return p;
}

function sameLook(x: RowLook, y: RowLook): boolean {
  return x.top === y.top && x.selected === y.selected && x.checked === y.checked && x.hovered === y.hovered && x.checkbox === y.checkbox && x.showAccount === y.showAccount && x.swipe === y.swipe;
}

// Draws message `key` into a row element. A message the store does not
// hold hides the element. Returns false when nothing it draws from changed.
export function paintRow(row: HTMLElement, key: MessageKey | null, s: AppState, look: RowLook, logos: LogoStore, onBroken: () => void): boolean {
  const p = partsOf(row);
  const m = key ? s.entities.get(key) : undefined;
  const account = look.showAccount && m ? s.accounts[m.accountId] : undefined;
  const role = m ? s.folders[m.folderId]?.role : undefined;
  const logoState = logos.getState();
  // Most rows of a draw show what they showed: those stop here.
  if (p.drawn && p.key === key && p.m === m && p.account === account && p.role === role && p.logos === logoState && sameLook(p.look, look)) return false;
  const first = !p.drawn;
  const changedMessage = first || p.m !== m;
  p.drawn = true;
  p.key = key;
  p.m = m;
  p.account = account;
  p.role = role;
  p.logos = logoState;
  p.onBroken = onBroken;
  if (!key || !m) {
    if (!p.hidden) {
      p.hidden = true;
      row.style.display = "none";
      row.removeAttribute("id");
      p.id = "";
    }
    return true;
  }
  if (p.hidden || first) {
    p.hidden = false;
    row.style.display = "";
  }
  const id = rowId(key);
  if (p.id !== id) row.id = p.id = id;
  const cls =
    "msg-row" +
    (look.selected ? " selected" : "") +
    (look.checked ? " checked" : "") +
    (look.hovered ? " hovered" : "") +
    (!m.seen ? " unread" : "") +
    (m.pending ? " pending" : "") +
    (look.swipe ? " swipeable" : "");
  if (p.cls !== cls) row.className = p.cls = cls;
  const ariaSelected = look.checkbox ? (look.checked ? "true" : "false") : look.selected ? "true" : "false";
  if (p.ariaSelected !== ariaSelected) row.setAttribute("aria-selected", (p.ariaSelected = ariaSelected));
  const title = look.showAccount ? (tooltip(account?.name || undefined) ?? null) : null;
  if (first || p.title !== title) {
    p.title = title;
    if (title === null) row.removeAttribute("title");
    else row.title = title;
  }
  const was = p.look;
  if (first || was.top !== look.top) row.style.top = look.top + "px";
  if (p.strip) p.strip.style.background = account?.color || "var(--border-strong)";
  if (p.check && p.check.checked !== look.checked) p.check.checked = look.checked;
  if (p.dot && changedMessage) p.dot.className = m.seen ? "row-unread-dot" : "row-unread-dot lit";
  Object.assign(was, look);
  if (p.avatar) paintAvatar(p.avatar, m.from, role !== "junk", logos, p.broken);
  if (changedMessage) paintFace(row, m);
  if (import.meta.env?.MODE === "test") rowRenders.set(key, (rowRenders.get(key) ?? 0) + 1);
  return true;
}

// A logo failed: the sender's initials take its place at the next draw.
function brokenLogo(p: RowParts) {
  p.drawn = false;
  p.onBroken();
}

// What a star button shows, as last drawn (top NaN: nothing drawn yet).
interface StarShown {
  top: number;
  on: boolean;
  shown: boolean;
}

const stars = new WeakMap<HTMLElement, StarShown>();

// Forgets what a star button shows (after React rendered it again).
export function starChanged(star: HTMLElement) {
  stars.delete(star);
}

// Draws the star of message `m` at `top` (no message: the button is hidden),
// writing only what differs from what the button shows.
export function paintStar(star: HTMLButtonElement, m: MessageSummary | undefined, top: number) {
  let was = stars.get(star);
  if (!was) {
    was = { top: NaN, on: false, shown: false };
    stars.set(star, was);
  }
  if (!m) {
    if (was.shown || Number.isNaN(was.top)) {
      star.style.display = "none";
      was.shown = false;
      was.top = -1;
    }
    return;
  }
  const fresh = !was.shown;
  if (fresh) star.style.display = "";
  if (fresh || was.top !== top) star.style.top = top + "px";
  if (fresh || was.on !== m.flagged) {
    star.className = "row-star row-star-button" + (m.flagged ? " on" : "");
    star.setAttribute("aria-label", m.flagged ? "Unstar" : "Star");
    star.setAttribute("aria-pressed", String(m.flagged));
  }
  was.shown = true;
  was.top = top;
  was.on = m.flagged;
}
