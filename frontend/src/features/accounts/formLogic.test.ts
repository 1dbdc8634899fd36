import { describe, expect, it } from "vitest";
import {
  applyLock,
  applyPreset,
  changeSecurity,
  checkForm,
  completeEmail,
  deriveLogin,
  emptyForm,
  formFromAccount,
  initialPreset,
  mapBackendError,
  moveWarning,
  presetList,
  providerShortName,
  toInput,
  usernameSuggestion,
  type AccountFormState,
} from "./formLogic";
import { account } from "../../testing/fixtures";
import { ANNA, PUBLIC, preset, site } from "./testData";

const keys = (l: { presets: { preset: string }[] }) => l.presets.map((p) => p.preset);

describe("preset list", () => {
  it.each([
    ["no site: the service's list as it is", null, null, ["gmail", "outlook", "icloud", "yahoo", "fastmail", "custom"], false],
    ["a company site: its preset made and put first", site(), null, ["company", "gmail", "outlook", "icloud", "yahoo", "fastmail", "custom"], false],
    ["no public ones", site({ allowPublicPresets: false }), null, ["company", "custom"], false],
    ["no public ones, but the account's own stays", site({ allowPublicPresets: false }), "gmail", ["company", "gmail", "custom"], false],
    ["locked: the company's alone", site({ lockServers: true }), null, ["company"], true],
    ["locked, an account on gmail: still only the company's", site({ lockServers: true }), "gmail", ["company"], true],
    ["lockServers without an IMAP host is not a lock", site({ lockServers: true, imap: { host: " ", port: 0, security: "tls", username: "" } }), null, ["gmail", "outlook", "icloud", "yahoo", "fastmail", "custom"], false],
    ["a missing current preset gets its own entry", null, "zoho", ["gmail", "outlook", "icloud", "yahoo", "fastmail", "custom", "zoho"], false],
  ])("%s", (_n, s, current, want, locked) => {
    const l = presetList(PUBLIC, s, current);
    expect(keys(l)).toEqual(want);
    expect(l.locked).toBe(locked);
  });

  it("labels: a company without a name, a missing preset, the custom fallback", () => {
    const l = presetList([preset("gmail")], site({ companyName: "", supportEmail: "" }), "zoho");
    expect(l.presets[0]).toMatchObject({ preset: "company", label: "Company mail server", note: "", usernameIsEmail: true });
    expect(l.presets.find((p) => p.preset === "custom")?.label).toBe("Other (IMAP/SMTP)");
    expect(l.presets.at(-1)?.label).toBe("Current settings (zoho)");
    const c = presetList([preset("gmail")], null, "custom");
    expect(c.presets.filter((p) => p.preset === "custom")).toHaveLength(1);
    expect(presetList([], site({ usernameStyle: "localpart" })).presets[0]).toMatchObject({
      label: "Acme mail server",
      note: "Questions? Contact help@acme.test.",
      usernameIsEmail: false,
    });
  });

  it("a company preset that is not first is moved to the front; the initial preset is it", () => {
    const l = presetList([preset("gmail"), preset("company", { imap: site().imap }), preset("custom")], null);
    expect(keys(l)).toEqual(["company", "gmail", "custom"]);
    expect(initialPreset(l.presets)).toBe("company");
    expect(initialPreset(presetList([preset("outlook")], null).presets)).toBe("outlook");
    expect(initialPreset([])).toBe("custom");
  });
});

function company(s = site()) {
  const l = presetList(PUBLIC, s).presets;
  return { list: l, form: applyPreset(emptyForm("company"), "company", l, s), s };
}

describe("login names", () => {
  it.each([
    ["company, style email", "company", site(), true, " Anna@Acme.Test ", "anna@acme.test"],
    ["company, style localpart", "company", site({ usernameStyle: "localpart" }), true, "Anna@Acme.Test", "anna"],
    ["company preset that says not e-mail", "company", site(), false, "anna@acme.test", "anna"],
    ["other preset ignores the site's style", "gmail", site({ usernameStyle: "localpart" }), true, "anna@acme.test", "anna@acme.test"],
    ["other preset, usernameIsEmail false", "fastmail", null, false, "anna@acme.test", "anna"],
    ["the last @ splits", "company", site({ usernameStyle: "localpart" }), true, "a@b@acme.test", "a@b"],
    ["an @ first is no local part", "company", site({ usernameStyle: "localpart" }), true, "@acme.test", "@acme.test"],
    ["no @ at all", "company", site({ usernameStyle: "localpart" }), true, "anna", "anna"],
  ])("%s", (_n, key, s, isEmail, email, want) => {
    expect(usernameSuggestion(email, preset(key, { usernameIsEmail: isEmail }), key, s)).toBe(want);
  });

  it("follows the address until a name is typed, then stops; typing changes only that server", () => {
    const { list, form, s } = company(site({ usernameStyle: "localpart" }));
    let f = deriveLogin({ ...form, email: "anna@acme.test" }, list, s);
    expect([f.imap.username, f.smtp.username]).toEqual(["anna", "anna"]);
    f = { ...f, usernameTouched: true, smtp: { ...f.smtp, username: "a.smith" } };
    f = deriveLogin({ ...f, email: "bert@acme.test" }, list, s);
    expect([f.imap.username, f.smtp.username]).toEqual(["anna", "a.smith"]);
  });

  it("an existing account whose login name differs from its address keeps it", () => {
    expect(formFromAccount(account("a1", { ...ANNA, imap: { host: "h", port: 993, security: "tls", username: "anna.s" } })).usernameTouched).toBe(true);
    expect(formFromAccount(account("a1", { ...ANNA, email: " Anna@Acme.Test", imap: { host: "h", port: 993, security: "tls", username: "anna@acme.test" } })).usernameTouched).toBe(false);
    expect(formFromAccount(account("a1", { ...ANNA, imap: { host: "h", port: 993, security: "tls", username: "" } })).usernameTouched).toBe(false);
  });
});

describe("e-mail completion", () => {
  it.each([
    ["anna", "company", site(), "anna@acme.test"],
    [" anna ", "company", site(), "anna@acme.test"],
    ["anna@other.test", "company", site(), "anna@other.test"],
    ["anna", "custom", site(), "anna"],
    ["anna", "company", site({ domain: "" }), "anna"],
    ["   ", "company", site(), ""],
  ])("%j with %s", (text, key, s, want) => {
    expect(completeEmail(text, key, s)).toBe(want);
  });

  it('"anna" completed at the site\'s domain with the localpart style gives the login "anna"', () => {
    const { list, form, s } = company(site({ usernameStyle: "localpart" }));
    const f = deriveLogin({ ...form, email: completeEmail("anna", form.preset, s) }, list, s);
    expect(f.email).toBe("anna@acme.test");
    expect(f.imap.username).toBe("anna");
  });
});

describe("presets and the lock", () => {
  it("a company preset fills both servers and keeps the user names", () => {
    const { form } = company();
    expect(form.imap).toMatchObject({ host: "imap.acme.test", port: "993", security: "tls" });
    expect(form.smtp).toMatchObject({ host: "smtp.acme.test", port: "587", security: "starttls" });
  });

  it("custom leaves the servers alone; skipSentAppend follows the preset", () => {
    const l = presetList(PUBLIC, null).presets;
    let f = applyPreset(emptyForm("custom"), "gmail", l, null);
    expect(f.skipSentAppend).toBe(true);
    f = applyPreset({ ...f, imap: { ...f.imap, host: "mine.test" } }, "custom", l, null);
    expect(f.imap.host).toBe("mine.test");
    expect(f.skipSentAppend).toBe(false);
  });

  it("the lock puts in the site's servers, keeps user names, and skips SMTP when the site names none", () => {
    const f0: AccountFormState = { ...formFromAccount(account("a1", ANNA)), preset: "gmail" };
    const f = applyLock(f0, site({ lockServers: true, smtp: { host: "", port: 0, security: "tls", username: "" } }));
    expect(f.preset).toBe("company");
    expect(f.imap).toEqual({ host: "imap.acme.test", port: "993", security: "tls", username: "anna@acme.test" });
    expect(f.smtp).toEqual(f0.smtp);
    expect(applyLock(f0, site())).toBe(f0);
  });

  it.each([
    ["not locked", account("a1", ANNA), site(), false],
    ["locked, another preset", account("a1", { ...ANNA, preset: "gmail" }), site({ lockServers: true }), true],
    ["locked, company preset on the site's servers (case and blanks aside)", account("a1", { ...ANNA, preset: "company", imap: { host: " IMAP.acme.test ", port: 993, security: "tls", username: "x" }, smtp: { host: "smtp.acme.test", port: 587, security: "starttls", username: "x" } }), site({ lockServers: true }), false],
    ["locked, company preset, another IMAP port", account("a1", { ...ANNA, preset: "company", imap: { host: "imap.acme.test", port: 143, security: "tls", username: "x" }, smtp: { host: "smtp.acme.test", port: 587, security: "starttls", username: "x" } }), site({ lockServers: true }), true],
    ["locked, company preset, another SMTP security", account("a1", { ...ANNA, preset: "company", imap: { host: "imap.acme.test", port: 993, security: "tls", username: "x" }, smtp: { host: "smtp.acme.test", port: 587, security: "tls", username: "x" } }), site({ lockServers: true }), true],
    ["a new account", null, site({ lockServers: true }), false],
  ])("move warning: %s", (_n, a, s, want) => {
    expect(moveWarning(a, s)).toBe(want);
  });
});

describe("ports follow security", () => {
  it.each([
    ["imap", "993", "starttls", "143"],
    ["smtp", "465", "starttls", "587"],
    ["imap", "143", "tls", "993"],
    ["smtp", "587", "none", "587"],
    ["imap", "", "starttls", "143"],
    ["imap", "0", "tls", "993"],
    ["imap", "1143", "starttls", "1143"],
    ["smtp", "2525", "tls", "2525"],
    // IMAP's default is no default for SMTP.
    ["smtp", "993", "starttls", "993"],
  ] as const)("%s %j to %s gives %j", (proto, port, sec, want) => {
    expect(changeSecurity({ host: "h", port, security: "tls", username: "" }, proto, sec).port).toBe(want);
  });
});

describe("checks before any call", () => {
  const ok = (): AccountFormState => ({
    ...emptyForm("custom"),
    email: "anna@acme.test",
    imapPassword: "pw",
    imap: { host: "imap.test", port: "", security: "tls", username: "" },
    smtp: { host: "smtp.test", port: "", security: "tls", username: "" },
  });
  it.each([
    ["valid", {}, true, {}],
    ["blank address", { email: "  " }, true, { email: "E-mail address is required" }],
    ["no @", { email: "anna" }, true, { email: "Enter a valid e-mail address (name@example.com)" }],
    ["a space inside", { email: "an na@acme.test" }, true, { email: "Enter a valid e-mail address (name@example.com)" }],
    ["two @", { email: "a@b@acme.test" }, true, { email: "Enter a valid e-mail address (name@example.com)" }],
    ["new without a password", { imapPassword: "" }, true, { imapPassword: "Password is required" }],
    ["existing without a password", { imapPassword: "" }, false, {}],
    ["xoauth2 needs none", { imapPassword: "", auth: "xoauth2" }, true, {}],
    ["hosts", { imap: { host: " ", port: "", security: "tls", username: "" }, smtp: { host: "", port: "", security: "tls", username: "" } }, true, { "imap.host": "Incoming server is required", "smtp.host": "Outgoing server is required" }],
    ["ports 0, 65536, 1.5 and x", { imap: { host: "h", port: "0", security: "tls", username: "" }, smtp: { host: "h", port: "65536", security: "tls", username: "" } }, true, { "imap.port": "Port must be between 1 and 65535", "smtp.port": "Port must be between 1 and 65535" }],
    ["port 1.5", { imap: { host: "h", port: "1.5", security: "tls", username: "" } }, true, { "imap.port": "Port must be between 1 and 65535" }],
    ["ports 1 and 65535", { imap: { host: "h", port: "1", security: "tls", username: "" }, smtp: { host: "h", port: "65535", security: "tls", username: "" } }, true, {}],
  ])("%s", (_n, over, isNew, want) => {
    expect(checkForm({ ...ok(), ...(over as Partial<AccountFormState>) }, isNew)).toEqual(want);
  });
});

describe("the input sent", () => {
  it("trims, splits aliases, numbers the ports and leaves empty passwords out", () => {
    const f: AccountFormState = {
      ...emptyForm("custom"),
      name: " Work ",
      email: " anna@acme.test ",
      aliases: "a@x.test, b@x.test;c@x.test  ,, d@x.test",
      imap: { host: " imap.test ", port: "1143", security: "starttls", username: " anna " },
      smtp: { host: "smtp.test", port: "abc", security: "tls", username: "" },
      initialWindow: "x",
      pollIntervalSec: "60",
    };
    const input = toInput(f);
    expect(input).toMatchObject({
      name: "Work",
      email: "anna@acme.test",
      aliases: ["a@x.test", "b@x.test", "c@x.test", "d@x.test"],
      imap: { host: "imap.test", port: 1143, security: "starttls", username: "anna" },
      smtp: { port: 0 },
      initialWindow: 0,
      pollIntervalSec: 60,
    });
    expect("imapPassword" in input).toBe(false);
    expect("smtpPassword" in input).toBe(false);
    expect(toInput({ ...f, imapPassword: "s3cret" }).imapPassword).toBe("s3cret");
  });

  it("enabled, position and createdAt come from the store at saving, not from the opening copy", () => {
    // The form opened on an enabled account at position 0; the list then paused it and moved it down.
    const f = formFromAccount(account("a1", { ...ANNA, enabled: true, position: 0 }));
    const input = toInput(f, { enabled: false, position: 1, createdAt: 1700000000 });
    expect(input).toMatchObject({ enabled: false, position: 1, createdAt: 1700000000 });
  });
});

describe("backend errors", () => {
  it.each([
    ["password", "imapPassword", false],
    ["imapPassword", "imapPassword", false],
    ["smtpPassword", "smtpPassword", true],
    ["aliases", "aliases", true],
    ["imap.port", "imap.port", true],
    ["email", "email", false],
    ["imap", null, false],
    ["deviceAuth", null, false],
    [undefined, null, false],
  ])("field %j is shown at %j", (field, at, open) => {
    expect(mapBackendError({ code: "invalidInput", message: "m", retryable: false, field })).toEqual({
      field: at,
      openAdvanced: open,
    });
  });
});

it.each([
  ["Gmail / Google Workspace", "Gmail"],
  ["Outlook", "Outlook"],
  [undefined, "your provider"],
])("the provider's short name of %j is %j", (label, want) => {
  expect(providerShortName(label)).toBe(want);
});
