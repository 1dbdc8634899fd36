// One account in the accounts dialog's list: its colour, name and status,
// the radio that selects it (held for HOLD_MS, with a key or a pointer, it
// clears the selection), its order buttons and its pause switch.
import { useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import type { Account, AccountStatus } from "../../generated/models";
import { Icon } from "../../layout/Icon";
import { useLongPress } from "../common/longPress";
import { HOLD_GUARD_MS, HOLD_MS, statusText } from "./dialogLogic";

export interface AccountListItemProps {
  account: Account;
  index: number;
  count: number;
  checked: boolean;
  status: AccountStatus | undefined;
  clock: number;
  busy: string;
  select: () => void;
  deselect: () => void;
  reorder: (a: Account, dir: -1 | 1) => void;
  toggle: (a: Account, enabled: boolean) => void;
}

export function AccountListItem(p: AccountListItemProps) {
  const a = p.account;
  const [holding, setHolding] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const guard = useRef(false);
  const guardTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const st = statusText(a.enabled, p.status, p.clock);

  const stopHold = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    setHolding(false);
  };
  // Held with Space or Enter on the checked radio.
  const startHold = (withGuard: boolean) => {
    guard.current = false;
    stopHold();
    setHolding(true);
    timer.current = setTimeout(() => {
      timer.current = null;
      setHolding(false);
      p.deselect();
      if (withGuard) guard.current = true;
    }, HOLD_MS);
  };
  // Held with a pointer: the phone's long press with a longer delay.
  const item = useRef<HTMLDivElement>(null);
  useLongPress(item, true, {
    delay: HOLD_MS,
    accepts: (target) => p.checked && !target?.closest("button"),
    onHolding: setHolding,
    onFire: () => {
      p.deselect();
      guard.current = true;
    },
  });
  // The release that ends a hold must not select the account again.
  const releaseGuard = () => {
    if (!guard.current) return;
    if (guardTimer.current) clearTimeout(guardTimer.current);
    guardTimer.current = setTimeout(() => {
      guard.current = false;
    }, HOLD_GUARD_MS);
  };
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
      if (guardTimer.current) clearTimeout(guardTimer.current);
    },
    [],
  );

  const onKeyDown = (e: ReactKeyboardEvent) => {
    if (!p.checked || e.repeat) return;
    if (e.key === "Enter") startHold(false);
    else if (e.key === " ") startHold(true);
  };
  const onKeyUp = (e: ReactKeyboardEvent) => {
    if (e.key === "Enter" || e.key === " ") {
      stopHold();
      if (e.key === " ") releaseGuard();
    }
  };
  const radioId = "account-radio-" + a.id;

  return (
    <div
      ref={item}
      className={"account-item" + (p.checked ? " selected" : "") + (holding ? " holding" : "") + (a.enabled ? "" : " paused")}
      onPointerDown={() => {
        // A new press drops the guard of an earlier hold.
        guard.current = false;
      }}
      onPointerUp={releaseGuard}
      onPointerCancel={releaseGuard}
      onClickCapture={(e) => {
        if (guard.current) {
          e.preventDefault();
          e.stopPropagation();
        }
      }}
    >
      <label className="account-item-main" htmlFor={radioId}>
        <input
          id={radioId}
          type="radio"
          name="account-select"
          value={a.id}
          checked={p.checked}
          onChange={() => {
            if (!guard.current) p.select();
          }}
          onKeyDown={onKeyDown}
          onKeyUp={onKeyUp}
          onBlur={stopHold}
        />
        <span className="account-colour" style={{ background: a.color || "var(--text-faint, #999)" }} aria-hidden="true" />
        <span className="account-item-text">
          <span className="account-item-name">{a.name || a.email}</span>
          <span className="account-item-status">
            <span className={"state-dot tone-" + st.tone} aria-hidden="true" /> {st.text}
          </span>
        </span>
      </label>
      <span className="account-item-buttons">
        <button
          type="button"
          className="btn icon"
          aria-label="Move up"
          title="Move up"
          disabled={p.index === 0 || p.busy === "reorder"}
          onClick={() => p.reorder(a, -1)}
        >
          <Icon name="arrowUp" />
        </button>
        <button
          type="button"
          className="btn icon"
          aria-label="Move down"
          title="Move down"
          disabled={p.index === p.count - 1 || p.busy === "reorder"}
          onClick={() => p.reorder(a, 1)}
        >
          <Icon name="arrowDown" />
        </button>
        <button
          type="button"
          role="switch"
          className={"acct-switch" + (a.enabled ? " on" : "")}
          aria-checked={a.enabled}
          title={a.enabled ? "Enabled — click to pause" : "Paused — click to enable"}
          aria-label={a.enabled ? "Enabled — click to pause" : "Paused — click to enable"}
          disabled={p.busy === "enable-" + a.id}
          onClick={() => p.toggle(a, !a.enabled)}
        >
          <span className="acct-switch-knob" />
        </button>
      </span>
      {holding ? <span className="acct-hold-bar" aria-hidden="true" /> : null}
    </div>
  );
}
