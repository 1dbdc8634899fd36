// The accounts whose new-mail alerts are off, kept in browser storage.
import { readStored, writeStored } from "../../lib/storage";

export const MUTED_ALERTS_KEY = "orvesta.mutedAlerts.v1";

export interface MutedAlertsStore {
  isMuted(accountId: string): boolean;
  setAlerts(accountId: string, on: boolean): void;
  subscribe(listener: () => void): () => void;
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
  let muted = read();
  const listeners = new Set<() => void>();
  return {
    isMuted: (id) => muted.has(id),
    setAlerts(id, on) {
      if (on !== muted.has(id)) return;
      muted = new Set(muted);
      if (on) muted.delete(id);
      else muted.add(id);
      writeStored(MUTED_ALERTS_KEY, muted.size ? JSON.stringify([...muted]) : null);
      for (const l of [...listeners]) l();
    },
    subscribe(l) {
      listeners.add(l);
      return () => listeners.delete(l);
    },
  };
}
