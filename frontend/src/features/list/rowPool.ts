// The desktop list's row elements as a pool of slots: React renders each
// slot's row and star once (RowSlot and StarSlot in MessageRow.tsx), and the
// pool writes into them the message each slot holds (rowPaint.ts), after
// each render of the rows, when the store or the logos change, and when a
// logo fails. The slots' events are turned here into the list's callbacks
// with the message the slot shows at that moment.
//
// The pool also marks the row the pointer rests on ("hovered"). While the
// list scrolls no row is marked; 150 ms after the last frame of a scroll the
// row under the pointer is marked again.
import type { MouseEvent } from "react";
import type { AppStore } from "../../store/appStore";
import type { MessageKey } from "../../store/keys";
import type { LogoStore } from "../common/logos";
import { paintRow, rowChanged, type RowLook } from "./rowPaint";

export interface SlotItem {
  key: MessageKey;
  top: number;
}

export interface PoolLook {
  selected: MessageKey | null;
  chosen: ReadonlySet<MessageKey>;
  checkbox: boolean;
  showAccount: boolean;
}

export interface PoolHandlers {
  onRowClick: (key: MessageKey, e: MouseEvent) => void;
  onRowPress: (key: MessageKey, e: MouseEvent) => void;
  onCheck: (key: MessageKey) => void;
  onStar: (key: MessageKey) => void;
}

// Where the star button lies over its row: the place the row keeps for it at
// the end of its last line.
export const STAR_TOP = 41;

interface StarShown {
  top: number;
  on: boolean;
}

export class RowPool {
  private rows: (HTMLElement | null)[] = [];
  private stars: (HTMLButtonElement | null)[] = [];
  private starShown = new WeakMap<HTMLElement, StarShown | null>();
  // What each slot holds; null for a slot the window leaves empty (or that
  // holds a section header).
  private items: (SlotItem | null)[] = [];
  private look: PoolLook = { selected: null, chosen: new Set(), checkbox: false, showAccount: false };
  handlers: PoolHandlers | null = null;
  private hovered = -1;
  private pointer: { x: number; y: number } | null = null;
  private settle: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly store: AppStore,
    private readonly logos: LogoStore,
  ) {}

  // Redraws on every change of the store or of the logos until the returned
  // function is called (a draw writes only what changed).
  attach(): () => void {
    const redraw = () => this.draw();
    const a = this.store.subscribe(redraw);
    const b = this.logos.subscribe(redraw);
    return () => {
      a();
      b();
      if (this.settle) clearTimeout(this.settle);
      this.settle = null;
    };
  }

  // The pointer moved over a slot's row.
  pointerAt(slot: number, x: number, y: number) {
    this.pointer = { x, y };
    if (!this.settle) this.setHovered(slot);
  }

  pointerLeft(slot: number) {
    this.pointer = null;
    if (this.hovered === slot) this.setHovered(-1);
  }

  // A frame of a scroll: rows move under the pointer.
  scrolled() {
    this.setHovered(-1);
    if (this.settle) clearTimeout(this.settle);
    this.settle = setTimeout(() => {
      this.settle = null;
      const at = this.pointer ? document.elementFromPoint(this.pointer.x, this.pointer.y)?.closest(".msg-row") : null;
      this.setHovered(at ? this.rows.indexOf(at as HTMLElement) : -1);
    }, 150);
  }

  private setHovered(slot: number) {
    if (slot === this.hovered) return;
    this.hovered = slot;
    this.draw();
  }

  setRow(slot: number, el: HTMLElement | null) {
    if (el) rowChanged(el);
    this.rows[slot] = el;
  }

  setStar(slot: number, el: HTMLButtonElement | null) {
    if (el) this.starShown.delete(el);
    this.stars[slot] = el;
  }

  keyAt(slot: number): MessageKey | null {
    return this.items[slot]?.key ?? null;
  }

  // The slots' contents and the list's look, after a render of the rows.
  set(items: (SlotItem | null)[], look: PoolLook) {
    this.items = items;
    this.look = look;
    this.draw();
  }

  draw() {
    const s = this.store.getState();
    const { selected, chosen, checkbox, showAccount } = this.look;
    const broken = () => this.draw();
    for (let slot = 0; slot < this.rows.length; slot++) {
      const row = this.rows[slot];
      const item = this.items[slot] ?? null;
      if (row) {
        const key = item?.key ?? null;
        const look: RowLook = {
          top: item?.top ?? 0,
          selected: key !== null && key === selected,
          checked: key !== null && chosen.has(key),
          hovered: slot === this.hovered,
          checkbox,
          showAccount,
          swipe: false,
        };
        paintRow(row, key, s, look, this.logos, broken);
      }
      const star = this.stars[slot];
      if (star) {
        const m = item ? s.entities.get(item.key) : undefined;
        const now = m && item ? { top: item.top + STAR_TOP, on: m.flagged } : null;
        const was = this.starShown.get(star);
        if (was === undefined || was?.top !== now?.top || was?.on !== now?.on) {
          if (!now) star.style.display = "none";
          else {
            if (!was) star.style.display = "";
            if (was?.top !== now.top) star.style.top = now.top + "px";
            if (was?.on !== now.on) {
              star.className = "row-star row-star-button" + (now.on ? " on" : "");
              star.setAttribute("aria-label", now.on ? "Unstar" : "Star");
              star.setAttribute("aria-pressed", String(now.on));
            }
          }
          this.starShown.set(star, now);
        }
      }
    }
  }

  click(slot: number, e: MouseEvent) {
    const key = this.keyAt(slot);
    if (key) this.handlers?.onRowClick(key, e);
  }

  press(slot: number, e: MouseEvent) {
    const key = this.keyAt(slot);
    if (key) this.handlers?.onRowPress(key, e);
  }

  check(slot: number) {
    const key = this.keyAt(slot);
    if (key) this.handlers?.onCheck(key);
  }

  star(slot: number) {
    const key = this.keyAt(slot);
    if (key) this.handlers?.onStar(key);
  }
}
