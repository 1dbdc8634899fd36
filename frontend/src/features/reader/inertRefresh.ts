// A refresh given by a meta element would navigate the frame away from its
// document (sandboxing allows a frame to navigate itself, and no policy
// directive stops it). The sanitiser drops such elements; the frame renames
// the attribute as well, so that HTML that reaches it by another way cannot
// move it either.
//
// Only attribute names of meta start tags are renamed: link URLs, text and
// every attribute value stay as they are. Each "<meta" in the HTML is read
// with the browser's rules for the attributes of a start tag (quoted values
// may hold ">"; "/" and a closing quote separate attributes like white
// space), without deciding whether the "<meta" is markup at all: one inside
// a comment or another element's attribute value is read too, so no meta
// element can hide behind a misread context. Reads that reach a place in a
// state already seen there stop, since they would go on alike; so the work
// is linear in the HTML whatever it holds.

const RENAMED = "data-inert-";
const NAME = "http-equiv";

// The states of the attribute reader; one bit each, for the record of what
// was seen where.
const BEFORE_NAME = 1; // also after a quoted value and after "/"
const IN_NAME = 2;
const AFTER_NAME = 4;
const BEFORE_VALUE = 8;
const DOUBLE_QUOTED = 16;
const SINGLE_QUOTED = 32;
const UNQUOTED = 64;

const TAB = 9;
const LF = 10;
const FF = 12;
const CR = 13;
const SPACE = 32;
const DQUOTE = 34;
const SQUOTE = 39;
const SLASH = 47;
const EQUALS = 61;
const GT = 62;

function isSpace(c: number): boolean {
  return c === SPACE || c === TAB || c === LF || c === FF || c === CR;
}

// An attribute name starting at i is http-equiv (the parser lower-cases only
// ASCII letters, and a name ends at white space, "/", ">", "=" or the end).
function isRefreshName(html: string, i: number): boolean {
  if (i + NAME.length > html.length) return false;
  for (let k = 0; k < NAME.length; k++) {
    let c = html.charCodeAt(i + k);
    if (c >= 65 && c <= 90) c += 32;
    if (c !== NAME.charCodeAt(k)) return false;
  }
  const next = html.charCodeAt(i + NAME.length);
  return Number.isNaN(next) || isSpace(next) || next === SLASH || next === GT || next === EQUALS;
}

// Reads the attributes of a start tag from i, noting where an http-equiv
// name starts, until the tag ends or the read meets a state seen before.
function readAttributes(html: string, i: number, seen: Uint8Array, found: number[]): void {
  const n = html.length;
  let state = BEFORE_NAME;
  while (i < n) {
    if (seen[i] & state) return;
    seen[i] |= state;
    const c = html.charCodeAt(i);
    switch (state) {
      case BEFORE_NAME:
      case AFTER_NAME:
        if (isSpace(c)) i++;
        else if (c === GT) return;
        else if (c === SLASH) {
          state = BEFORE_NAME;
          i++;
        } else if (c === EQUALS && state === AFTER_NAME) {
          state = BEFORE_VALUE;
          i++;
        } else {
          // A name starts here ("=" too, as its first character).
          if (isRefreshName(html, i)) found.push(i);
          state = IN_NAME;
          i++;
        }
        break;
      case IN_NAME:
        if (isSpace(c) || c === SLASH || c === GT) state = AFTER_NAME;
        else if (c === EQUALS) {
          state = BEFORE_VALUE;
          i++;
        } else i++;
        break;
      case BEFORE_VALUE:
        if (isSpace(c)) i++;
        else if (c === GT) return;
        else if (c === DQUOTE || c === SQUOTE) {
          state = c === DQUOTE ? DOUBLE_QUOTED : SINGLE_QUOTED;
          i++;
        } else state = UNQUOTED;
        break;
      case DOUBLE_QUOTED:
      case SINGLE_QUOTED:
        if (c === (state === DOUBLE_QUOTED ? DQUOTE : SQUOTE)) state = BEFORE_NAME;
        i++;
        break;
      case UNQUOTED:
        if (c === GT) return;
        if (isSpace(c)) state = BEFORE_NAME;
        i++;
        break;
    }
  }
}

// "<meta" (any case) ending its tag name.
const META_TAG = /<meta(?=[\t\n\f\r />])/gi;

export function inertRefresh(html: string): string {
  let seen: Uint8Array | null = null;
  const found: number[] = [];
  META_TAG.lastIndex = 0;
  for (let m = META_TAG.exec(html); m; m = META_TAG.exec(html)) {
    seen ??= new Uint8Array(html.length);
    readAttributes(html, m.index + m[0].length, seen, found);
  }
  if (found.length === 0) return html;
  found.sort((a, b) => a - b);
  let out = "";
  let from = 0;
  let last = -1;
  for (const at of found) {
    if (at === last) continue; // found by two reads
    last = at;
    out += html.slice(from, at) + RENAMED;
    from = at;
  }
  return out + html.slice(from);
}
