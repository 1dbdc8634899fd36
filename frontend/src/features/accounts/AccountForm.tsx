// The form that adds an account or edits one, with its connection test.
// Typed passwords live in the form's state only (useAccountForm): they go
// out in `testConnection` and `save` and nowhere else, and leave with the
// form. The state and its checks, the connection test and the save each
// have a hook of their own; this component draws the form.
import type { Account, PresetInfo, SiteConfig } from "../../generated/models";
import { accountsApi } from "../../api/facades";
import { normalizeError } from "../../api/errors";
import { Icon, Spinner } from "../../layout/Icon";
import { useApp } from "../../page/context";
import { AdvancedSettings } from "./AdvancedSettings";
import { ConnectionTestPanel } from "./ConnectionTestPanel";
import { fieldError, invalidProps } from "./fieldErrors";
import {
  COMPANY,
  EXAMPLE_ADDRESS,
  deriveLogin,
  moveWarning,
  providerShortName,
  serverSummary,
  usernameSuggestion,
  wantsAppPassword,
} from "./formLogic";
import { PasswordInput } from "./PasswordInput";
import { useAccountForm } from "./useAccountForm";
import { useAccountSave } from "./useAccountSave";
import { useConnectionTest } from "./useConnectionTest";

export interface AccountFormProps {
  account?: Account | null;
  presets: PresetInfo[];
  site: SiteConfig | null;
  onSaved: (a: Account) => void;
  onCancel?: () => void;
  autoFocus?: boolean;
}

export function AccountForm({ account, presets, site, onSaved, onCancel, autoFocus = true }: AccountFormProps) {
  const { store } = useApp();
  const model = useAccountForm(account, presets, site);
  const { isNew, list, locked, chosen, form, errors, advanced, setAdvanced, edit } = model;
  const { test, run, reset } = useConnectionTest();
  const { banner, clearBanner, saving, submit } = useAccountSave(model, onSaved);

  const choosePreset = (key: string) => {
    model.choosePreset(key);
    reset();
  };

  const runTest = () => {
    const s = model.checked();
    if (!s) return;
    clearBanner();
    run(
      () => accountsApi.testConnection(model.input(s)),
      (err) => void model.fieldError(err, false),
    );
  };

  const openHelp = (url: string) => {
    accountsApi.openURL(url).catch((e: unknown) =>
      store.toast({ kind: "error", text: "Couldn't open link: " + normalizeError(e).message }),
    );
  };

  const companyName = site?.companyName?.trim() ?? "";
  const suggestion = usernameSuggestion(form.email, chosen, form.preset, site);
  const err = (f: string) => fieldError(errors, f);
  const inv = (f: string) => invalidProps(errors, f);
  const appPw = wantsAppPassword(chosen);
  const testing = test.state === "running";
  const folders = test.state === "done" ? test.result?.folders ?? [] : [];
  const detected = test.state === "done" ? test.result?.detectedRoles : undefined;
  const emailPlaceholder = form.preset === COMPANY && site?.domain ? "name@" + site.domain : EXAMPLE_ADDRESS;

  return (
    <form className="account-form" onSubmit={submit} noValidate>
      {moveWarning(account, site) ? (
        <p className="acct-note warn move-warning">
          <Icon name="warning" />
          {(companyName || "Your company") +
            " manages the mail servers. Saving moves this account to " +
            site!.imap.host +
            "; it will no longer use " +
            (account!.imap?.host || "its current server") +
            "."}
        </p>
      ) : null}
      {banner ? (
        <p className="acct-banner-error" role="alert">
          <Icon name="warning" /> {banner.message}
        </p>
      ) : null}

      <label htmlFor="acct-preset">Provider</label>
      <select id="acct-preset" value={form.preset} disabled={!isNew} onChange={(e) => choosePreset(e.target.value)}>
        {list.map((p) => (
          <option key={p.preset} value={p.preset}>
            {p.label}
          </option>
        ))}
      </select>
      {chosen && (chosen.note || chosen.helpUrl) ? (
        <p className="acct-note">
          {chosen.note}{" "}
          {chosen.helpUrl ? (
            <button type="button" className="btn link" onClick={() => openHelp(chosen.helpUrl)}>
              Help <Icon name="external" />
            </button>
          ) : null}
        </p>
      ) : null}

      <label htmlFor="acct-display-name">Your name</label>
      <input
        id="acct-display-name"
        value={form.displayName}
        placeholder="Shown to recipients"
        autoFocus={isNew && autoFocus}
        onChange={(e) => edit((f) => ({ ...f, displayName: e.target.value }), ["displayName"])}
      />

      <label htmlFor="acct-email">E-mail</label>
      <input
        id="acct-email"
        type="email"
        value={form.email}
        readOnly={!isNew}
        placeholder={emailPlaceholder}
        autoCapitalize="off"
        autoComplete="email"
        spellCheck={false}
        onChange={(e) => {
          const v = e.target.value;
          edit((f) => deriveLogin({ ...f, email: v }, list, site), ["email"]);
        }}
        onBlur={model.completeTyped}
        {...inv("email")}
      />
      {err("email")}
      {!isNew ? (
        <p className="acct-note">
          <Icon name="key" />
          {" This account always stays " + (account!.email || "this mailbox") + ". To use another mailbox, add a new account."}
        </p>
      ) : null}

      {appPw ? (
        <p className="acct-note">
          {(chosen!.label || "This provider") + " does not accept your normal password in mail apps."}{" "}
          <button type="button" className="btn link" onClick={() => openHelp(chosen!.helpUrl)}>
            {"Get an app password from " + providerShortName(chosen!.label)} <Icon name="external" />
          </button>
        </p>
      ) : null}
      <label htmlFor="acct-password">{appPw ? <b>App Password</b> : "Password"}</label>
      <PasswordInput
        id="acct-password"
        value={form.imapPassword}
        onChange={(v) => edit((f) => ({ ...f, imapPassword: v }), ["imapPassword"])}
        placeholder={isNew ? "" : "Unchanged"}
        invalid={!!errors.imapPassword}
        describedBy={errors.imapPassword ? "acct-err-imapPassword" : undefined}
      />
      {err("imapPassword")}

      {!advanced && form.imap.host.trim() ? (
        <p className="servers-summary">
          <span className="term">Servers</span> {serverSummary(form.imap) + " · " + serverSummary(form.smtp)}
          {locked ? <span className="pill">{"Managed by " + (companyName || "your company")}</span> : null}
        </p>
      ) : null}

      <button type="button" className="btn link disclosure" aria-expanded={advanced} onClick={() => setAdvanced((v) => !v)}>
        <Icon name={advanced ? "chevronDown" : "chevronRight"} /> Advanced settings
      </button>

      {advanced ? (
        <AdvancedSettings model={model} site={site} companyName={companyName} suggestion={suggestion} folders={folders} detected={detected} />
      ) : null}

      <ConnectionTestPanel
        state={test.state}
        result={test.result}
        error={test.error}
        helpUrl={chosen?.helpUrl}
        onCancel={reset}
        onHelp={openHelp}
      />

      <div className="acct-form-actions">
        <button type="button" className="btn" disabled={testing || saving} onClick={runTest}>
          {testing ? (
            <span role="img" aria-label="Testing">
              <Spinner />
            </span>
          ) : (
            <Icon name="refresh" />
          )}{" "}
          Test connection
        </button>
        <span className="acct-spacer" />
        {onCancel ? (
          <button type="button" className="btn" disabled={saving} onClick={onCancel}>
            Cancel
          </button>
        ) : null}
        <button type="submit" className="btn primary" disabled={saving}>
          {saving ? (
            <span role="img" aria-label="Saving">
              <Spinner />
            </span>
          ) : null}
          {isNew ? "Add account" : "Save"}
        </button>
      </div>
    </form>
  );
}
