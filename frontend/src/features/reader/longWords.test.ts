import { describe, expect, it } from "vitest";
import { breakLongWords, CLING_LIMIT, RUN_LIMIT, textBreaks } from "./longWords";

const x = (n: number) => "x".repeat(n);
const W = "<wbr>";
const MARK = "\u0301";
const TONE = "\u{1F3FB}";
const FLAG = "\u{1F1E9}\u{1F1EA}";
const FAMILY = "\u{1F468}\u200d\u{1F469}\u200d\u{1F467}\u200d\u{1F466}"; // 7 characters, 11 code units
const TAG = "\u{E0067}";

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
    ["marks beyond the bound get a break, inside a tag too", "<p><b>a" + MARK.repeat(2 * CLING_LIMIT + 1) + "</b></p>", "<p><b>a" + MARK.repeat(CLING_LIMIT) + W + MARK.repeat(CLING_LIMIT + 1) + "</b></p>"],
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

// Where the breaks go in runs of characters that belong to the one before
// them: never inside a cluster a script or an emoji sequence makes, and at
// least once in every CLING_LIMIT + 1 characters of any run however long.
describe("breaks in runs that cling", () => {
  const L = CLING_LIMIT;
  it.each([
    ["a letter with the most marks a text has keeps them all", "a" + MARK.repeat(L), []],
    ["a mark beyond the bound", "a" + MARK.repeat(L + 1), [L + 1]],
    ["a letter with a hundred marks", "a" + MARK.repeat(100), [L + 1, 2 * L + 2, 3 * L + 3]],
    ["a run of marks after a space", "a " + MARK.repeat(L + 1), [L + 2]],
    ["a line of skin-tone modifiers (pairs of surrogates)", TONE.repeat(100), [2 * L, 2 * (2 * L + 1), 2 * (3 * L + 2)]],
    ["letters each joined to the next", "a\u200d".repeat(50), [L + 1, 2 * L + 2, 3 * L + 3]],
    ["a flag and a hundred tag characters", "\u{1F3F4}" + TAG.repeat(100), [2 + 2 * L, 2 + 2 * (2 * L + 1), 2 + 2 * (3 * L + 2)]],
    ["a long run of joined emoji breaks between sequences only", FAMILY.repeat(20), [10 * FAMILY.length]],
    ["a long run of flags breaks between flags only", "x" + FLAG.repeat(40), [1 + 2 * RUN_LIMIT]],
    ["white space starts the count again", ("a" + MARK.repeat(L) + " ").repeat(3), []],
  ])("%s", (_name, text, want) => {
    expect(textBreaks(text)).toEqual(want);
  });

  it("a run of any length has a break in every CLING_LIMIT + 1 characters", () => {
    for (const text of ["a" + MARK.repeat(131072), TONE.repeat(65536), "a\u200d".repeat(65536)]) {
      const at = [0, ...textBreaks(text), text.length];
      const longest = Math.max(...at.slice(1).map((p, i) => Array.from(text.slice(at[i], p)).length));
      expect(longest).toBeLessThanOrEqual(L + 1);
    }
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
