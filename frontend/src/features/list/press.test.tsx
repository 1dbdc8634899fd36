// @vitest-environment jsdom
// A desktop row acts at the press of the primary button: the selection (and
// with it the message's load) starts at the mousedown, and the click that
// ends the same press changes nothing more. A click without a press still
// acts; other buttons and the row's checkbox select nothing at the press.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { createAppStore } from "../../store/appStore";
import { listKey } from "../../store/keys";
import { mountPoint, testDeps } from "../../testing/dom";
import { folder, summary } from "../../testing/fixtures";
import { MessageList } from "./MessageList";

const dom = mountPoint();
const Q = { accountId: "a", folderId: 7, unreadOnly: false, flaggedOnly: false };

function setup() {
  const store = createAppStore(null);
  const deps = testDeps(store);
  store.setFolders("a", [folder("a", 7, "inbox", { total: 3 })]);
  store.appendPage(listKey(Q), [3, 2, 1].map((u) => summary("a", 7, u)), { status: "idle" });
  store.setQuery(Q, { navigate: false });
  dom.render(<MessageList />, deps);
  const row = (uid: number) => document.getElementById("msg-row-a.2f.7.2f." + uid)!;
  const mouse = (el: Element, type: "mousedown" | "click", init: MouseEventInit = {}) =>
    act(() => void el.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, button: 0, detail: 1, ...init })));
  return { store, row, mouse };
}

describe("pressing a row", () => {
  it("selects at the mousedown, and the click of that press does not act again", () => {
    const { store, row, mouse } = setup();
    mouse(row(2), "mousedown");
    expect(store.getState().view.selected).toBe("a/7/2");
    mouse(row(2), "click");
    expect(store.getState().view.selected).toBe("a/7/2");
    // Ctrl: the press toggles the row into the multi-selection, once.
    mouse(row(3), "mousedown", { ctrlKey: true });
    mouse(row(3), "click", { ctrlKey: true });
    expect(store.getState().view.multi).toEqual(["a/7/3"]);
    mouse(row(1), "mousedown", { ctrlKey: true });
    mouse(row(1), "click", { ctrlKey: true });
    expect(store.getState().view.multi).toEqual(["a/7/3", "a/7/1"]);
  });

  type Mouse = ReturnType<typeof setup>["mouse"];
  // Table: what happens on the middle row, whether another message is in the
  // multi-selection (the rows then carry checkboxes), and what is selected after.
  it.each([
    ["a click without a press (detail 0)", false, (r: HTMLElement, m: Mouse) => m(r, "click", { detail: 0 }), "a/7/2"],
    ["a click after a press of another button", false, (r: HTMLElement, m: Mouse) => (m(r, "mousedown", { button: 2 }), m(r, "click")), "a/7/2"],
    ["a press of the right button", false, (r: HTMLElement, m: Mouse) => m(r, "mousedown", { button: 2 }), null],
    ["a press on the row's checkbox", true, (r: HTMLElement, m: Mouse) => m(r.querySelector(".row-check")!, "mousedown"), null],
  ])("%s", (_name, multi, doIt, selected) => {
    const { store, row, mouse } = setup();
    if (multi) act(() => store.setMulti(["a/7/3"]));
    doIt(row(2), mouse);
    expect(store.getState().view.selected ?? null).toBe(selected);
  });

  it("a row's checkbox adds its message to the selection, and every box shows the selection", () => {
    const { store, row } = setup();
    act(() => store.setMulti(["a/7/3"]));
    const box = (uid: number) => row(uid).querySelector<HTMLInputElement>(".row-check")!;
    expect([box(3).checked, box(2).checked, box(1).checked]).toEqual([true, false, false]);
    act(() => box(2).click());
    expect(store.getState().view.multi).toEqual(["a/7/3", "a/7/2"]);
    expect([box(3).checked, box(2).checked, box(1).checked]).toEqual([true, true, false]);
    expect(row(2).getAttribute("aria-selected")).toBe("true");
    act(() => store.setMulti([]));
    expect(row(2).querySelector(".row-check")).toBeNull();
    expect(row(2).getAttribute("aria-selected")).toBe("false");
  });
});
