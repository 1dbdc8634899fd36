// One server's fields in the account form's advanced settings: host, port,
// security and login name, and for the outgoing server its own password.
import { PasswordInput } from "./PasswordInput";
import { fieldError, invalidProps } from "./fieldErrors";
import { DEFAULT_PORTS, SECURITY_CHOICES, changeSecurity, type Proto } from "./formLogic";
import type { AccountFormModel } from "./useAccountForm";

export function ServerFields({ proto, model, suggestion }: { proto: Proto; model: AccountFormModel; suggestion: string }) {
  const { form, errors, locked, isNew, edit, setServer } = model;
  const err = (f: string) => fieldError(errors, f);
  const inv = (f: string) => invalidProps(errors, f);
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
}
