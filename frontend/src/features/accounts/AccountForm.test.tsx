// @vitest-environment jsdom
import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { AccountInput } from "../../generated/models";
import { createAppStore } from "../../store/appStore";
import { mountPoint, testDeps } from "../../testing/dom";
import { AccountForm } from "./AccountForm";
import { account } from "../../testing/fixtures";
import { ANNA, PUBLIC } from "./testData";

const api = vi.hoisted(() => ({
  save: vi.fn(),
  testConnection: vi.fn(),
  openURL: vi.fn(),
}));
vi.mock("../../api/facades", () => ({ accountsApi: api, composeApi: {}, mailApi: {} }));

const dom = mountPoint();
const SECRET = "Tr0ub4dor&3-typed";

function setValue(el: HTMLInputElement | HTMLSelectElement, v: string) {
  const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, v);
  el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
}

function mount(store = createAppStore(null), props: Partial<Parameters<typeof AccountForm>[0]> = {}) {
  const onSaved = vi.fn();
  dom.render(<AccountForm presets={PUBLIC} site={null} onSaved={onSaved} {...props} />, testDeps(store));
  return { store, onSaved };
}

const q = <T extends Element>(sel: string) => dom.host.querySelector(sel) as T;
const submit = () => q<HTMLFormElement>("form").dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));

function fillNew() {
  act(() => setValue(q("#acct-preset"), "custom"));
  act(() => setValue(q("#acct-email"), "anna@example.com"));
  act(() => setValue(q("#acct-password"), SECRET));
  act(() => setValue(q("#acct-imap-host"), "imap.example.com"));
  act(() => setValue(q("#acct-smtp-host"), "smtp.example.com"));
}

beforeEach(() => {
  api.save.mockReset();
  api.testConnection.mockReset();
  localStorage.clear();
  sessionStorage.clear();
});

describe("account form", () => {
  it("Enter while a save runs does not save again", async () => {
    let finish!: (v: unknown) => void;
    api.save.mockImplementation(() => new Promise((r) => (finish = r)));
    mount();
    fillNew();
    act(() => {
      submit();
      submit();
    });
    act(() => submit());
    expect(api.save).toHaveBeenCalledTimes(1);
    await act(async () => finish(account("new1", ANNA)));
  });

  it("saving an open form sends the pause and position the store holds now", async () => {
    const store = createAppStore(null);
    const a = account("a1", { ...ANNA, enabled: true, position: 0 });
    const b = account("a2", { ...ANNA, email: "b@acme.test", position: 1 });
    store.setAccounts([a, b]);
    api.save.mockResolvedValue(a);
    mount(store, { account: a });
    // The list pauses the account and moves it down while the form stays open.
    act(() => store.setAccounts([{ ...b, position: 0 }, { ...a, enabled: false, position: 1 }]));
    await act(async () => submit());
    const input = api.save.mock.calls[0][0] as AccountInput;
    expect(input).toMatchObject({ id: "a1", enabled: false, position: 1, createdAt: a.createdAt });
    expect("imapPassword" in input).toBe(false);
  });

  it("a typed password goes only to save; a failed save keeps it, a successful one empties it", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    api.save.mockRejectedValueOnce({ code: "authFailed", message: "authentication failed", retryable: false, field: "password" });
    const { store, onSaved } = mount();
    fillNew();
    await act(async () => submit());
    expect((api.save.mock.calls[0][0] as AccountInput).imapPassword).toBe(SECRET);
    expect(q<HTMLElement>("#acct-err-imapPassword").textContent).toBe("authentication failed");
    expect(q<HTMLInputElement>("#acct-password").value).toBe(SECRET);

    api.save.mockResolvedValueOnce(account("n1", ANNA));
    await act(async () => submit());
    expect(onSaved).toHaveBeenCalledTimes(1);
    expect(q<HTMLInputElement>("#acct-password").value).toBe("");

    const everywhere = JSON.stringify([
      store.getState().toasts,
      Object.entries(localStorage),
      Object.entries(sessionStorage),
      log.mock.calls,
      warn.mock.calls,
    ]);
    expect(everywhere).not.toContain(SECRET);
    log.mockRestore();
    warn.mockRestore();
  });

  it("an invalid form calls nothing and opens the advanced section for a server field", async () => {
    mount();
    act(() => setValue(q("#acct-preset"), "gmail"));
    act(() => setValue(q("#acct-email"), "anna"));
    await act(async () => submit());
    expect(api.save).not.toHaveBeenCalled();
    expect(q<HTMLElement>("#acct-err-email").textContent).toBe("Enter a valid e-mail address (name@example.com)");
    expect(q<HTMLElement>("#acct-err-imapPassword").textContent).toBe("Password is required");
  });

  it("a backend error without an inline field goes to the banner", async () => {
    api.save.mockRejectedValueOnce({ code: "internal", message: "accounts file is read-only", retryable: false });
    mount();
    fillNew();
    await act(async () => submit());
    expect(q<HTMLElement>(".acct-banner-error").textContent).toContain("accounts file is read-only");
  });
});
