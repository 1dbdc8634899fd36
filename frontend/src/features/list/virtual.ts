// The arithmetic of the virtual list: which rows exist as elements for a
// scroll position, the layout of results grouped by folder, and how far to
// scroll to bring an item into view.
import type { MessageKey } from "../../store/keys";

export const ROW_HEIGHT = 64;
export const HEADER_HEIGHT = 34;
export const OVERSCAN = 10;
export const NEAR_END_PX = 256;
export const FALLBACK_VIEWPORT = 600;

export interface Window {
  first: number; // first rendered item
  last: number; // one past the last rendered item
  top: number; // top offset of the first rendered item
  total: number; // total height
}

export function flatWindow(n: number, scrollTop: number, height: number): Window {
  const h = height > 0 ? height : FALLBACK_VIEWPORT;
  const firstVisible = Math.floor(Math.max(0, scrollTop) / ROW_HEIGHT);
  const visible = Math.ceil(h / ROW_HEIGHT) + 1;
  const first = Math.min(n, Math.max(0, firstVisible - OVERSCAN));
  const last = Math.min(n, firstVisible + visible + OVERSCAN);
  return { first, last: Math.max(first, last), top: first * ROW_HEIGHT, total: n * ROW_HEIGHT };
}

// How many items a window can hold at most for a viewport height: rows at
// least 64 px tall in a flat list, headers of 34 px in a sectioned one, plus
// the overscan either side. Item i of a window is drawn in slot i modulo this,
// so the items a window holds always have slots of their own, and an item
// keeps its slot as long as it stays in the window.
export function windowSlots(height: number, sectioned: boolean): number {
  const h = height > 0 ? height : FALLBACK_VIEWPORT;
  return sectioned ? Math.ceil(h / HEADER_HEIGHT) + 2 + 2 * OVERSCAN : Math.ceil(h / ROW_HEIGHT) + 1 + 2 * OVERSCAN;
}

export type LayoutItem =
  | { kind: "header"; folderKey: string; accountId: string; folderId: number; keys: MessageKey[]; top: number }
  | { kind: "row"; key: MessageKey; section: number; top: number };

export interface SectionLayout {
  items: LayoutItem[];
  headers: number[]; // item index of each section's header
  rowItem: Map<MessageKey, number>;
  total: number;
}

// Groups the result keys by folder in order of first appearance.
export function sectionLayout(keys: MessageKey[]): SectionLayout {
  const groups = new Map<string, MessageKey[]>();
  for (const k of keys) {
    const last = k.lastIndexOf("/");
    const folderKey = last > 0 ? k.slice(0, last) : k;
    const g = groups.get(folderKey);
    if (g) g.push(k);
    else groups.set(folderKey, [k]);
  }
  const items: LayoutItem[] = [];
  const headers: number[] = [];
  const rowItem = new Map<MessageKey, number>();
  let top = 0;
  for (const [folderKey, ks] of groups) {
    const slash = folderKey.lastIndexOf("/");
    headers.push(items.length);
    items.push({
      kind: "header",
      folderKey,
      accountId: slash >= 0 ? folderKey.slice(0, slash) : folderKey,
      folderId: slash >= 0 ? Number(folderKey.slice(slash + 1)) || 0 : 0,
      keys: ks,
      top,
    });
    top += HEADER_HEIGHT;
    const section = headers.length - 1;
    for (const k of ks) {
      rowItem.set(k, items.length);
      items.push({ kind: "row", key: k, section, top });
      top += ROW_HEIGHT;
    }
  }
  return { items, headers, rowItem, total: top };
}

// The last item whose top is at or above a position.
export function itemAt(layout: SectionLayout, pos: number): number {
  const items = layout.items;
  if (items.length === 0 || pos <= 0) return 0;
  let lo = 0;
  let hi = items.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >>> 1;
    if (items[mid].top <= pos) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

export function sectionWindow(layout: SectionLayout, scrollTop: number, height: number): Window {
  const h = height > 0 ? height : FALLBACK_VIEWPORT;
  const n = layout.items.length;
  if (n === 0) return { first: 0, last: 0, top: 0, total: 0 };
  const first = Math.max(0, itemAt(layout, scrollTop) - OVERSCAN);
  const last = Math.min(n, itemAt(layout, scrollTop + h) + 1 + OVERSCAN);
  return { first, last, top: layout.items[first].top, total: layout.total };
}

export function isNearEnd(rows: number, scrollTop: number, height: number, total: number): boolean {
  const h = height > 0 ? height : FALLBACK_VIEWPORT;
  return rows > 0 && scrollTop + h >= total - NEAR_END_PX;
}

// The scroll position that brings [top, bottom) into view below a padding;
// null when it is in view already.
export function scrollIntoView(
  top: number,
  bottom: number,
  scrollTop: number,
  height: number,
  padding = 0,
  mode: "auto" | "center" = "auto",
): number | null {
  if (mode === "center") {
    const space = height - padding;
    return Math.max(0, top - padding - Math.max(0, (space - (bottom - top)) / 2));
  }
  if (top < scrollTop + padding) return Math.max(0, top - padding);
  if (bottom > scrollTop + height) {
    // A span taller than the viewport is shown from its first item.
    return Math.max(0, Math.min(bottom - height, top - padding));
  }
  return null;
}

// The pinned section header of a sectioned list: which section, and how far
// the next header pushes it up.
export function pinnedHeader(layout: SectionLayout, scrollTop: number): { section: number; shift: number } | null {
  if (layout.headers.length === 0 || scrollTop <= 0) return null;
  let section = 0;
  for (let i = 0; i < layout.headers.length; i++) {
    if (layout.items[layout.headers[i]].top <= scrollTop) section = i;
    else break;
  }
  const next = layout.headers[section + 1];
  const nextTop = next !== undefined ? layout.items[next].top : Infinity;
  return { section, shift: Math.max(0, HEADER_HEIGHT - (nextTop - scrollTop)) };
}

// The element id of a row: "msg-row-" and the key with every character
// outside A-Z a-z 0-9 _ - written as "." + hex code + ".".
export function rowId(key: MessageKey): string {
  let out = "msg-row-";
  let from = 0;
  for (let i = 0; i < key.length; i++) {
    const c = key.charCodeAt(i);
    const plain = (c >= 48 && c <= 57) || (c >= 65 && c <= 90) || (c >= 97 && c <= 122) || c === 95 || c === 45;
    if (plain) continue;
    out += key.slice(from, i);
    // A character outside the basic plane is written whole (its two units).
    const cp = key.codePointAt(i) ?? 0;
    out += "." + cp.toString(16) + ".";
    if (cp > 0xffff) i++;
    from = i + 1;
  }
  return out + key.slice(from);
}
