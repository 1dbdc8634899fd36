// Swiping a message row to the left reveals its actions; a far swipe deletes.
// The controller works on the row's elements directly: every pointer move
// writes the body's transform and the tray's width, and the list never
// re-renders for it. One shared slot keeps a single tray open at a time.
import type { MessageKey } from "../../store/keys";
import {
  SETTLE_MS,
  TRAY_WIDTH,
  clampOffset,
  decideAxis,
  settleOnRelease,
  swipeLimits,
  vibrate,
  type Axis,
  type SwipeLimits,
} from "./gestures";

export type SwipePhase = "closed" | "dragging" | "open" | "closing" | "committing";

export interface SwipeHost {
  row: HTMLElement;
  body: HTMLElement;
  tray: HTMLElement;
  // The key and whether a far swipe may delete it, read at the press.
  keyNow(): MessageKey;
  canCommit(key: MessageKey): boolean;
  onCommit(key: MessageKey): void;
  reducedMotion(): boolean;
  now?(): number;
}

interface Press {
  pointerId: number;
  x: number;
  y: number;
  startOffset: number;
  limits: SwipeLimits;
  axis: Axis;
  lastX: number;
  lastT: number;
  velocity: number;
  key: MessageKey;
}

let openRow: SwipeController | null = null;

const SWALLOW_MS = 800;

// Closes whichever tray is open (scrolling the list, leaving the phone layout).
export function closeOpenTray(): void {
  openRow?.close();
}

export function openTray(): SwipeController | null {
  return openRow;
}

export class SwipeController {
  phase: SwipePhase = "closed";
  offset = 0;
  // The key the open tray acts on: the one captured at the press that opened it.
  trayKey: MessageKey | null = null;
  private press: Press | null = null;
  // The click that a press ends in is swallowed; a press that ends in no
  // click (a drag) must not swallow a later one, so the mark lasts until the
  // next press or for a moment.
  private swallowUntil = 0;
  private settleTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly off: (() => void)[] = [];

  constructor(private readonly h: SwipeHost) {
    const row = h.row;
    const on = <K extends keyof HTMLElementEventMap>(el: EventTarget, type: K, fn: (e: HTMLElementEventMap[K]) => void, opts?: AddEventListenerOptions) => {
      el.addEventListener(type, fn as EventListener, opts);
      this.off.push(() => el.removeEventListener(type, fn as EventListener, opts));
    };
    on(row, "pointerdown", (e) => this.down(e));
    on(row, "pointermove", (e) => this.move(e));
    on(row, "pointerup", (e) => this.up(e, false));
    on(row, "pointercancel", (e) => this.up(e, true));
    on(row, "click", (e) => {
      if (performance.now() > this.swallowUntil) return;
      this.swallowUntil = 0;
      e.stopPropagation();
      e.preventDefault();
    }, { capture: true });
    this.paint(false);
  }

  private time(e: Event): number {
    return this.h.now ? this.h.now() : e.timeStamp || performance.now();
  }

  // The click that follows this press must not open the message.
  swallowNextClick(): void {
    this.swallowUntil = performance.now() + SWALLOW_MS;
  }

  // The press ended some other way (a long press fired).
  abandonPress(): void {
    if (!this.press) return;
    const dragging = this.phase === "dragging";
    this.press = null;
    if (dragging) this.settle(this.offset >= TRAY_WIDTH / 2 ? "open" : "closed");
  }

  private down(e: PointerEvent): void {
    this.swallowUntil = 0;
    if (e.pointerType === "mouse" && e.button !== 0) return;
    if ((e.target as Element | null)?.closest?.(".swipe-tray")) return;
    if (this.phase === "closing" || this.phase === "committing") return;
    if (openRow && openRow !== this) {
      openRow.close();
      this.swallowNextClick();
    }
    const key = this.h.keyNow();
    const width = this.h.row.getBoundingClientRect().width || this.h.row.clientWidth || 0;
    const limits = swipeLimits(width, this.h.canCommit(key));
    const t = this.time(e);
    this.press = {
      pointerId: e.pointerId,
      x: e.clientX,
      y: e.clientY,
      startOffset: this.offset,
      limits,
      axis: "undecided",
      lastX: e.clientX,
      lastT: t,
      velocity: 0,
      key: this.phase === "open" && this.trayKey ? this.trayKey : key,
    };
  }

  private move(e: PointerEvent): void {
    const p = this.press;
    if (!p || e.pointerId !== p.pointerId) return;
    const dx = e.clientX - p.x;
    if (p.axis === "undecided") {
      p.axis = decideAxis(dx, e.clientY - p.y);
      if (p.axis === "undecided") return;
      if (p.axis === "vertical") {
        // The list scrolls; this press is no swipe.
        this.press = null;
        return;
      }
      try {
        this.h.row.setPointerCapture(e.pointerId);
      } catch {
        // Capture keeps the moves coming outside the row; without it they still do inside.
      }
      this.setPhase("dragging");
    }
    const t = this.time(e);
    const dt = t - p.lastT;
    if (dt > 0) p.velocity = (e.clientX - p.lastX) / dt;
    p.lastX = e.clientX;
    p.lastT = t;
    const before = this.offset;
    this.offset = clampOffset(p.startOffset - dx, p.limits);
    const th = p.limits.threshold;
    if (th !== null && before < th && this.offset >= th) vibrate();
    this.paint(false);
    this.h.tray.toggleAttribute("data-committing", th !== null && this.offset >= th);
  }

  private up(e: PointerEvent, cancelled: boolean): void {
    const p = this.press;
    if (!p || e.pointerId !== p.pointerId) return;
    this.press = null;
    if (p.axis !== "horizontal") {
      if (this.phase === "open") {
        this.close();
        this.swallowNextClick();
      }
      return;
    }
    // A drag is never a click.
    if (!cancelled) this.swallowNextClick();
    const outcome = settleOnRelease({
      offset: this.offset,
      velocity: p.velocity,
      lastMoveAge: this.time(e) - p.lastT,
      threshold: p.limits.threshold,
      cancelled,
    });
    if (outcome === "commit") this.commit(p.key, p.limits.max);
    else {
      if (outcome === "open") this.trayKey = p.key;
      this.settle(outcome);
    }
  }

  private setPhase(phase: SwipePhase): void {
    this.phase = phase;
    this.h.row.setAttribute("data-swipe", phase);
  }

  private paint(animated: boolean): void {
    const { body, tray } = this.h;
    const transition = animated && !this.h.reducedMotion() ? "transform 0.2s ease, width 0.2s ease" : "none";
    body.style.transition = transition === "none" ? "none" : "transform 0.2s ease";
    tray.style.transition = transition === "none" ? "none" : "width 0.2s ease";
    body.style.transform = this.offset ? `translateX(${-this.offset}px)` : "";
    tray.style.width = this.offset + "px";
  }

  private clearTimer(): void {
    if (this.settleTimer !== null) clearTimeout(this.settleTimer);
    this.settleTimer = null;
  }

  private settle(to: "open" | "closed"): void {
    this.clearTimer();
    this.h.tray.removeAttribute("data-committing");
    if (to === "open") {
      this.offset = TRAY_WIDTH;
      if (openRow && openRow !== this) openRow.close();
      // The module keeps the one row whose tray is open.
      // eslint-disable-next-line @typescript-eslint/no-this-alias
      openRow = this;
      this.setPhase("open");
      this.paint(true);
      return;
    }
    this.close();
  }

  close(): void {
    if (openRow === this) openRow = null;
    this.trayKey = null;
    this.press = null;
    this.h.tray.removeAttribute("data-committing");
    if (this.phase === "closed" && this.offset === 0) return;
    if (this.phase === "committing") return;
    this.clearTimer();
    this.offset = 0;
    this.setPhase("closing");
    this.paint(true);
    this.settleTimer = setTimeout(() => {
      this.settleTimer = null;
      this.setPhase("closed");
    }, SETTLE_MS);
  }

  private commit(key: MessageKey, max: number): void {
    this.clearTimer();
    if (openRow === this) openRow = null;
    this.trayKey = null;
    this.setPhase("committing");
    this.offset = Math.max(this.offset, max);
    this.paint(true);
    this.settleTimer = setTimeout(() => {
      this.settleTimer = null;
      this.offset = 0;
      this.setPhase("closed");
      this.paint(false);
      this.h.tray.removeAttribute("data-committing");
      this.h.onCommit(key);
    }, SETTLE_MS);
  }

  destroy(): void {
    const committing = this.phase === "committing" ? this.settleTimer : null;
    if (openRow === this) openRow = null;
    for (const f of this.off) f();
    this.off.length = 0;
    // A commit under way still deletes its message.
    if (!committing) {
      this.clearTimer();
      this.offset = 0;
      this.phase = "closed";
      this.h.row.removeAttribute("data-swipe");
      this.h.body.style.transform = "";
      this.h.tray.style.width = "";
    }
  }
}

// Presses outside the open row close its tray; presses on another row are
// left to that row, which closes it and swallows its own click.
export function installTrayDismiss(doc: Document = document): () => void {
  const onDown = (e: PointerEvent) => {
    const open = openRow;
    if (!open) return;
    const t = e.target as Element | null;
    if (t?.closest?.(".msg-row")) return;
    open.close();
  };
  doc.addEventListener("pointerdown", onDown, true);
  return () => doc.removeEventListener("pointerdown", onDown, true);
}
