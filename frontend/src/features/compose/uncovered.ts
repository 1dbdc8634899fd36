// Keeps Tab off the controls that the desktop compose sheet lies over: the
// sheet floats over the list and the reader without making them inert, so
// the browser's tab order would stop on controls the user cannot see. A Tab
// whose next stop is covered goes on to the next one in that direction that
// can be seen (the sheet's own controls included); the sheet traps nothing.
import { tabStops } from "../common/Modal";

type Rect = { left: number; top: number; right: number; bottom: number };

// Whether the element lies wholly under `over`: its centre and its corners
// (a pixel inside) all fall within it.
export function coveredBy(el: Element, over: Rect): boolean {
  if (over.right - over.left <= 0 || over.bottom - over.top <= 0) return false;
  const r = el.getBoundingClientRect();
  const inside = (x: number, y: number) => x >= over.left && x <= over.right && y >= over.top && y <= over.bottom;
  const x0 = Math.min(r.left + 1, r.right);
  const x1 = Math.max(r.right - 1, r.left);
  const y0 = Math.min(r.top + 1, r.bottom);
  const y1 = Math.max(r.bottom - 1, r.top);
  return [
    [(r.left + r.right) / 2, (r.top + r.bottom) / 2],
    [x0, y0],
    [x1, y0],
    [x0, y1],
    [x1, y1],
  ].every(([x, y]) => inside(x, y));
}

// The stop Tab (or Shift+Tab) should reach from `from`, or null to let the
// browser go on as it would.
export function nextUncovered(stops: HTMLElement[], from: Element, back: boolean, sheet: HTMLElement): HTMLElement | null {
  const at = stops.indexOf(from as HTMLElement);
  if (at < 0) return null;
  const rect = sheet.getBoundingClientRect();
  const hidden = (el: HTMLElement) => !sheet.contains(el) && coveredBy(el, rect);
  const step = back ? -1 : 1;
  const natural = stops[at + step];
  if (!natural || !hidden(natural)) return null;
  for (let i = at + step * 2; i >= 0 && i < stops.length; i += step) {
    if (!hidden(stops[i])) return stops[i];
  }
  // Nothing visible further on: round to the other end, as the page's
  // order would after the browser's own controls.
  for (let i = back ? stops.length - 1 : 0; i !== at; i += step) {
    if (!hidden(stops[i])) return stops[i];
  }
  return null;
}

// Watches Tab on the page while the sheet is shown; the function returned stops.
export function keepTabOffCovered(sheet: HTMLElement): () => void {
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== "Tab" || e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey) return;
    const from = document.activeElement;
    if (!from) return;
    const to = nextUncovered(tabStops(document.body), from, e.shiftKey, sheet);
    if (!to) return;
    e.preventDefault();
    to.focus();
  };
  document.addEventListener("keydown", onKey);
  return () => document.removeEventListener("keydown", onKey);
}
