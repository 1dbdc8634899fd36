// Pane sizes of the desktop frame, remembered in browser storage.
import { readStored, writeStored } from "../lib/storage";

export const PANES_KEY = "mailapp.panes.v1";

export const SIDEBAR = { def: 220, min: 180, max: 420 };
export const LIST = { def: 360, min: 280, max: 640 };
export const READER_MIN = 360;

export interface PaneSizes {
  sidebar: number;
  list: number;
}

// A stored value: a finite number not 0, clamped to its range; else the default.
function sized(v: unknown, r: { def: number; min: number; max: number }): number {
  const n = typeof v === "number" ? v : typeof v === "string" && v.trim() !== "" ? Number(v) : NaN;
  if (!Number.isFinite(n) || n === 0) return r.def;
  return Math.min(r.max, Math.max(r.min, n));
}

export function readPaneSizes(): PaneSizes {
  const raw = readStored(PANES_KEY);
  if (!raw) return { sidebar: SIDEBAR.def, list: LIST.def };
  try {
    const v: unknown = JSON.parse(raw);
    const o = v !== null && typeof v === "object" ? (v as Record<string, unknown>) : {};
    return { sidebar: sized(o.sidebar, SIDEBAR), list: sized(o.list, LIST) };
  } catch {
    return { sidebar: SIDEBAR.def, list: LIST.def };
  }
}

export function writePaneSizes(s: PaneSizes): void {
  writeStored(PANES_KEY, JSON.stringify(s));
}

// The width a pane takes while its splitter is dragged by d pixels in a frame
// of width w: clamped to its minimum and to the room the other panes leave
// (the upper bound wins over the lower one when they cross), never below 0;
// a width that is not a finite number keeps the start width. Widths are whole
// pixels, whatever fraction the pointer moved by.
export function dragWidth(
  pane: "sidebar" | "list",
  start: PaneSizes,
  d: number,
  w: number,
): number {
  const r = pane === "sidebar" ? SIDEBAR : LIST;
  const startWidth = pane === "sidebar" ? start.sidebar : start.list;
  const other = pane === "sidebar" ? start.list : start.sidebar;
  const want = Math.round(startWidth + (Number.isFinite(d) ? d : 0));
  const room = Number.isFinite(w) ? w - other - READER_MIN : r.max;
  const upper = Math.min(r.max, room);
  let width = Math.max(r.min, want);
  width = Math.min(upper, width);
  if (!Number.isFinite(width)) width = r.def;
  return Math.max(0, width);
}
