// The accounts dialog's texts and the store clean-up after a deletion.
import type { Account, AccountStatus, SiteConfig } from "../../generated/models";
import { age, countdown } from "../../lib/format";
import type { AppStore } from "../../store/appStore";
import { EMPTY_QUERY, parseListKey, parseMessageKey, type MessageKey } from "../../store/keys";
import { accountInbox, resolveActiveAccount } from "../../store/selectors";
import type { AppState } from "../../store/state";

export const NEW = "__new__";
export const HOLD_MS = 2000;
export const HOLD_GUARD_MS = 600;
export const STATUS_CLOCK_MS = 15000;
export const VERSION = "1.0";

export type Tone = "ok" | "busy" | "warn" | "bad" | "off";

export function statusText(enabled: boolean, st: AccountStatus | undefined, now: number): { text: string; tone: Tone } {
  if (!enabled) return { text: "Paused", tone: "off" };
  switch (st?.state) {
    case "online":
      return { text: st.lastSyncAt ? "Online · synced " + age(st.lastSyncAt, now) : "Online", tone: "ok" };
    case "connecting":
      return { text: "Connecting…", tone: "busy" };
    case "syncing":
      return { text: "Syncing…", tone: "busy" };
    case "offline":
      return { text: st.nextRetryAt ? "Offline · retry in " + countdown(st.nextRetryAt, now) : "Offline", tone: "warn" };
    case "authFailed":
      return { text: st.error || "Login failed — check the password", tone: "bad" };
    case "error":
      return { text: st.error || "Connection error", tone: "bad" };
    case "disabled":
      return { text: "Paused", tone: "off" };
    default:
      return { text: "Not connected", tone: "off" };
  }
}

// The new order after moving one account up (-1) or down (+1); null at either end.
export function reordered(order: readonly string[], id: string, dir: -1 | 1): string[] | null {
  const i = order.indexOf(id);
  const j = i + dir;
  if (i < 0 || j < 0 || j >= order.length) return null;
  const out = order.slice();
  [out[i], out[j]] = [out[j], out[i]];
  return out;
}

export function withPositions(accounts: Record<string, Account>, order: readonly string[]): Account[] {
  return order.filter((id) => accounts[id]).map((id, position) => ({ ...accounts[id], position }));
}

// ---- About ----

function securityName(s: string): string {
  if (s === "starttls") return "STARTTLS";
  if (s === "none") return "none (plain)";
  return "SSL/TLS";
}

export function buildStamp(iso: string): string {
  return iso.replace(/[-:T]/g, "").slice(0, 12);
}

export function builtText(iso: string | undefined, locale?: string): string {
  if (!iso) return "unknown";
  const t = Date.parse(iso);
  if (!Number.isFinite(t)) return "unknown";
  return new Date(t).toLocaleString(locale, {
    year: "numeric",
    month: "short",
    day: "numeric",
    hour: "numeric",
    minute: "2-digit",
    timeZoneName: "short",
  });
}

export function aboutRows(site: SiteConfig, buildTime: string | undefined): [string, string][] {
  const server = (s: SiteConfig["imap"] | undefined) =>
    s?.host ? s.host + ":" + s.port + " · " + securityName(s.security) : "—";
  return [
    ["Version", VERSION + (buildTime ? " (build " + buildStamp(buildTime) + ")" : "")],
    ["Built", builtText(buildTime)],
    ["Configuration file", site.source || "—"],
    ["Mail domain", site.domain || "—"],
    ["Incoming (IMAP)", server(site.imap)],
    ["Outgoing (SMTP)", server(site.smtp)],
    ["Login name", site.usernameStyle === "localpart" ? "Part before the @" : "Full e-mail address"],
    ["Server settings", site.lockServers ? "Locked by the administrator" : "Editable"],
    ["Other providers", site.allowPublicPresets ? "Allowed (Gmail, Outlook, iCloud, Yahoo, Fastmail)" : "Not offered"],
    [
      "Sync defaults",
      (site.initialWindow || 500) +
        " messages per folder · check every " +
        (site.pollIntervalSec || 300) +
        " s · remote images " +
        (site.blockRemoteImages ? "blocked" : "allowed"),
    ],
  ];
}

// ---- after a deletion ----

function keysOf(s: AppState, accountId: string): MessageKey[] {
  const out = new Set<MessageKey>();
  for (const k of s.entities.knownKeys()) if (parseMessageKey(k).accountId === accountId) out.add(k);
  for (const k of Object.keys(s.details)) if (parseMessageKey(k).accountId === accountId) out.add(k);
  return [...out];
}

// Drops what the store holds of a deleted account: its messages (emptying the
// unified lists that showed them), the view when it was on the account, and
// its folders.
export function forgetAccount(store: AppStore, accountId: string): void {
  const s = store.getState();
  const keys = keysOf(s, accountId);
  if (keys.length > 0) {
    const gone = new Set(keys);
    for (const [lk, rec] of Object.entries(s.lists)) {
      if (parseListKey(lk).accountId !== "" || rec.status !== "idle") continue;
      if (!rec.keys.some((k) => gone.has(k))) continue;
      store.upsertList(lk, {
        keys: [],
        nextCursor: "",
        serverHasMore: false,
        total: Math.max(1, rec.total),
        error: undefined,
        syncError: undefined,
      });
    }
    store.removeKeys(keys);
  }
  const now = store.getState();
  if (now.view.query.accountId === accountId) {
    const rest = now.accountOrder.filter((id) => id !== accountId);
    const next = resolveActiveAccount({ ...now, accountOrder: rest });
    const inbox = next ? accountInbox(now, next) : null;
    store.setQuery(
      // The next account's inbox, or that account without a chosen folder
      // while its folders are not known yet; the unified query only when no
      // account remains.
      next ? { ...EMPTY_QUERY, accountId: next, folderId: inbox?.id ?? 0 } : EMPTY_QUERY,
      { navigate: false },
    );
    store.navigate({ type: "mailboxes" });
  }
  store.setFolders(accountId, []);
}
