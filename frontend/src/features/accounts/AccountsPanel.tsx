// The accounts dialog's Accounts tab: the list of accounts with their status,
// order and pause switch, and the selected account's actions and form, or
// the form that adds one. The statuses' times are read from one clock.
import { useCallback, useEffect, useRef, useState } from "react";
import { accountsApi, mailApi } from "../../api/facades";
import { normalizeError } from "../../api/errors";
import type { Account, AccountStatus, PresetInfo, SiteConfig } from "../../generated/models";
import { Icon } from "../../layout/Icon";
import { useNow } from "../../lib/useNow";
import { useApp, useAppState } from "../../page/context";
import { AccountActions } from "./AccountActions";
import { AccountForm } from "./AccountForm";
import { AccountListItem } from "./AccountListItem";
import { DeleteAccountDialog } from "./DeleteAccountDialog";
import { NEW, STATUS_CLOCK_MS, forgetAccount, reordered, statusText, withPositions } from "./dialogLogic";

export interface PanelProps {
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
  const clock = useNow(true, STATUS_CLOCK_MS);
  const addBtn = useRef<HTMLButtonElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const selectedRef = useRef(selected);
  selectedRef.current = selected;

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
    <AccountActions account={sel} status={selStatus} busy={busy} work={work} reload={reload} onDelete={() => setDeleting({ id: sel.id, email: sel.email })} />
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
