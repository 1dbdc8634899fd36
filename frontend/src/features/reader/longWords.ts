// Break opportunities in long words of a message. A browser lays out one
// long word in time that grows faster than the word's length, all the more
// when the word may be broken anywhere to fit the width, and a message may
// hold a word of megabytes. A run of RUN_LIMIT characters without white
// space therefore gets a <wbr> after it: the browser may break the line
// there, and the text a user selects and copies stays the same (a <wbr> adds
// no character). No break goes inside a character (a pair of surrogates) or
// before one that belongs to the character before it, unless CLING_LIMIT of
// those came in a row. Links keep their address: only text is touched.
export const RUN_LIMIT = 64;

// Characters that belong to the one before them (combining marks, joiners,
// emoji modifiers and tag characters): no break goes before one of them or
// after a zero-width joiner, nor between the two regional indicators of a
// flag. Outside the first plane the pattern is tested at an offset of the
// whole text (sticky), so that nothing is copied per character; in it, by a
// table of each block of 256 filled when the text first has a character of
// that block.
const CLINGS = /[\p{M}\u200d\u{1F3FB}-\u{1F3FF}\u{E0020}-\u{E007F}]/uy;
const blocks: Uint8Array[] = [];

function bmpClings(c: number): boolean {
  const b = c >> 8;
  let t = blocks[b];
  if (!t) {
    t = new Uint8Array(256);
    for (let k = 0; k < 256; k++) {
      const cc = (b << 8) | k;
      CLINGS.lastIndex = 0;
      t[k] = (cc < 0xd800 || cc > 0xdfff) && CLINGS.test(String.fromCharCode(cc)) ? 1 : 0;
    }
    blocks[b] = t;
  }
  return t[c & 0xff] === 1;
}

// How many characters in a row may cling so. A letter with thirty marks is
// more than any script writes (text in the stream-safe format has at most
// thirty combining marks in a row), and so is an emoji sequence; beyond that
// a run is hostile, and a browser shapes one such cluster in time that grows
// with the square of its length. So a break may go before the next one: the
// text stays the same, and the cost of its layout linear.
export const CLING_LIMIT = 30;

function isSpace(c: number): boolean {
  return c === 0x20 || c === 0x0a || c === 0x09 || c === 0x0d || c === 0x0c;
}

function isRegional(s: string, i: number, c: number): boolean {
  return c === 0xd83c && s.charCodeAt(i + 1) >= 0xdde6 && s.charCodeAt(i + 1) <= 0xddff;
}

// Counts the characters of the current run, and those in a row that clung
// to the one before them, and says where a break goes.
class Runs {
  private n = 0;
  private held = 0;
  private prevJoiner = false;
  private regionals = 0;

  reset(): void {
    this.n = 0;
    this.held = 0;
    this.prevJoiner = false;
    this.regionals = 0;
  }

  // Whether the character at `i` of `s` (whose code unit is `c`) belongs to
  // the one before it.
  private clings(s: string, i: number, c: number): boolean {
    if (this.prevJoiner) return true;
    if (c < 0x0300) return false;
    if (c < 0xd800 || c > 0xdbff) return bmpClings(c);
    if (isRegional(s, i, c)) return this.regionals % 2 === 1;
    CLINGS.lastIndex = i;
    return CLINGS.test(s);
  }

  // Counts the character at `i` of `s` (whose code unit is `c`), and says
  // whether a break goes before it.
  step(s: string, i: number, c: number): boolean {
    if (isSpace(c)) {
      this.reset();
      return false;
    }
    if (c >= 0xdc00 && c <= 0xdfff) return false; // the second half of a pair
    const clings = this.clings(s, i, c);
    const broke = clings ? this.held >= CLING_LIMIT : this.n >= RUN_LIMIT;
    this.n = broke ? 1 : this.n + 1;
    this.held = clings && !broke ? this.held + 1 : 0;
    this.regionals = isRegional(s, i, c) ? this.regionals + 1 : 0;
    this.prevJoiner = c === 0x200d;
    return broke;
  }
}

// The offsets of a plain text before which a break goes.
export function textBreaks(text: string): number[] {
  const out: number[] = [];
  const runs = new Runs();
  for (let i = 0; i < text.length; i++) {
    if (runs.step(text, i, text.charCodeAt(i))) out.push(i);
  }
  return out;
}

// Elements whose content is not text to break (the leading style block).
const RAW = /^<(style|script|textarea|title|xmp)[\s>/]/i;
const RESETS = /^<\/?(br|wbr)[\s>/]/i;

// The sanitised HTML with a <wbr> in every long run of its text. Tags and
// their attributes, character references and the content of style elements
// stay as they are; a run goes on across inline tags, as the browser's word
// does.
export function breakLongWords(html: string): string {
  const parts: string[] = [];
  let from = 0;
  const runs = new Runs();
  let i = 0;
  while (i < html.length) {
    const c = html.charCodeAt(i);
    if (c === 0x3c /* < */) {
      const head = html.slice(i, i + 12);
      const raw = RAW.exec(head);
      let end: number;
      if (raw) {
        const name = raw[1].toLowerCase();
        let close = html.indexOf("</", i + 1);
        while (close >= 0 && html.slice(close + 2, close + 2 + name.length).toLowerCase() !== name) {
          close = html.indexOf("</", close + 2);
        }
        end = close < 0 ? html.length : html.indexOf(">", close) + 1 || html.length;
      } else {
        end = tagEnd(html, i);
      }
      if (RESETS.test(head)) runs.reset();
      i = end;
      continue;
    }
    if (runs.step(html, i, c)) {
      parts.push(html.slice(from, i), "<wbr>");
      from = i;
    }
    if (c === 0x26 /* & */) {
      // A character reference counts as one character.
      const semi = html.indexOf(";", i);
      i = semi > i && semi - i <= 32 ? semi + 1 : i + 1;
      continue;
    }
    i++;
  }
  if (from === 0) return html;
  parts.push(html.slice(from));
  return parts.join("");
}

// The end of the tag that starts at `i` (just after its ">"). Attribute
// values in double or single quotes may hold a ">".
function tagEnd(html: string, i: number): number {
  let quote = 0;
  for (let j = i + 1; j < html.length; j++) {
    const c = html.charCodeAt(j);
    if (quote) {
      if (c === quote) quote = 0;
    } else if (c === 0x22 || c === 0x27) {
      if (/=\s*$/.test(html.slice(Math.max(i, j - 8), j))) quote = c;
    } else if (c === 0x3e /* > */) {
      return j + 1;
    }
  }
  return html.length;
}
