import { describe, expect, it, vi } from "vitest";
import type { UiError } from "../../api/errors";
import { normalizeError } from "../../api/errors";
import {
  canCancel,
  deleteReducer,
  deviceMethod,
  runConfirmation,
  startState,
  deviceLabel,
  type DeleteAccountState,
  type DeleteAction,
} from "./deleteReducer";

const err = (code: string, message = "", field?: string): UiError => ({ code, message, retryable: false, field });
const run = (s: DeleteAccountState, ...as: DeleteAction[]) => as.reduce(deleteReducer, s);
const opened = (mobile = false) => run(startState(), { type: "open", accountId: "a1", email: "anna@acme.test", mobile });

describe("delete reducer", () => {
  it("a probe that says unavailable goes straight to the password form with the desktop notice", () => {
    const s = run(opened(), { type: "deviceInfo", available: false, kind: "none" }, { type: "confirm" });
    expect(s.phase).toBe("password");
    expect(s.notice).toBe("Touch ID and your Mac password aren't available right now, so the account password is used instead.");
    // no switch back to the device
    expect(deleteReducer(s, { type: "useDevice" })).toBe(s);
  });

  it("a silent probe: confirm asks the device", () => {
    const s = run(opened(), { type: "confirm" });
    expect(s.phase).toBe("device");
    expect(s.attempt).toBe(opened().attempt + 1);
  });

  it("late answers of an earlier attempt are ignored", () => {
    const s1 = run(opened(), { type: "deviceInfo", available: false, kind: "none" }, { type: "confirm" }, { type: "setPassword", text: "x" }, { type: "submitPassword" });
    const first = s1.attempt;
    const s2 = run(s1, { type: "authError", attempt: first, error: err("authFailed") }, { type: "setPassword", text: "y" }, { type: "submitPassword" });
    expect(s2.phase).toBe("verifying");
    // the first attempt's token arrives late
    expect(deleteReducer(s2, { type: "authOk", attempt: first })).toBe(s2);
    // an answer after closing
    const closed = deleteReducer(s2, { type: "close" });
    expect(deleteReducer(closed, { type: "authOk", attempt: s2.attempt })).toBe(closed);
    expect(deleteReducer(closed, { type: "deviceInfo", available: true, kind: "touchID" })).toBe(closed);
  });

  it.each([
    ["verifying", ["password", "verifying"]],
    ["deleting", ["password", "verifying", "deleting"]],
  ])("Escape is inert while %s", (_n, path) => {
    let s = run(opened(), { type: "deviceInfo", available: false, kind: "none" }, { type: "confirm" }, { type: "setPassword", text: "pw" }, { type: "submitPassword" });
    if (path.includes("deleting")) s = deleteReducer(s, { type: "authOk", attempt: s.attempt });
    expect(s.phase).toBe(path.at(-1));
    expect(canCancel(s.phase)).toBe(false);
    expect(s.password === "").toBe(s.phase === "deleting");
  });

  it.each([
    ["device", "cancelled", undefined, "closed", ""],
    ["device", "authUnavailable", undefined, "password", ""],
    ["device", "authFailed", undefined, "confirm", "That didn't confirm it's you. Try again."],
    ["device", "network", undefined, "confirm", "Couldn't confirm it's you"],
    ["verifying", "invalidInput", "deviceAuth", "password", "Confirm with your device instead"],
    ["verifying", "invalidInput", "password", "password", "No password is saved in Orvesta for this account. Enter it in the account form and save, then delete the account."],
    ["verifying", "authFailed", undefined, "password", "Wrong password"],
    ["verifying", "internal", undefined, "password", "Couldn't check the password"],
    ["verifying", "cancelled", undefined, "closed", ""],
  ])("authError in %s with %s (%s) gives %s", (phase, code, field, want, text) => {
    let s = opened();
    if (phase === "device") s = deleteReducer(s, { type: "confirm" });
    else s = run(s, { type: "deviceInfo", available: false, kind: "none" }, { type: "confirm" }, { type: "setPassword", text: "pw" }, { type: "submitPassword" });
    const next = deleteReducer(s, { type: "authError", attempt: s.attempt, error: err(code, "", field) });
    expect(next.phase).toBe(want);
    expect(next.error).toBe(text);
    expect(next.password).toBe("");
    if (code === "invalidInput" && field === "password") {
      expect(next.noSavedPassword).toBe(true);
      expect(deleteReducer(next, { type: "setPassword", text: "x" })).toBe(next);
    }
    if (field === "deviceAuth") expect(next.deviceAvailable).toBe(true);
    // the backend's own message wins, as with "Too many attempts, try again later"
    const own = deleteReducer(s, { type: "authError", attempt: s.attempt, error: err(code, "Too many attempts, try again later", field) });
    if (want !== "closed" && code !== "authFailed" && code !== "authUnavailable") expect(own.error).toBe("Too many attempts, try again later");
    if (code === "authFailed" && phase === "verifying") expect(own.error).toBe("Too many attempts, try again later");
  });

  it("an empty password is not sent; a failed delete returns to confirm", () => {
    const s = run(opened(), { type: "deviceInfo", available: false, kind: "none" }, { type: "confirm" }, { type: "submitPassword" });
    expect([s.phase, s.error]).toEqual(["password", "Enter the password"]);
    const d = run(s, { type: "setPassword", text: "pw" }, { type: "submitPassword" });
    const del = deleteReducer(d, { type: "authOk", attempt: d.attempt });
    expect(deleteReducer(del, { type: "deleteError", attempt: d.attempt, error: err("internal", "disk full") })).toMatchObject({
      phase: "confirm",
      error: "Couldn't delete the account: disk full",
    });
    expect(deleteReducer(del, { type: "deleteError", attempt: d.attempt, error: err("internal") }).error).toBe("Couldn't delete the account: unknown error");
  });

  it.each([
    ["faceID", true, "Face ID or your passcode", "Use Face ID instead"],
    ["faceID", false, "Face ID or your Mac password", "Use Face ID instead"],
    ["touchID", false, "Touch ID or your Mac password", "Use Touch ID instead"],
    ["passcode", false, "your passcode", "Use your Mac password instead"],
    ["password", true, "your passcode", "Use your passcode instead"],
    ["password", false, "your Mac password", "Use your Mac password instead"],
    ["none", false, "your device password", "Use your Mac password instead"],
  ])("device %s (phone %s)", (kind, mobile, method, back) => {
    expect(deviceMethod(kind, mobile)).toBe(method);
    expect(deviceLabel(kind, mobile)).toBe(back);
  });
});

describe("confirmation run", () => {
  function harness(api: { delete: () => Promise<void>; get: () => Promise<unknown> }) {
    let s = run(opened(), { type: "deviceInfo", available: false, kind: "none" }, { type: "confirm" }, { type: "setPassword", text: "pw" }, { type: "submitPassword" });
    const onDeleted = vi.fn();
    const authorize = vi.fn(async () => ({ token: "tok" }));
    const r = {
      api: { authorizeDelete: authorize, ...api },
      state: () => s,
      dispatch: (a: DeleteAction) => (s = deleteReducer(s, a)),
      closed: () => s.phase === "closed",
      keep: () => {},
      onDeleted,
    };
    return { r, onDeleted, authorize, now: () => s };
  }

  it("authorizes with the typed password, deletes, then reports the deletion", async () => {
    const h = harness({ delete: async () => {}, get: async () => ({}) });
    await runConfirmation(h.r, normalizeError);
    expect(h.authorize).toHaveBeenCalledWith("a1", "pw");
    expect(h.onDeleted).toHaveBeenCalledWith("a1", "anna@acme.test", undefined);
    expect(h.now().phase).toBe("closed");
  });

  it("a failed delete of an account that is gone ends as deleted, with the clean-up failure handed on", async () => {
    const gone = { name: "RuntimeError", message: "unknown account", cause: { code: "notFound", message: "unknown account", retryable: false } };
    const h = harness({
      delete: async () => Promise.reject({ name: "RuntimeError", message: "remove cache: disk I/O error", cause: { code: "internal", message: "remove cache: disk I/O error", retryable: false } }),
      get: async () => Promise.reject(gone),
    });
    await runConfirmation(h.r, normalizeError);
    expect(h.onDeleted).toHaveBeenCalledWith("a1", "anna@acme.test", "remove cache: disk I/O error");
    expect(h.now().phase).toBe("closed");
  });

  it("a failed delete of an account still listed returns to confirm", async () => {
    const h = harness({
      delete: async () => Promise.reject({ code: "internal", message: "disk full", retryable: false }),
      get: async () => ({ id: "a1" }),
    });
    await runConfirmation(h.r, normalizeError);
    expect(h.onDeleted).not.toHaveBeenCalled();
    expect(h.now()).toMatchObject({ phase: "confirm", error: "Couldn't delete the account: disk full" });
  });

  it("a token that arrives after the dialog closed deletes nothing", async () => {
    const h = harness({ delete: vi.fn(async () => {}), get: async () => ({}) });
    h.authorize.mockImplementation(async () => {
      h.r.dispatch({ type: "close" });
      return { token: "tok" };
    });
    await runConfirmation(h.r, normalizeError);
    expect(h.r.api.delete).not.toHaveBeenCalled();
    expect(h.onDeleted).not.toHaveBeenCalled();
  });
});
