import { describe, expect, it } from "vitest";
import type { mailApi } from "../api/facades";
import { createAppStore } from "../store/appStore";
import { listKey } from "../store/keys";
import { folder, summary } from "../testing/fixtures";
import { FetchLedger } from "../store/fetchLedger";
import { createMailActions } from "../features/actions/mailActions";
import { createShortcutRunner, resolveShortcut, type FocusKind } from "./shortcuts";

describe("which key acts where", () => {
  const ctx = (focus: FocusKind, modalOpen = false, movePicker = false) => ({ focus, modalOpen, movePicker });
  it.each([
    // key, modifiers, focus, modal, picker, expected
    ["j", {}, "none", false, false, "next"],
    ["j", {}, "editable", false, false, null], // a letter in an input
    ["j", {}, "searchBox", false, false, null],
    ["Escape", {}, "searchBox", false, false, "escape"],
    ["Escape", {}, "editable", false, false, null],
    ["j", { ctrlKey: true }, "none", false, false, null],
    ["e", { metaKey: true }, "none", false, false, null],
    ["s", { altKey: true }, "none", false, false, null],
    ["s", {}, "none", true, false, null], // a modal is open
    ["Escape", {}, "none", true, false, null],
    ["e", {}, "none", false, true, null], // move picker: only Escape
    ["Escape", {}, "none", false, true, "escape"],
    ["ArrowDown", {}, "none", false, false, null],
    ["ArrowDown", {}, "list", false, false, "next"],
    ["ArrowUp", {}, "list", false, false, "prev"],
    ["Enter", {}, "button", false, false, null],
    ["Enter", {}, "list", false, false, "open"],
    ["#", {}, "list", false, false, "delete"],
    ["Backspace", {}, "none", false, false, "delete"],
    ["u", {}, "button", false, false, "unread"],
    ["/", {}, "none", false, false, "search"],
    ["x", {}, "none", false, false, "multi"],
    ["q", {}, "none", false, false, null],
    ["j", { isComposing: true }, "none", false, false, null],
    ["j", { defaultPrevented: true }, "none", false, false, null],
  ] as const)("%s %o with focus %s, modal %s, picker %s → %s", (key, mods, focus, modal, picker, want) => {
    expect(resolveShortcut({ key, ...mods }, ctx(focus, modal, picker))).toBe(want);
  });
});

describe("next and prev over the rows", () => {
  function setup() {
    const store = createAppStore(null);
    store.setFolders("a", [folder("a", 7, "inbox")]);
    const q = { accountId: "a", folderId: 7, unreadOnly: true, flaggedOnly: false };
    store.appendPage(listKey(q), [1, 2, 3, 4, 5].map((u) => summary("a", 7, u)), {});
    store.setQuery(q, { navigate: false });
    const api = { markRead: () => Promise.resolve() } as unknown as typeof mailApi;
    const actions = createMailActions({ store, api, ledger: new FetchLedger() });
    return { store, actions, runner: createShortcutRunner({ store, actions }) };
  }

  it("starts at the ends and stops there", () => {
    const { store, runner } = setup();
    runner.run("prev");
    expect(store.getState().view.selected).toBe("a/7/1");
    runner.run("next");
    expect(store.getState().view.selected).toBe("a/7/1");
    store.select(null);
    runner.run("next");
    expect(store.getState().view.selected).toBe("a/7/5");
  });

  it.each([
    ["next", "a/7/2"],
    ["prev", "a/7/4"],
  ] as const)("a message marked read leaves the unread-only list: %s goes on from its place", async (action, want) => {
    const { store, actions, runner } = setup();
    store.select("a/7/3");
    await actions.markRead(["a/7/3"], true);
    expect(store.getState().view.selected).toBe("a/7/3"); // still shown in the reader
    runner.run(action);
    expect(store.getState().view.selected).toBe(want);
  });

  it("escape undoes one thing at a time", () => {
    const { store, runner } = setup();
    store.select("a/7/3");
    store.setMulti(["a/7/1"]);
    store.setMovePicker(true);
    runner.run("escape");
    expect(store.getState().dialogs.movePicker).toBe(false);
    runner.run("escape");
    expect(store.getState().view.multi).toEqual([]);
    expect(store.getState().view.selected).toBe("a/7/3");
    runner.run("escape");
    expect(store.getState().view.selected).toBe(null);
    expect(runner.run("escape")).toBe(false);
  });
});
