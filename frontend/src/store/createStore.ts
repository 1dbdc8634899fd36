// A minimal observable store: one state object replaced as a whole on every
// change, subscribers called after each change (or once after a batch of
// changes), and a React hook that re-renders only when the selected value
// changes.
import { useCallback, useRef, useSyncExternalStore } from "react";

export type Partial1<S> = { [K in keyof S]?: S[K] };

export interface Store<S> {
  getState(): S;
  setState(change: Partial1<S> | ((s: S) => Partial1<S>)): void;
  subscribe(listener: () => void): () => void;
  // Runs `work`, whose changes are seen at once by getState but reach the
  // subscribers only when it returns, in one call each (none when nothing
  // changed). React renders each notification synchronously, so a sequence
  // of writes made in a batch costs one render instead of one per write.
  // Batches nest; the outermost one notifies, also when `work` throws.
  batch<T>(work: () => T): T;
}

// What reading a store takes: its state now, and word of each change.
export type Readable<S> = Pick<Store<S>, "getState" | "subscribe">;

export function createStore<S extends object>(initial: S): Store<S> {
  let state = initial;
  const listeners = new Set<() => void>();
  let depth = 0;
  let held = false;
  const notify = () => {
    for (const l of [...listeners]) l();
  };
  return {
    getState: () => state,
    setState(change) {
      const partial = typeof change === "function" ? change(state) : change;
      let changed = false;
      for (const k in partial) {
        if (partial[k] !== state[k]) {
          changed = true;
          break;
        }
      }
      // A partial object that names no new value leaves the state as it was.
      if (!changed) return;
      state = { ...state, ...partial };
      if (depth > 0) held = true;
      else notify();
    },
    batch(work) {
      depth++;
      try {
        return work();
      } finally {
        depth--;
        if (depth === 0 && held) {
          held = false;
          notify();
        }
      }
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}

export function shallowEqual(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a);
  const kb = Object.keys(b);
  if (ka.length !== kb.length) return false;
  for (const k of ka) {
    if (!Object.prototype.hasOwnProperty.call(b, k)) return false;
    if (!Object.is((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k])) return false;
  }
  return true;
}

// Reads a value of the store; with `equal` (e.g. shallowEqual) a new value
// equal to the last one keeps the last one, so the component does not redraw.
export function useSelector<S, T>(
  store: Readable<S>,
  selector: (s: S) => T,
  equal: (a: T, b: T) => boolean = Object.is,
): T {
  const last = useRef<{ value: T } | null>(null);
  const get = useCallback(() => {
    const next = selector(store.getState());
    if (last.current && equal(last.current.value, next)) return last.current.value;
    last.current = { value: next };
    return next;
  }, [store, selector, equal]);
  return useSyncExternalStore(store.subscribe, get, get);
}
