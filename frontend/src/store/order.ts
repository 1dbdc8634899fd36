// Message order, newest first: internal date, then folder id, then UID, all descending.
// A key whose summary was let go keeps its place: the map keeps its internal
// date, and its folder and UID are read from the key.
import type { MessageSummary } from "../generated/models";
import type { EntityLookup } from "./entities";
import { parseMessageKey, type MessageKey } from "./keys";

// What orders a message: its internal date, folder id and UID.
export type Place = Pick<MessageSummary, "internalDate" | "folderId" | "uid">;

export function compareMessages(a: Place, b: Place): number {
  if (a.internalDate !== b.internalDate) return b.internalDate - a.internalDate;
  if (a.folderId !== b.folderId) return b.folderId - a.folderId;
  return b.uid - a.uid;
}

// The place of a key as the map knows it (none for a key it does not know).
export function placeOf(k: MessageKey, entities: EntityLookup): Place | undefined {
  const m = entities.get(k);
  if (m) return m;
  const internalDate = entities.sortDate(k);
  if (internalDate === undefined) return undefined;
  const { folderId, uid } = parseMessageKey(k);
  return { internalDate, folderId, uid };
}

// compareMessages of a message and the message of a key; undefined for a key
// the map does not know.
export function compareToKey(m: Place, k: MessageKey, entities: EntityLookup): number | undefined {
  const d = entities.sortDate(k);
  if (d === undefined) return undefined;
  if (d !== m.internalDate) return d - m.internalDate;
  const p = placeOf(k, entities)!;
  return compareMessages(m, p);
}

// Sorts keys in message order; keys the map does not know go last, in their order.
export function sortKeys(keys: readonly MessageKey[], entities: EntityLookup): MessageKey[] {
  const known: [MessageKey, Place][] = [];
  const unknown: MessageKey[] = [];
  for (const k of keys) {
    const p = placeOf(k, entities);
    if (p) known.push([k, p]);
    else unknown.push(k);
  }
  known.sort((x, y) => compareMessages(x[1], y[1]));
  const out = known.map((e) => e[0]);
  return unknown.length ? out.concat(unknown) : out;
}

// The index at which a message goes: after every key that sorts before it or
// equal to it, before the keys the map does not know (which sortKeys puts last).
export function insertionIndex(keys: readonly MessageKey[], m: Place, entities: EntityLookup): number {
  let lo = 0;
  let hi = keys.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    const c = compareToKey(m, keys[mid], entities);
    if (c !== undefined && c >= 0) lo = mid + 1;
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
