import { describe, expect, it } from "vitest";
import { createAppStore } from "../../store/appStore";
import { listKey } from "../../store/keys";
import type { AppState } from "../../store/state";
import { folder, summary } from "../../testing/fixtures";
import { accountLabel, covered, listTitle, selectedTitle } from "./titles";

describe("the phone's titles", () => {
  function store() {
    const s = createAppStore(null);
    s.setFolders("a", [
      folder("a", 7, "inbox", { name: "INBOX", total: 5, unseen: 2 }),
      folder("a", 9, "", { name: "Projects", total: 3 }),
      folder("a", 4, "sent", { total: 8 }),
      folder("a", 5, "trash", { name: "Deleted Messages", total: 2 }),
    ]);
    return s;
  }
  it.each([
    [{ accountId: "a", folderId: 7 }, "Inbox · 2 unread · 5 total"],
    [{ accountId: "a", folderId: 9 }, "Projects · 0 unread · 3 total"],
    [{ accountId: "a", folderId: 4 }, "Sent · 8 total"],
    [{ accountId: "a", folderId: 5 }, "Trash · 2 total"],
    [{ accountId: "a", folderId: 99 }, "Messages"],
  ])("%o: %s", (q, text) => {
    const s = store();
    s.setQuery({ ...q, unreadOnly: false, flaggedOnly: false }, { navigate: false });
    expect(listTitle(s.getState())).toBe(text);
  });

  it("counts the rows held when they outnumber the folder's total; names a search", () => {
    const s = store();
    const q = { accountId: "a", folderId: 9, unreadOnly: false, flaggedOnly: false };
    s.appendPage(listKey(q), [1, 2, 3, 4].map((u) => summary("a", 9, u, { seen: true })), { status: "idle" });
    s.setQuery(q, { navigate: false });
    expect(listTitle(s.getState())).toBe("Projects · 0 unread · 4 total");
    s.setSearch({ request: { accountId: "a", folderId: 9, text: "x", allFolders: true } as never, keys: [] });
    expect(listTitle(s.getState())).toBe("Search results · all folders");
  });

  it("selection counts and back labels", () => {
    expect([selectedTitle(1), selectedTitle(3)]).toEqual(["1 message selected", "3 messages selected"]);
    expect([accountLabel({ name: "Work", email: "w@x" }), accountLabel({ name: "", email: "w@x" }), accountLabel(undefined)]).toEqual(["Work", "w@x", "Orvesta"]);
  });
});

describe("when the shell ignores the user", () => {
  const sheet = (over: Record<string, unknown>) => ({ id: "s", request: {}, dirty: false, minimized: false, ...over });
  it.each([
    ["nothing open", false, null, false],
    ["the accounts dialog", true, null, true],
    ["an open sheet", false, sheet({}), true],
    ["a minimised sheet", false, sheet({ minimized: true }), false],
    ["a sheet that is sending", false, sheet({ progress: { phase: "sending" } }), false],
    ["a sheet whose send failed", false, sheet({ progress: { phase: "failed" } }), true],
  ])("%s", (_what, accounts, sh, expected) => {
    const s = {
      dialogs: { accounts } as AppState["dialogs"],
      compose: { sheets: sh ? { s: sh } : {}, active: sh ? "s" : null } as unknown as AppState["compose"],
    };
    expect(covered(s)).toBe(expected);
  });
});
