import { beforeEach, describe, expect, it } from "vitest";
import { PANES_KEY, dragWidth, readPaneSizes } from "./panes";
import { statusLabel } from "./StatusBar";
import { status } from "../testing/fixtures";

const mem = new Map<string, string>();
beforeEach(() => {
  mem.clear();
  (globalThis as { localStorage?: unknown }).localStorage = {
    getItem: (k: string) => mem.get(k) ?? null,
    setItem: (k: string, v: string) => void mem.set(k, v),
    removeItem: (k: string) => void mem.delete(k),
  };
});

describe("stored pane sizes", () => {
  it.each([
    ['{"sidebar":50,"list":9000}', { sidebar: 180, list: 640 }],
    ['{"sidebar":300,"list":400}', { sidebar: 300, list: 400 }],
    ['{"sidebar":0}', { sidebar: 220, list: 360 }],
    ['{"sidebar":"250","list":"wide"}', { sidebar: 250, list: 360 }],
    ['{"sidebar":null,"list":true}', { sidebar: 220, list: 360 }],
    ['{"sidebar":1e999}', { sidebar: 220, list: 360 }],
    ["[1,2]", { sidebar: 220, list: 360 }],
    ["null", { sidebar: 220, list: 360 }],
    ["not json", { sidebar: 220, list: 360 }],
  ])("%s reads as %j", (raw, want) => {
    mem.set(PANES_KEY, raw);
    expect(readPaneSizes()).toEqual(want);
  });

  it("missing key: defaults", () => {
    expect(readPaneSizes()).toEqual({ sidebar: 220, list: 360 });
  });
});

describe("splitter drag", () => {
  const start = { sidebar: 220, list: 360 };
  it.each([
    ["sidebar dragged far right in a 1000 px window stops at 1000-360-360", "sidebar", 5000, 1000, 280],
    ["sidebar dragged far left stops at its minimum", "sidebar", -500, 1600, 180],
    ["list dragged far right in a wide window stops at 640", "list", 5000, 3000, 640],
    ["list dragged right in a 1000 px window stops at 1000-220-360", "list", 300, 1000, 420],
    ["a window too narrow for the minimum: the upper bound wins", "sidebar", 0, 800, 80],
    ["a window narrower than the other panes: never below 0", "sidebar", 0, 300, 0],
    ["a distance that is not a number keeps the start", "sidebar", Number.NaN, 1600, 220],
    ["an unknown window width keeps the range", "list", 100, Number.NaN, 460],
    ["a pointer moved by a fraction gives whole pixels", "sidebar", 59.5, 1600, 280],
  ] as const)("%s", (_n, pane, d, w, want) => {
    expect(dragWidth(pane, start, d, w)).toBe(want);
  });
});

describe("status bar labels", () => {
  const now = 1_000_000;
  it.each([
    ["error with a retry 75 s away", status("a", "error", { nextRetryAt: now + 75_000 }), "Work: offline · retry in 1 min 15 s"],
    ["offline with a retry 0.2 s away", status("a", "offline", { nextRetryAt: now + 200 }), "Work: offline · retry in 1 s"],
    ["offline without a retry", status("a", "offline"), "Work: offline"],
    ["login failure", status("a", "authFailed", { nextRetryAt: now + 5000 }), "Work: login failed"],
  ])("%s", (_n, st, want) => {
    expect(statusLabel(st, "Work", now)).toBe(want);
  });
  it("counts down every second", () => {
    const st = status("a", "error", { nextRetryAt: now + 75_000 });
    expect(statusLabel(st, "W", now + 1000)).toBe("W: offline · retry in 1 min 14 s");
    expect(statusLabel(st, "W", now + 80_000)).toBe("W: offline · retry in 0 s");
  });
});
