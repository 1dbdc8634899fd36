// The line under the panes: load and sync state, pending changes, and the
// accounts that cannot connect.
import { useApp, useAppState } from "../page/context";
import type { AccountStatus } from "../generated/models";
import { countdown, countPhrase } from "../lib/format";
import { useNow } from "../lib/useNow";
import { shallowEqual } from "../store/createStore";
import { totalPendingOps, troubledStatuses } from "../store/selectors";
import type { AppState } from "../store/state";
import { Icon, Spinner } from "./Icon";

function syncingCount(s: AppState): number {
  let n = 0;
  for (const p of Object.values(s.syncing)) if (s.accounts[p.accountId]?.enabled) n++;
  return n;
}

export function statusLabel(st: AccountStatus, name: string, now: number): string {
  if (st.state === "authFailed") return name + ": login failed";
  if (st.nextRetryAt > 0) return name + ": offline · retry in " + countdown(st.nextRetryAt, now);
  return name + ": " + st.state;
}

export function StatusBar() {
  const { store } = useApp();
  const booted = useAppState((s) => s.booted);
  const syncing = useAppState(syncingCount);
  const pending = useAppState(totalPendingOps);
  const troubled = useAppState(troubledStatuses, shallowEqual);
  const names = useAppState((s) => s.accounts);
  const counting = troubled.some((st) => st.state !== "authFailed" && st.nextRetryAt > 0);
  const now = useNow(counting);

  let first;
  if (!booted) first = <><Spinner size={12} /> Loading…</>;
  else if (syncing > 0) first = <><Spinner size={12} /> Syncing {countPhrase(syncing, "folder")}</>;
  else first = <><Icon name="check" size={12} /> Up to date</>;

  return (
    <footer className="statusbar" role="contentinfo">
      <span className="status-item status-sync">{first}</span>
      {pending > 0 ? (
        <span className="status-item status-pending" title="Changes waiting to be applied on the server">
          <Icon name="clock" size={12} /> {countPhrase(pending, "pending change")}
        </span>
      ) : null}
      <span className="status-spacer" />
      {troubled.map((st) => {
        const name = names[st.accountId]?.name || st.accountId;
        const label = statusLabel(st, name, now);
        return (
          <button
            key={st.accountId}
            type="button"
            className={"status-account " + st.state}
            title={st.error || label}
            onClick={() => store.openAccounts(st.accountId)}
          >
            <Icon name={st.state === "authFailed" ? "key" : "wifiOff"} size={12} /> {label}
          </button>
        );
      })}
    </footer>
  );
}
