// The progress slice: each folder's sync in progress and each account's
// pending changes being sent to the server; its operations and selectors.
import type { OpsProgress, SyncProgress } from "../generated/models";
import type { Store } from "./createStore";
import { isUnifiedQuery, type ListQuery } from "./keys";
import { mergeOps } from "./reducers";
import type { AppState, OpsRecord } from "./state";

export interface ProgressOps {
  setSyncing(folderId: number, progress: SyncProgress | null): void;
  clearSyncingFor(accountId: string): void;
  setOpsProgress(p: OpsProgress, now?: number): void;
}

export function progressOps({ setState }: Store<AppState>): ProgressOps {
  return {
    setSyncing(folderId, progress) {
      setState((s) => {
        if (progress) return { syncing: { ...s.syncing, [folderId]: progress } };
        if (!(folderId in s.syncing)) return {};
        const syncing = { ...s.syncing };
        delete syncing[folderId];
        return { syncing };
      });
    },
    clearSyncingFor(accountId) {
      setState((s) => {
        let syncing: AppState["syncing"] | null = null;
        for (const [id, p] of Object.entries(s.syncing)) {
          if (p.accountId === accountId) {
            syncing = syncing ?? { ...s.syncing };
            delete syncing[Number(id)];
          }
        }
        return syncing ? { syncing } : {};
      });
    },
    setOpsProgress(p, now = Date.now()) {
      if (!p?.accountId) return;
      setState((s) => {
        const old = s.ops[p.accountId];
        const next = mergeOps(old, p, now);
        if (next === old) return {};
        const ops = { ...s.ops };
        if (next) ops[p.accountId] = next;
        else delete ops[p.accountId];
        return { ops };
      });
    },
  };
}

export function coveredAccounts(s: AppState, q: ListQuery): string[] {
  if (isUnifiedQuery(q)) return s.accountOrder.filter((id) => s.accounts[id]?.enabled);
  return q.accountId ? [q.accountId] : [];
}

export function summedOps(s: AppState, q: ListQuery): OpsRecord | null {
  const found = coveredAccounts(s, q)
    .map((id) => s.ops[id])
    .filter((r): r is OpsRecord => !!r && r.pending !== 0);
  if (found.length === 0) return null;
  return {
    pending: found.reduce((n, r) => n + r.pending, 0),
    total: found.reduce((n, r) => n + r.total, 0),
    action: found[0].action,
    changedAt: found[0].changedAt,
  };
}

const STALLED = new Set(["disabled", "offline", "authFailed", "error"]);

export function hasActivePending(s: AppState, q: ListQuery): boolean {
  return coveredAccounts(s, q).some((id) => (s.ops[id]?.pending ?? 0) > 0 && !STALLED.has(s.statuses[id]?.state ?? ""));
}
