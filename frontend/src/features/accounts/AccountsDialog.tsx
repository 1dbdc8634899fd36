// The accounts dialog: its head (tabs, close, the phone's way home), the
// presets and site configuration it loads, and its two tabs (AccountsPanel,
// AboutPanel).
import { useEffect, useRef, useState } from "react";
import { accountsApi } from "../../api/facades";
import { normalizeError } from "../../api/errors";
import { useApp, useAppState } from "../../page/context";
import type { PresetInfo } from "../../generated/models";
import { Icon } from "../../layout/Icon";
import { isPhoneLayout } from "../../store/selectors";
import { Modal } from "../common/Modal";
import { AboutPanel } from "./AboutPanel";
import { AccountsPanel } from "./AccountsPanel";
import "./accounts.css";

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
