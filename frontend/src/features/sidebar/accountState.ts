// What the sidebar shows of an account's state: its tone, the short and the
// long state texts, and whether the long one counts a retry down.
import type { AccountStatus } from "../../generated/models";
import { countdown } from "../../lib/format";

export type Tone = "off" | "ok" | "busy" | "warn" | "bad";

type StatusLike = Pick<AccountStatus, "state"> & Partial<Pick<AccountStatus, "error" | "nextRetryAt">>;

export function accountTone(status: StatusLike | null | undefined, enabled: boolean): Tone {
  if (!enabled) return "off";
  switch (status?.state) {
    case "online":
      return "ok";
    case "connecting":
    case "syncing":
      return "busy";
    case "offline":
      return "warn";
    case "authFailed":
    case "error":
      return "bad";
    default:
      return "off";
  }
}

const SHORT: Record<string, string> = {
  online: "Online",
  connecting: "Connecting…",
  syncing: "Syncing…",
  offline: "Offline",
  authFailed: "Login failed",
  error: "Connection error",
  disabled: "Paused",
};

export function shortStateText(status: StatusLike | null | undefined, enabled: boolean): string {
  if (!enabled) return "Paused";
  return SHORT[status?.state ?? ""] ?? "Not connected";
}

export function longStateText(status: StatusLike | null | undefined, enabled: boolean, now: number = Date.now()): string {
  if (!enabled || !status) return shortStateText(status, enabled);
  if (status.state === "offline" && (status.nextRetryAt ?? 0) > 0) {
    return "Offline · retry in " + countdown(status.nextRetryAt!, now);
  }
  if ((status.state === "authFailed" || status.state === "error") && status.error) return status.error;
  return shortStateText(status, enabled);
}

// Whether the long text changes by itself as time passes.
export function countsDown(status: StatusLike | null | undefined, enabled: boolean): boolean {
  return accountTone(status, enabled) === "warn" && (status?.nextRetryAt ?? 0) > 0;
}
