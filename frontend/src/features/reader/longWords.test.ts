import { describe, expect, it } from "vitest";
import { breakLongWords, RUN_LIMIT, textBreaks } from "./longWords";

const x = (n: number) => "x".repeat(n);
const W = "<wbr>";

describe("breakLongWords", () => {
  it.each([
    ["short words stay as they are", "<p>a few words, " + x(RUN_LIMIT) + "</p>", "<p>a few words, " + x(RUN_LIMIT) + "</p>"],
    ["a long word gets a break after every run", "<p>" + x(3 * RUN_LIMIT + 1) + "</p>", "<p>" + [x(RUN_LIMIT), x(RUN_LIMIT), x(RUN_LIMIT), "x"].join(W) + "</p>"],
    ["white space ends a run", x(RUN_LIMIT - 1) + " " + x(RUN_LIMIT) + "\n" + x(RUN_LIMIT), x(RUN_LIMIT - 1) + " " + x(RUN_LIMIT) + "\n" + x(RUN_LIMIT)],
    ["a run goes on across inline tags", "<b>" + x(40) + "</b><i>" + x(40) + "</i>", "<b>" + x(40) + "</b><i>" + x(24) + W + x(16) + "</i>"],
    ["a line break ends a run", x(40) + "<br>" + x(40), x(40) + "<br>" + x(40)],
    [
      "attributes and the style block are not text",
      '<style>p{font-family:' + x(200) + '}</style><a href="https://example.org/' + x(200) + '" title="a>b' + x(200) + '">go</a>',
      '<style>p{font-family:' + x(200) + '}</style><a href="https://example.org/' + x(200) + '" title="a>b' + x(200) + '">go</a>',
    ],
    ["a character reference counts as one character and is never split", "&amp;".repeat(RUN_LIMIT + 1), "&amp;".repeat(RUN_LIMIT) + W + "&amp;"],
    ["combining marks stay with their letter", "e\u0301".repeat(RUN_LIMIT / 2) + "\u0301e", "e\u0301".repeat(RUN_LIMIT / 2) + "\u0301" + W + "e"],
    ["a pair of surrogates is one character", "\u{1F600}".repeat(RUN_LIMIT + 1), "\u{1F600}".repeat(RUN_LIMIT) + W + "\u{1F600}"],
    ["no break after a joiner", x(RUN_LIMIT - 1) + "\u200d\u{1F600}x", x(RUN_LIMIT - 1) + "\u200d\u{1F600}" + W + "x"],
  ])("%s", (_name, html, want) => {
    expect(breakLongWords(html)).toBe(want);
  });

  it("adds nothing but <wbr>: the text is the same without them", () => {
    const html = "<p>" + "ab&lt;c".repeat(500) + '<a href="https://example.org/">' + x(1000) + "</a> tail</p>";
    const out = breakLongWords(html);
    expect(out.length).toBeGreaterThan(html.length);
    expect(out.split(W).join("")).toBe(html);
  });
});

describe("textBreaks", () => {
  it("gives the offsets of the breaks in a plain text", () => {
    expect(textBreaks("short text")).toEqual([]);
    expect(textBreaks(x(2 * RUN_LIMIT + 5))).toEqual([RUN_LIMIT, 2 * RUN_LIMIT]);
    expect(textBreaks("a <b> " + x(RUN_LIMIT + 1))).toEqual([6 + RUN_LIMIT]);
    expect(textBreaks("&amp;".repeat(20))).toEqual([RUN_LIMIT]);
  });
});
