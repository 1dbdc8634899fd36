// The left pane: the account table or one account's page with its folders.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import { accountsApi, mailApi } from "../../api/facades";
import type { UiError } from "../../api/errors";
import { useApp, useAppState } from "../../page/context";
import type { Account } from "../../generated/models";
import { Brand } from "../../layout/Brand";
import { Icon, Spinner } from "../../layout/Icon";
import { ThemeToggle } from "../../layout/ThemeControls";
import { shallowEqual, useSelector } from "../../store/createStore";
import { EMPTY_QUERY, isUnifiedQuery } from "../../store/keys";
import { accountInbox, accountsInOrder, drilledAccount, hasAccount, resolveActiveAccount, unreadByAccount } from "../../store/selectors";
import type { AppState } from "../../store/state";
import { FolderSection } from "../folders/FolderSection";
import { SidebarSearchBox } from "../search/SearchBoxes";
import { accountTone, countsDown, longStateText, shortStateText, type Tone } from "./accountState";
import { useNow } from "../../lib/useNow";
import "./sidebar.css";

export function who(a: Pick<Account, "name" | "email">): string {
  return a.name && a.name !== a.email ? a.name : a.email;
}

// `decorative`: inside a control whose name is read from its text.
function StateDot({ tone, decorative = false }: { tone: Tone; decorative?: boolean }) {
  return tone === "busy" ? <Spinner size={10} decorative={decorative} /> : <span className={"state-dot tone-" + tone} aria-hidden="true" />;
}

// The view query follows the active account (as resolved: the stored one
// when it exists, else the first enabled account, else the first), so the
// unified query holds only while no account exists. When the last account
// is gone, a query left on it becomes the unified one.
function useQueryFollowsAccount() {
  const { store } = useApp();
  const key = useAppState(
    (s) => {
      const q = s.view.query;
      const active = resolveActiveAccount(s) ?? "";
      return [active, q.accountId, q.folderId, isUnifiedQuery(q), active ? accountInbox(s, active)?.id ?? 0 : 0, !!s.view.search, s.booted];
    },
    shallowEqual,
  );
  useEffect(() => {
    const s = store.getState();
    const q = s.view.query;
    const active = resolveActiveAccount(s);
    if (!active) {
      if (s.booted && q.accountId !== "" && !s.accounts[q.accountId]) store.setQuery(EMPTY_QUERY, { navigate: false });
      return;
    }
    const inbox = accountInbox(s, active);
    const follow =
      isUnifiedQuery(q) || q.accountId !== active || (!s.view.search && !!inbox && q.folderId === 0);
    if (follow) store.setQuery({ accountId: active, folderId: inbox?.id ?? 0, unreadOnly: false, flaggedOnly: false }, { navigate: false });
  }, [store, key]);
}

const SKELETON = Array.from({ length: 7 }, (_, i) => 50 + ((17 * i) % 35));

// `tableOnly`: the phone's mailboxes screen, which always shows the account
// table (the account's page is a screen of its own).
export function Sidebar({ mobile = false, tableOnly = false }: { mobile?: boolean; tableOnly?: boolean }) {
  const { store, actions } = useApp();
  useQueryFollowsAccount();
  const booted = useAppState((s) => s.booted);
  const count = useAppState((s) => s.accountOrder.length);
  const drilled = useAppState(drilledAccount);
  const screen = useAppState((s) => s.nav.screen);
  const active = useAppState((s) => s.activeAccountId);
  const activeKnown = useAppState((s) => hasAccount(s, active));
  const page = tableOnly ? null : mobile ? (screen === "account" && active && activeKnown ? active : null) : drilled;

  let body;
  if (!booted) {
    body = (
      <div className="sidebar-skeleton" aria-hidden="true">
        {SKELETON.map((w, i) => (
          <div key={i} className="sidebar-skeleton-row">
            <span className="sidebar-skeleton-dot" />
            <span className="sidebar-skeleton-bar" style={{ width: w + "%" }} />
          </div>
        ))}
      </div>
    );
  } else if (count === 0) {
    body = (
      <div className="sidebar-empty">
        <p>No accounts yet</p>
        <button type="button" className="btn primary" onClick={() => store.openAccounts(null)}>
          Add an account
        </button>
      </div>
    );
  } else if (page) {
    body = <AccountPage accountId={page} mobile={mobile} active />;
  } else {
    body = <AccountTable mobile={mobile} />;
  }

  return (
    <nav className={"sidebar" + (mobile ? " mobile" : "")} aria-label="Mailboxes">
      {!mobile ? (
        <div className="sidebar-head">
          <Brand />
        </div>
      ) : null}
      {!mobile && booted && (page || count === 1) ? (
        <button type="button" className="btn primary new-message" title="New message (c)" onClick={() => actions.composeNew()}>
          <Icon name="pencil" size={14} /> New message
        </button>
      ) : null}
      <div className="sidebar-body">{body}</div>
      {!mobile ? (
        <div className="sidebar-foot">
          <button type="button" className="btn sidebar-foot-btn" onClick={() => store.openAccounts(null)}>
            <Icon name="settings" size={14} /> Accounts…
          </button>
          <ThemeToggle className="btn theme-toggle sidebar-foot-btn" size={16} withText />
        </div>
      ) : null}
    </nav>
  );
}



export function AccountTable({ mobile }: { mobile: boolean }) {
  const { store, muted } = useApp();
  const accounts = useAppState(accountsInOrder, shallowEqual);
  const statuses = useAppState((s) => s.statuses);
  const unread = useAppState(unreadByAccount, shallowEqual);
  const current = useAppState((s) => s.activeAccountId);
  const mutedIds = useSelector(muted, (s) => s.muted);

  // Back from an account page: its row takes the focus when nothing holds it.
  useLayoutEffect(() => {
    if (mobile || !current) return;
    const ae = document.activeElement;
    if (!ae || ae === document.body) document.getElementById("account-row-" + current)?.focus();
  }, [mobile, current]);

  const choose = (a: Account) => {
    const s = store.getState();
    const inbox = accountInbox(s, a.id);
    store.navigate({ type: "openAccount", accountId: a.id, inboxId: inbox?.id ?? 0 });
    if (!mobile && inbox) store.setQuery({ accountId: a.id, folderId: inbox.id, unreadOnly: false, flaggedOnly: false }, { navigate: false });
  };

  return (
    <ul className="account-table" aria-label="Accounts">
      {accounts.map((a) => {
        const st = statuses[a.id];
        const tone = accountTone(st, a.enabled);
        const short = shortStateText(st, a.enabled);
        const on = !mutedIds.has(a.id);
        const name = who(a);
        const n = unread[a.id] ?? 0;
        const selected = !mobile && a.id === current;
        return (
          <li key={a.id} className={"sidebar-account" + (a.enabled ? "" : " paused")}>
            <button
              type="button"
              className={"alerts-switch" + (on ? " on" : "")}
              role="switch"
              aria-checked={on}
              aria-label={"New mail alerts for " + name}
              title={on ? `New mail alerts are on for ${name}. Turn them off` : `New mail alerts are off for ${name}. Turn them on`}
              onClick={() => {
                muted.setAlerts(a.id, !on);
                store.toast({ kind: "info", text: (on ? "New mail alerts off for " : "New mail alerts on for ") + name });
              }}
            >
              <Icon name={on ? "bell" : "bellOff"} size={14} />
            </button>
            <button
              type="button"
              id={"account-row-" + a.id}
              className={"account-row" + (selected ? " active" : "")}
              aria-current={selected ? "true" : undefined}
              // Its name is its own texts, joined by the sheet's unseen
              // separators: "<name>, <e-mail>, <state>, <n> unread".
              title={tone === "bad" && st?.error ? a.email + ": " + st.error : a.email}
              onClick={() => choose(a)}
            >
              <span className="sidebar-swatch" style={{ background: a.color || "var(--border-strong)" }} />
              <span className="account-names">
                {a.name && a.name !== a.email ? (
                  <>
                    <span className="account-name">{a.name}</span>
                    <span className="account-email">{a.email}</span>
                  </>
                ) : (
                  <span className="account-name">{a.email}</span>
                )}
                <span className={"account-state tone-" + tone}>
                  <StateDot tone={tone} decorative /> <span className={"sidebar-row-state" + (n > 0 ? "" : " no-unread")}>{short}</span>
                </span>
              </span>
              {tone === "bad" ? <Icon name="warning" size={14} className="tone-bad" /> : null}
              {n > 0 ? (
                <span className="badge">
                  <span className="sidebar-row-unread">{n}</span>
                </span>
              ) : null}
              <Icon name="chevronRight" size={14} />
            </button>
          </li>
        );
      })}
    </ul>
  );
}

export function AccountPage({ accountId, mobile, active }: { accountId: string; mobile: boolean; active: boolean }) {
  const { store } = useApp();
  const account = useAppState((s) => s.accounts[accountId]);
  const title = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    if (!mobile) title.current?.focus();
  }, [mobile, accountId]);
  if (!account) return null;
  return (
    <div className="account-page">
      {!mobile ? (
        <>
          <button type="button" className="btn sidebar-back" aria-label="Back to all accounts" onClick={() => store.navigate({ type: "mailboxes" })}>
            <Icon name="chevronRight" size={14} className="sidebar-flip" /> All accounts
          </button>
          <h2 className="account-title" tabIndex={-1} ref={title}>
            <span className="sidebar-swatch" style={{ background: account.color || "var(--border-strong)" }} />
            {who(account)}
          </h2>
          {account.name && account.name !== account.email ? <div className="account-email">{account.email}</div> : null}
        </>
      ) : null}
      <AccountSection accountId={accountId} mobile={mobile} active={active} />
    </div>
  );
}

interface MenuPos {
  x: number;
  y: number;
}

function AccountSection({ accountId, mobile, active }: { accountId: string; mobile: boolean; active: boolean }) {
  const account = useAppState((s) => s.accounts[accountId]);
  const st = useAppState((s: AppState) => s.statuses[accountId]);
  const enabled = !!account?.enabled;
  const tone = accountTone(st, enabled);
  const now = useNow(countsDown(st, enabled));
  const text = longStateText(st, enabled, now);
  const [menu, setMenu] = useState<MenuPos | null>(null);
  const headBtn = useRef<HTMLButtonElement>(null);
  const closeMenu = useCallback((refocus: boolean) => {
    setMenu(null);
    if (refocus) headBtn.current?.focus();
  }, []);
  if (!account) return null;
  const name = who(account);
  const pending = st?.pendingOps ?? 0;
  const openAt = (x: number, y: number) =>
    setMenu({ x: Math.min(x, window.innerWidth - 220), y: Math.min(y, window.innerHeight - 160) });
  const onContext = (e: ReactMouseEvent) => {
    e.preventDefault();
    openAt(e.clientX, e.clientY);
  };
  return (
    <section className={"account-section" + (enabled ? "" : " disabled")} aria-disabled={!enabled || undefined}>
      <header className="account-head" onContextMenu={onContext}>
        <button
          ref={headBtn}
          type="button"
          className={"account-state-btn tone-" + tone}
          aria-label={`${name}: ${text}. Account actions`}
          title={`${account.email} · ${text} — account actions`}
          aria-haspopup="menu"
          onClick={() => {
            const r = headBtn.current!.getBoundingClientRect();
            openAt(r.left, r.bottom + 2);
          }}
        >
          <StateDot tone={tone} /> <span className="sidebar-state-text">{text}</span>
        </button>
        {tone === "bad" ? <Icon name="warning" size={14} title={text} className="tone-bad" /> : null}
        {pending > 0 ? (
          <span className="pending-chip" title={pending === 1 ? "1 pending change" : pending + " pending changes"}>
            <Icon name="clock" size={12} /> {pending}
          </span>
        ) : null}
      </header>
      {menu ? <AccountMenu accountId={accountId} pos={menu} text={text} tone={tone} onClose={closeMenu} /> : null}
      <FolderSection
        accountId={accountId}
        mobile={mobile}
        active={active}
        search={<SidebarSearchBox accountId={accountId} mobile={mobile} />}
      />
    </section>
  );
}

function AccountMenu({
  accountId,
  pos,
  text,
  tone,
  onClose,
}: {
  accountId: string;
  pos: MenuPos;
  text: string;
  tone: Tone;
  // `refocus`: give the focus back to the account header.
  onClose: (refocus: boolean) => void;
}) {
  const { store } = useApp();
  const account = useAppState((s) => s.accounts[accountId]);
  const error = useAppState((s) => s.statuses[accountId]?.error);
  const [running, setRunning] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const down = (e: PointerEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) onClose(false);
    };
    // Escape closes the menu and goes no further: the desktop shortcuts
    // would otherwise take it too (clearing the search or the selection).
    const key = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      onClose(true);
    };
    document.addEventListener("pointerdown", down, true);
    document.addEventListener("keydown", key);
    box.current?.querySelector<HTMLButtonElement>("button:not(:disabled)")?.focus();
    return () => {
      document.removeEventListener("pointerdown", down, true);
      document.removeEventListener("keydown", key);
    };
  }, [onClose]);
  const paused = !account?.enabled;
  const run = async (label: string, call: () => Promise<void>, ok?: string) => {
    setRunning(true);
    try {
      await call();
      if (ok) store.toast({ kind: "info", text: ok });
    } catch (e) {
      const err = e as UiError;
      store.toast({ kind: "error", text: label + " failed: " + err.message, sticky: !err.retryable });
    } finally {
      setRunning(false);
      onClose(false);
    }
  };
  return (
    <div className="account-menu popover" role="menu" ref={box} style={{ left: pos.x, top: pos.y }}>
      <div className={"sidebar-menu-state tone-" + tone}>
        <StateDot tone={tone} /> {text}
      </div>
      {tone === "bad" && error ? <div className="sidebar-menu-error">{error}</div> : null}
      <button type="button" role="menuitem" disabled={running || paused} onClick={() => run("Reconnect", () => accountsApi.reconnect(accountId))}>
        <Icon name="refresh" size={14} /> Reconnect
      </button>
      <button
        type="button"
        role="menuitem"
        disabled={running || paused}
        onClick={() => run("Refresh folders", () => mailApi.refreshFolders(accountId), "Refreshing folders…")}
      >
        <Icon name="folder" size={14} /> Refresh folders
      </button>
      <button
        type="button"
        role="menuitem"
        onClick={() => {
          onClose(false);
          store.openAccounts(accountId);
        }}
      >
        <Icon name="settings" size={14} /> Account settings…
      </button>
    </div>
  );
}
