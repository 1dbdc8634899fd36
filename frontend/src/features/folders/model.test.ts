import { describe, expect, it } from "vitest";
import type { Folder } from "../../generated/models";
import { folder, status } from "../../testing/fixtures";
import { buildFolderTree } from "./tree";
import { accountBlock, createProblem, menuItems, menuModel, renameBlock, renameHint, renameProblem, renameRefusal } from "./model";

const F = (id: number, name: string, role = "", over: Partial<Folder> = {}) => folder("a", id, role, { name, ...over });

const all = [
  F(1, "INBOX", "inbox"),
  F(2, "Sent", "sent"),
  F(3, "Projects"),
  F(4, "Projects/2024", "", { total: 3, cached: 3 }),
  F(5, "Projects/Old"),
  F(6, "[Gmail]", "", { selectable: false }),
  F(7, "[Gmail]/Starred"),
  F(8, "Lists"),
  F(9, "Keep"),
  F(10, "Keep/Archive", "archive"),
  F(11, "Empty", "", { total: 4, cached: 0 }),
  F(12, "inbox/old"),
];

describe("folder menu", () => {
  const roots = buildFolderTree(all);
  const items = (id: number) =>
    menuItems(menuModel(all.find((f) => f.id === id)!, all, roots)).map((g) =>
      g.map((i) => i.label + (i.disabled ? " (off" + (i.hint ? ": " + i.hint : "") + ")" : "")),
    );

  it.each([
    // Projects has subfolders: delete refused with the advice.
    [3, [["New subfolder…", "Rename…", "Delete… (off: Delete its subfolders first)"], ["Move up", "Move down (off)"]]],
    // 2024 holds mail: delete refused; first of its siblings.
    [4, [["New subfolder…", "Rename…", "Delete… (off: Folder isn't empty)"], ["Move up (off)", "Move down"]]],
    // An empty leaf, last of its siblings.
    [5, [["New subfolder…", "Rename…", "Delete…"], ["Move up", "Move down (off)"]]],
    // Total without cached copies counts as empty.
    [11, [["New subfolder…", "Rename…", "Delete…"], ["Move up", "Move down"]]],
    // The inbox: no rename, delete hidden; first sibling.
    [1, [["New subfolder…"], ["Move up (off)", "Move down"]]],
    // Gmail's own folders take no subfolders and no renaming.
    [7, [["Move up (off)", "Move down (off)"]]],
    // A folder that holds a role folder cannot be renamed or deleted.
    [9, [["New subfolder…"], ["Move up", "Move down"]]],
  ])("folder %i: %j", (id, expected) => {
    expect(items(id)).toEqual(expected);
  });

  it("offers Reset order only with a custom order", () => {
    const moved = all.map((f) => (f.id === 8 ? { ...f, position: 1 } : f));
    const m = menuModel(moved[7], moved, buildFolderTree(moved));
    expect(menuItems(m)[1].map((i) => i.label)).toEqual(["Move up", "Move down", "Reset order"]);
  });

  it("a folder marked no-inferiors or without delimiter takes no subfolder", () => {
    const nf = [F(1, "A", "", { noInferiors: true }), F(2, "B", "", { delimiter: "" })];
    const roots2 = buildFolderTree(nf);
    expect(nf.map((f) => menuModel(f, nf, roots2).newSubfolder)).toEqual([false, false]);
  });
});

describe("rename refusals, in order", () => {
  it.each([
    [F(1, "INBOX", "inbox"), "“Inbox” can't be renamed."],
    [F(2, "Inbox"), "“Inbox” can't be renamed."],
    [F(3, "Sent Items", "sent"), "“Sent” can't be renamed."],
    [F(4, "[Gmail]/Sent Mail", "sent"), "“Sent” can't be renamed."],
    [F(5, "[Google Mail]/Starred"), "“Starred” is a Gmail system folder and can't be renamed."],
    [F(9, "Keep"), "“Keep” contains the Archive folder and can't be renamed."],
    [F(12, "inbox/old"), null],
    [F(8, "Lists"), null],
  ])("%j", (f, text) => {
    expect(renameRefusal(f, [...all, f])).toBe(text);
  });
});

describe("create dialog problems", () => {
  const projects = all[2];
  it.each([
    ["", null, null, "Enter a name for the folder."],
    ["a/b", null, null, "A folder name can't contain “/”. Choose a Location to put it inside another folder."],
    ["lists", null, null, "A folder named “lists” already exists."],
    ["old", projects, null, "“Projects” already has a folder named “old”."],
    ["Old", null, null, null],
    ["Q2", projects, null, null],
    ["Q2", null, "Projects", "The folder “Projects” no longer exists. Choose a Location."],
    ["", null, "Projects", "The folder “Projects” no longer exists. Choose a Location."],
  ] as const)("%j in %j (vanished %j): %j", (name, loc, vanished, problem) => {
    expect(createProblem(name, loc, all, vanished)).toBe(problem);
  });

  it("uses the location's delimiter, else the one most used", () => {
    const dotted = [F(1, "INBOX", "inbox", { delimiter: "." }), F(2, "A.b", "", { delimiter: "." }), F(3, "C", "", { delimiter: "/" })];
    expect(createProblem("x.y", null, dotted)).toContain("“.”");
    expect(createProblem("x.y", dotted[2], dotted)).toBeNull();
    expect(createProblem("x/y", null, [])).toContain("“/”");
  });
});

describe("rename dialog", () => {
  const old = all.find((f) => f.id === 5)!;
  it.each([
    ["", "Enter a name for the folder."],
    ["Old", "The folder is already called “Old”."],
    ["OLD", null],
    ["a/b", "A folder name can't contain “/”."],
    ["2024", "“Projects” already has a folder named “2024”."],
    ["2024 ", null],
  ])("renaming Projects/Old to %j: %j", (name, problem) => {
    expect(renameProblem(old, name.trim() === name ? name : name + "x", all)).toBe(problem);
  });

  it("refuses a top-level sibling's name in another case", () => {
    expect(renameProblem(all[7], "keep", all)).toBe("A folder named “keep” already exists.");
  });

  it("gives the blocks in order, and the hint", () => {
    const online = status("a", "online");
    expect(renameBlock(false, old, all, online, true)?.text).toBe("This account no longer exists.");
    expect(renameBlock(true, null, all, online, true)?.text).toBe("This folder no longer exists.");
    expect(renameBlock(true, all[0], all, status("a", "offline"), true)).toEqual({ text: "“Inbox” can't be renamed.", icon: "warning" });
    expect(renameBlock(true, old, all, status("a", "offline"), true)).toEqual({
      text: "This account is offline. Connect to the server to rename folders.",
      icon: "wifiOff",
    });
    expect(renameBlock(true, old, all, online, true)).toBeNull();
    expect(renameHint(all[2], all)).toEqual({ inside: "Top level", subfolders: "Its 2 subfolders move with it." });
    expect(renameHint(old, all)).toEqual({ inside: "Inside: Projects", subfolders: null });
  });
});

describe("account blocks", () => {
  it.each([
    ["online", true, "", null, null],
    ["syncing", true, "", null, null],
    ["online", false, "", "This account is paused. Turn it back on in Accounts to create folders.", "This account is paused. Turn it back on in Accounts to rename folders."],
    ["disabled", true, "", "This account is paused. Turn it back on in Accounts to create folders.", "This account is paused. Turn it back on in Accounts to rename folders."],
    ["authFailed", true, "", "This account can't sign in. Fix its login in Accounts, then create the folder.", "This account can't sign in. Fix its login in Accounts, then rename the folder."],
    ["error", true, "tls handshake failed", "This account can't reach its mail server (tls handshake failed). Try again once it is back online.", "This account can't reach its mail server (tls handshake failed). Try again once it is back online."],
    ["error", true, "", "This account can't reach its mail server. Try again once it is back online.", "This account can't reach its mail server. Try again once it is back online."],
  ])("%s enabled %s %j", (state, enabled, error, create, rename) => {
    const st = status("a", state, { error });
    expect([accountBlock("create", st, enabled), accountBlock("rename", st, enabled)]).toEqual([create, rename]);
  });
});
