// The touch gestures' numbers and decisions, kept free of the DOM so that the
// thresholds can be checked on their own.

export const AXIS_SLOP = 8;
export const LONG_PRESS_MS = 500;
export const LONG_PRESS_SLOP = 10;
export const VIBRATE_MS = 10;
export const VELOCITY_MAX_AGE_MS = 100;
export const VELOCITY_DECIDES = 0.3;
export const TRAY_WIDTH = 204;
export const TRAY_ACTION = 68;
export const SETTLE_MS = 200;
export const PULL_MAX = 96;
export const PULL_TRIGGER = 64;
export const PULL_FADE = 48;
export const REFRESH_SHOWN_MS = 1200;

export type Axis = "undecided" | "horizontal" | "vertical";

// Nothing is decided while both movements stay within the slop; then the
// larger one wins (a tie counts as vertical, so the list keeps scrolling).
export function decideAxis(dx: number, dy: number): Axis {
  const ax = Math.abs(dx);
  const ay = Math.abs(dy);
  if (ax <= AXIS_SLOP && ay <= AXIS_SLOP) return "undecided";
  return ax > ay ? "horizontal" : "vertical";
}

export interface SwipeLimits {
  max: number;
  // The offset at which a release deletes; null where a swipe never deletes.
  threshold: number | null;
}

export function swipeLimits(rowWidth: number, canCommit: boolean): SwipeLimits {
  if (!canCommit) return { max: TRAY_WIDTH, threshold: null };
  return {
    max: Math.max(rowWidth, TRAY_WIDTH),
    threshold: Math.max(TRAY_WIDTH + TRAY_ACTION, Math.round(rowWidth * 0.65)),
  };
}

export function clampOffset(offset: number, limits: SwipeLimits): number {
  return Math.min(limits.max, Math.max(0, offset));
}

export type Settle = "closed" | "open" | "commit";

export interface Release {
  offset: number;
  // Horizontal px/ms of the last move (negative: towards the left).
  velocity: number;
  // How long ago the last move was, in ms.
  lastMoveAge: number;
  threshold: number | null;
  cancelled?: boolean;
}

export function settleOnRelease(r: Release): Settle {
  const v = r.cancelled || r.lastMoveAge > VELOCITY_MAX_AGE_MS ? 0 : r.velocity;
  if (!r.cancelled && r.threshold !== null && r.offset >= r.threshold) return "commit";
  if (v > VELOCITY_DECIDES) return "closed";
  if (v < -VELOCITY_DECIDES && r.offset > 0) return "open";
  if (r.offset >= TRAY_WIDTH / 2) return "open";
  return "closed";
}

// How far the list follows a pull for a finger travel (down is positive).
export function pullOffset(travel: number): number {
  if (!(travel > 0)) return 0;
  return Math.min(PULL_MAX, Math.round(travel * 0.5));
}

export function pullLabel(offset: number): string {
  return offset >= PULL_TRIGGER ? "Release to refresh" : "Pull to refresh";
}

export function pullOpacity(offset: number): number {
  return Math.min(1, offset / PULL_FADE);
}

export function vibrate(ms = VIBRATE_MS): void {
  try {
    if (typeof navigator !== "undefined" && typeof navigator.vibrate === "function") navigator.vibrate(ms);
  } catch {
    // Some browsers refuse without a user gesture; the vibration is a nicety.
  }
}

// A held press: fires after its delay (LONG_PRESS_MS unless given) unless
// moved beyond the slop, lifted or cancelled first. For presses that act on release, `armed` says whether
// the fired press still counts when the finger lifts.
export class LongPress {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private x = 0;
  private y = 0;
  fired = false;
  armed = false;

  constructor(
    private readonly onFire: () => void,
    private readonly delay: number = LONG_PRESS_MS,
  ) {}

  get holding(): boolean {
    return this.timer !== null;
  }

  start(x: number, y: number): void {
    this.cancel();
    this.x = x;
    this.y = y;
    this.fired = false;
    this.armed = false;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.fired = true;
      this.armed = true;
      vibrate();
      this.onFire();
    }, this.delay);
  }

  move(x: number, y: number): void {
    if (Math.abs(x - this.x) > LONG_PRESS_SLOP || Math.abs(y - this.y) > LONG_PRESS_SLOP) {
      this.cancel();
      this.armed = false;
    }
  }

  cancel(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}
