import { afterEach, describe, expect, it, vi } from "vitest";
import { DEPTH, focusTarget, type Remembered } from "./focus";
import {
  LongPress,
  TRAY_WIDTH,
  clampOffset,
  decideAxis,
  pullLabel,
  pullOffset,
  pullOpacity,
  settleOnRelease,
  swipeLimits,
} from "../common/gestures";
import type { Screen } from "../../store/state";

describe("swipe limits by row width", () => {
  it.each([
    // width, can commit, max offset, commit threshold
    [320, true, 320, 272],
    [400, true, 400, 272],
    [1000, true, 1000, 650],
    [150, true, 204, 272],
    [320, false, 204, null],
    [1000, false, 204, null],
  ])("%i px, commit %s: max %i, threshold %s", (width, commit, max, threshold) => {
    expect(swipeLimits(width, commit)).toEqual({ max, threshold });
  });

  it("keeps the offset between 0 and the maximum", () => {
    const trash = swipeLimits(400, false);
    expect(clampOffset(340, trash)).toBe(TRAY_WIDTH);
    expect(clampOffset(-30, trash)).toBe(0);
    expect(clampOffset(500, swipeLimits(400, true))).toBe(400);
  });
});

describe("the release rule", () => {
  const inbox400 = swipeLimits(400, true).threshold;
  const inbox1000 = swipeLimits(1000, true).threshold;
  const trash = swipeLimits(400, false).threshold;
  it.each([
    // what, offset, velocity, age of the last move, threshold, cancelled, outcome
    ["a quick 20 px flick", 20, -0.8, 16, inbox400, false, "open"],
    ["a slow 90 px drag held still", 90, -0.2, 300, inbox400, false, "closed"],
    ["a 110 px drag held still", 110, 0, 300, inbox400, false, "open"],
    ["a fast 90 px drag, released at once", 90, -0.5, 20, inbox400, false, "open"],
    ["a flick back to the right", 180, 0.5, 20, inbox400, false, "closed"],
    ["a stale fast move does not count", 60, -2, 101, inbox400, false, "closed"],
    ["exactly half the tray", 102, 0, 300, inbox400, false, "open"],
    ["a velocity of exactly -0.3 decides nothing", 50, -0.3, 10, inbox400, false, "closed"],
    ["no offset with a left velocity", 0, -1, 10, inbox400, false, "closed"],
    ["at the threshold of a 400 px row", 272, 0, 300, inbox400, false, "commit"],
    ["just short of it", 271, 0, 300, inbox400, false, "open"],
    ["a fast right flick beyond the threshold still commits", 300, 1, 10, inbox400, false, "commit"],
    ["a 1000 px row needs 650", 600, -1, 10, inbox1000, false, "open"],
    ["a 1000 px row at 650", 650, 0, 300, inbox1000, false, "commit"],
    ["Trash never commits", 204, -1, 10, trash, false, "open"],
    ["a cancelled pointer beyond the threshold", 320, -1, 10, inbox400, true, "open"],
    ["a cancelled pointer ignores its velocity", 50, -1, 10, inbox400, true, "closed"],
  ] as const)("%s", (_what, offset, velocity, lastMoveAge, threshold, cancelled, outcome) => {
    expect(settleOnRelease({ offset, velocity, lastMoveAge, threshold, cancelled })).toBe(outcome);
  });
});

describe("the axis decision", () => {
  it.each([
    [8, 8, "undecided"],
    [-8, 0, "undecided"],
    [9, 3, "horizontal"],
    [-12, 5, "horizontal"],
    [3, 9, "vertical"],
    [9, 9, "vertical"],
    [0, -20, "vertical"],
  ] as const)("dx %i, dy %i: %s", (dx, dy, axis) => {
    expect(decideAxis(dx, dy)).toBe(axis);
  });
});

describe("pull to refresh", () => {
  it.each([
    [-40, 0, 0, "Pull to refresh"],
    [0, 0, 0, "Pull to refresh"],
    [1, 1, 1 / 48, "Pull to refresh"],
    [96, 48, 1, "Pull to refresh"],
    [100, 50, 1, "Pull to refresh"],
    [127, 64, 1, "Release to refresh"],
    [150, 75, 1, "Release to refresh"],
    [192, 96, 1, "Release to refresh"],
    [400, 96, 1, "Release to refresh"],
  ])("a travel of %i px pulls %i px", (travel, offset, opacity, label) => {
    expect(pullOffset(travel)).toBe(offset);
    expect(pullOpacity(offset)).toBeCloseTo(opacity);
    expect(pullLabel(offset)).toBe(label);
  });
});

describe("long press timing", () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  function setup() {
    vi.useFakeTimers();
    const vibrate = vi.fn(() => true);
    vi.stubGlobal("navigator", { vibrate });
    const fired = vi.fn();
    return { lp: new LongPress(fired), fired, vibrate };
  }

  it("fires at 500 ms with a 10 ms vibration, not before", () => {
    const { lp, fired, vibrate } = setup();
    lp.start(100, 100);
    vi.advanceTimersByTime(499);
    expect(fired).not.toHaveBeenCalled();
    expect(lp.holding).toBe(true);
    vi.advanceTimersByTime(1);
    expect(fired).toHaveBeenCalledTimes(1);
    expect(vibrate).toHaveBeenCalledWith(10);
    expect(lp.fired && lp.armed).toBe(true);
    vi.advanceTimersByTime(2000);
    expect(fired).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["a move of 10 px keeps it", 10, 0, true],
    ["11 px to the side cancels it", 11, 0, false],
    ["12 px down cancels it", 0, 12, false],
    ["-11 px up cancels it", 0, -11, false],
  ])("%s", (_what, dx, dy, fires) => {
    const { lp, fired } = setup();
    lp.start(50, 50);
    vi.advanceTimersByTime(200);
    lp.move(50 + dx, 50 + dy);
    vi.advanceTimersByTime(400);
    expect(fired).toHaveBeenCalledTimes(fires ? 1 : 0);
  });

  it("lifting before it fires cancels it; a move after it fired disarms the release", () => {
    const { lp, fired } = setup();
    lp.start(0, 0);
    vi.advanceTimersByTime(300);
    lp.cancel();
    vi.advanceTimersByTime(500);
    expect(fired).not.toHaveBeenCalled();
    lp.start(0, 0);
    vi.advanceTimersByTime(500);
    expect(lp.armed).toBe(true);
    lp.move(0, 20);
    expect(lp.armed).toBe(false);
  });
});

describe("the focus target on a screen change", () => {
  const r: Remembered = { message: "a/7/12", folder: 7, account: "a" };
  it.each([
    ["message", "list", r, "msg-row-a.2f.7.2f.12"],
    ["list", "account", r, "folder-row-7"],
    ["message", "account", r, "folder-row-7"],
    ["account", "mailboxes", r, "account-row-a"],
    ["list", "mailboxes", r, "account-row-a"],
    ["list", "mailboxes", { ...r, account: "all" }, null],
    ["mailboxes", "account", r, null],
    ["account", "list", r, null],
    ["list", "message", r, null],
    ["message", "list", { ...r, message: null }, null],
    ["list", "list", r, null],
  ] as [Screen, Screen, Remembered, string | null][])("%s to %s", (from, to, rem, target) => {
    expect(focusTarget(from, to, rem)).toBe(target);
  });

  it("orders the screens by depth", () => {
    expect(Object.entries(DEPTH).sort((a, b) => a[1] - b[1]).map(([k]) => k)).toEqual(["mailboxes", "account", "list", "message"]);
  });
});
