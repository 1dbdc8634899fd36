import { describe, expect, it } from "vitest";
import { status } from "../../testing/fixtures";
import { accountTone, longStateText, shortStateText } from "./accountState";

describe("account tones and texts", () => {
  const now = 1_000_000;
  it.each([
    ["online", true, {}, "ok", "Online", "Online"],
    ["connecting", true, {}, "busy", "Connecting…", "Connecting…"],
    ["syncing", true, {}, "busy", "Syncing…", "Syncing…"],
    ["offline", true, { nextRetryAt: now + 75_000 }, "warn", "Offline", "Offline · retry in 1 min 15 s"],
    ["offline", true, { nextRetryAt: now + 59_001 }, "warn", "Offline", "Offline · retry in 1 min 0 s"],
    ["offline", true, { nextRetryAt: now - 5000 }, "warn", "Offline", "Offline · retry in 0 s"],
    ["offline", true, {}, "warn", "Offline", "Offline"],
    ["authFailed", true, { error: "bad password" }, "bad", "Login failed", "bad password"],
    ["authFailed", true, {}, "bad", "Login failed", "Login failed"],
    ["error", true, { error: "" }, "bad", "Connection error", "Connection error"],
    ["disabled", true, {}, "off", "Paused", "Paused"],
    ["", true, {}, "off", "Not connected", "Not connected"],
    ["online", false, {}, "off", "Paused", "Paused"],
    ["error", false, { error: "x" }, "off", "Paused", "Paused"],
  ])("%s (enabled %s, %j): %s, %j, %j", (state, enabled, over, tone, short, long) => {
    const st = status("a", state, over);
    expect([accountTone(st, enabled), shortStateText(st, enabled), longStateText(st, enabled, now)]).toEqual([tone, short, long]);
  });

  it("counts the retry down as time passes", () => {
    const st = status("a", "offline", { nextRetryAt: now + 75_000 });
    expect([0, 1000, 15_000, 16_000].map((d) => longStateText(st, true, now + d))).toEqual([
      "Offline · retry in 1 min 15 s",
      "Offline · retry in 1 min 14 s",
      "Offline · retry in 1 min 0 s",
      "Offline · retry in 59 s",
    ]);
  });
});
