// The phone's gestures on one message row: the swipe tray and the long press.
// Both work on native listeners so that a gesture never re-renders the row.
import { useEffect, useRef, type RefObject } from "react";
import type { MessageKey } from "../../store/keys";
import { LongPress } from "./gestures";
import { SwipeController } from "./swipe";

export interface RowGestureOptions {
  row: RefObject<HTMLElement | null>;
  body: RefObject<HTMLElement | null>;
  tray: RefObject<HTMLElement | null>;
  messageKey: MessageKey;
  swipe: boolean;
  canCommit: (key: MessageKey) => boolean;
  onCommit: (key: MessageKey) => void;
  onLongPress?: (key: MessageKey) => void;
}

export function prefersReducedMotion(): boolean {
  return typeof window !== "undefined" && !!window.matchMedia?.("(prefers-reduced-motion: reduce)").matches;
}

export function useRowGestures(o: RowGestureOptions): RefObject<SwipeController | null> {
  const latest = useRef(o);
  latest.current = o;
  const controller = useRef<SwipeController | null>(null);

  useEffect(() => {
    const row = o.row.current;
    const body = o.body.current;
    const tray = o.tray.current;
    if (!o.swipe || !row || !body || !tray) return;
    const c = new SwipeController({
      row,
      body,
      tray,
      keyNow: () => latest.current.messageKey,
      canCommit: (k) => latest.current.canCommit(k),
      onCommit: (k) => latest.current.onCommit(k),
      reducedMotion: prefersReducedMotion,
    });
    controller.current = c;
    return () => {
      c.destroy();
      if (controller.current === c) controller.current = null;
    };
    // The elements live as long as the row; only turning swipe on or off matters.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [o.swipe]);

  const withLongPress = !!o.onLongPress;
  useEffect(() => {
    const row = o.row.current;
    if (!withLongPress || !row) return;
    let key: MessageKey = latest.current.messageKey;
    let pointer = -1;
    // Until when the click that ends a fired long press is swallowed.
    let swallowUntil = 0;
    const lp = new LongPress(() => {
      pointer = -1;
      swallowUntil = performance.now() + 60_000;
      controller.current?.abandonPress();
      latest.current.onLongPress?.(key);
    });
    const down = (e: PointerEvent) => {
      swallowUntil = 0;
      if (e.pointerType === "mouse" && e.button !== 0) return;
      if ((e.target as Element | null)?.closest?.(".swipe-tray, .row-check")) return;
      key = latest.current.messageKey;
      pointer = e.pointerId;
      lp.start(e.clientX, e.clientY);
    };
    const move = (e: PointerEvent) => {
      if (e.pointerId === pointer) lp.move(e.clientX, e.clientY);
    };
    const end = (e: PointerEvent) => {
      // The click, if any, follows the release at once.
      if (swallowUntil) swallowUntil = Math.min(swallowUntil, performance.now() + 800);
      if (e.pointerId !== pointer) return;
      pointer = -1;
      lp.cancel();
    };
    const click = (e: MouseEvent) => {
      if (performance.now() > swallowUntil) return;
      swallowUntil = 0;
      e.stopPropagation();
      e.preventDefault();
    };
    const menu = (e: Event) => e.preventDefault();
    row.addEventListener("pointerdown", down);
    row.addEventListener("pointermove", move);
    row.addEventListener("pointerup", end);
    row.addEventListener("pointercancel", end);
    row.addEventListener("pointerleave", end);
    row.addEventListener("click", click, true);
    row.addEventListener("contextmenu", menu);
    return () => {
      lp.cancel();
      row.removeEventListener("pointerdown", down);
      row.removeEventListener("pointermove", move);
      row.removeEventListener("pointerup", end);
      row.removeEventListener("pointercancel", end);
      row.removeEventListener("pointerleave", end);
      row.removeEventListener("click", click, true);
      row.removeEventListener("contextmenu", menu);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [withLongPress]);

  return controller;
}
