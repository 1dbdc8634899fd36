// @vitest-environment jsdom
import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { createAppStore } from "../../store/appStore";
import { fakeVibration, firePointer, mountPoint, testDeps } from "../../testing/dom";
import { AccountListItem } from "./AccountListItem";
import { AccountsDialog } from "./AccountsDialog";
import { account } from "../../testing/fixtures";
import { ANNA, PUBLIC, site } from "./testData";

const api = vi.hoisted(() => ({
  presets: vi.fn(),
  siteConfig: vi.fn(),
  list: vi.fn(),
  setEnabled: vi.fn(),
  reorder: vi.fn(),
  save: vi.fn(),
}));
vi.mock("../../api/facades", () => ({ accountsApi: api, composeApi: {}, mailApi: { folders: vi.fn(async () => []) } }));

const dom = mountPoint();
const buttons = () => [...document.querySelectorAll("button")].map((b) => b.getAttribute("aria-label") || b.textContent?.trim());

async function mount(store = createAppStore(null)) {
  dom.render(<AccountsDialog />, testDeps(store));
  await act(async () => {});
  return store;
}

beforeEach(() => {
  api.presets.mockResolvedValue(PUBLIC);
  api.siteConfig.mockResolvedValue(site());
  api.list.mockResolvedValue([]);
});

describe("accounts dialog", () => {
  it("with no accounts opens on the new-account form without Cancel; the site is fetched once", async () => {
    const store = createAppStore(null);
    store.openAccounts(null);
    await mount(store);
    await act(async () => {});
    expect(document.querySelector("h3")?.textContent).toBe("Add an account");
    expect(document.body.textContent).toContain("Sign in with your Acme e-mail address and password. Server settings are filled in for you.");
    expect(buttons()).not.toContain("Cancel");
    expect(buttons()).toContain("Close");
    expect(store.getState().site?.companyName).toBe("Acme");
  });

  it("after the first Save the focus is on the title, where Escape still closes the dialog", async () => {
    const store = createAppStore(null);
    store.openAccounts(null);
    await mount(store);
    await act(async () => {});
    const set = (sel: string, v: string) => {
      const el = document.querySelector(sel) as HTMLInputElement | HTMLSelectElement;
      const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
      act(() => {
        Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, v);
        el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
      });
    };
    set("#acct-email", "anna@acme.test");
    set("#acct-password", "secret");
    const saved = account("n1", { ...ANNA, email: "anna@acme.test" });
    api.save.mockResolvedValue(saved);
    api.list.mockResolvedValue([saved]);
    const save = document.querySelector<HTMLButtonElement>("button[type=submit]")!;
    save.focus();
    await act(async () => save.click());
    // The lost focus is given a target once the task that lost it has ended.
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(api.save).toHaveBeenCalledTimes(1);
    expect(document.activeElement).toBe(document.getElementById("accounts-dialog-title"));
    act(() => void document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true })));
    expect(store.getState().dialogs.accounts).toBe(false);
  });

  it("the phone variant: a home button, no close button", async () => {
    const store = createAppStore(null);
    store.setPlatform({ os: "ios", mobile: true });
    store.setAccounts([account("a1", ANNA)]);
    store.openAccounts("a1");
    await mount(store);
    expect(buttons()).toContain("Home: back to Orvesta");
    expect(buttons()).not.toContain("Close");
    act(() => (document.querySelector('[aria-label="Home: back to Orvesta"]') as HTMLButtonElement).click());
    expect(store.getState().dialogs.accounts).toBe(false);
  });

  it("a failed reorder shows its toast and the list returns to the stored order", async () => {
    const store = createAppStore(null);
    const a = account("a1", ANNA);
    const b = account("a2", { ...ANNA, name: "Home", email: "b@acme.test", position: 1 });
    store.setAccounts([a, b]);
    api.reorder.mockRejectedValue({ code: "internal", message: "disk full", retryable: false });
    api.list.mockResolvedValue([a, b]);
    store.openAccounts(null);
    await mount(store);
    const down = document.querySelectorAll<HTMLButtonElement>('[aria-label="Move down"]');
    expect(down[1].disabled).toBe(true);
    await act(async () => down[0].click());
    expect(store.getState().toasts.map((t) => t.text)).toContain("Couldn't reorder accounts: disk full");
    expect(store.getState().accountOrder).toEqual(["a1", "a2"]);
  });
});

describe("holding the checked account with a pointer", () => {
  const phone = fakeVibration();

  it.each([
    // [how, the press, where it moves, whether 2 s clear the selection]
    ["a finger held in place", {}, null, true],
    ["a pen", { pointerType: "pen" }, null, true],
    ["the primary mouse button", { pointerType: "mouse" }, null, true],
    ["a finger that moves 10 px on both axes", {}, [60, 60], true],
    ["the secondary mouse button", { pointerType: "mouse", button: 2 }, null, false],
    ["a finger that moves 11 px sideways", {}, [61, 50], false],
    ["a finger that moves 11 px up", {}, [50, 39], false],
  ] as const)("%s", (_what, press, moveTo, clears) => {
    const deselect = vi.fn();
    const select = vi.fn();
    dom.render(
      <AccountListItem account={account("a1", ANNA)} index={0} count={1} checked status={undefined} clock={0} busy="" select={select} deselect={deselect} reorder={() => {}} toggle={() => {}} />,
    );
    const item = dom.host.querySelector(".account-item")!;
    const name = dom.host.querySelector(".account-item-name")!;
    firePointer(name, "pointerdown", 50, 50, press);
    if (moveTo) firePointer(name, "pointermove", moveTo[0], moveTo[1], press);
    act(() => vi.advanceTimersByTime(1999));
    expect(deselect).not.toHaveBeenCalled();
    expect(item.classList.contains("holding")).toBe(clears);
    act(() => vi.advanceTimersByTime(1));
    expect([deselect.mock.calls.length, phone.vibrate.mock.calls]).toEqual(clears ? [1, [[10]]] : [0, []]);
    expect(item.classList.contains("holding")).toBe(false);
    // The release that ends the hold does not select the account again.
    firePointer(name, "pointerup", 50, 50, press);
    act(() => (name as HTMLElement).click());
    expect(select).not.toHaveBeenCalled();
  });
});
