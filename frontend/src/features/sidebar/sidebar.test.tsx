// @vitest-environment jsdom
import { act } from "react";
import { describe, expect, it } from "vitest";
import type { AppDeps } from "../../page/context";
import { forgetAccount } from "../accounts/dialogLogic";
import { MUTED_ALERTS_KEY } from "./mutedAlerts";
import { createAppStore } from "../../store/appStore";
import { EMPTY_QUERY } from "../../store/keys";
import { emptyFolderReads, mountPoint, testDeps } from "../../testing/dom";
import { FakeTransport, account, folder, status } from "../../testing/fixtures";
import { installTransport } from "../../bridge/runtime";
import { methodId } from "../../lib/fnv";
import { Sidebar } from "./Sidebar";
import { installShortcuts } from "../../app/shortcuts";

const dom = mountPoint();
let deps: AppDeps;

function setup(ids: string[]) {
  localStorage.clear();
  const store = createAppStore(null);
  store.setAccounts(ids.map((id, i) => account(id, { position: i, name: id === "b" ? "b@example.com" : "Name " + id })));
  store.setStatuses(ids.map((id) => status(id, "online")));
  for (const id of ids) {
    store.setFolders(id, [
      folder(id, id === "a" ? 1 : 11, "inbox", { name: "INBOX", accountId: id, unseen: 4 }),
      folder(id, id === "a" ? 2 : 12, "", { name: "Alpha", accountId: id }),
      folder(id, id === "a" ? 3 : 13, "", { name: "Beta", accountId: id }),
    ]);
  }
  store.setBooted(true);
  deps = dom.render(<Sidebar />, testDeps(store, { folderReads: emptyFolderReads() }));
}

const text = (sel: string) => [...dom.host.querySelectorAll(sel)].map((e) => e.textContent?.trim());
const click = (el: Element | null) => act(() => (el as HTMLElement).click());

describe("sidebar", () => {
  it("shows New message with one account; with two only on an account's page", () => {
    setup(["a"]);
    expect(text(".new-message")).toEqual(["New message"]);
    dom.remount();
    setup(["a", "b"]);
    expect(text(".new-message")).toEqual([]);
    click(dom.host.querySelector("#account-row-a"));
    expect(text(".new-message")).toEqual(["New message"]);
    expect(deps.store.getState().view.query).toMatchObject({ accountId: "a", folderId: 1 });
  });

  it("labels account rows with unread and state; the alerts switch mutes and says so", () => {
    setup(["a", "b"]);
    // The row's name is its own texts in this order (the sheet joins them
    // with ", " and " unread"; the browser journey reads the whole name).
    const rows = [...dom.host.querySelectorAll(".account-row")].map((e) =>
      [...e.querySelectorAll(".account-name, .account-email, .sidebar-row-state, .sidebar-row-unread")].map((x) => x.textContent),
    );
    expect(rows).toEqual([["Name a", "a@example.com", "Online", "4"], ["b@example.com", "Online", "4"]]);
    for (const r of dom.host.querySelectorAll(".account-row")) expect(r.hasAttribute("aria-label") || r.hasAttribute("aria-selected")).toBe(false);
    const sw = dom.host.querySelectorAll(".alerts-switch");
    expect(sw[1].getAttribute("title")).toBe("New mail alerts are on for b@example.com. Turn them off");
    click(sw[1]);
    expect(deps.muted.isMuted("b")).toBe(true);
    expect(deps.store.getState().toasts.at(-1)?.text).toBe("New mail alerts off for b@example.com");
    expect(localStorage.getItem(MUTED_ALERTS_KEY)).toBe('["b"]');
    click(dom.host.querySelectorAll(".alerts-switch")[1]);
    expect(deps.store.getState().toasts.at(-1)?.text).toBe("New mail alerts on for b@example.com");
    expect(localStorage.getItem(MUTED_ALERTS_KEY)).toBeNull();
  });

  it("Move up is disabled for the first sibling in the menu and in the edit tools", () => {
    setup(["a"]);
    click(dom.host.querySelector("#account-row-a"));
    const alpha = dom.host.querySelector("#folder-row-2")!;
    act(() => {
      alpha.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 10, clientY: 10 }));
    });
    const items = [...dom.host.querySelectorAll(".folder-menu [role=menuitem]")].map((b) => [b.textContent, (b as HTMLButtonElement).disabled]);
    expect(items).toEqual([
      ["New subfolder…", false],
      ["Rename…", false],
      ["Delete…", false],
      ["Move up", false],
      ["Move down", false],
    ]);
    act(() => {
      document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
      dom.host.querySelector(".folder-menu")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    });
    expect(dom.host.querySelector(".folder-menu")).toBeNull();
    // The inbox is the first sibling.
    act(() => dom.host.querySelector("#folder-row-1")!.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true })));
    const up = [...dom.host.querySelectorAll(".folder-menu [role=menuitem]")].find((b) => b.textContent === "Move up") as HTMLButtonElement;
    expect(up.disabled).toBe(true);
    act(() => dom.host.querySelector(".folder-menu")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    click([...dom.host.querySelectorAll(".folder-actions button")].find((b) => b.textContent?.includes("Edit folders"))!);
    const tools = [...dom.host.querySelectorAll("[data-move]")].map((b) => [b.getAttribute("data-move"), (b as HTMLButtonElement).disabled]);
    expect(tools).toEqual([
      ["1:up", true],
      ["1:down", false],
      ["2:up", false],
      ["2:down", false],
      ["3:up", false],
      ["3:down", true],
    ]);
  });
});

describe("moving folders", () => {
  const frame = () => act(() => new Promise<void>((r) => requestAnimationFrame(() => r())));

  it("a row tool's move keeps the focus on the row's tool while the move bar shows the same buttons", async () => {
    installTransport(new FakeTransport(new Map([[methodId("MailService", "ReorderFolders"), () => null]])));
    try {
      setup(["a"]);
      click(dom.host.querySelector("#account-row-a"));
      click([...dom.host.querySelectorAll(".folder-actions button")].find((b) => b.textContent?.includes("Edit folders"))!);
      // Moving mode for Beta from its menu: the bar shows "Move Beta up" and "Move Beta down".
      act(() => void dom.host.querySelector("#folder-row-3")!.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 10, clientY: 10 })));
      click([...dom.host.querySelectorAll(".folder-menu [role=menuitem]")].find((b) => b.textContent === "Move up")!);
      await frame();
      expect(document.activeElement?.closest(".move-bar")).not.toBeNull();
      for (const [tool, focused] of [["3:up", "3:down"], ["3:down", "3:down"]]) {
        click(dom.host.querySelector(`.folder-tools [data-move="${tool}"]`));
        await frame();
        expect(document.activeElement?.closest(".folder-tools")).not.toBeNull();
        expect(document.activeElement?.getAttribute("data-move")).toBe(focused);
      }
      // The bar's own buttons keep the focus in the bar.
      click(dom.host.querySelector(`.move-bar [data-move="3:up"]`));
      await frame();
      expect(document.activeElement?.closest(".move-bar")).not.toBeNull();
    } finally {
      installTransport(null);
    }
  });
});

describe("the account menu", () => {
  it.each([
    ["the selected message", () => deps.store.select("a/1/5"), () => deps.store.getState().view.selected, "a/1/5"],
    ["the multi-selection", () => deps.store.setMulti(["a/1/5", "a/1/6"]), () => deps.store.getState().view.multi.length, 2],
  ] as [string, () => void, () => unknown, unknown][])("Escape closes it only, keeps %s and gives the focus back to the header", (_, arrange, read, kept) => {
    setup(["a"]);
    const off = installShortcuts({ store: deps.store, actions: deps.actions, focusReader: () => {} });
    try {
      click(dom.host.querySelector("#account-row-a"));
      act(() => arrange());
      const head = dom.host.querySelector<HTMLButtonElement>(".account-state-btn")!;
      click(head);
      const item = dom.host.querySelector<HTMLButtonElement>(".account-menu [role=menuitem]")!;
      expect(document.activeElement).toBe(item);
      act(() => void item.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true })));
      expect(dom.host.querySelector(".account-menu")).toBeNull();
      expect(read()).toEqual(kept);
      expect(document.activeElement).toBe(head);
      // Escape once the menu is closed is the shortcut again.
      act(() => void head.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true })));
      expect(read()).not.toEqual(kept);
    } finally {
      off();
    }
  });
});

describe("the view follows the accounts", () => {
  const inbox = (id: string, fid: number) => folder(id, fid, "inbox", { name: "INBOX", accountId: id });

  it("the first account added takes the view off All Inboxes, to its inbox once its folders arrive", () => {
    localStorage.clear();
    const store = createAppStore(null);
    store.setBooted(true);
    deps = dom.render(<Sidebar />, testDeps(store, { folderReads: emptyFolderReads() }));
    expect(store.getState().view.query).toEqual(EMPTY_QUERY);
    act(() => store.setAccounts([account("a")]));
    expect(store.getState().view.query).toMatchObject({ accountId: "a", folderId: 0 });
    act(() => store.setFolders("a", [inbox("a", 1)]));
    expect(store.getState().view.query).toMatchObject({ accountId: "a", folderId: 1 });
  });

  // As the accounts dialog does it: the store forgets the account, then the
  // reloaded account list arrives, then the folders of what remains.
  const deletions: [string, string[], typeof EMPTY_QUERY][] = [
    ["the last account", ["a"], EMPTY_QUERY],
    ["one of two whose other's inbox is not known yet", ["a", "b"], { ...EMPTY_QUERY, accountId: "b", folderId: 11 }],
  ];
  it.each(deletions)("deleting %s leaves the view on what remains", (_what, ids, expected) => {
    setup(ids);
    click(dom.host.querySelector("#account-row-a"));
    expect(deps.store.getState().view.query).toMatchObject({ accountId: "a", folderId: 1 });
    const store = deps.store;
    // The other account's inbox is not known yet.
    act(() => store.setFolders("b", []));
    act(() => forgetAccount(store, "a"));
    act(() => store.setAccounts(ids.filter((id) => id !== "a").map((id, i) => account(id, { position: i }))));
    act(() => {
      if (ids.includes("b")) store.setFolders("b", [inbox("b", 11)]);
    });
    expect(store.getState().view.query).toEqual(expected);
    if (ids.length === 1) expect(text(".sidebar-empty p")).toEqual(["No accounts yet"]);
  });
});
