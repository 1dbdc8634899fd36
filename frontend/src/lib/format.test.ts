import { describe, expect, it } from "vitest";
import { addressList, age, colourSlot, countLine, countPhrase, countdown, domainOf, displayName, fullAddress, initials, shortDate, size, TOOLTIP_LIMIT, TOOLTIP_RUN, tooltip } from "./format";

// The zone is Europe/Berlin (vite.config.ts); the clock is fixed here.
const NOW = new Date(2026, 2, 30, 15, 30).getTime(); // Monday 30 March 2026, the day after the clocks went forward

describe("short date", () => {
  it.each([
    ["none", 0, ""],
    ["today", new Date(2026, 2, 30, 9, 5).getTime(), "9:05 AM"],
    ["yesterday, across the daylight-saving change", new Date(2026, 2, 29, 23, 0).getTime(), "Sun"],
    ["five days before", new Date(2026, 2, 25, 8, 0).getTime(), "Wed"],
    ["six days before: month and day", new Date(2026, 2, 24, 8, 0).getTime(), "Mar 24"],
    ["another year", new Date(2025, 11, 31, 8, 0).getTime(), "Dec 31, 2025"],
  ])("%s", (_n, t, want) => {
    expect(shortDate(t, NOW, "en-US")).toBe(want);
  });
  // The formatters are kept per locale: each locale keeps its own forms
  // whatever order they are asked for in.
  it.each([
    ["de-DE", new Date(2026, 2, 30, 9, 5).getTime(), "9:05"],
    ["en-GB", new Date(2026, 2, 24, 8, 0).getTime(), "24 Mar"],
    ["en-US", new Date(2026, 2, 24, 8, 0).getTime(), "Mar 24"],
    ["de-DE", new Date(2026, 2, 25, 8, 0).getTime(), "Mi"],
    ["en-US", new Date(2026, 2, 30, 9, 5).getTime(), "9:05 AM"],
  ])("in %s", (locale, t, want) => {
    expect(shortDate(t, NOW, locale)).toBe(want);
  });
});

describe("age and countdown", () => {
  it.each([
    [0, "never"],
    [NOW - 44_000, "just now"],
    [NOW - 45_000, "1 min ago"],
    [NOW - 59 * 60_000, "59 min ago"],
    [NOW - 3 * 3600_000, "3 h ago"],
    [NOW - 36 * 3600_000, "2 d ago"],
  ])("age of %s", (t, want) => {
    expect(age(t, NOW)).toBe(want);
  });
  it.each([
    [NOW - 5000, "0 s"],
    [NOW + 59_001, "1 min 0 s"],
    [NOW + 59_000, "59 s"],
    [NOW + 75_000, "1 min 15 s"],
  ])("countdown to %s", (t, want) => {
    expect(countdown(t, NOW)).toBe(want);
  });
});

describe("sizes, names and phrases", () => {
  it.each([
    [0, "0 B"], [-5, "0 B"], [999, "999 B"], [1500, "1.5 KB"], [1_500_000, "1.5 MB"], [12_000_000, "12 MB"],
    [999_999, "1.0 MB"], [5e15, "5000 TB"],
  ])("size %s", (n, want) => {
    expect(size(n)).toBe(want);
  });
  it.each([
    [{ name: "  Ann  ", address: "a@x" }, "Ann", "Ann <a@x>"],
    [{ name: " ", address: "a@x" }, "a@x", "a@x"],
    [{ name: "", address: "" }, "(unknown)", ""],
  ])("display name and full address of %j", (a, name, full) => {
    expect(displayName(a)).toBe(name);
    expect(fullAddress(a)).toBe(full);
  });
  it("address list", () => {
    const l = [{ name: "A", address: "a@x" }, { name: "", address: "b@x" }, { name: "C", address: "c@x" }];
    expect(addressList(l, 2)).toBe("A, b@x +1");
    expect(addressList(l, 3)).toBe("A, b@x, C");
  });
  it.each([
    [1, "folder", undefined, "1 folder"], [3, "folder", undefined, "3 folders"], [0, "pending change", undefined, "0 pending changes"], [2, "person", "people", "2 people"],
  ])("count phrase %s %s", (n, w, p, want) => {
    expect(countPhrase(n, w, p)).toBe(want);
  });
  it.each([
    ["Ann@Example.COM", "example.com"], ["a@b@c.d", "c.d"], ["nobody", ""], ["trailing@", ""], [" x@y.z ", "y.z"],
  ])("domain of %s", (a, want) => {
    expect(domainOf(a)).toBe(want);
  });
  it.each([
    ["Support Team", "", "ST"], ["Jean-Luc", "", "JL"], ["", "mary@example.com", "ME"], ["", "", "?"], ['"<Bo>"', "", "BO"], ["ümit", "", "ÜM"],
  ])("initials of %j %j", (n, a, want) => {
    expect(initials(n, a)).toBe(want);
  });
  it("colour slot: the address counts, in any case and spacing; else the name", () => {
    expect(colourSlot(" Ann@X.org ")).toBe(colourSlot("ann@x.org"));
    expect(colourSlot("", "Ann")).toBe(colourSlot("ann"));
    expect(colourSlot("ann@x.org")).toBeGreaterThanOrEqual(0);
    expect(colourSlot("ann@x.org")).toBeLessThan(8);
  });
  it.each([["inbox", "2 unread · 5 total"], ["trash", "5 total"], ["sent", "5 total"], ["", "2 unread · 5 total"]])("count line of %s", (role, want) => {
    expect(countLine(5, 2, role)).toBe(want);
  });
});

describe("tooltip", () => {
  const L = TOOLTIP_LIMIT;
  const R = TOOLTIP_RUN;
  const x = (n: number) => "x".repeat(n);
  const FAMILY = "\u{1F468}\u200d\u{1F469}\u200d\u{1F467}";
  // A run of characters of one code point each as the tooltip breaks it: a
  // zero-width space after every R of them that more follow.
  const run = (s: string) => s.replace(new RegExp(`(.{${R}})(?=.)`, "gu"), "$1\u200b");
  it.each([
    ["a title that fits stays", "Quarterly report, final", "Quarterly report, final"],
    ["one at the limit stays, its run broken", x(L), run(x(L))],
    ["a longer one keeps the limit and says so", x(L + 1), run(x(L) + "…")],
    ["a name of 4,096 characters without a space", x(4096), run(x(L) + "…")],
    ["emoji are counted as characters and their pairs stay whole", "\u{1F600}".repeat(L + 5), run("\u{1F600}".repeat(L) + "…")],
    ["a pair of surrogates just inside the limit stays whole", x(L - 1) + "\u{1F600}\u{1F600}", run(x(L - 1) + "\u{1F600}…")],
    ["a letter keeps its mark: the cut goes before the letter", x(L - 1) + "e\u0301tc", run(x(L - 1) + "…")],
    ["an emoji sequence is not cut", x(L - 2) + FAMILY + "x", run(x(L - 2) + "…")],
    ["a single grapheme longer than the limit is cut by characters", "a" + "\u0301".repeat(5000), "a" + "\u0301".repeat(L - 1) + "…"],
    ["a run of R stays whole", "to " + x(R) + " ok", "to " + x(R) + " ok"],
    ["one more: a break before it", "to " + x(R + 1), "to " + x(R) + "\u200b" + "x"],
    ["white space starts a run anew", (x(R) + " ").repeat(3), (x(R) + " ").repeat(3)],
    ["no break inside a grapheme", x(R - 1) + "e\u0301" + FAMILY + "y", x(R - 1) + "e\u0301" + "\u200b" + FAMILY + "y"],
  ])("%s", (_name, text, want) => {
    expect(tooltip(text)).toBe(want);
    expect(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/.test(tooltip(text))).toBe(false);
  });

  it("passes a missing title on as missing", () => {
    expect(tooltip(undefined)).toBeUndefined();
    expect(tooltip(null)).toBeUndefined();
    expect(tooltip("")).toBe("");
  });
});
