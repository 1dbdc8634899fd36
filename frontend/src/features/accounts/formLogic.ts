// The account form's rules, kept apart from the components so that they can
// be checked as tables: which presets are offered, the company lock, login
// names, e-mail completion, the checks before any call, the input sent and
// where a backend error is shown.
import type { Account, AccountInput, FolderRoles, PresetInfo, ServerConfig, SiteConfig } from "../../generated/models";
import type { UiError } from "../../api/errors";

export const PUBLIC_PRESETS = ["gmail", "outlook", "icloud", "yahoo", "fastmail"];
export const COMPANY = "company";
export const CUSTOM = "custom";

export type Proto = "imap" | "smtp";
export type Security = "tls" | "starttls" | "none";

export const DEFAULT_PORTS: Record<Proto, Record<string, number>> = {
  imap: { tls: 993, starttls: 143, none: 143 },
  smtp: { tls: 465, starttls: 587, none: 587 },
};

export const SECURITY_CHOICES: { value: Security; label: string }[] = [
  { value: "tls", label: "SSL/TLS" },
  { value: "starttls", label: "STARTTLS" },
  { value: "none", label: "None (insecure)" },
];

export const SWATCHES = [
  "#e05d5d", "#e8893c", "#d4a72c", "#5cb85c", "#2aa198",
  "#3b82f6", "#6f5ce8", "#b45cd6", "#d65c9e", "#8a6d4b",
];

export const ROLE_FIELDS: { key: keyof FolderRoles; label: string }[] = [
  { key: "sent", label: "Sent" },
  { key: "drafts", label: "Drafts" },
  { key: "trash", label: "Trash" },
  { key: "junk", label: "Junk" },
  { key: "archive", label: "Archive" },
];

export const INLINE_FIELDS = [
  "email", "imapPassword", "smtpPassword", "aliases",
  "imap.host", "imap.port", "imap.security", "imap.username",
  "smtp.host", "smtp.port", "smtp.security", "smtp.username",
] as const;

export const TEST_STEPS: { name: string; label: string }[] = [
  { name: "imap-dial", label: "Connect to incoming server" },
  { name: "imap-auth", label: "Sign in (IMAP)" },
  { name: "imap-list", label: "List folders" },
  { name: "smtp-dial", label: "Connect to outgoing server" },
  { name: "smtp-auth", label: "Sign in (SMTP)" },
];

export const EXAMPLE_ADDRESS = "name@example.com";

// A server as the form edits it: the port is the field's text.
export interface FormServer {
  host: string;
  port: string;
  security: string;
  username: string;
}

export interface AccountFormState {
  id: string;
  preset: string;
  name: string;
  email: string;
  displayName: string;
  imap: FormServer;
  smtp: FormServer;
  imapPassword: string;
  smtpPassword: string;
  aliases: string;
  color: string;
  roles: FolderRoles;
  initialWindow: string;
  pollIntervalSec: string;
  skipSentAppend: boolean;
  enabled: boolean;
  position: number;
  createdAt: number;
  auth: string;
  secretBackend: string;
  usernameTouched: boolean;
}

export type FieldErrors = Partial<Record<string, string>>;

const numText = (n: number | null | undefined) => (n && n > 0 ? String(n) : "");

function emptyServer(): FormServer {
  return { host: "", port: "", security: "tls", username: "" };
}

function serverOf(s: ServerConfig | null | undefined): FormServer {
  return {
    host: s?.host ?? "",
    port: numText(s?.port),
    security: s?.security || "tls",
    username: s?.username ?? "",
  };
}

export function emptyRoles(): FolderRoles {
  return { sent: "", drafts: "", trash: "", junk: "", archive: "" };
}

export function emptyForm(preset: string): AccountFormState {
  return {
    id: "",
    preset,
    name: "",
    email: "",
    displayName: "",
    imap: emptyServer(),
    smtp: emptyServer(),
    imapPassword: "",
    smtpPassword: "",
    aliases: "",
    color: "",
    roles: emptyRoles(),
    initialWindow: "",
    pollIntervalSec: "",
    skipSentAppend: false,
    enabled: true,
    position: 0,
    createdAt: 0,
    auth: "password",
    secretBackend: "",
    usernameTouched: false,
  };
}

export function formFromAccount(a: Account): AccountFormState {
  const user = (a.imap?.username ?? "").trim();
  return {
    id: a.id,
    preset: a.preset || CUSTOM,
    name: a.name ?? "",
    email: a.email ?? "",
    displayName: a.displayName ?? "",
    imap: serverOf(a.imap),
    smtp: serverOf(a.smtp),
    imapPassword: "",
    smtpPassword: "",
    aliases: (a.aliases ?? []).join(", "),
    color: a.color ?? "",
    roles: { ...emptyRoles(), ...(a.roles ?? {}) },
    initialWindow: numText(a.initialWindow),
    pollIntervalSec: numText(a.pollIntervalSec),
    skipSentAppend: !!a.skipSentAppend,
    enabled: a.enabled,
    position: a.position,
    createdAt: a.createdAt,
    auth: a.auth || "password",
    secretBackend: a.secretBackend ?? "",
    usernameTouched: user !== "" && user !== (a.email ?? "").trim().toLowerCase(),
  };
}

// ---- presets ----

export function siteHasImap(site: SiteConfig | null | undefined): boolean {
  return !!site?.imap?.host?.trim();
}

export function siteHasSmtp(site: SiteConfig | null | undefined): boolean {
  return !!site?.smtp?.host?.trim();
}

export function isLocked(site: SiteConfig | null | undefined): boolean {
  return !!site?.lockServers && siteHasImap(site);
}

function blankServer(): ServerConfig {
  return { host: "", port: 0, security: "tls", username: "" };
}

export function companyPresetFor(site: SiteConfig): PresetInfo {
  const support = site.supportEmail?.trim() ?? "";
  return {
    preset: COMPANY,
    label: (site.companyName?.trim() || "Company") + " mail server",
    imap: { ...site.imap, username: "" },
    smtp: site.smtp ? { ...site.smtp, username: "" } : blankServer(),
    note: support ? "Questions? Contact " + support + "." : "",
    helpUrl: "",
    skipSentAppend: false,
    usernameIsEmail: site.usernameStyle !== "localpart",
  };
}

export interface PresetList {
  presets: PresetInfo[];
  locked: boolean;
}

// The presets the form offers, given the service's list, the site
// configuration and the preset of the account being edited (none when new).
export function presetList(
  given: readonly PresetInfo[],
  site: SiteConfig | null | undefined,
  current?: string | null,
): PresetList {
  let list = given.filter(Boolean).slice();
  const ci = list.findIndex((p) => p.preset === COMPANY);
  if (ci > 0) {
    const [c] = list.splice(ci, 1);
    list.unshift(c);
  } else if (ci < 0 && site && siteHasImap(site)) {
    list.unshift(companyPresetFor(site));
  }
  const locked = isLocked(site);
  if (!locked && !list.some((p) => p.preset === CUSTOM)) {
    list.push({
      preset: CUSTOM,
      label: "Other (IMAP/SMTP)",
      imap: blankServer(),
      smtp: blankServer(),
      note: "",
      helpUrl: "",
      skipSentAppend: false,
      usernameIsEmail: true,
    });
  }
  if (locked) {
    list = list.filter((p) => p.preset === COMPANY);
  } else if (site && !site.allowPublicPresets) {
    list = list.filter((p) => !PUBLIC_PRESETS.includes(p.preset) || p.preset === current);
  }
  if (current && !locked && !list.some((p) => p.preset === current)) {
    list.push({
      preset: current,
      label: current === CUSTOM ? "Current settings (custom)" : "Current settings (" + current + ")",
      imap: blankServer(),
      smtp: blankServer(),
      note: "",
      helpUrl: "",
      skipSentAppend: false,
      usernameIsEmail: true,
    });
  }
  return { presets: list, locked };
}

export function initialPreset(list: readonly PresetInfo[]): string {
  if (list.some((p) => p.preset === COMPANY)) return COMPANY;
  return list[0]?.preset ?? CUSTOM;
}

export function findPreset(list: readonly PresetInfo[], key: string): PresetInfo | undefined {
  return list.find((p) => p.preset === key);
}

// ---- login names, completion, lock ----

export function usernameSuggestion(
  email: string,
  preset: PresetInfo | undefined,
  presetKey: string,
  site: SiteConfig | null | undefined,
): string {
  const addr = email.trim().toLowerCase();
  const at = addr.lastIndexOf("@");
  if (at <= 0) return addr;
  const notEmail = preset ? preset.usernameIsEmail === false : false;
  const local = presetKey === COMPANY ? site?.usernameStyle === "localpart" || notEmail : notEmail;
  return local ? addr.slice(0, at) : addr;
}

export function deriveLogin(
  s: AccountFormState,
  list: readonly PresetInfo[],
  site: SiteConfig | null | undefined,
): AccountFormState {
  if (s.usernameTouched) return s;
  const u = usernameSuggestion(s.email, findPreset(list, s.preset), s.preset, site);
  if (s.imap.username === u && s.smtp.username === u) return s;
  return { ...s, imap: { ...s.imap, username: u }, smtp: { ...s.smtp, username: u } };
}

export function completeEmail(text: string, presetKey: string, site: SiteConfig | null | undefined): string {
  const t = text.trim();
  const domain = site?.domain?.trim() ?? "";
  if (t !== "" && !t.includes("@") && presetKey === COMPANY && domain) return t + "@" + domain;
  return t;
}

function serverFromConfig(c: ServerConfig, username: string): FormServer {
  return { host: c.host ?? "", port: numText(c.port), security: c.security || "tls", username };
}

export function applyPreset(
  s: AccountFormState,
  key: string,
  list: readonly PresetInfo[],
  site: SiteConfig | null | undefined,
): AccountFormState {
  const p = findPreset(list, key);
  let next: AccountFormState = { ...s, preset: key, skipSentAppend: p ? !!p.skipSentAppend : s.skipSentAppend };
  if (p && key !== CUSTOM && p.imap?.host?.trim()) {
    next = {
      ...next,
      imap: serverFromConfig(p.imap, s.imap.username),
      smtp: serverFromConfig(p.smtp ?? blankServer(), s.smtp.username),
    };
  }
  return deriveLogin(next, list, site);
}

export function applyLock(s: AccountFormState, site: SiteConfig | null | undefined): AccountFormState {
  if (!site || !isLocked(site)) return s;
  const next = {
    ...s,
    preset: COMPANY,
    imap: { ...s.imap, host: site.imap.host, port: numText(site.imap.port), security: site.imap.security || "tls" },
  };
  if (siteHasSmtp(site)) {
    next.smtp = { ...s.smtp, host: site.smtp.host, port: numText(site.smtp.port), security: site.smtp.security || "tls" };
  }
  return next;
}

export function moveWarning(a: Account | null | undefined, site: SiteConfig | null | undefined): boolean {
  if (!a || !site || !isLocked(site)) return false;
  if (a.preset !== COMPANY) return true;
  const differs = (x: ServerConfig | undefined, y: ServerConfig) =>
    (x?.host ?? "").trim().toLowerCase() !== (y.host ?? "").trim().toLowerCase() ||
    (x?.port ?? 0) !== y.port ||
    (x?.security ?? "") !== y.security;
  if (differs(a.imap, site.imap)) return true;
  return siteHasSmtp(site) && differs(a.smtp, site.smtp);
}

// A new security also moves a default (or unset) port to the new default; a
// port of the user's own choosing stays.
export function changeSecurity(server: FormServer, proto: Proto, security: string): FormServer {
  const port = server.port.trim();
  const defaults = Object.values(DEFAULT_PORTS[proto]).map(String);
  const follows = port === "" || port === "0" || defaults.includes(port);
  return {
    ...server,
    security,
    port: follows ? String(DEFAULT_PORTS[proto][security] ?? DEFAULT_PORTS[proto].tls) : server.port,
  };
}

// ---- checks and the input ----

const EMAIL_RE = /^[^\s@]+@[^\s@]+$/;

function portBad(text: string): boolean {
  const t = text.trim();
  if (t === "") return false;
  if (!/^\d+$/.test(t)) return true;
  const n = Number(t);
  return n < 1 || n > 65535;
}

export function checkForm(s: AccountFormState, isNew: boolean): FieldErrors {
  const e: FieldErrors = {};
  const email = s.email.trim();
  if (email === "") e.email = "E-mail address is required";
  else if (!EMAIL_RE.test(email)) e.email = "Enter a valid e-mail address (" + EXAMPLE_ADDRESS + ")";
  if (isNew && s.auth === "password" && s.imapPassword === "") e.imapPassword = "Password is required";
  if (s.imap.host.trim() === "") e["imap.host"] = "Incoming server is required";
  if (s.smtp.host.trim() === "") e["smtp.host"] = "Outgoing server is required";
  if (portBad(s.imap.port)) e["imap.port"] = "Port must be between 1 and 65535";
  if (portBad(s.smtp.port)) e["smtp.port"] = "Port must be between 1 and 65535";
  return e;
}

export function isServerField(field: string): boolean {
  return field.startsWith("imap.") || field.startsWith("smtp.");
}

export function splitAliases(text: string): string[] {
  return text
    .split(/[\s,;]+/)
    .map((x) => x.trim())
    .filter((x) => x !== "");
}

const toNum = (t: string) => {
  const n = Number(t.trim());
  return t.trim() !== "" && Number.isFinite(n) ? n : 0;
};

function serverInput(s: FormServer): ServerConfig {
  return { host: s.host.trim(), port: toNum(s.port), security: s.security, username: s.username.trim() };
}

// What the store holds of an account that the form only passes back. The
// list changes these while a form is open (pause, reorder), so they are read
// at saving, never taken from the copy the form opened with.
export interface HeldFields {
  enabled: boolean;
  position: number;
  createdAt: number;
}

export function toInput(s: AccountFormState, held?: HeldFields | null): AccountInput {
  const input: AccountInput = {
    id: s.id,
    name: s.name.trim(),
    email: s.email.trim(),
    displayName: s.displayName.trim(),
    aliases: splitAliases(s.aliases),
    color: s.color,
    preset: s.preset,
    imap: serverInput(s.imap),
    smtp: serverInput(s.smtp),
    auth: s.auth,
    secretBackend: s.secretBackend,
    roles: { ...s.roles },
    skipSentAppend: s.skipSentAppend,
    initialWindow: toNum(s.initialWindow),
    pollIntervalSec: toNum(s.pollIntervalSec),
    enabled: held ? held.enabled : s.enabled,
    position: held ? held.position : s.position,
    createdAt: held ? held.createdAt : s.createdAt,
  };
  if (s.imapPassword !== "") input.imapPassword = s.imapPassword;
  if (s.smtpPassword !== "") input.smtpPassword = s.smtpPassword;
  return input;
}

export interface MappedError {
  // The inline field that shows the message, or none for the banner.
  field: string | null;
  openAdvanced: boolean;
}

export function mapBackendError(err: UiError): MappedError {
  const raw = err.field ?? "";
  const field = raw === "password" ? "imapPassword" : raw;
  if (!(INLINE_FIELDS as readonly string[]).includes(field)) return { field: null, openAdvanced: false };
  return { field, openAdvanced: isServerField(field) || field === "aliases" || field === "smtpPassword" };
}

// The provider's short name for "Get an app password from …".
export function providerShortName(label: string | undefined): string {
  if (!label) return "your provider";
  const cut = label.indexOf(" / ");
  return (cut >= 0 ? label.slice(0, cut) : label).trim();
}

export function wantsAppPassword(p: PresetInfo | undefined): boolean {
  return !!p && !!p.helpUrl && p.preset !== CUSTOM && p.preset !== COMPANY;
}

const SECURITY_SHORT: Record<string, string> = { tls: "SSL", starttls: "STARTTLS", none: "plain" };

export function serverSummary(s: FormServer): string {
  const port = s.port.trim() && s.port.trim() !== "0" ? s.port.trim() : "default";
  return s.host.trim() + ":" + port + " (" + (SECURITY_SHORT[s.security] ?? s.security) + ")";
}
