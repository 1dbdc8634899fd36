// Where the toasts stand while a compose sheet is open: never over the
// sheet's controls. Beside the sheet when there is room for a toast there,
// else above it; a sheet that fills the window (the phone's) leaves only the
// space just above its foot, over the message text.
import { useLayoutEffect, useState, type CSSProperties } from "react";
import { useAppState } from "../app/context";

interface Box {
  left: number;
  top: number;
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

// The stack's placement for the sheet shown now, followed as the sheet and
// the window change size.
export function useSheetClearance(): CSSProperties | undefined {
  // The sheet in front while it shows (a sheet being sent is hidden).
  const shown = useAppState((s) => {
    const id = s.compose.active;
    const sh = id ? s.compose.sheets[id] : undefined;
    if (!sh || sh.minimized) return "";
    return id + ":" + (sh.progress?.phase ?? "");
  });
  const [place, setPlace] = useState<CSSProperties | undefined>(undefined);
  useLayoutEffect(() => {
    const sheet = shown ? document.querySelector<HTMLElement>(".compose-sheet") : null;
    if (!sheet) {
      setPlace(undefined);
      return;
    }
    const update = () => {
      const foot = sheet.querySelector<HTMLElement>(".compose-foot");
      const next = clearance(sheet.getBoundingClientRect(), foot?.getBoundingClientRect() ?? null, window.innerWidth, window.innerHeight);
      setPlace((prev) => (JSON.stringify(prev) === JSON.stringify(next) ? prev : next));
    };
    update();
    window.addEventListener("resize", update);
    const ro = typeof ResizeObserver === "function" ? new ResizeObserver(update) : null;
    ro?.observe(sheet);
    return () => {
      window.removeEventListener("resize", update);
      ro?.disconnect();
    };
  }, [shown]);
  return place;
}
