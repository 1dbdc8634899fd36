// The 32-bit FNV-1a hash, as unsigned numbers. Two inputs: the UTF-8 bytes of
// a text (what the engine hashes, e.g. for the bridge's method ids), and a
// text's UTF-16 code units, each folded in as one value (cheap, for hashes
// that never leave the page).

const OFFSET_BASIS = 0x811c9dc5;
const PRIME = 0x01000193;

export function fnv1aBytes(bytes: Uint8Array): number {
  let h = OFFSET_BASIS;
  for (let i = 0; i < bytes.length; i++) h = Math.imul(h ^ bytes[i], PRIME);
  return h >>> 0;
}

const utf8 = new TextEncoder();

// Over the text's UTF-8 bytes (a lone surrogate counts as U+FFFD).
export function fnv1a(text: string): number {
  return fnv1aBytes(utf8.encode(text));
}

// Over the text's UTF-16 code units from `from` on.
export function fnv1aUnits(text: string, from = 0): number {
  let h = OFFSET_BASIS;
  for (let i = from; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), PRIME);
  return h >>> 0;
}

export type BoundService = "AccountService" | "MailService" | "ComposeService";

// The number the bridge calls a bound method by: the hash of
// "orvesta/internal/services.<service>.<method>".
export function methodId(service: BoundService, method: string): number {
  return fnv1a("orvesta/internal/services." + service + "." + method);
}
