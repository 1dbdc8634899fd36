// Records for the account tests.
import type { Account, PresetInfo, SiteConfig } from "../../generated/models";

const srv = (host: string, port: number, security: string, username = "") => ({ host, port, security, username });

export function preset(key: string, over: Partial<PresetInfo> = {}): PresetInfo {
  const hosts: Record<string, [string, string]> = {
    gmail: ["imap.gmail.test", "smtp.gmail.test"],
    outlook: ["outlook.office.test", "smtp.office.test"],
    icloud: ["imap.mail.icloud.test", "smtp.mail.icloud.test"],
    yahoo: ["imap.mail.yahoo.test", "smtp.mail.yahoo.test"],
    fastmail: ["imap.fastmail.test", "smtp.fastmail.test"],
  };
  const h = hosts[key] ?? ["", ""];
  return {
    preset: key,
    label: key === "custom" ? "Other (IMAP/SMTP)" : key[0].toUpperCase() + key.slice(1),
    imap: srv(h[0], h[0] ? 993 : 0, "tls"),
    smtp: srv(h[1], h[1] ? 465 : 0, "tls"),
    note: "",
    helpUrl: h[0] ? "https://help.example.com/" + key : "",
    skipSentAppend: key === "gmail",
    usernameIsEmail: true,
    ...over,
  };
}

export const PUBLIC = ["gmail", "outlook", "icloud", "yahoo", "fastmail", "custom"].map((k) => preset(k));

export function site(over: Partial<SiteConfig> = {}): SiteConfig {
  return {
    companyName: "Acme",
    supportEmail: "help@acme.test",
    logoDataUrl: "",
    domain: "acme.test",
    imap: srv("imap.acme.test", 993, "tls"),
    smtp: srv("smtp.acme.test", 587, "starttls"),
    usernameStyle: "email",
    lockServers: false,
    allowPublicPresets: true,
    pollIntervalSec: 0,
    initialWindow: 0,
    blockRemoteImages: true,
    senderLogos: true,
    source: "/etc/orvesta/site.json",
    loadError: "",
    ...over,
  };
}

// The account most tests show: the shared account() fixture with these fields,
// e.g. account("a1", ANNA).
export const ANNA = {
  name: "Work",
  email: "anna@acme.test",
  displayName: "Anna",
  imap: srv("mail.old.test", 993, "tls", "anna@acme.test"),
  smtp: srv("mail.old.test", 465, "tls", "anna@acme.test"),
  secretBackend: "keyring",
  createdAt: 1700000000,
} satisfies Partial<Account>;
