// Where the toasts stand: never over the controls of an open compose sheet
// or dialog. Beside the sheet when there is room for a toast there, else
// above it; a sheet that fills the window (the phone's) leaves only the space
// just above its foot, over the message text. Over an open dialog the stack
// keeps to a place of the window where it meets none of the dialog's
// controls.
import { useLayoutEffect, useState, type CSSProperties, type RefObject } from "react";
import { useAppState } from "../page/context";

interface Box {
  left: number;
  top: number;
}

export interface Rect extends Box {
  right: number;
  bottom: number;
}

// Gap between the stack and the sheet, and between the stack and the window's edge.
const GAP = 16;
const EDGE = 16;
// The narrowest stack worth putting beside a sheet, the widest toast, and
// the height of one toast of one line.
const MIN_WIDTH = 240;
const MAX_WIDTH = 420;
const MIN_HEIGHT = 48;

// The stack's placement for a sheet at `sheet` (its foot at `foot`) in a
// window of the given size; undefined keeps the stack in its usual corner.
export function clearance(sheet: Box | null, foot: Box | null, width: number, height: number): CSSProperties | undefined {
  if (!sheet) return undefined;
  const beside = sheet.left - GAP - EDGE;
  if (beside >= MIN_WIDTH) return { right: width - sheet.left + GAP, maxWidth: Math.min(MAX_WIDTH, beside) };
  const above = sheet.top - GAP / 2 - EDGE / 2;
  // The newest toasts stay at the bottom, the oldest are cut off at the top.
  const over = { overflow: "hidden", justifyContent: "flex-end" } as const;
  if (above >= MIN_HEIGHT) return { bottom: height - sheet.top + GAP / 2, maxHeight: above, ...over };
  if (foot) return { bottom: height - foot.top + GAP / 2, maxHeight: Math.max(MIN_HEIGHT, foot.top - GAP), ...over };
  return undefined;
}

// The stack's usual corner: its right and bottom distances from the window's
// edges (above the status bar), as the sheet places it.
const CORNER = { right: 16, bottom: 36 };

function meets(a: Rect, b: Rect): boolean {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// The stack's box where placement `p` puts a stack of this size.
export function stackBox(p: CSSProperties | undefined, size: { width: number; height: number }, width: number, height: number): Rect {
  const num = (v: unknown) => (typeof v === "number" ? v : undefined);
  const w = Math.min(size.width, num(p?.maxWidth) ?? size.width);
  const h = Math.min(size.height, num(p?.maxHeight) ?? size.height);
  const left = num(p?.left);
  const top = num(p?.top);
  const right = left !== undefined ? left + w : width - (num(p?.right) ?? CORNER.right);
  const bottom = top !== undefined ? top + h : height - (num(p?.bottom) ?? CORNER.bottom);
  return { left: right - w, top: bottom - h, right, bottom };
}

// The first placement, of the given one (undefined: the usual corner) and
// then the window's bottom centre and left and its top right, centre and
// left, where the stack meets none of `controls`; where each meets some, the
// one that meets the fewest.
export function clearOf(
  controls: Rect[],
  given: CSSProperties | undefined,
  size: { width: number; height: number },
  width: number,
  height: number,
): CSSProperties | undefined {
  if (controls.length === 0 || size.width === 0 || size.height === 0) return given;
  const w = Math.min(size.width, MAX_WIDTH, width - 2 * EDGE);
  const mid = Math.max(EDGE, Math.round((width - w) / 2));
  const candidates: (CSSProperties | undefined)[] = [
    given,
    { left: mid, right: "auto", bottom: CORNER.bottom },
    { left: EDGE, right: "auto", bottom: CORNER.bottom },
    { right: EDGE, top: EDGE, bottom: "auto" },
    { left: mid, right: "auto", top: EDGE, bottom: "auto" },
    { left: EDGE, right: "auto", top: EDGE, bottom: "auto" },
  ];
  let best = given;
  let fewest = Infinity;
  for (const c of candidates) {
    const box = stackBox(c, size, width, height);
    const n = controls.filter((r) => meets(r, box)).length;
    if (n === 0) return c;
    if (n < fewest) {
      fewest = n;
      best = c;
    }
  }
  return best;
}

const CONTROLS = 'button, input, select, textarea, a[href], [role="tab"], [role="switch"], [tabindex]:not([tabindex="-1"])';

// The boxes of the controls of the open dialogs, those that show (the
// compose sheet's are kept clear by `clearance`).
function openControls(): Rect[] {
  const out: Rect[] = [];
  const roots = document.querySelectorAll<HTMLElement>('[aria-modal="true"]:not(.compose-sheet)');
  for (const root of roots) {
    for (const el of root.querySelectorAll<HTMLElement>(CONTROLS)) {
      const r = el.getBoundingClientRect();
      if (r.width > 0 && r.height > 0) out.push(r);
    }
  }
  return out;
}

// The stack's placement for the sheet and dialogs shown now, followed as they
// open, close and change size, and as the window and the stack (`stack`, its
// toasts given by `toasts`) change.
export function useToastPlace(stack: RefObject<HTMLElement | null>, toasts: unknown): CSSProperties | undefined {
  // The sheet in front while it shows (a sheet being sent is hidden).
  const shown = useAppState((s) => {
    const id = s.compose.active;
    const sh = id ? s.compose.sheets[id] : undefined;
    if (!sh || sh.minimized) return "";
    return id + ":" + (sh.progress?.phase ?? "");
  });
  const [place, setPlace] = useState<CSSProperties | undefined>(undefined);
  const hasToasts = Array.isArray(toasts) ? toasts.length > 0 : !!toasts;
  useLayoutEffect(() => {
    const sheet = shown ? document.querySelector<HTMLElement>(".compose-sheet") : null;
    if (!sheet && !hasToasts) {
      setPlace(undefined);
      return;
    }
    let frame = 0;
    const update = () => {
      frame = 0;
      const foot = sheet?.querySelector<HTMLElement>(".compose-foot");
      const beside = sheet ? clearance(sheet.getBoundingClientRect(), foot?.getBoundingClientRect() ?? null, window.innerWidth, window.innerHeight) : undefined;
      const el = stack.current;
      const size = el ? { width: el.offsetWidth, height: el.offsetHeight } : { width: 0, height: 0 };
      const next = clearOf(openControls(), beside, size, window.innerWidth, window.innerHeight);
      setPlace((prev) => (JSON.stringify(prev) === JSON.stringify(next) ? prev : next));
    };
    const soon = () => {
      if (!frame) frame = requestAnimationFrame(update);
    };
    update();
    window.addEventListener("resize", soon);
    const ro = typeof ResizeObserver === "function" ? new ResizeObserver(soon) : null;
    if (sheet) ro?.observe(sheet);
    if (stack.current) ro?.observe(stack.current);
    // Dialogs open and close anywhere in the page.
    const mo = hasToasts && typeof MutationObserver === "function" ? new MutationObserver(soon) : null;
    mo?.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ["aria-modal"] });
    return () => {
      if (frame) cancelAnimationFrame(frame);
      window.removeEventListener("resize", soon);
      ro?.disconnect();
      mo?.disconnect();
    };
  }, [shown, hasToasts, toasts, stack]);
  return place;
}
