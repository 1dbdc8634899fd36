// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { tabStops } from "../common/Modal";
import { coveredBy, keepTabOffCovered } from "./uncovered";

type Box = [left: number, top: number, width: number, height: number];

function place(el: Element, [left, top, width, height]: Box) {
  el.getBoundingClientRect = () => ({ left, top, right: left + width, bottom: top + height, width, height, x: left, y: top, toJSON: () => ({}) });
}

// A page in document order a, b, the sheet (s1, s2), c, d, e: the sheet lies
// over c and d and over half of e.
function page() {
  document.body.innerHTML = "";
  const make = (name: string, box: Box, parent: Element = document.body) => {
    const b = document.createElement("button");
    b.textContent = name;
    parent.appendChild(b);
    place(b, box);
    return b;
  };
  const a = make("a", [0, 0, 20, 20]);
  const b = make("b", [30, 0, 20, 20]);
  const sheet = document.createElement("div");
  document.body.appendChild(sheet);
  place(sheet, [100, -10, 110, 100]);
  const s1 = make("s1", [110, 10, 20, 20], sheet);
  const s2 = make("s2", [140, 10, 20, 20], sheet);
  const c = make("c", [130, 0, 20, 20]);
  const d = make("d", [160, 0, 20, 20]);
  const e = make("e", [190, 0, 40, 20]);
  return { a, b, c, d, e, sheet, s1, s2 };
}

const tab = (shiftKey = false) => {
  const ev = new KeyboardEvent("keydown", { key: "Tab", shiftKey, bubbles: true, cancelable: true });
  (document.activeElement ?? document.body).dispatchEvent(ev);
  return ev.defaultPrevented;
};

let stop: (() => void) | null = null;
afterEach(() => stop?.());

describe("Tab beside the desktop compose sheet", () => {
  it("counts an element as covered only when all of it lies under the sheet", () => {
    const p = page();
    const over = p.sheet.getBoundingClientRect();
    expect([p.a, p.b, p.c, p.d, p.e].map((el) => coveredBy(el, over))).toEqual([false, false, true, true, false]);
    place(p.sheet, [0, 0, 0, 0]); // not laid out: nothing is covered
    expect(coveredBy(p.c, p.sheet.getBoundingClientRect())).toBe(false);
  });

  it.each([
    ["the sheet's last control goes past the covered ones", "s2", false, "e"],
    ["back from the first visible one after them", "e", true, "s2"],
    ["a visible next one is left to the browser", "a", false, null],
    ["back from the sheet's first control", "s1", true, null],
  ])("%s", (_name, from, back, want) => {
    const p = page();
    stop = keepTabOffCovered(p.sheet);
    const all = p as unknown as Record<string, HTMLElement>;
    expect(tabStops(document.body).map((el) => el.textContent)).toEqual(["a", "b", "s1", "s2", "c", "d", "e"]);
    all[from].focus();
    const prevented = tab(back);
    expect(prevented).toBe(want !== null);
    expect(document.activeElement).toBe(want ? all[want] : all[from]);
  });

  it("wraps round to the first visible stop when only covered ones follow", () => {
    const p = page();
    p.e.remove();
    stop = keepTabOffCovered(p.sheet);
    p.s2.focus();
    expect(tab()).toBe(true);
    expect(document.activeElement).toBe(p.a);
  });
});
