// Break opportunities in long words of a message. A browser lays out one
// long word in time that grows faster than the word's length, all the more
// when the word may be broken anywhere to fit the width, and a message may
// hold a word of megabytes. A run of RUN_LIMIT characters without white
// space therefore gets a <wbr> after it: the browser may break the line
// there, and the text a user selects and copies stays the same (a <wbr> adds
// no character). Links keep their address: only text is touched.
export const RUN_LIMIT = 64;

// Characters that belong to the one before them (combining marks, joiners,
// emoji modifiers, regional indicators and tag characters): no break goes
// before one of them or after a zero-width joiner.
const CLINGS = /^[\p{M}\u200d\u{1F3FB}-\u{1F3FF}\u{1F1E6}-\u{1F1FF}\u{E0020}-\u{E007F}]/u;

function isSpace(c: number): boolean {
  return c === 0x20 || c === 0x0a || c === 0x09 || c === 0x0d || c === 0x0c;
}

// Counts the characters of the current run and says where a break goes.
class Runs {
  private n = 0;
  private prevJoiner = false;

  reset(): void {
    this.n = 0;
    this.prevJoiner = false;
  }

  // Before the character at `i` of `s` (whose code unit is `c`): whether a
  // break goes here. The caller then counts that character with `add`.
  breakBefore(s: string, i: number, c: number): boolean {
    if (this.n < RUN_LIMIT || this.prevJoiner || isSpace(c)) return false;
    if (c >= 0xdc00 && c <= 0xdfff) return false; // the second half of a pair
    if (c < 0x0300) return true;
    return !CLINGS.test(s.slice(i, i + 2));
  }

  add(c: number, broke: boolean): void {
    if (broke) this.n = 0;
    if (isSpace(c)) {
      this.reset();
      return;
    }
    if (c < 0xdc00 || c > 0xdfff) this.n++;
    this.prevJoiner = c === 0x200d;
  }
}

// The offsets of a plain text before which a break goes.
export function textBreaks(text: string): number[] {
  const out: number[] = [];
  const runs = new Runs();
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    const broke = runs.breakBefore(text, i, c);
    if (broke) out.push(i);
    runs.add(c, broke);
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
    let broke = runs.breakBefore(html, i, c);
    if (broke) {
      parts.push(html.slice(from, i), "<wbr>");
      from = i;
    }
    if (c === 0x26 /* & */) {
      // A character reference counts as one character.
      const semi = html.indexOf(";", i);
      const next = semi > i && semi - i <= 32 ? semi + 1 : i + 1;
      runs.add(c, broke);
      broke = false;
      i = next;
      continue;
    }
    runs.add(c, broke);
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
