// The delete-account dialog as a state machine: every new attempt raises
// `attempt`, so answers of an earlier attempt (or after closing) change nothing.
import type { UiError } from "../../api/errors";

export type DeletePhase = "closed" | "confirm" | "password" | "device" | "verifying" | "deleting";

export interface DeleteAccountState {
  phase: DeletePhase;
  mobile: boolean;
  accountId: string;
  email: string;
  deviceAvailable: boolean | null;
  deviceKind: string;
  password: string;
  error: string;
  notice: string;
  noSavedPassword: boolean;
  attempt: number;
}

export type DeleteAction =
  | { type: "open"; accountId: string; email: string; mobile: boolean }
  | { type: "close" }
  | { type: "deviceInfo"; available: boolean; kind: string }
  | { type: "confirm" }
  | { type: "useDevice" }
  | { type: "setPassword"; text: string }
  | { type: "submitPassword" }
  | { type: "authOk"; attempt: number }
  | { type: "authError"; attempt: number; error: UiError }
  | { type: "deleteOk"; attempt: number }
  | { type: "deleteError"; attempt: number; error: UiError };

export const BUSY_PHASES: DeletePhase[] = ["device", "verifying", "deleting"];
export const CANCELLABLE_PHASES: DeletePhase[] = ["confirm", "password", "device"];
export const PROBE_WAIT_MS = 1500;

export function startState(attempt = 0): DeleteAccountState {
  return {
    phase: "closed",
    mobile: false,
    accountId: "",
    email: "",
    deviceAvailable: null,
    deviceKind: "none",
    password: "",
    error: "",
    notice: "",
    noSavedPassword: false,
    attempt,
  };
}

export function deviceMethod(kind: string, mobile: boolean): string {
  switch (kind) {
    case "faceID":
      return mobile ? "Face ID or your passcode" : "Face ID or your Mac password";
    case "touchID":
      return mobile ? "Touch ID or your passcode" : "Touch ID or your Mac password";
    case "passcode":
      return "your passcode";
    case "password":
      return mobile ? "your passcode" : "your Mac password";
    default:
      return mobile ? "your passcode" : "your device password";
  }
}

export function unavailableNotice(mobile: boolean): string {
  return mobile
    ? "Face ID, Touch ID and the passcode aren't available right now, so the account password is used instead."
    : "Touch ID and your Mac password aren't available right now, so the account password is used instead.";
}

export function deviceLabel(kind: string, mobile: boolean): string {
  if (kind === "faceID") return "Use Face ID instead";
  if (kind === "touchID") return "Use Touch ID instead";
  return mobile ? "Use your passcode instead" : "Use your Mac password instead";
}

const NO_SAVED_PASSWORD =
  "No password is saved in Orvesta for this account. Enter it in the account form and save, then delete the account.";

function authError(s: DeleteAccountState, err: UiError): DeleteAccountState {
  const msg = err.message;
  if (err.code === "cancelled") return startState(s.attempt + 1);
  if (s.phase === "device") {
    if (err.code === "authUnavailable") {
      return { ...s, phase: "password", deviceAvailable: false, notice: unavailableNotice(s.mobile), error: "" };
    }
    if (err.code === "authFailed") return { ...s, phase: "confirm", error: "That didn't confirm it's you. Try again." };
    return { ...s, phase: "confirm", error: msg || "Couldn't confirm it's you" };
  }
  const pw = { ...s, phase: "password" as DeletePhase, password: "" };
  if (err.code === "invalidInput" && err.field === "deviceAuth") {
    return { ...pw, deviceAvailable: true, notice: "", error: msg || "Confirm with your device instead" };
  }
  if (err.code === "invalidInput" && err.field === "password") {
    return { ...pw, noSavedPassword: true, error: msg || NO_SAVED_PASSWORD };
  }
  if (err.code === "authFailed") return { ...pw, error: msg || "Wrong password" };
  return { ...pw, error: msg || "Couldn't check the password" };
}

export function deleteReducer(s: DeleteAccountState, a: DeleteAction): DeleteAccountState {
  switch (a.type) {
    case "open":
      return { ...startState(s.attempt + 1), phase: "confirm", accountId: a.accountId, email: a.email, mobile: a.mobile };
    case "close":
      return startState(s.attempt + 1);
    case "deviceInfo":
      if (s.phase === "closed") return s;
      return { ...s, deviceAvailable: a.available, deviceKind: a.kind };
    case "confirm":
      if (s.phase !== "confirm") return s;
      if (s.deviceAvailable === false) {
        return { ...s, phase: "password", error: "", notice: unavailableNotice(s.mobile) };
      }
      return { ...s, phase: "device", attempt: s.attempt + 1, error: "", notice: "" };
    case "useDevice":
      if (s.phase !== "password" || s.deviceAvailable === false) return s;
      return { ...s, phase: "device", attempt: s.attempt + 1, password: "", error: "", notice: "" };
    case "setPassword":
      if (s.phase !== "password" || s.noSavedPassword) return s;
      return { ...s, password: a.text, error: "" };
    case "submitPassword":
      if (s.phase !== "password" || s.noSavedPassword) return s;
      if (s.password === "") return { ...s, error: "Enter the password" };
      return { ...s, phase: "verifying", attempt: s.attempt + 1, error: "" };
    case "authOk":
      if ((s.phase !== "device" && s.phase !== "verifying") || a.attempt !== s.attempt) return s;
      return { ...s, phase: "deleting", password: "", error: "", notice: "" };
    case "authError":
      if ((s.phase !== "device" && s.phase !== "verifying") || a.attempt !== s.attempt) return s;
      return authError(s, a.error);
    case "deleteOk":
      if (s.phase !== "deleting" || a.attempt !== s.attempt) return s;
      return startState(s.attempt + 1);
    case "deleteError":
      if (s.phase !== "deleting" || a.attempt !== s.attempt) return s;
      return { ...s, phase: "confirm", error: "Couldn't delete the account: " + (a.error.message || "unknown error") };
  }
}

export function isBusy(phase: DeletePhase): boolean {
  return BUSY_PHASES.includes(phase);
}

export function canCancel(phase: DeletePhase): boolean {
  return CANCELLABLE_PHASES.includes(phase);
}

// ---- the confirmation run ----

export interface ConfirmApi {
  authorizeDelete(accountId: string, password: string): Promise<{ token: string }> & { cancel?: () => void };
  delete(accountId: string, token: string): Promise<void>;
  get(accountId: string): Promise<unknown>;
}

export interface ConfirmRun {
  api: ConfirmApi;
  state: () => DeleteAccountState;
  dispatch: (a: DeleteAction) => void;
  closed: () => boolean;
  keep: (pending: { cancel?: () => void } | null) => void;
  // Called once the account is gone; `warning` is set when the backend
  // removed it but reported a failed clean-up.
  onDeleted: (accountId: string, email: string, warning?: string) => void | Promise<void>;
  log?: (...args: unknown[]) => void;
}

// One confirmation: the token, then the deletion. A `delete` that fails after
// the account is already gone (a failed cache or keychain clean-up) still ends
// as a deletion, with the clean-up failure handed on.
export async function runConfirmation(run: ConfirmRun, asUiError: (e: unknown) => UiError): Promise<void> {
  const s = run.state();
  const attempt = s.attempt;
  const { accountId, email } = s;
  const password = s.phase === "verifying" ? s.password : "";
  let token: string;
  try {
    const p = run.api.authorizeDelete(accountId, password);
    run.keep(p);
    token = (await p).token;
  } catch (e) {
    run.dispatch({ type: "authError", attempt, error: asUiError(e) });
    return;
  } finally {
    run.keep(null);
  }
  if (run.closed() || run.state().attempt !== attempt) return;
  run.dispatch({ type: "authOk", attempt });
  let warning: string | undefined;
  try {
    await run.api.delete(accountId, token);
  } catch (e) {
    const err = asUiError(e);
    let gone = false;
    try {
      await run.api.get(accountId);
    } catch (g) {
      gone = asUiError(g).code === "notFound";
    }
    if (!gone) {
      run.dispatch({ type: "deleteError", attempt, error: err });
      return;
    }
    warning = err.message || "unknown error";
  }
  try {
    await run.onDeleted(accountId, email, warning);
  } catch (e) {
    (run.log ?? console.error)("delete clean-up failed", e instanceof Error ? e.message : String(e));
  }
  run.dispatch({ type: "deleteOk", attempt });
}
