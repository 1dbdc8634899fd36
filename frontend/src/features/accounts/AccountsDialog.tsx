// The accounts dialog: the list of accounts with their status, order and
// pause switch, the selected account's actions and form, and About.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { accountsApi, mailApi } from "../../api/facades";
import { normalizeError } from "../../api/errors";
import { useApp, useAppState } from "../../page/context";
import type { Account, AccountStatus, PresetInfo, SiteConfig } from "../../generated/models";
import { Icon, Spinner } from "../../layout/Icon";
import { isPhoneLayout } from "../../store/selectors";
import { Modal } from "../common/Modal";
import { useLongPress } from "../common/longPress";
import { AccountForm } from "./AccountForm";
import { DeleteAccountDialog } from "./DeleteAccountDialog";
import {
  HOLD_GUARD_MS,
  HOLD_MS,
  NEW,
  STATUS_CLOCK_MS,
  aboutRows,
  forgetAccount,
  reordered,
  statusText,
  withPositions,
} from "./dialogLogic";
import "./accounts.css";

declare const __ORVESTA_BUILD_TIME__: string | undefined;
const BUILD_TIME = typeof __ORVESTA_BUILD_TIME__ === "string" ? __ORVESTA_BUILD_TIME__ : undefined;

function useWidth(): number {
  const [w, setW] = useState(() => window.innerWidth);
  useEffect(() => {
    const on = () => setW(window.innerWidth);
    window.addEventListener("resize", on);
    return () => window.removeEventListener("resize", on);
  }, []);
  return w;
}

export function AccountsDialog() {
  const { store } = useApp();
  const open = useAppState((s) => s.dialogs.accounts);
  if (!open) return null;
  return <AccountsDialogOpen key="open" close={() => store.closeAccounts()} />;
}

function AccountsDialogOpen({ close }: { close: () => void }) {
  const { store } = useApp();
  const site = useAppState((s) => s.site);
  const editing = useAppState((s) => s.dialogs.editingAccountId);
  const request = useAppState((s) => s.dialogs.accountsRequest);
  const platform = useAppState((s) => s.platform);
  const phone = isPhoneLayout(useWidth(), platform);
  const [tab, setTab] = useState<"accounts" | "about">("accounts");
  const [presets, setPresets] = useState<PresetInfo[]>([]);
  const titleRef = useRef<HTMLHeadingElement>(null);

  useEffect(() => {
    let live = true;
    accountsApi.presets().then(
      (p) => live && setPresets(p),
      (e: unknown) => console.error("presets unavailable", normalizeError(e).message),
    );
    if (!store.getState().site) {
      accountsApi.siteConfig().then(
        (s) => live && store.setSite(s),
        (e: unknown) => console.error("site config unavailable", normalizeError(e).message),
      );
    }
    return () => {
      live = false;
    };
  }, [store]);

  useEffect(() => {
    if (editing) setTab("accounts");
  }, [request, editing]);

  return (
    <Modal
      backdropClassName="modal-backdrop accounts-backdrop"
      className={"modal accounts-dialog" + (phone ? " phone" : "")}
      labelledBy="accounts-dialog-title"
      onDismiss={close}
      initialFocus={() => titleRef.current}
    >
      <header className="accounts-head">
        {phone ? (
          <button
            type="button"
            className="btn icon"
            title="Orvesta"
            aria-label="Home: back to Orvesta"
            onClick={() => {
              close();
              store.navigate({ type: "mailboxes" });
            }}
          >
            <Icon name="home" />
          </button>
        ) : null}
        <h2 id="accounts-dialog-title" ref={titleRef} tabIndex={-1} className={phone ? "visually-hidden" : undefined}>
          {tab === "accounts" ? "Accounts" : "About"}
        </h2>
        <div className="accounts-tabs" role="tablist">
          <button type="button" role="tab" aria-selected={tab === "accounts"} className="accounts-tab" onClick={() => setTab("accounts")}>
            Accounts
          </button>
          <button type="button" role="tab" aria-selected={tab === "about"} className="accounts-tab" onClick={() => setTab("about")}>
            {site?.loadError ? <Icon name="warning" /> : null}
            About
          </button>
        </div>
        {!phone ? (
          <button type="button" className="btn icon accounts-close" title="Close (Esc)" aria-label="Close" onClick={close}>
            <Icon name="close" />
          </button>
        ) : null}
      </header>
      {tab === "accounts" ? (
        <AccountsPanel presets={presets} site={site} initialAccountId={editing} request={request} phone={phone} />
      ) : (
        <AboutPanel site={site} />
      )}
    </Modal>
  );
}

interface PanelProps {
  presets: PresetInfo[];
  site: SiteConfig | null;
  initialAccountId: string | null;
  request: number;
  phone: boolean;
}

export function AccountsPanel({ presets, site, initialAccountId, request, phone }: PanelProps) {
  const { store, statusReads } = useApp();
  const accounts = useAppState((s) => s.accounts);
  const order = useAppState((s) => s.accountOrder);
  const statuses = useAppState((s) => s.statuses);
  const [selected, setSelected] = useState<string>(() =>
    initialAccountId && accounts[initialAccountId] ? initialAccountId : order.length > 0 ? "" : NEW,
  );
  const [busy, setBusy] = useState("");
  const [deleting, setDeleting] = useState<{ id: string; email: string } | null>(null);
  const [clock, setClock] = useState(() => Date.now());
  const addBtn = useRef<HTMLButtonElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const selectedRef = useRef(selected);
  selectedRef.current = selected;

  useEffect(() => {
    const t = setInterval(() => setClock(Date.now()), STATUS_CLOCK_MS);
    return () => clearInterval(t);
  }, []);

  useEffect(() => {
    if (initialAccountId) setSelected(initialAccountId);
  }, [request, initialAccountId]);

  useEffect(() => {
    setSelected((cur) => {
      if (order.length === 0) return NEW;
      if (cur && cur !== NEW && !accounts[cur]) return "";
      return cur;
    });
  }, [order, accounts]);

  const fail = useCallback(
    (what: string, e: unknown) =>
      store.toast({ kind: "error", text: what + ": " + normalizeError(e).message, sticky: !normalizeError(e).retryable }),
    [store],
  );

  const reload = useCallback(async () => {
    try {
      // The statuses the list carries never replace newer ones from events.
      const takes = statusReads.takes(statusReads.mark());
      store.setAccounts(await accountsApi.list(), takes);
    } catch (e) {
      fail("Couldn't reload accounts", e);
    }
  }, [store, statusReads, fail]);

  const work = async (key: string, failure: string, run: () => Promise<void>) => {
    setBusy(key);
    try {
      await run();
    } catch (e) {
      fail(failure, e);
    } finally {
      setBusy("");
    }
  };

  const toggle = (a: Account, enabled: boolean) =>
    work("enable-" + a.id, enabled ? "Couldn't enable the account" : "Couldn't pause the account", async () => {
      await accountsApi.setEnabled(a.id, enabled);
      await reload();
    });

  const reorder = (a: Account, dir: -1 | 1) => {
    const s = store.getState();
    const next = reordered(s.accountOrder, a.id, dir);
    if (!next) return;
    store.setAccounts(withPositions(s.accounts, next));
    void work("reorder", "Couldn't reorder accounts", async () => {
      try {
        await accountsApi.reorder(next);
      } finally {
        await reload();
      }
    });
  };

  const onSaved = async (saved: Account, wasNew: boolean) => {
    await reload();
    setSelected(saved.id);
    store.toast({ kind: "info", text: (wasNew ? "Added " : "Saved ") + saved.email });
    try {
      store.setFolders(saved.id, await mailApi.folders(saved.id));
    } catch {
      // The folder list follows with the account's next folders event.
    }
  };

  const onDeleted = async (id: string, email: string, warning?: string) => {
    const rest = store.getState().accountOrder.filter((x) => x !== id);
    setSelected(rest.length > 0 ? "" : NEW);
    forgetAccount(store, id);
    await reload();
    if (warning) store.toast({ kind: "error", text: "Removed " + email + ", but: " + warning, sticky: true });
    else store.toast({ kind: "info", text: "Removed " + email });
  };

  const sel = selected && selected !== NEW ? accounts[selected] : undefined;
  const selStatus: AccountStatus | undefined = sel ? statuses[sel.id] ?? sel.status : undefined;

  const actions = sel ? (
    <div className="account-actions">
      {sel.enabled && !["online", "connecting", "syncing"].includes(selStatus?.state ?? "") ? (
        <button
          type="button"
          className="btn"
          disabled={busy === "reconnect-" + sel.id}
          onClick={() =>
            work("reconnect-" + sel.id, "Couldn't reconnect", async () => {
              await accountsApi.reconnect(sel.id);
              store.toast({ kind: "info", text: "Reconnecting " + sel.email + "…" });
            })
          }
        >
          {busy === "reconnect-" + sel.id ? <Spinner /> : <Icon name="refresh" />} Reconnect
        </button>
      ) : null}
      {sel.secretBackend === "file" ? (
        <button
          type="button"
          className="btn"
          disabled={busy === "keyring-" + sel.id}
          onClick={() =>
            work("keyring-" + sel.id, "Couldn't move the password", async () => {
              const where = await accountsApi.moveSecretsToKeyring(sel.id);
              await reload();
              if (where === "keyring") store.toast({ kind: "info", text: "Password moved to the system keychain" });
              else
                store.toast({
                  kind: "error",
                  text: "The system keychain is unavailable; the password stays in the file",
                  sticky: true,
                });
            })
          }
        >
          <Icon name="key" /> Move to keyring
        </button>
      ) : null}
      <button type="button" className="btn danger" onClick={() => setDeleting({ id: sel.id, email: sel.email })}>
        <Icon name="trash" /> Delete
      </button>
    </div>
  ) : null;

  const addButton = (
    <button
      type="button"
      ref={addBtn}
      className={"btn add-account" + (selected === NEW ? " active" : "")}
      onClick={() => setSelected(NEW)}
    >
      <Icon name="plus" /> Add account
    </button>
  );

  return (
    <div className="accounts-panel">
      <div className="accounts-list-col">
        {!phone ? addButton : null}
        <div className="accounts-radios" role="radiogroup" aria-label="Accounts" ref={listRef}>
          {order.map((id, i) =>
            accounts[id] ? (
              <AccountListItem
                key={id}
                account={accounts[id]}
                index={i}
                count={order.length}
                checked={selected === id}
                status={statuses[id] ?? accounts[id].status}
                clock={clock}
                busy={busy}
                select={() => setSelected(id)}
                deselect={() => setSelected("")}
                reorder={reorder}
                toggle={toggle}
              />
            ) : null,
          )}
        </div>
        {sel ? <p className="acct-hint">Hold the checked account for 2 seconds to clear the selection.</p> : null}
        {phone ? (
          <>
            {addButton}
            {actions}
          </>
        ) : null}
      </div>
      <div className="accounts-detail">
        {selected === NEW ? (
          <>
            <h3>Add an account</h3>
            {site?.companyName ? (
              <p>{"Sign in with your " + site.companyName + " e-mail address and password. Server settings are filled in for you."}</p>
            ) : null}
            <AccountForm
              key="new"
              presets={presets}
              site={site}
              autoFocus={!deleting}
              onSaved={(a) => void onSaved(a, true)}
              onCancel={order.length > 0 ? () => setSelected("") : undefined}
            />
          </>
        ) : sel ? (
          <>
            <h3>{sel.name || sel.email}</h3>
            <p className="account-sub">
              {sel.email}{" "}
              {sel.secretBackend === "keyring" ? (
                <span className="acct-tag" title="Password stored in the system keychain">
                  <Icon name="key" /> Keychain
                </span>
              ) : sel.secretBackend === "file" ? (
                <span className="acct-tag warn" title="The system keychain was unavailable; the password is stored in an obfuscated file">
                  <Icon name="key" /> Password file
                </span>
              ) : null}
            </p>
            <StatusLine account={sel} status={selStatus} clock={clock} />
            {!phone ? actions : null}
            <AccountForm key={"acct-" + sel.id} account={sel} presets={presets} site={site} onSaved={(a) => void onSaved(a, false)} />
          </>
        ) : (
          <p className="empty-detail">
            <Icon name="settings" /> Select an account to see its settings.
          </p>
        )}
      </div>
      <DeleteAccountDialog
        account={deleting}
        onDeleted={onDeleted}
        onClose={() => setDeleting(null)}
        focusAfterDelete={() => {
          const id = selectedRef.current;
          const radio = id ? listRef.current?.querySelector<HTMLElement>(`input[value="${CSS.escape(id)}"]`) : null;
          return radio ?? addBtn.current;
        }}
      />
    </div>
  );
}

function StatusLine({ account, status, clock }: { account: Account; status: AccountStatus | undefined; clock: number }) {
  const st = statusText(account.enabled, status, clock);
  return (
    <p className="status-line">
      <span className={"state-dot tone-" + st.tone} aria-hidden="true" /> <span className="status-text">{st.text}</span>
      {status && status.pendingOps > 0 ? <span className="pill">{status.pendingOps + " pending"}</span> : null}
    </p>
  );
}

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

export function AboutPanel({ site }: { site: SiteConfig | null }) {
  if (!site) return <p className="about-panel">The site configuration is not available.</p>;
  return (
    <div className="about-panel">
      {site.loadError ? (
        <div className="acct-note warn" role="alert">
          <Icon name="warning" /> <b>The site configuration file could not be used.</b> Built-in defaults are active.
          <pre className="acct-load-error">{site.loadError}</pre>
        </div>
      ) : null}
      <dl className="about-table">
        {aboutRows(site, BUILD_TIME).map(([term, value]) => (
          <div key={term} className="about-row">
            <dt>{term}</dt>
            <dd title={term === "Built" ? BUILD_TIME : undefined}>{value}</dd>
          </div>
        ))}
      </dl>
    </div>
  );
}
