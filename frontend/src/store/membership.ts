// Which keys a list holds, without scanning it per question. A list's key
// array is never changed once stored, so the set of its keys is remembered
// per array; when a reducer derives the next array from it by known additions
// and removals, the set moves on to the new array, changed by just those, and
// the old array builds its own again if it is ever asked.
import type { MessageKey } from "./keys";

const sets = new WeakMap<readonly MessageKey[], Set<MessageKey>>();

export function membersOf(keys: readonly MessageKey[]): Set<MessageKey> {
  let s = sets.get(keys);
  if (!s) {
    s = new Set(keys);
    sets.set(keys, s);
  }
  return s;
}

// `next` is `prev` with `added` put in and `removed` taken out.
export function handOver(
  prev: readonly MessageKey[],
  next: readonly MessageKey[],
  added: Iterable<MessageKey>,
  removed: Iterable<MessageKey>,
): void {
  const s = sets.get(prev);
  if (!s || prev === next) return;
  sets.delete(prev);
  for (const k of removed) s.delete(k);
  for (const k of added) s.add(k);
  sets.set(next, s);
}

// `keys` without those in `gone`, of which `held` are in it (as membersOf
// tells): the result is sized once, as growing a large array by pushes costs
// several copies of it.
export function dropKeys(keys: readonly MessageKey[], gone: ReadonlySet<MessageKey>, held: number): MessageKey[] {
  const out = new Array<MessageKey>(Math.max(0, keys.length - held));
  let j = 0;
  for (let i = 0; i < keys.length; i++) {
    const k = keys[i];
    if (gone.has(k)) continue;
    if (j < out.length) out[j] = k;
    else out.push(k);
    j++;
  }
  out.length = j;
  return out;
}
