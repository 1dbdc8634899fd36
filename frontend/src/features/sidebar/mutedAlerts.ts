// The accounts whose new-mail alerts are off, kept in browser storage.
import { readStored, writeStored } from "../../lib/storage";
import { createStore, type Readable } from "../../store/createStore";

export const MUTED_ALERTS_KEY = "orvesta.mutedAlerts.v1";

export interface MutedAlertsState {
  muted: ReadonlySet<string>;
}

export interface MutedAlertsStore extends Readable<MutedAlertsState> {
  isMuted(accountId: string): boolean;
  setAlerts(accountId: string, on: boolean): void;
}

function read(): Set<string> {
  const raw = readStored(MUTED_ALERTS_KEY);
  if (!raw) return new Set();
  try {
    const v: unknown = JSON.parse(raw);
    if (!Array.isArray(v)) return new Set();
    return new Set(v.filter((x): x is string => typeof x === "string" && x !== ""));
  } catch {
    return new Set();
  }
}

export function createMutedAlertsStore(): MutedAlertsStore {
  const store = createStore<MutedAlertsState>({ muted: read() });
  return {
    getState: store.getState,
    subscribe: store.subscribe,
    isMuted: (id) => store.getState().muted.has(id),
    setAlerts(id, on) {
      const was = store.getState().muted;
      if (on !== was.has(id)) return;
      const muted = new Set(was);
      if (on) muted.delete(id);
      else muted.add(id);
      writeStored(MUTED_ALERTS_KEY, muted.size ? JSON.stringify([...muted]) : null);
      store.setState({ muted });
    },
  };
}

declare module "../../page/context" {
  interface AppDeps {
    muted: MutedAlertsStore;
  }
}
