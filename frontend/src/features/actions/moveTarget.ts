// The messages the phone's move picker acts on: a swiped row, the open
// message or the multi-selection, whichever opened it last.
import { createStore, useSelector } from "../../store/createStore";
import type { MessageKey } from "../../store/keys";

const target = createStore<{ keys: MessageKey[] }>({ keys: [] });

export function setMoveKeys(keys: MessageKey[]): void {
  target.setState({ keys });
}

export function moveKeys(): MessageKey[] {
  return target.getState().keys;
}

export function useMoveKeys(): MessageKey[] {
  return useSelector(target, (s) => s.keys);
}
