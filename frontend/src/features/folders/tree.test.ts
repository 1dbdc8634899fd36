import { describe, expect, it } from "vitest";
import { folder } from "../../testing/fixtures";
import { buildFolderTree, flattenTree, folderDisplayName, siblingPlace } from "./tree";

const rows = (folders: ReturnType<typeof folder>[]) =>
  flattenTree(buildFolderTree(folders)).map((n) => [n.label, n.depth, n.folder ? n.folder.id : null]);

describe("folder tree", () => {
  it("hangs a folder under parents the server did not list, which get their folder when it arrives", () => {
    const q1 = folder("a", 5, "", { name: "Projects/2024/Q1" });
    expect(rows([folder("a", 1, "inbox", { name: "INBOX" }), q1])).toEqual([
      ["INBOX", 0, 1],
      ["Projects", 0, null],
      ["2024", 1, null],
      ["Q1", 2, 5],
    ]);
    expect(rows([q1, folder("a", 9, "", { name: "Projects" })])).toEqual([
      ["Projects", 0, 9],
      ["2024", 1, null],
      ["Q1", 2, 5],
    ]);
  });

  it("orders siblings by position, then role, then name without case or accents", () => {
    const list = [
      folder("a", 1, "trash", { name: "Trash" }),
      folder("a", 2, "", { name: "zeta" }),
      folder("a", 3, "drafts", { name: "Drafts" }),
      folder("a", 4, "", { name: "Éclair" }),
      folder("a", 5, "inbox", { name: "INBOX" }),
      folder("a", 6, "", { name: "Second", position: 2 }),
      folder("a", 7, "", { name: "First", position: 1 }),
      folder("a", 8, "", { name: "alpha" }),
      folder("a", 9, "", { name: "Parent/Child" }),
      folder("a", 10, "sent", { name: "Sent" }),
    ];
    expect(rows(list).map((r) => r[0])).toEqual([
      "First",
      "Second",
      "INBOX",
      "Drafts",
      "Sent",
      "Trash",
      "alpha",
      "Éclair",
      "Parent",
      "Child",
      "zeta",
    ]);
  });

  it("counts a folder's place among the siblings that have a folder", () => {
    const roots = buildFolderTree([
      folder("a", 1, "inbox", { name: "INBOX" }),
      folder("a", 2, "", { name: "A/x" }),
      folder("a", 3, "", { name: "B" }),
      folder("a", 4, "", { name: "B/y" }),
      folder("a", 5, "", { name: "B/z" }),
    ]);
    expect([siblingPlace(roots, 3)?.index, siblingPlace(roots, 3)?.count]).toEqual([1, 2]);
    expect([siblingPlace(roots, 5)?.index, siblingPlace(roots, 5)?.count]).toEqual([1, 2]);
    expect([siblingPlace(roots, 2)?.index, siblingPlace(roots, 2)?.count]).toEqual([0, 1]);
  });

  // Every screen names folders with this one function: by role whatever the
  // server calls them, else by the last part of the name.
  it.each([
    ["all", "[Gmail]/All Mail", "All Mail"],
    ["", "Lists.dev.rust", "rust"],
    ["inbox", "INBOX", "Inbox"],
    ["trash", "Deleted Messages", "Trash"],
    ["trash", "[Gmail]/Bin", "Trash"],
    ["junk", "Spam", "Junk"],
    ["sent", "Sent Items", "Sent"],
    ["sent", "INBOX.Gesendet", "Sent"],
    ["drafts", "Entwürfe", "Drafts"],
    ["archive", "Archives/2024", "Archive"],
    ["", "Projects/2024/Q1", "Q1"],
  ])("display name of role %j named %j: %j", (role, name, shown) => {
    expect(folderDisplayName(folder("a", 1, role, { name, delimiter: name.includes(".") ? "." : "/" }))).toBe(shown);
  });
});
