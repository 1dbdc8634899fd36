// The accounts slice: the accounts in their order, the active one (kept
// across runs in local storage) and each account's status; its operations
// and selectors.
import type { Account, AccountStatus } from "../generated/models";
import { readStored, writeStored } from "../lib/storage";
import type { Partial1, Store } from "./createStore";
import type { AppState } from "./state";

export const ACTIVE_ACCOUNT_KEY = "orvesta.activeAccount.v1";

export function readActiveAccount(): string | null {
  const v = readStored(ACTIVE_ACCOUNT_KEY);
  if (!v || v === "*") return null;
  return v;
}

export function persistActiveAccount(id: string | null): void {
  writeStored(ACTIVE_ACCOUNT_KEY, id ? id : null);
}

export type StatusFilter = (accountId: string) => boolean;
const TAKE_ALL: StatusFilter = () => true;

export interface AccountOps {
  // `takes`: which accounts' statuses (given, or embedded in the accounts)
  // may be stored; the others keep the status they have.
  setAccounts(accounts: Account[], takes?: StatusFilter): void;
  setStatus(status: AccountStatus): void;
  setStatuses(statuses: AccountStatus[], takes?: StatusFilter): void;
  setActiveAccount(id: string | null): void;
}

export function accountOps({ getState, setState }: Store<AppState>): AccountOps {
  return {
    setAccounts(accounts, takes = TAKE_ALL) {
      setState((s) => {
        const byId: Record<string, Account> = {};
        for (const a of accounts) byId[a.id] = a;
        const order = [...accounts].sort((a, b) => a.position - b.position).map((a) => a.id);
        const statuses: Record<string, AccountStatus> = {};
        for (const id of order) {
          const embedded = byId[id].status;
          if (embedded && embedded.accountId && (takes(id) || !s.statuses[id])) statuses[id] = embedded;
          else if (s.statuses[id]) statuses[id] = s.statuses[id];
        }
        const out: Partial1<AppState> = { accounts: byId, accountOrder: order, statuses };
        const active = s.activeAccountId;
        if (active && s.accounts[active] && !byId[active]) {
          out.desktopDrill = false;
          if (s.nav.screen !== "mailboxes") out.nav = { screen: "mailboxes" };
          if (s.view.query.accountId === active && (s.view.selected !== null || s.view.multi.length > 0)) {
            out.view = { ...s.view, selected: null, multi: [] };
          }
        }
        return out;
      });
    },
    setStatus(status) {
      if (!status?.accountId) return;
      setState((s) => ({ statuses: { ...s.statuses, [status.accountId]: status } }));
    },
    setStatuses(list, takes = TAKE_ALL) {
      const taken = list.filter((st) => st?.accountId && takes(st.accountId));
      if (taken.length === 0) return;
      setState((s) => {
        const statuses = { ...s.statuses };
        for (const st of taken) statuses[st.accountId] = st;
        return { statuses };
      });
    },
    setActiveAccount(id) {
      const next = id && id !== "*" ? id : null;
      if (next === getState().activeAccountId) return;
      persistActiveAccount(next);
      setState({ activeAccountId: next });
    },
  };
}

export function accountsInOrder(s: AppState): Account[] {
  return s.accountOrder.map((id) => s.accounts[id]).filter(Boolean);
}

// Whether the account is known (it may have been removed meanwhile).
export function hasAccount(s: Pick<AppState, "accounts">, id: string | null | undefined): boolean {
  return !!id && !!s.accounts[id];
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

// The active account: the stored one when known, else the first enabled, else the first.
export function resolveActiveAccount(s: AppState): string | null {
  const stored = s.activeAccountId;
  if (stored && s.accountOrder.includes(stored) && s.accounts[stored]) return stored;
  const enabled = s.accountOrder.find((id) => s.accounts[id]?.enabled);
  return enabled ?? s.accountOrder[0] ?? null;
}
