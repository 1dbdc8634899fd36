import { describe, expect, it, vi } from "vitest";
import type { AppStore } from "../../store/appStore";
import type { MailActions } from "./mailActions";
import { MESSAGE_ACTIONS, SURFACES, actionKeys, drawActions, type ActionEnv, type ActionTarget, type Surface } from "./messageActions";

// Mail actions that record their calls; moves are allowed for one message.
function recorder() {
  const calls: unknown[][] = [];
  const rec =
    (name: string, out: unknown = Promise.resolve(true)) =>
    (...args: unknown[]) => {
      calls.push([name, ...args]);
      return out;
    };
  const actions = {
    selectionKeys: () => ["a/1/1", "a/1/2"],
    canMove: (keys: string[]) => keys.length === 1,
    canRestore: () => false,
    archive: rec("archive"),
    restore: rec("restore"),
    delete: rec("delete"),
    toggleFlagged: rec("toggleFlagged"),
    setFlagged: rec("setFlagged"),
    toggleRead: rec("toggleRead"),
    markRead: rec("markRead"),
    clearMulti: rec("clearMulti", undefined),
    composeNew: rec("composeNew", null),
  } as unknown as MailActions;
  const store = { navigate: rec("navigate", undefined) } as unknown as AppStore;
  const env: ActionEnv = {
    store,
    actions,
    answer: rec("answer") as ActionEnv["answer"],
    continueDraft: rec("continueDraft") as ActionEnv["continueDraft"],
    openMove: rec("openMove", undefined),
  };
  return { calls, env };
}

const one = (over: Partial<ActionTarget> = {}): ActionTarget => ({ keys: ["a/1/5"], inTrash: false, ...over });
const some = (over: Partial<ActionTarget> = {}): ActionTarget => ({ keys: ["a/1/1", "b/1/2"], live: () => ["a/1/1", "a/1/2"], inTrash: false, ...over });

describe("the message actions' table", () => {
  it("lists on each surface exactly the actions that have a face there", () => {
    for (const [surface, ids] of Object.entries(SURFACES) as [Surface, string[]][]) {
      const faced = Object.entries(MESSAGE_ACTIONS)
        .filter(([, a]) => a.on[surface])
        .map(([id]) => id);
      expect([...ids.filter((id) => id !== "-")].sort(), surface).toEqual(faced.sort());
    }
  });

  it("gives the desktop keys", () => {
    expect(actionKeys()).toEqual({
      r: "reply", a: "replyAll", f: "forward", e: "archive", "#": "delete", Backspace: "delete", Delete: "delete",
      s: "star", u: "unread", c: "compose", x: "multi",
    });
  });

  // surface, target, what it draws: label (title where it differs, ! when disabled, * when pressed)
  it.each([
    ["reader", one({ seen: false }), "Reply (r)|Reply all (a)|Forward (f)|-|Archive (e)|Delete (#)|Star (s)*no|Mark read (u)|Move to…"],
    ["reader", one({ inTrash: true, draft: true, flagged: true, seen: true }), "Continue editing|Reply (r)|Reply all (a)|Forward (f)|-|Restore to Inbox!|Delete (#)|Unstar (s)*yes|Mark unread (u)|Move to…"],
    ["readerSelection", some({ inTrash: true }), "Read / unread|Archive|Delete|Move…!"],
    ["listToolbar", one({ keys: [] }), "New message (c)"],
    ["listSelection", some(), "Mark read / unread|Star / unstar|Archive|Delete|Move to… (Select messages from one account to move them)!|Clear selection"],
    ["listSelection", some({ keys: ["a/1/1"], inTrash: true }), "Mark read / unread|Star / unstar|Restore to Inbox|Delete|Move to…|Clear selection"],
    ["phoneTop", one({ keys: [] }), "New message"],
    ["phoneMessageTop", one(), "Move to folder"],
    ["phoneMessage", one({ flagged: false, seen: true }), "Reply|Reply all|Forward|Archive|Delete|Flag*no|Mark unread"],
    ["phoneMessage", one({ inTrash: true, draft: true, flagged: true }), "Continue editing|Reply|Reply all|Forward|Restore to Inbox|Delete|Unflag*yes|Mark read"],
    ["phoneSelection", some(), "Mark read or unread|Flag or unflag|Move!|Archive|Delete"],
    ["phoneSelection", some({ inTrash: true }), "Mark read or unread|Flag or unflag|Move!|Restore to Inbox|Delete"],
    ["tray", one(), "Move|Archive|Delete"],
    ["tray", one({ inTrash: true }), "Move|Restore|Delete"],
  ] as [Surface, ActionTarget, string][])("%s for %o: %s", (surface, target, want) => {
    const drawn = drawActions(surface, target, recorder().env).map((a) => {
      if (a === "-") return a;
      const title = a.title && a.title !== a.label ? (a.title.startsWith(a.label + " (") ? a.title : `${a.label} (${a.title})`) : a.label;
      return title + (a.disabled ? "!" : "") + (a.pressed === undefined ? "" : a.pressed ? "*yes" : "*no");
    });
    expect(drawn.join("|")).toBe(want);
  });

  // surface, target, the action pressed, the calls it makes
  it.each([
    ["reader", one({ flagged: true }), "star", [["toggleFlagged", ["a/1/5"]]]],
    ["phoneMessage", one({ flagged: true }), "star", [["setFlagged", ["a/1/5"], false]]],
    ["reader", one({ seen: true }), "unread", [["toggleRead", ["a/1/5"]]]],
    ["phoneMessage", one({ seen: true }), "unread", [["markRead", ["a/1/5"], false], ["navigate", { type: "back" }]]],
    ["phoneMessage", one({ seen: false }), "unread", [["markRead", ["a/1/5"], true]]],
    ["reader", one(), "replyAll", [["answer", "replyAll", "a/1/5"]]],
    ["phoneMessage", one({ draft: true }), "continueDraft", [["continueDraft", "a/1/5"]]],
    ["reader", one({ inTrash: true }), "restore", [["restore", ["a/1/5"]]]],
    // a selection's bars act on the selection as it is at the press
    ["listSelection", some(), "archive", [["archive", ["a/1/1", "a/1/2"]]]],
    ["phoneSelection", some(), "delete", [["delete", ["a/1/1", "a/1/2"]]]],
    ["listSelection", some(), "clearSelection", [["clearMulti"]]],
    // (the reader's summary, on the messages it was drawn for)
    ["readerSelection", some({ live: undefined }), "unread", [["toggleRead", ["a/1/1", "b/1/2"]]]],
    ["phoneMessageTop", one(), "move", [["openMove", ["a/1/5"]]]],
    ["tray", one(), "move", [["openMove", ["a/1/5"]]]],
    ["tray", one({ keys: ["a/1/5", "b/1/6"] }), "move", []],
    ["listToolbar", one({ keys: [] }), "compose", [["composeNew"]]],
  ] as [Surface, ActionTarget, string, unknown[][]][])("%s %o: %s calls %j", (surface, target, id, want) => {
    const { calls, env } = recorder();
    const a = drawActions(surface, target, env).find((d) => d !== "-" && d.id === id);
    if (!a || a === "-") throw new Error(id + " is not drawn");
    a.run();
    expect(calls).toEqual(want);
  });

  it("a key acts on the shown message or on the selection, and on nothing when there is none", () => {
    const { calls, env } = recorder();
    const state = { view: { selected: null as string | null, search: null, selectMode: false } };
    env.store = { ...env.store, getState: () => state, setSelectMode: vi.fn() } as unknown as AppStore;
    expect(MESSAGE_ACTIONS.reply.keyboard!(env)).toBe(false);
    state.view.selected = "a/1/5";
    expect(MESSAGE_ACTIONS.reply.keyboard!(env)).toBe(true);
    expect(MESSAGE_ACTIONS.delete.keyboard!(env)).toBe(true);
    env.actions = { ...env.actions, selectionKeys: () => [] };
    expect(MESSAGE_ACTIONS.star.keyboard!(env)).toBe(false);
    expect(calls).toEqual([["answer", "reply", "a/1/5"], ["delete", ["a/1/1", "a/1/2"]]]);
  });
});
