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
import type { MouseEvent as ReactMouseEvent } from "react";
import type { AppStore } from "../../store/appStore";
import type { Readable } from "../../store/createStore";
import type { MessageKey } from "../../store/keys";
import type { LogoStore } from "../common/logos";
import type { DrawnView } from "./listScroll";
import { paintRow, paintStar, rowChanged, starChanged, type RowLook } from "./rowPaint";
import { ROW_HEIGHT, flatWindow, sectionWindow, type SectionLayout, type Window } from "./virtual";

export interface SlotItem {
  key: MessageKey;
  top: number;
}

// What the slots draw from: the list's rows (or its results by folder) and
// the pool's size. Item i of a window is drawn in slot i modulo the size.
export interface PoolSource {
  rows: MessageKey[];
  layout: SectionLayout | null;
  slots: number;
}

// What each slot holds for a window; null for a slot it leaves empty or
// that holds a section header.
export function slotItems(source: PoolSource, win: Window): (SlotItem | null)[] {
  return fillSlots([], [], source, win);
}

// The same into `items`, with the slot records of `records` changed in place
// (a draw leaves nothing behind for the collector).
function fillSlots(items: (SlotItem | null)[], records: SlotItem[], source: PoolSource, win: Window): (SlotItem | null)[] {
  const { rows, layout, slots } = source;
  items.length = slots;
  items.fill(null);
  for (let i = win.first; i < win.last; i++) {
    let key: MessageKey;
    let top: number;
    if (layout) {
      const it = layout.items[i];
      if (it.kind !== "row") continue;
      key = it.key;
      top = it.top;
    } else {
      key = rows[i];
      top = i * ROW_HEIGHT;
    }
    const slot = i % slots;
    const r = (records[slot] ??= { key, top });
    r.key = key;
    r.top = top;
    items[slot] = r;
  }
  return items;
}

export interface PoolLook {
  selected: MessageKey | null;
  chosen: ReadonlySet<MessageKey>;
  checkbox: boolean;
  showAccount: boolean;
}

export interface PoolHandlers {
  onRowClick: (key: MessageKey, e: ReactMouseEvent) => void;
  onRowPress: (key: MessageKey, e: ReactMouseEvent) => void;
  onCheck: (key: MessageKey) => void;
  onStar: (key: MessageKey) => void;
}

// Where the star button lies over its row: the place the row keeps for it at
// the end of its last line.
export const STAR_TOP = 41;

export class RowPool {
  private rows: (HTMLElement | null)[] = [];
  private stars: (HTMLButtonElement | null)[] = [];
  private source: PoolSource | null = null;
  // What each slot holds, as last drawn.
  private items: (SlotItem | null)[] = [];
  private records: SlotItem[] = [];
  private rowLook: RowLook = { top: 0, selected: false, checked: false, hovered: false, checkbox: false, showAccount: false, swipe: false };
  private look: PoolLook = { selected: null, chosen: new Set(), checkbox: false, showAccount: false };
  handlers: PoolHandlers | null = null;
  private hovered = -1;
  private pointer: { x: number; y: number } | null = null;
  private settle: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly store: AppStore,
    private readonly logos: LogoStore,
    private readonly drawn: Readable<DrawnView>,
  ) {}

  private readonly redraw = () => this.draw();

  // Redraws on every change of the store, the logos or the drawn position
  // until the returned function is called (a draw writes only what changed).
  attach(): () => void {
    const redraw = this.redraw;
    const a = this.store.subscribe(redraw);
    const b = this.logos.subscribe(redraw);
    const c = this.drawn.subscribe(redraw);
    return () => {
      a();
      b();
      c();
      if (this.settle) clearTimeout(this.settle);
      this.settle = null;
    };
  }

  // Follows the pointer over the listbox that holds the rows until the
  // returned function is called. Native listeners on the listbox alone: the
  // rows moving under a resting pointer as the list scrolls cost nothing.
  watchPointer(listbox: HTMLElement): () => void {
    const move = (e: MouseEvent) => {
      this.pointer = { x: e.clientX, y: e.clientY };
      if (this.settle) return;
      const row = (e.target as Element | null)?.closest?.(".msg-row");
      this.setHovered(row ? this.rows.indexOf(row as HTMLElement) : -1);
    };
    const leave = () => {
      this.pointer = null;
      this.setHovered(-1);
    };
    // As the rows move under the pointer the browser tells of each row it
    // enters and leaves; nothing of the page follows those (the pool marks the
    // row), so they end here rather than in the framework's handling of them.
    const boundary = (e: Event) => e.stopPropagation();
    const boundaries = ["mouseover", "mouseout", "pointerover", "pointerout"];
    listbox.addEventListener("mousemove", move, { passive: true });
    listbox.addEventListener("mouseleave", leave);
    for (const type of boundaries) listbox.addEventListener(type, boundary);
    return () => {
      listbox.removeEventListener("mousemove", move);
      listbox.removeEventListener("mouseleave", leave);
      for (const type of boundaries) listbox.removeEventListener(type, boundary);
    };
  }

  // A frame of a scroll: rows move under the pointer.
  scrolled() {
    this.setHovered(-1);
    if (this.settle) clearTimeout(this.settle);
    this.settle = setTimeout(() => {
      this.settle = null;
      const at = this.pointer ? document.elementFromPoint?.(this.pointer.x, this.pointer.y)?.closest(".msg-row") : null;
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
    if (el) starChanged(el);
    this.stars[slot] = el;
  }

  keyAt(slot: number): MessageKey | null {
    return this.items[slot]?.key ?? null;
  }

  // What the slots draw from and the list's look, after a render of the rows
  // (null: no slots, the phone's rows draw themselves).
  set(source: PoolSource | null, look: PoolLook) {
    this.source = source;
    this.look = look;
    this.draw();
  }

  draw() {
    const src = this.source;
    if (src) {
      const { top, height } = this.drawn.getState();
      const win = src.layout ? sectionWindow(src.layout, top, height) : flatWindow(src.rows.length, top, height);
      fillSlots(this.items, this.records, src, win);
    } else this.items.length = 0;
    const s = this.store.getState();
    const { selected, chosen, checkbox, showAccount } = this.look;
    const look = this.rowLook;
    for (let slot = 0; slot < this.rows.length; slot++) {
      const row = this.rows[slot];
      const item = this.items[slot] ?? null;
      if (row) {
        const key = item?.key ?? null;
        look.top = item?.top ?? 0;
        look.selected = key !== null && key === selected;
        look.checked = key !== null && chosen.has(key);
        look.hovered = slot === this.hovered;
        look.checkbox = checkbox;
        look.showAccount = showAccount;
        paintRow(row, key, s, look, this.logos, this.redraw);
      }
      const star = this.stars[slot];
      if (star) paintStar(star, item ? s.entities.get(item.key) : undefined, (item?.top ?? 0) + STAR_TOP);
    }
  }

  click(slot: number, e: ReactMouseEvent) {
    const key = this.keyAt(slot);
    if (key) this.handlers?.onRowClick(key, e);
  }

  press(slot: number, e: ReactMouseEvent) {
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
