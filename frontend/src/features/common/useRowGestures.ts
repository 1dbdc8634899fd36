// The phone's gestures on one message row: the swipe tray and the long press.
// Both work on native listeners so that a gesture never re-renders the row.
import { useEffect, useRef, type RefObject } from "react";
import type { MessageKey } from "../../store/keys";
import { useLongPress } from "./longPress";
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
  }, [o.swipe, o.row, o.body, o.tray]);

  // The long press acts on the key the row showed when the press began.
  const pressed = useRef<MessageKey>(o.messageKey);
  useLongPress(o.row, !!o.onLongPress, {
    accepts: (target) => !target?.closest?.(".swipe-tray, .row-check"),
    onStart: () => {
      pressed.current = latest.current.messageKey;
    },
    onFire: () => {
      controller.current?.abandonPress();
      latest.current.onLongPress?.(pressed.current);
    },
  });

  return controller;
}
