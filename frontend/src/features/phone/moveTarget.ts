// The messages the phone's move picker acts on: a swiped row, the open
// message or the multi-selection, whichever opened it last.
import { useSyncExternalStore } from "react";
import type { MessageKey } from "../../store/keys";

let keys: MessageKey[] = [];
const listeners = new Set<() => void>();

export function setMoveKeys(next: MessageKey[]): void {
  keys = next;
  for (const l of listeners) l();
}

export function moveKeys(): MessageKey[] {
  return keys;
}

function subscribe(l: () => void): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}

export function useMoveKeys(): MessageKey[] {
  return useSyncExternalStore(subscribe, moveKeys, moveKeys);
}
