// The long press, bound to one element with native listeners, for every
// element that has one: message rows, folder rows and the accounts list's
// hold to clear. A press with a finger, a pen or the primary mouse button
// starts it; moving more than LONG_PRESS_SLOP px on either axis, lifting,
// cancelling or leaving before it fires cancels it. When it fires the device
// vibrates (see LongPress), and the click that follows is swallowed. The
// element's context menu is suppressed, and a context-menu event that comes
// from the held finger or follows a fired long press goes no further, so the
// element's own context-menu handler does not act a second time.
import { useEffect, useRef, type RefObject } from "react";
import { LONG_PRESS_MS, LongPress } from "./gestures";

export interface LongPressOptions {
  // How long the press must be held, in ms.
  delay?: number;
  // Whether a press that starts on this target counts (by default all do).
  accepts?: (target: Element | null, e: PointerEvent) => boolean;
  // Runs when a press starts one.
  onStart?: () => void;
  // Runs as soon as it fires.
  onFire?: () => void;
  // For presses that act on release: runs when a fired press lifts without
  // having moved beyond the slop or left the element.
  onRelease?: () => void;
  // Whether a press is being held (true from the press until it fires or is
  // cancelled).
  onHolding?: (held: boolean) => void;
}

// How long after the release of a fired long press its click may still come.
const CLICK_AFTER_RELEASE_MS = 800;

// Binds a long press to `el`; `options` is read at each event so that the
// caller can change its handlers. Returns the unbinding.
export function bindLongPress(el: HTMLElement, options: () => LongPressOptions): () => void {
  let pointer = -1;
  let touchLike = false;
  let held = false;
  // Until when the click that ends a fired long press is swallowed.
  let swallowUntil = 0;
  const setHeld = (on: boolean) => {
    if (held === on) return;
    held = on;
    options().onHolding?.(on);
  };
  const lp = new LongPress(() => {
    setHeld(false);
    swallowUntil = performance.now() + 60_000;
    const o = options();
    // A press that acts at once is over; one that acts on release is
    // followed until the finger lifts.
    if (!o.onRelease) pointer = -1;
    o.onFire?.();
  }, options().delay ?? LONG_PRESS_MS);

  const down = (e: PointerEvent) => {
    swallowUntil = 0;
    if (e.pointerType === "mouse" && e.button !== 0) return;
    const accepts = options().accepts;
    if (accepts && !accepts(e.target as Element | null, e)) return;
    pointer = e.pointerId;
    touchLike = e.pointerType !== "mouse";
    options().onStart?.();
    lp.start(e.clientX, e.clientY);
    setHeld(true);
  };
  const move = (e: PointerEvent) => {
    if (e.pointerId !== pointer) return;
    lp.move(e.clientX, e.clientY);
    if (!lp.holding) setHeld(false);
  };
  const end = (e: PointerEvent) => {
    if (swallowUntil) swallowUntil = Math.min(swallowUntil, performance.now() + CLICK_AFTER_RELEASE_MS);
    if (e.pointerId !== pointer) return;
    pointer = -1;
    const release = e.type === "pointerup" && lp.fired && lp.armed;
    lp.cancel();
    lp.armed = false;
    setHeld(false);
    if (release) options().onRelease?.();
  };
  const click = (e: MouseEvent) => {
    if (performance.now() > swallowUntil) return;
    swallowUntil = 0;
    e.stopPropagation();
    e.preventDefault();
  };
  const menu = (e: Event) => {
    e.preventDefault();
    if ((pointer !== -1 && touchLike) || performance.now() <= swallowUntil) e.stopPropagation();
  };
  // One signal removes every listener added here.
  const listening = new AbortController();
  const on = { signal: listening.signal };
  el.addEventListener("pointerdown", down, on);
  el.addEventListener("pointermove", move, on);
  el.addEventListener("pointerup", end, on);
  el.addEventListener("pointercancel", end, on);
  el.addEventListener("pointerleave", end, on);
  el.addEventListener("click", click, { ...on, capture: true });
  el.addEventListener("contextmenu", menu, on);
  return () => {
    lp.cancel();
    held = false;
    listening.abort();
  };
}

// The long press on a component's element while `enabled`; the options may
// change with every render.
export function useLongPress(el: RefObject<HTMLElement | null>, enabled: boolean, options: LongPressOptions): void {
  const latest = useRef(options);
  latest.current = options;
  useEffect(() => {
    const node = el.current;
    if (!enabled || !node) return;
    return bindLongPress(node, () => latest.current);
    // The element lives as long as the component; only enabling matters.
  }, [el, enabled]);
}
