// The form that adds an account or edits one, with its connection test.
// Typed passwords live in this component's state only: they go out in
// `testConnection` and `save` and nowhere else, and leave with the form.
import { useEffect, useMemo, useRef, useState, type FormEvent } from "react";
import { accountsApi, type CancellablePromise } from "../../api/facades";
import { normalizeError, type UiError } from "../../api/errors";
import type { Account, PresetInfo, SiteConfig, TestResult } from "../../generated/models";
import { useApp } from "../../page/context";
import { Icon, Spinner } from "../../layout/Icon";
import { ConnectionTestPanel, type TestState } from "./ConnectionTestPanel";
import {
  CUSTOM,
  COMPANY,
  DEFAULT_PORTS,
  EXAMPLE_ADDRESS,
  ROLE_FIELDS,
  SECURITY_CHOICES,
  SWATCHES,
  applyLock,
  applyPreset,
  changeSecurity,
  checkForm,
  completeEmail,
  deriveLogin,
  emptyForm,
  findPreset,
  formFromAccount,
  initialPreset,
  isServerField,
  mapBackendError,
  moveWarning,
  presetList,
  providerShortName,
  serverSummary,
  toInput,
  usernameSuggestion,
  wantsAppPassword,
  type AccountFormState,
  type FieldErrors,
  type FormServer,
  type Proto,
} from "./formLogic";
import { PasswordInput } from "./PasswordInput";

export interface AccountFormProps {
  account?: Account | null;
  presets: PresetInfo[];
  site: SiteConfig | null;
  onSaved: (a: Account) => void;
  onCancel?: () => void;
  autoFocus?: boolean;
}

interface TestView {
  state: TestState;
  result: TestResult | null;
  error: UiError | null;
}

const IDLE: TestView = { state: "idle", result: null, error: null };

export function AccountForm({ account, presets, site, onSaved, onCancel, autoFocus = true }: AccountFormProps) {
  const { store } = useApp();
  const isNew = !account;
  const { presets: list, locked } = useMemo(
    () => presetList(presets, site, account ? account.preset || CUSTOM : null),
    [presets, site, account],
  );
  const [form, setForm] = useState<AccountFormState>(() => {
    if (account) return applyLock(formFromAccount(account), site);
    const p = initialPreset(list);
    return applyLock(applyPreset(emptyForm(p), p, list, site), site);
  });
  const [errors, setErrors] = useState<FieldErrors>({});
  const [banner, setBanner] = useState<UiError | null>(null);
  const [saving, setSaving] = useState(false);
  const [advanced, setAdvanced] = useState(() => isNew && !form.imap.host.trim());
  const [test, setTest] = useState<TestView>(IDLE);
  const touched = useRef(false);
  const savingNow = useRef(false);
  const testCall = useRef<CancellablePromise<TestResult> | null>(null);
  const formRef = useRef(form);
  formRef.current = form;

  // Presets and the site configuration arrive after the form opened: an
  // untouched new form takes the initial preset once they are known.
  useEffect(() => {
    if (!isNew || touched.current) return;
    const p = initialPreset(list);
    if (p === formRef.current.preset && formRef.current.imap.host) return;
    const next = applyLock(applyPreset(emptyForm(p), p, list, site), site);
    setForm(next);
    setAdvanced(!next.imap.host.trim());
  }, [isNew, list, site]);

  useEffect(
    () => () => {
      testCall.current?.cancel();
      testCall.current = null;
    },
    [],
  );

  const chosen = findPreset(list, form.preset);

  const edit = (change: (s: AccountFormState) => AccountFormState, fields: string[]) => {
    touched.current = true;
    setForm((s) => change(s));
    setErrors((e) => {
      const drop = (k: string) => fields.some((f) => k === f || k.startsWith(f + "."));
      if (!Object.keys(e).some(drop)) return e;
      const out: FieldErrors = {};
      for (const [k, v] of Object.entries(e)) if (!drop(k)) out[k] = v;
      return out;
    });
  };

  const setServer = (proto: Proto, patch: Partial<FormServer>, fields: string[]) =>
    edit((s) => ({ ...s, [proto]: { ...s[proto], ...patch } }), fields.map((f) => proto + "." + f));

  const choosePreset = (key: string) => {
    edit((s) => applyLock(applyPreset(s, key, list, site), site), ["imap", "smtp"]);
    if (key === CUSTOM) setAdvanced(true);
    cancelTest();
    setTest(IDLE);
  };

  // Completion, login names and the lock, as before every test or save.
  const prepared = (): AccountFormState => {
    const s = formRef.current;
    const email = completeEmail(s.email, s.preset, site);
    let next = email !== s.email ? deriveLogin({ ...s, email }, list, site) : s;
    next = applyLock(next, site);
    if (next !== s) {
      formRef.current = next;
      setForm(next);
    }
    return next;
  };

  const checked = (): AccountFormState | null => {
    const s = prepared();
    const found = checkForm(s, isNew);
    setErrors(found);
    if (Object.keys(found).length > 0) {
      if (Object.keys(found).some(isServerField)) setAdvanced(true);
      return null;
    }
    return s;
  };

  const showBackendError = (err: UiError) => {
    const m = mapBackendError(err);
    if (m.field) {
      setErrors((e) => ({ ...e, [m.field!]: err.message }));
      if (m.openAdvanced) setAdvanced(true);
    } else {
      setBanner(err);
    }
  };

  // The values that the list changes while the form is open are read from
  // the store as it is now.
  const held = () => {
    if (!account) return null;
    const cur = store.getState().accounts[account.id];
    return cur ? { enabled: cur.enabled, position: cur.position, createdAt: cur.createdAt } : null;
  };

  function cancelTest() {
    testCall.current?.cancel();
    testCall.current = null;
  }

  const runTest = () => {
    const s = checked();
    if (!s) return;
    setBanner(null);
    cancelTest();
    setTest({ state: "running", result: null, error: null });
    const call = accountsApi.testConnection(toInput(s, held()));
    testCall.current = call;
    call.then(
      (r) => {
        if (testCall.current !== call) return;
        testCall.current = null;
        setTest({ state: "done", result: r, error: null });
      },
      (e: unknown) => {
        if (testCall.current !== call) return;
        testCall.current = null;
        const err = normalizeError(e);
        if (err.code === "cancelled") {
          setTest(IDLE);
          return;
        }
        setTest({ state: "error", result: null, error: err });
        const m = mapBackendError(err);
        if (m.field) setErrors((x) => ({ ...x, [m.field!]: err.message }));
      },
    );
  };

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    // Enter keeps submitting while a save runs; only one save at a time.
    if (savingNow.current) return;
    const s = checked();
    if (!s) return;
    setBanner(null);
    savingNow.current = true;
    setSaving(true);
    try {
      const saved = await accountsApi.save(toInput(s, held()));
      setForm((f) => ({ ...f, imapPassword: "", smtpPassword: "" }));
      onSaved(saved);
    } catch (err) {
      showBackendError(normalizeError(err));
    } finally {
      savingNow.current = false;
      setSaving(false);
    }
  };

  const openHelp = (url: string) => {
    accountsApi.openURL(url).catch((e: unknown) =>
      store.toast({ kind: "error", text: "Couldn't open link: " + normalizeError(e).message }),
    );
  };

  const companyName = site?.companyName?.trim() ?? "";
  const suggestion = usernameSuggestion(form.email, chosen, form.preset, site);
  const err = (f: string) =>
    errors[f] ? (
      <span className="field-error" id={"acct-err-" + f.replace(".", "-")}>
        {errors[f]}
      </span>
    ) : null;
  const inv = (f: string) => (errors[f] ? { "aria-invalid": true, "aria-describedby": "acct-err-" + f.replace(".", "-") } : {});
  const appPw = wantsAppPassword(chosen);
  const testing = test.state === "running";
  const folders = test.state === "done" ? test.result?.folders ?? [] : [];
  const detected = test.state === "done" ? test.result?.detectedRoles : undefined;
  const emailPlaceholder = form.preset === COMPANY && site?.domain ? "name@" + site.domain : EXAMPLE_ADDRESS;

  const serverGroup = (proto: Proto) => {
    const s = form[proto];
    const title = proto === "imap" ? "Incoming mail (IMAP)" : "Outgoing mail (SMTP)";
    const id = (f: string) => `acct-${proto}-${f}`;
    return (
      <fieldset className="acct-group">
        <legend>{title}</legend>
        <label htmlFor={id("host")}>Server</label>
        <input
          id={id("host")}
          value={s.host}
          placeholder={proto === "imap" ? "imap.example.com" : "smtp.example.com"}
          readOnly={locked}
          disabled={locked}
          autoCapitalize="off"
          spellCheck={false}
          onChange={(e) => setServer(proto, { host: e.target.value }, ["host"])}
          {...inv(proto + ".host")}
        />
        {err(proto + ".host")}
        <label htmlFor={id("port")}>Port</label>
        <input
          id={id("port")}
          type="number"
          min={1}
          max={65535}
          value={s.port === "0" ? "" : s.port}
          placeholder={String(DEFAULT_PORTS[proto][s.security] ?? "")}
          readOnly={locked}
          disabled={locked}
          onChange={(e) => setServer(proto, { port: e.target.value }, ["port"])}
          {...inv(proto + ".port")}
        />
        {err(proto + ".port")}
        <label htmlFor={id("security")}>Security</label>
        <select
          id={id("security")}
          value={s.security}
          disabled={locked}
          onChange={(e) =>
            edit((f) => ({ ...f, [proto]: changeSecurity(f[proto], proto, e.target.value) }), [proto + ".security", proto + ".port"])
          }
          {...inv(proto + ".security")}
        >
          {SECURITY_CHOICES.map((c) => (
            <option key={c.value} value={c.value}>
              {c.label}
            </option>
          ))}
        </select>
        {err(proto + ".security")}
        <label htmlFor={id("username")}>Username</label>
        <input
          id={id("username")}
          value={s.username}
          placeholder={suggestion || "Same as e-mail"}
          autoCapitalize="off"
          autoComplete="username"
          spellCheck={false}
          onChange={(e) =>
            edit((f) => ({ ...f, usernameTouched: true, [proto]: { ...f[proto], username: e.target.value } }), [proto + ".username"])
          }
          {...inv(proto + ".username")}
        />
        {err(proto + ".username")}
        {proto === "smtp" ? (
          <>
            <label htmlFor="acct-smtp-password">Password</label>
            <PasswordInput
              id="acct-smtp-password"
              value={form.smtpPassword}
              onChange={(v) => edit((f) => ({ ...f, smtpPassword: v }), ["smtpPassword"])}
              placeholder={isNew ? "Same as incoming" : "Unchanged"}
              invalid={!!errors.smtpPassword}
              describedBy={errors.smtpPassword ? "acct-err-smtpPassword" : undefined}
            />
            {err("smtpPassword")}
          </>
        ) : null}
      </fieldset>
    );
  };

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
        onBlur={() => {
          const s = formRef.current;
          const c = completeEmail(s.email, s.preset, site);
          if (c !== s.email) setForm(deriveLogin({ ...s, email: c }, list, site));
        }}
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
        <div className="acct-advanced">
          {locked ? (
            <p className="acct-note">
              <Icon name="key" />
              {" Server settings are managed by " + (companyName || "your company") + " and cannot be changed."}
            </p>
          ) : null}
          {serverGroup("imap")}
          {serverGroup("smtp")}
          <fieldset className="acct-group">
            <legend>Special folders</legend>
            <p className="acct-hint">
              {folders.length > 0
                ? "Pick a folder or leave Automatic."
                : "Automatic detection; run Test connection to choose from the server's folders."}
            </p>
            {ROLE_FIELDS.map(({ key, label }) => {
              const auto = detected?.[key] ? "Automatic (" + detected[key] + ")" : "Automatic";
              const value = form.roles[key];
              const set = (v: string) => edit((f) => ({ ...f, roles: { ...f.roles, [key]: v } }), ["roles"]);
              return (
                <span key={key} className="acct-role-field">
                  <label htmlFor={"acct-role-" + key}>{label}</label>
                  {folders.length > 0 ? (
                    <select id={"acct-role-" + key} value={value} onChange={(e) => set(e.target.value)}>
                      <option value="">{auto}</option>
                      {value && !folders.includes(value) ? <option value={value}>{value}</option> : null}
                      {folders.map((f) => (
                        <option key={f} value={f}>
                          {f}
                        </option>
                      ))}
                    </select>
                  ) : (
                    <input id={"acct-role-" + key} value={value} placeholder={auto} onChange={(e) => set(e.target.value)} />
                  )}
                </span>
              );
            })}
          </fieldset>
          <fieldset className="acct-group">
            <legend>Account</legend>
            <label htmlFor="acct-name">Account label</label>
            <input
              id="acct-name"
              value={form.name}
              placeholder={form.email.trim() || "Defaults to the e-mail address"}
              onChange={(e) => edit((f) => ({ ...f, name: e.target.value }), ["name"])}
            />
            <label htmlFor="acct-aliases">Other addresses (aliases)</label>
            <input
              id="acct-aliases"
              value={form.aliases}
              placeholder="me@example.com, team@example.com"
              onChange={(e) => edit((f) => ({ ...f, aliases: e.target.value }), ["aliases"])}
              {...inv("aliases")}
            />
            {err("aliases")}
            <label htmlFor="acct-window">Messages per folder on first sync</label>
            <input
              id="acct-window"
              type="number"
              min={50}
              max={5000}
              value={form.initialWindow}
              placeholder={String(site?.initialWindow || 500)}
              onChange={(e) => edit((f) => ({ ...f, initialWindow: e.target.value }), ["initialWindow"])}
            />
            <label htmlFor="acct-poll">Check interval (seconds)</label>
            <input
              id="acct-poll"
              type="number"
              min={30}
              value={form.pollIntervalSec}
              placeholder={String(site?.pollIntervalSec || 300)}
              onChange={(e) => edit((f) => ({ ...f, pollIntervalSec: e.target.value }), ["pollIntervalSec"])}
            />
            <span className="term">Colour</span>
            <span className="acct-swatches" role="radiogroup" aria-label="Colour">
              <button
                type="button"
                className={"acct-swatch auto" + (form.color === "" ? " chosen" : "")}
                title="Automatic"
                aria-pressed={form.color === ""}
                onClick={() => edit((f) => ({ ...f, color: "" }), ["color"])}
              >
                A
              </button>
              {SWATCHES.map((c) => (
                <button
                  key={c}
                  type="button"
                  className={"acct-swatch" + (form.color === c ? " chosen" : "")}
                  style={{ background: c }}
                  title={c}
                  aria-label={"Colour " + c}
                  aria-pressed={form.color === c}
                  onClick={() => edit((f) => ({ ...f, color: c }), ["color"])}
                />
              ))}
            </span>
            <label className="check">
              <input
                type="checkbox"
                checked={form.skipSentAppend}
                onChange={(e) => edit((f) => ({ ...f, skipSentAppend: e.target.checked }), ["skipSentAppend"])}
              />
              The server saves sent mail itself (don't copy to Sent)
            </label>
          </fieldset>
        </div>
      ) : null}

      <ConnectionTestPanel
        state={test.state}
        result={test.result}
        error={test.error}
        helpUrl={chosen?.helpUrl}
        onCancel={() => {
          cancelTest();
          setTest(IDLE);
        }}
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
