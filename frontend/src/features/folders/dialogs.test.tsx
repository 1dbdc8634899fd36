// @vitest-environment jsdom
import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { mailApi } from "../../api/facades";
import type { AppDeps } from "../../page/context";
import { createAppStore } from "../../store/appStore";
import { reduceFolderCounts } from "../../store/reducers";
import { emptyFolderReads, fakeVibration, firePointer, mountPoint, testDeps } from "../../testing/dom";
import { account, folder, status } from "../../testing/fixtures";
import { AccountPage } from "../sidebar/Sidebar";
import { CreateFolderDialog, DeleteFolderDialog } from "./FolderDialogs";

const dom = mountPoint();
let deps: AppDeps;

beforeEach(() => {
  const store = createAppStore(null);
  store.setAccounts([account("a")]);
  store.setStatuses([status("a", "online")]);
  store.setFolders("a", [
    folder("a", 1, "inbox", { name: "INBOX", unseen: 3 }),
    folder("a", 2, "", { name: "Projects" }),
    folder("a", 3, "", { name: "<img src=x onerror=alert(1)>" }),
  ]);
  deps = testDeps(store, { folderReads: emptyFolderReads() });
});

const render = (el: React.ReactNode) => dom.render(el, deps);

function typeInto(input: HTMLInputElement, value: string) {
  const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  act(() => {
    set.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

describe("create dialog", () => {
  it("names a Location that disappeared as a problem until another is chosen", () => {
    render(<CreateFolderDialog accountId="a" parentId={2} onClose={() => {}} />);
    const select = dom.host.querySelector("select")!;
    expect(select.value).toBe("2");
    typeInto(dom.host.querySelector("input")!, "Q2");
    expect(dom.host.querySelector("[role=alert]")!.textContent).toBe("");
    // Projects is deleted elsewhere.
    act(() => deps.store.setFolders("a", [folder("a", 1, "inbox", { name: "INBOX" })]));
    expect(select.value).toBe("0");
    const alert = () => dom.host.querySelector("[role=alert]")!.textContent;
    expect(alert()).toBe("The folder “Projects” no longer exists. Choose a Location.");
    act(() => {
      dom.host.querySelector<HTMLButtonElement>("button[type=submit]")!.click();
    });
    expect(alert()).toBe("The folder “Projects” no longer exists. Choose a Location.");
    act(() => {
      select.value = "0";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(alert()).toBe("");
  });
});

describe("create dialog's submit error", () => {
  it("goes when the Location changes, as when the name changes", async () => {
    const create = vi
      .spyOn(mailApi, "createFolder")
      .mockImplementation(() => Object.assign(Promise.reject({ code: "server", message: "Permission denied" }), { cancel: () => {} }));
    try {
      render(<CreateFolderDialog accountId="a" parentId={0} onClose={() => {}} />);
      const alert = () => dom.host.querySelector("[role=alert]")!.textContent;
      typeInto(dom.host.querySelector("input")!, "Q2");
      const submit = dom.host.querySelector<HTMLButtonElement>("button[type=submit]")!;
      await act(async () => {
        submit.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
        submit.click();
      });
      expect(create).toHaveBeenCalledTimes(1);
      expect(alert()).toBe("Permission denied");
      const select = dom.host.querySelector("select")!;
      act(() => {
        select.value = "2";
        select.dispatchEvent(new Event("change", { bubbles: true }));
      });
      expect(alert()).toBe("");
    } finally {
      create.mockRestore();
    }
  });
});

describe("delete dialog", () => {
  const key = (k: string, init: KeyboardEventInit = {}) => {
    const e = new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...init });
    act(() => void (document.activeElement ?? document.body).dispatchEvent(e));
    return e;
  };
  function Page({ open, onClose }: { open: boolean; onClose: () => void }) {
    return (
      <>
        <button id="folder-row-1">Inbox</button>
        <button id="folder-row-2">Projects</button>
        {open ? <DeleteFolderDialog accountId="a" folderId={2} onClose={onClose} focusAfterDelete={() => document.getElementById("folder-row-1")} /> : null}
      </>
    );
  }

  it("keeps Tab inside, ignores a held Enter, gives the focus back on Escape; busy reads Working…, then the neighbour row", async () => {
    let finish!: () => void;
    const del = vi.spyOn(mailApi, "deleteFolder").mockImplementation(() => Object.assign(new Promise<void>((r) => (finish = r)), { cancel: () => {} }));
    try {
      const closed = vi.fn();
      render(<Page open={false} onClose={closed} />);
      const opener = document.getElementById("folder-row-2")!;
      opener.focus();
      render(<Page open onClose={closed} />);
      const dialog = dom.host.querySelector("[role=alertdialog]")!;
      expect(document.getElementById(dialog.getAttribute("aria-labelledby")!)!.textContent).toBe("Delete folder “Projects”?");
      for (let i = 0; i < 3; i++) {
        key("Tab");
        expect(dialog.contains(document.activeElement)).toBe(true);
      }
      expect(key("Enter", { repeat: true }).defaultPrevented).toBe(true);
      expect(del).not.toHaveBeenCalled();
      key("Escape");
      expect(closed).toHaveBeenCalledTimes(1);
      render(<Page open={false} onClose={closed} />);
      expect(document.activeElement).toBe(opener);

      opener.focus();
      render(<Page open onClose={() => render(<Page open={false} onClose={closed} />)} />);
      key("Enter");
      expect(del).toHaveBeenCalledTimes(1);
      const buttons = [...dom.host.querySelectorAll<HTMLButtonElement>("[role=alertdialog] button")];
      expect(buttons.map((b) => [b.textContent, b.disabled])).toEqual([
        ["Cancel", true],
        ["Working…", true],
      ]);
      key("Escape");
      expect(dom.host.querySelector("[role=alertdialog]")).not.toBeNull();
      await act(async () => finish());
      expect(dom.host.querySelector("[role=alertdialog]")).toBeNull();
      expect(document.activeElement!.id).toBe("folder-row-1");
    } finally {
      del.mockRestore();
    }
  });
});

describe("a folder row's long press on the phone", () => {
  const sheet = () => dom.host.querySelector(".bottom-sheet .sheet-title")?.textContent ?? null;
  const phone = fakeVibration();

  it.each([
    [
      "held in place (the touch's own context-menu event aside)",
      (row: Element) => {
        firePointer(row, "pointermove", 52, 49);
        act(() => void row.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true })));
      },
      "Projects",
    ],
    ["moved 10 px on both axes", (row: Element) => firePointer(row, "pointermove", 60, 60), "Projects"],
    ["moved 11 px sideways", (row: Element) => firePointer(row, "pointermove", 61, 50), null],
    ["moved 11 px down", (row: Element) => firePointer(row, "pointermove", 50, 61), null],
    ["after leaving the row", (row: Element) => firePointer(row, "pointerleave", 50, 50), null],
  ])("%s: the menu opens on release after 500 ms with a 10 ms vibration, or not at all", (_what, during, menu) => {
    render(<AccountPage accountId="a" mobile active />);
    const row = dom.host.querySelector("#folder-row-2")!;
    firePointer(row, "pointerdown", 50, 50);
    during(row);
    act(() => vi.advanceTimersByTime(499));
    expect(phone.vibrate).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(phone.vibrate.mock.calls).toEqual(menu ? [[10]] : []);
    expect(sheet()).toBeNull();
    firePointer(row, "pointerup", 50, 50);
    act(() => void row.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true })));
    expect(sheet()).toBe(menu);
    // The click that ends a long press does not choose the folder.
    expect(deps.store.getState().view.query.folderId === 2).toBe(!menu);
  });

  it("a held secondary mouse button is no long press; its context menu is", () => {
    render(<AccountPage accountId="a" mobile active />);
    const row = dom.host.querySelector("#folder-row-2")!;
    firePointer(row, "pointerdown", 50, 50, { pointerType: "mouse", button: 2 });
    act(() => vi.advanceTimersByTime(600));
    firePointer(row, "pointerup", 50, 50, { pointerType: "mouse", button: 2 });
    expect([sheet(), phone.vibrate.mock.calls.length]).toEqual([null, 0]);
    // Its context-menu event opens the menu at once.
    act(() => void row.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true })));
    expect(sheet()).toBe("Projects");
  });
});

describe("folder page", () => {
  it("shows server names as text, the unread badge and the tree rows", () => {
    render(<AccountPage accountId="a" mobile={false} active />);
    const rows = [...dom.host.querySelectorAll(".folder-row")].map((r) => r.textContent);
    expect(rows).toEqual(["Inbox3", "<img src=x onerror=alert(1)>", "Projects"]);
    expect(dom.host.querySelector("img")).toBeNull();
  });

  it("keeps an open folder menu to the folder as it is now: emptied meanwhile, it may be deleted", () => {
    const counts = (n: number) => ({ accountId: "a", folderId: 2, total: n, unseen: 0, cached: n, complete: true, syncing: false });
    act(() => deps.store.apply((s) => reduceFolderCounts(s, counts(4))));
    render(<AccountPage accountId="a" mobile={false} active />);
    const row = dom.host.querySelector("#folder-row-2")!;
    act(() => void row.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 50, clientY: 50 })));
    const del = () => [...dom.host.querySelectorAll<HTMLButtonElement>("button[role=menuitem]")].find((b) => b.textContent?.includes("Delete"));
    expect(del()?.disabled).toBe(true);
    act(() => deps.store.apply((s) => reduceFolderCounts(s, counts(0))));
    expect(del()?.disabled).toBe(false);
  });
});
