// Selectors that several screens share.
import type { Account, AccountStatus, Folder, MessageDetail, MessageSummary } from "../generated/models";
import { isUnifiedQuery, type ListQuery, type MessageKey } from "./keys";
import type { AppState, OpsRecord } from "./state";

export const PHONE_WIDTH = 768;

// The stored summary of a message, if any.
export function entityOf(s: Pick<AppState, "entities">, key: MessageKey | null | undefined): MessageSummary | undefined {
  return key ? s.entities.get(key) : undefined;
}

// The stored summaries of the keys, in their order, skipping keys without one.
export function summariesOf(s: Pick<AppState, "entities">, keys: readonly MessageKey[]): MessageSummary[] {
  const out: MessageSummary[] = [];
  for (const k of keys) {
    const m = s.entities.get(k);
    if (m) out.push(m);
  }
  return out;
}

// The stored detail of a message, if any.
export function detailOf(s: Pick<AppState, "details">, key: MessageKey | null | undefined): MessageDetail | undefined {
  return key ? s.details[key] : undefined;
}

export function accountsInOrder(s: AppState): Account[] {
  return s.accountOrder.map((id) => s.accounts[id]).filter(Boolean);
}

export function drilledAccount(s: AppState): string | null {
  return s.desktopDrill && s.activeAccountId && s.accountOrder.includes(s.activeAccountId) ? s.activeAccountId : null;
}

export function totalPendingOps(s: AppState): number {
  let n = 0;
  for (const st of Object.values(s.statuses)) n += st.pendingOps > 0 ? st.pendingOps : 0;
  return n;
}

const TROUBLE = new Set(["offline", "error", "authFailed"]);

// Compare with shallowEqual: the list is new on every call.
export function troubledStatuses(s: AppState): AccountStatus[] {
  return Object.values(s.statuses).filter((st) => TROUBLE.has(st.state));
}

export function isPhoneLayout(width: number, platform: AppState["platform"]): boolean {
  return !!platform?.mobile || width < PHONE_WIDTH;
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

export function accountInbox(s: Pick<AppState, "folders" | "foldersByAccount">, accountId: string): Folder | null {
  for (const id of s.foldersByAccount[accountId] ?? []) {
    const f = s.folders[id];
    if (f?.role === "inbox") return f;
  }
  return null;
}

export function unreadByAccount(s: AppState): Record<string, number> {
  const out: Record<string, number> = {};
  for (const id of s.accountOrder) {
    let n = 0;
    for (const fid of s.foldersByAccount[id] ?? []) {
      const f = s.folders[fid];
      if (f?.role === "inbox") n += f.unseen;
    }
    out[id] = n;
  }
  return out;
}

// The active account: the stored one when known, else the first enabled, else the first.
export function resolveActiveAccount(s: AppState): string | null {
  const stored = s.activeAccountId;
  if (stored && s.accountOrder.includes(stored) && s.accounts[stored]) return stored;
  const enabled = s.accountOrder.find((id) => s.accounts[id]?.enabled);
  return enabled ?? s.accountOrder[0] ?? null;
}
