// Refused server operations, grouped by account, kind and message for one alert.

export interface RefusedGroup {
  accountId: string;
  kind: string;
  message: string;
  count: number;
}

export interface RefusedActionStore {
  groups(): RefusedGroup[];
  report(r: { accountId: string; kind: string; message: string }): void;
  dismiss(): void;
  subscribe(listener: () => void): () => void;
}

export function createRefusedActionStore(): RefusedActionStore {
  let groups: RefusedGroup[] = [];
  const listeners = new Set<() => void>();
  const notify = () => {
    for (const l of [...listeners]) l();
  };
  return {
    groups: () => groups,
    report(r) {
      const i = groups.findIndex((g) => g.accountId === r.accountId && g.kind === r.kind && g.message === r.message);
      groups = i >= 0 ? groups.map((g, j) => (j === i ? { ...g, count: g.count + 1 } : g)) : [...groups, { ...r, count: 1 }];
      notify();
    },
    dismiss() {
      if (groups.length === 0) return;
      groups = [];
      notify();
    },
    subscribe(l) {
      listeners.add(l);
      return () => listeners.delete(l);
    },
  };
}
