// @vitest-environment jsdom
import { Profiler, act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createAppStore } from "../../store/appStore";
import { listKey } from "../../store/keys";
import { mountPoint, testDeps } from "../../testing/dom";
import { folder, summary } from "../../testing/fixtures";
import { MessageList } from "../list/MessageList";
import { rowRenders } from "../list/rowPaint";
import { rowId } from "../list/virtual";
import { openTray } from "./swipe";

const dom = mountPoint();
afterEach(() => {
  vi.useRealTimers();
});

function pointer(el: Element, type: string, x: number, y = 10, t?: number) {
  const e = new PointerEvent(type, { bubbles: true, cancelable: true, clientX: x, clientY: y, pointerId: 1, pointerType: "touch", button: 0 });
  if (t !== undefined) Object.defineProperty(e, "timeStamp", { value: t });
  act(() => void el.dispatchEvent(e));
}

function setup(role = "inbox") {
  const store = createAppStore(null);
  const deps = testDeps(store);
  store.setFolders("a", [folder("a", 7, role, { total: 3 })]);
  const q = { accountId: "a", folderId: 7, unreadOnly: false, flaggedOnly: false };
  store.appendPage(listKey(q), [1, 2, 3].map((u) => summary("a", 7, u)), { status: "idle" });
  store.setQuery(q, { navigate: false });
  const deleted: string[][] = [];
  deps.actions.delete = async (keys) => {
    deleted.push(keys);
    return true;
  };
  const archived: string[][] = [];
  deps.actions.archive = async (keys) => {
    archived.push(keys);
    return true;
  };
  let commits = 0;
  dom.render(
    <Profiler id="list" onRender={() => commits++}>
      <MessageList mobile />
    </Profiler>,
    deps,
  );
  const row = document.getElementById(rowId("a/7/2"))!;
  Object.defineProperty(row, "getBoundingClientRect", { value: () => ({ width: 400, height: 64, x: 0, y: 0, top: 0, left: 0, right: 400, bottom: 64 }) });
  return { store, row, deleted, archived, commits: () => commits };
}

describe("swiping a row", () => {
  it("30 moves write the row's style and render nothing", () => {
    const { row, commits, archived } = setup();
    rowRenders.clear();
    const before = commits();
    pointer(row, "pointerdown", 380, 10, 0);
    for (let i = 1; i <= 30; i++) pointer(row, "pointermove", 380 - i * 4, 10, i * 16);
    const body = row.querySelector<HTMLElement>(".row-body")!;
    expect(body.style.transform).toBe("translateX(-120px)");
    expect(row.querySelector<HTMLElement>(".swipe-tray")!.style.width).toBe("120px");
    expect(commits() - before).toBe(0);
    expect([...rowRenders.keys()]).toEqual([]);
    pointer(row, "pointerup", 260, 10, 30 * 16 + 5);
    expect(row.getAttribute("data-swipe")).toBe("open");
    expect(openTray()?.trayKey).toBe("a/7/2");
    // The drag ended in no click; the tray's own buttons still take theirs.
    const archive = row.querySelector<HTMLButtonElement>(".tray-btn.archive")!;
    pointer(archive, "pointerdown", 300, 10, 2000);
    pointer(archive, "pointerup", 300, 10, 2050);
    act(() => archive.click());
    expect(archived).toEqual([["a/7/2"]]);
    expect(row.getAttribute("data-swipe")).toBe("closing");
  });

  it("a far swipe deletes the key captured at the press; in Trash it stops at the tray", () => {
    vi.useFakeTimers();
    const { row, deleted } = setup();
    pointer(row, "pointerdown", 390, 10, 0);
    for (let i = 1; i <= 15; i++) pointer(row, "pointermove", 390 - i * 20, 10, i * 10);
    pointer(row, "pointerup", 90, 10, 155);
    expect(row.getAttribute("data-swipe")).toBe("committing");
    act(() => vi.advanceTimersByTime(200));
    expect(deleted).toEqual([["a/7/2"]]);
    dom.remount();

    const t = setup("trash");
    pointer(t.row, "pointerdown", 390, 10, 0);
    for (let i = 1; i <= 15; i++) pointer(t.row, "pointermove", 390 - i * 20, 10, i * 10);
    expect(t.row.querySelector<HTMLElement>(".row-body")!.style.transform).toBe("translateX(-204px)");
    pointer(t.row, "pointerup", 90, 10, 155);
    act(() => vi.advanceTimersByTime(500));
    expect(t.deleted).toEqual([]);
    expect(t.row.getAttribute("data-swipe")).toBe("open");
  });

  it("a vertical move leaves the row alone; a long press selects it and swallows the click", () => {
    vi.useFakeTimers();
    const { store, row } = setup();
    pointer(row, "pointerdown", 200, 10, 0);
    pointer(row, "pointermove", 203, 40, 16);
    pointer(row, "pointermove", 150, 60, 32);
    expect(row.querySelector<HTMLElement>(".row-body")!.style.transform).toBe("");
    pointer(row, "pointerup", 150, 60, 40);
    pointer(row, "pointerdown", 200, 10, 100);
    act(() => vi.advanceTimersByTime(500));
    expect(store.getState().view.multi).toEqual(["a/7/2"]);
    pointer(row, "pointerup", 200, 10, 700);
    act(() => void row.dispatchEvent(new MouseEvent("click", { bubbles: true })));
    expect(store.getState().view.selected).toBeNull();
  });
});
