import { describe, expect, it } from "vitest";
import {
  flatWindow,
  isNearEnd,
  itemAt,
  pinnedHeader,
  rowId,
  scrollIntoView,
  sectionLayout,
  sectionWindow,
} from "./virtual";

describe("flat window", () => {
  it.each([
    // n, scrollTop, height, first, last
    [10_000, 0, 600, 0, 21], // 10 visible + 1, plus 10 below
    [10_000, 320_000, 600, 4990, 5021], // middle: about 30 rows
    [10_000, 640_000 - 600, 600, 9980, 10_000], // end
    [5, 0, 600, 0, 5],
    [0, 0, 600, 0, 0],
    [100, 0, 0, 0, 21], // a viewport that reads 0 counts as 600
    [100, 63, 640, 0, 21],
    [100, 320, 640, 0, 26],
    [100, 1280, 640, 10, 41],
  ])("%i rows at %i in %i px: items %i..%i", (n, top, h, first, last) => {
    const w = flatWindow(n, top, h);
    expect([w.first, w.last]).toEqual([first, last]);
    expect(w.top).toBe(first * 64);
    expect(w.total).toBe(n * 64);
    expect(w.last - w.first).toBeLessThanOrEqual(Math.ceil((h || 600) / 64) + 1 + 20);
  });

  it.each([
    [100, 6400 - 600 - 256, 600, 6400, true],
    [100, 6400 - 600 - 257, 600, 6400, false],
    [0, 0, 600, 0, false],
    [3, 0, 600, 192, true],
  ])("near end: %i rows at %i", (rows, top, h, total, want) => {
    expect(isNearEnd(rows, top, h, total)).toBe(want);
  });
});

describe("sectioned layout", () => {
  const keys = ["a/7/9", "a/7/8", "a/9/5", "a/7/1", "b/3/2"];
  const l = sectionLayout(keys);

  it("groups by folder in order of first appearance with running offsets", () => {
    expect(l.items.map((i) => (i.kind === "header" ? "H" + i.folderId : i.key))).toEqual([
      "H7", "a/7/9", "a/7/8", "a/7/1", "H9", "a/9/5", "H3", "b/3/2",
    ]);
    expect(l.items.map((i) => i.top)).toEqual([0, 34, 98, 162, 226, 260, 324, 358]);
    expect(l.total).toBe(422);
    expect(l.headers).toEqual([0, 4, 6]);
    expect(l.rowItem.get("a/9/5")).toBe(5);
  });

  it.each([
    [-5, 0],
    [0, 0],
    [33, 0],
    [34, 1],
    [230, 4],
    [10_000, 7],
  ])("item at %i is %i", (pos, item) => {
    expect(itemAt(l, pos)).toBe(item);
  });

  it("renders ten items around the viewport", () => {
    const many = sectionLayout(Array.from({ length: 1000 }, (_, i) => `a/${1 + (i >> 8)}/${i}`));
    const w = sectionWindow(many, 30_000, 600);
    const at = itemAt(many, 30_000);
    expect(w.first).toBe(at - 10);
    expect(w.last).toBe(itemAt(many, 30_600) + 11);
    expect(w.top).toBe(many.items[w.first].top);
  });

  it.each([
    [0, null],
    [10, { section: 0, shift: 0 }],
    [200, { section: 0, shift: 8 }], // the next header at 226 pushes it up
    [226, { section: 1, shift: 0 }],
  ])("pinned header at %i", (top, want) => {
    expect(pinnedHeader(l, top)).toEqual(want);
  });
});

describe("scrolling an item into view", () => {
  it.each([
    // top, bottom, scrollTop, height, padding, expected
    [640, 704, 0, 600, 0, 104], // below: bottom aligned
    [0, 64, 320, 600, 0, 0], // above: top aligned
    [320, 384, 0, 600, 0, null], // in view
    [340, 404, 320, 600, 34, 306], // under the pinned header
    [100, 900, 0, 600, 0, 100], // taller than the viewport: from its first item
  ])("[%i, %i) at %i", (t, b, st, h, p, want) => {
    expect(scrollIntoView(t, b, st, h, p)).toBe(want);
  });
});

describe("row ids", () => {
  it.each([
    ["a/12/7", "msg-row-a.2f.12.2f.7"],
    ["acct_1-x/3/4", "msg-row-acct_1-x.2f.3.2f.4"],
    ["me@ex.com/1/2", "msg-row-me.40.ex.2e.com.2f.1.2f.2"],
    ["ä:b/1/1", "msg-row-.e4..3a.b.2f.1.2f.1"],
  ])("%s", (key, id) => {
    expect(rowId(key)).toBe(id);
  });
});
