import { describe, expect, it } from "vitest";
import { createAppStore } from "../../store/appStore";
import { listKey } from "../../store/keys";
import { account, folder, summary } from "../../testing/fixtures";
import { aboutRows, buildStamp, builtText, forgetAccount, reordered, statusText } from "./dialogLogic";
import { ANNA, site } from "./testData";

const st = (state: string, over: object = {}) => ({
  accountId: "a1", state, lastSyncAt: 0, nextRetryAt: 0, pendingOps: 0, idleActive: false, capabilities: [], unreadInbox: 0, ...over,
});
const NOW = 1_700_000_000_000;

describe("status texts", () => {
  it.each([
    [false, st("online"), "Paused", "off"],
    [true, st("online"), "Online", "ok"],
    [true, st("online", { lastSyncAt: NOW - 5 * 60_000 }), "Online · synced 5 min ago", "ok"],
    [true, st("connecting"), "Connecting…", "busy"],
    [true, st("syncing"), "Syncing…", "busy"],
    [true, st("offline"), "Offline", "warn"],
    [true, st("offline", { nextRetryAt: NOW + 42_000 }), "Offline · retry in 42 s", "warn"],
    [true, st("authFailed"), "Login failed — check the password", "bad"],
    [true, st("authFailed", { error: "authentication failed" }), "authentication failed", "bad"],
    [true, st("error"), "Connection error", "bad"],
    [true, st("disabled"), "Paused", "off"],
    [true, undefined, "Not connected", "off"],
  ])("enabled %s, %j", (enabled, status, text, tone) => {
    expect(statusText(enabled, status, NOW)).toEqual({ text, tone });
  });
});

it.each([
  [["a", "b", "c"], "a", -1, null],
  [["a", "b", "c"], "c", 1, null],
  [["a", "b", "c"], "a", 1, ["b", "a", "c"]],
  [["a", "b", "c"], "c", -1, ["a", "c", "b"]],
] as const)("reorder %j: %s by %d", (order, id, dir, want) => {
  expect(reordered(order, id, dir)).toEqual(want);
});

describe("About", () => {
  it("rows of a locked deployment", () => {
    const rows = Object.fromEntries(aboutRows(site({ lockServers: true, allowPublicPresets: false, usernameStyle: "localpart", initialWindow: 200 }), "2025-03-04T05:06:07Z"));
    expect(rows).toMatchObject({
      Version: "1.0 (build 202503040506)",
      "Incoming (IMAP)": "imap.acme.test:993 · SSL/TLS",
      "Outgoing (SMTP)": "smtp.acme.test:587 · STARTTLS",
      "Login name": "Part before the @",
      "Server settings": "Locked by the administrator",
      "Other providers": "Not offered",
      "Sync defaults": "200 messages per folder · check every 300 s · remote images blocked",
    });
    expect(Object.fromEntries(aboutRows(site({ imap: { host: "", port: 0, security: "none", username: "" } }), undefined))).toMatchObject({
      Version: "1.0",
      Built: "unknown",
      "Incoming (IMAP)": "—",
      "Other providers": "Allowed (Gmail, Outlook, iCloud, Yahoo, Fastmail)",
    });
    expect(buildStamp("2025-03-04T05:06:07.123Z")).toBe("202503040506");
    expect(builtText("not a time")).toBe("unknown");
  });
});

describe("after a deletion", () => {
  it("drops the account's messages, empties the unified list that showed them, and leaves the view", () => {
    const store = createAppStore(null);
    store.setAccounts([account("a1", ANNA), account("a2", { ...ANNA, email: "b@acme.test", position: 1 })]);
    store.setFolders("a1", [folder("a1", 1, "inbox")]);
    store.setFolders("a2", [folder("a2", 2, "inbox")]);
    const mine = summary("a1", 1, 10);
    const theirs = summary("a2", 2, 11);
    store.patchEntities([mine, theirs]);
    const unified = listKey({ accountId: "", folderId: 0, unreadOnly: false, flaggedOnly: false });
    store.upsertList(unified, { keys: [mine.key, theirs.key], total: 2, status: "idle", nextCursor: "c", serverHasMore: true });
    store.setQuery({ accountId: "a1", folderId: 1, unreadOnly: false, flaggedOnly: false });
    store.select(mine.key);
    forgetAccount(store, "a1");
    const s = store.getState();
    expect(s.entities.get(mine.key)).toBeUndefined();
    expect(s.entities.get(theirs.key)).toBeDefined();
    expect(s.lists[unified]).toMatchObject({ keys: [], nextCursor: "", serverHasMore: false, total: 2 });
    expect(s.view.selected).toBeNull();
    expect(s.view.query).toMatchObject({ accountId: "a2", folderId: 2 });
    expect(s.nav.screen).toBe("mailboxes");
    expect(s.foldersByAccount.a1).toEqual([]);
  });

  it.each([
    ["the next account's folders are not known yet", false, { accountId: "a2", folderId: 0 }],
    ["no account remains", true, { accountId: "", folderId: 0 }],
  ])("the view goes to the remaining accounts' default when %s", (_, last, query) => {
    const store = createAppStore(null);
    store.setAccounts(last ? [account("a1", ANNA)] : [account("a1", ANNA), account("a2", { ...ANNA, email: "b@acme.test", position: 1 })]);
    store.setFolders("a1", [folder("a1", 1, "inbox")]);
    store.setQuery({ accountId: "a1", folderId: 1, unreadOnly: false, flaggedOnly: false });
    forgetAccount(store, "a1");
    expect(store.getState().view.query).toMatchObject(query);
  });
});
