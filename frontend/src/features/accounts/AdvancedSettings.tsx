// The account form's advanced settings: both servers, the special folders
// (chosen from the folders a connection test found, or typed) and the
// account's own settings.
import type { SiteConfig, TestResult } from "../../generated/models";
import { Icon } from "../../layout/Icon";
import { ServerFields } from "./ServerFields";
import { fieldError, invalidProps } from "./fieldErrors";
import { ROLE_FIELDS, SWATCHES } from "./formLogic";
import type { AccountFormModel } from "./useAccountForm";

export interface AdvancedSettingsProps {
  model: AccountFormModel;
  site: SiteConfig | null;
  companyName: string;
  suggestion: string;
  folders: string[];
  detected: TestResult["detectedRoles"] | undefined;
}

export function AdvancedSettings({ model, site, companyName, suggestion, folders, detected }: AdvancedSettingsProps) {
  const { form, errors, locked, edit } = model;
  return (
    <div className="acct-advanced">
      {locked ? (
        <p className="acct-note">
          <Icon name="key" />
          {" Server settings are managed by " + (companyName || "your company") + " and cannot be changed."}
        </p>
      ) : null}
      <ServerFields proto="imap" model={model} suggestion={suggestion} />
      <ServerFields proto="smtp" model={model} suggestion={suggestion} />
      <fieldset className="acct-group">
        <legend>Special folders</legend>
        <p className="acct-hint">
          {folders.length > 0 ? "Pick a folder or leave Automatic." : "Automatic detection; run Test connection to choose from the server's folders."}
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
          {...invalidProps(errors, "aliases")}
        />
        {fieldError(errors, "aliases")}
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
  );
}
