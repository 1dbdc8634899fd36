// Message order, newest first: internal date, then folder id, then UID, all descending.
import type { MessageSummary } from "../generated/models";
import type { EntityLookup } from "./entities";
import type { MessageKey } from "./keys";

export function compareMessages(a: MessageSummary, b: MessageSummary): number {
  if (a.internalDate !== b.internalDate) return b.internalDate - a.internalDate;
  if (a.folderId !== b.folderId) return b.folderId - a.folderId;
  return b.uid - a.uid;
}

// Sorts keys in message order; keys without a summary go last, in their order.
export function sortKeys(keys: readonly MessageKey[], entities: EntityLookup): MessageKey[] {
  const known: [MessageKey, MessageSummary][] = [];
  const unknown: MessageKey[] = [];
  for (const k of keys) {
    const m = entities.get(k);
    if (m) known.push([k, m]);
    else unknown.push(k);
  }
  known.sort((x, y) => compareMessages(x[1], y[1]));
  const out = known.map((e) => e[0]);
  return unknown.length ? out.concat(unknown) : out;
}

// The index at which a message goes: after every key that sorts before it or
// equal to it, before the keys without a summary (which sortKeys puts last).
export function insertionIndex(keys: readonly MessageKey[], m: MessageSummary, entities: EntityLookup): number {
  let lo = 0;
  let hi = keys.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    const s = entities.get(keys[mid]);
    if (s && compareMessages(s, m) <= 0) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// `keys` (in message order) with the messages put in at their places, in one
// pass: each goes where insertionIndex puts it, messages of the same place in
// message order. The messages must not be in `keys` already.
export function mergeKeys(
  keys: readonly MessageKey[],
  add: readonly (readonly [MessageKey, MessageSummary])[],
  entities: EntityLookup,
): MessageKey[] {
  if (add.length === 0) return keys.slice();
  const placed = add.map(([k, m]) => ({ k, m, at: insertionIndex(keys, m, entities) }));
  placed.sort((x, y) => x.at - y.at || compareMessages(x.m, y.m));
  const out = new Array<MessageKey>(keys.length + placed.length);
  let o = 0;
  let from = 0;
  for (const p of placed) {
    while (from < p.at) out[o++] = keys[from++];
    out[o++] = p.k;
  }
  while (from < keys.length) out[o++] = keys[from++];
  return out;
}
