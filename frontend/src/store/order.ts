// Message order, newest first: internal date, then folder id, then UID, all descending.
import type { MessageSummary } from "../generated/models";
import type { MessageKey } from "./keys";

export function compareMessages(a: MessageSummary, b: MessageSummary): number {
  if (a.internalDate !== b.internalDate) return b.internalDate - a.internalDate;
  if (a.folderId !== b.folderId) return b.folderId - a.folderId;
  return b.uid - a.uid;
}

// Sorts keys in message order; keys without a summary go last, in their order.
export function sortKeys(keys: MessageKey[], entities: Record<MessageKey, MessageSummary>): MessageKey[] {
  const known: MessageKey[] = [];
  const unknown: MessageKey[] = [];
  for (const k of keys) (entities[k] ? known : unknown).push(k);
  known.sort((x, y) => compareMessages(entities[x], entities[y]));
  return unknown.length ? known.concat(unknown) : known;
}

// The index at which a message goes: after every key that sorts before it or
// equal to it; a key without a summary counts as before it.
export function insertionIndex(
  keys: MessageKey[],
  m: MessageSummary,
  entities: Record<MessageKey, MessageSummary>,
): number {
  let lo = 0;
  let hi = keys.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    const s = entities[keys[mid]];
    if (!s || compareMessages(s, m) <= 0) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}
