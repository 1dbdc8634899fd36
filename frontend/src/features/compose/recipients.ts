// Recipient text: splitting what the user typed or pasted into addresses,
// formatting an address for editing, and the validity test used before a
// message is sent.
import type { Address } from "../../generated/models";

const SEPARATORS = ",;";

// Positions of the separators that stand outside double quotes (where a
// backslash escapes the next character) and outside angle brackets.
function separatorPositions(text: string): number[] {
  const out: number[] = [];
  let quoted = false;
  let angle = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === "\\") i++;
      else if (c === '"') quoted = false;
      continue;
    }
    if (c === '"') quoted = true;
    else if (c === "<") angle++;
    else if (c === ">") angle = Math.max(0, angle - 1);
    else if (angle === 0 && SEPARATORS.includes(c)) out.push(i);
  }
  return out;
}

export function splitRecipients(text: string): string[] {
  const out: string[] = [];
  let from = 0;
  for (const at of separatorPositions(text)) {
    out.push(text.slice(from, at));
    from = at + 1;
  }
  out.push(text.slice(from));
  return out.filter((p) => p.trim() !== "");
}

function unquote(name: string): string {
  const n = name.trim();
  if (n.length >= 2 && n.startsWith('"') && n.endsWith('"')) return n.slice(1, -1).replace(/\\(.)/g, "$1");
  return n;
}

// One piece: "Name <addr>", "addr (Name)" or a bare address.
export function parseRecipient(piece: string): Address | null {
  const p = piece.trim();
  if (!p) return null;
  const angled = /^(.*)<([^<>]*)>$/s.exec(p);
  if (angled) {
    const address = angled[2].trim();
    return address ? { name: unquote(angled[1]), address } : null;
  }
  const comment = /^([^\s()]+)\s*\(([^()]*)\)$/.exec(p);
  if (comment) return { name: comment[2].trim(), address: comment[1].trim() };
  return { name: "", address: p };
}

const same = (a: string, b: string) => a.trim().toLowerCase() === b.trim().toLowerCase();

// The list with the text's addresses added: empty ones dropped, ones already
// listed (trimmed, any case) not added again.
export function commitText(list: Address[], text: string): Address[] {
  let out = list;
  for (const piece of splitRecipients(text)) {
    const a = parseRecipient(piece);
    if (!a || !a.address) continue;
    if (out.some((x) => same(x.address, a.address))) continue;
    if (out === list) out = [...list];
    out.push(a);
  }
  return out;
}

// While typing: everything before the last separator is committed, the rest
// stays in the input without its leading spaces. Null when there is no
// separator.
export function splitTyped(text: string): { commit: string; rest: string } | null {
  const at = separatorPositions(text);
  if (at.length === 0) return null;
  const last = at[at.length - 1];
  return { commit: text.slice(0, last), rest: text.slice(last + 1).replace(/^\s+/, "") };
}

// A paste holding a separator or a line break commits the input's text with
// it (line breaks read as commas); null when the paste is ordinary text.
export function pastedText(current: string, pasted: string): string | null {
  if (!/[,;\r\n]/.test(pasted)) return null;
  return current + (current.trim() ? "," : "") + pasted.replace(/\r\n|\r|\n/g, ",");
}

const NEEDS_QUOTES = /["\\@,;<>()]/;

export function formatAddress(a: Address): string {
  const name = (a.name ?? "").trim();
  if (!name) return a.address;
  const shown = NEEDS_QUOTES.test(name) ? '"' + name.replace(/(["\\])/g, "\\$1") + '"' : name;
  return shown + " <" + a.address + ">";
}

const FORBIDDEN = /[\s<>,;()"]/;

export function isValidAddress(address: string): boolean {
  const a = address.trim();
  const at = a.lastIndexOf("@");
  if (at <= 0 || at === a.length - 1) return false;
  const local = a.slice(0, at);
  const domain = a.slice(at + 1);
  if (FORBIDDEN.test(local)) return false;
  if (FORBIDDEN.test(domain) || domain.includes("@")) return false;
  if (domain.startsWith(".") || domain.endsWith(".") || domain.includes("..")) return false;
  return domain.includes(".") || domain.toLowerCase() === "localhost";
}
