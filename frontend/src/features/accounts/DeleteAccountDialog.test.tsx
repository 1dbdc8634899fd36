// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { mountPoint } from "../../testing/dom";
import { DeleteAccountDialog } from "./DeleteAccountDialog";

const api = vi.hoisted(() => ({
  deviceAuthAvailable: vi.fn(),
  authorizeDelete: vi.fn(),
  delete: vi.fn(),
  get: vi.fn(),
}));
vi.mock("../../api/facades", () => ({ accountsApi: api, composeApi: {}, mailApi: {} }));

const dom = mountPoint();
const q = <T extends Element>(sel: string) => document.querySelector(sel) as T | null;
const button = (text: string) =>
  [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === text) as HTMLButtonElement | undefined;

function mount(onDeleted = vi.fn(), onClose = vi.fn()) {
  dom.render(<DeleteAccountDialog account={{ id: "a1", email: "anna@acme.test" }} onDeleted={onDeleted} onClose={onClose} />);
  return { onDeleted, onClose };
}

beforeEach(() => {
  for (const f of Object.values(api)) f.mockReset();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("delete-account dialog", () => {
  it("unavailable device: Delete account opens the password form with the desktop notice and no switch-back", async () => {
    api.deviceAuthAvailable.mockResolvedValue({ available: false, kind: "none" });
    mount();
    await act(async () => {});
    expect(q("#delete-account-title")!.textContent).toBe("Delete anna@acme.test?");
    expect(document.body.textContent).toContain("You'll confirm with the password of anna@acme.test.");
    act(() => button("Delete account")!.click());
    expect(q("#delete-account-title")!.textContent).toBe("Confirm with the account password");
    expect(document.body.textContent).toContain(
      "Touch ID and your Mac password aren't available right now, so the account password is used instead.",
    );
    expect(button("Use your Mac password instead")).toBeUndefined();
    expect(document.activeElement?.id).toBe("delete-account-password");
  });

  it("a silent probe leaves Delete disabled until 1.5 s, then it asks the device; Escape is inert while deleting", async () => {
    vi.useFakeTimers();
    api.deviceAuthAvailable.mockReturnValue(new Promise(() => {}));
    api.authorizeDelete.mockResolvedValue({ token: "t", expiresAt: 0, method: "device" });
    let finish!: () => void;
    api.delete.mockReturnValue(new Promise<void>((r) => (finish = r)));
    const { onDeleted, onClose } = mount();
    expect(button("Delete account")!.disabled).toBe(true);
    act(() => vi.advanceTimersByTime(1499));
    expect(button("Delete account")!.disabled).toBe(true);
    act(() => vi.advanceTimersByTime(1));
    expect(button("Delete account")!.disabled).toBe(false);
    await act(async () => button("Delete account")!.click());
    expect(api.authorizeDelete).toHaveBeenCalledWith("a1", "");
    expect(q("#delete-account-title")!.textContent).toBe("Deleting anna@acme.test…");
    act(() => void window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(q("#delete-account-title")!.textContent).toBe("Deleting anna@acme.test…");
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => finish());
    expect(onDeleted).toHaveBeenCalledWith("a1", "anna@acme.test", undefined);
    expect(onClose).toHaveBeenCalled();
  });

  it("a wrong password stays in the form with the backend's message and the field cleared", async () => {
    api.deviceAuthAvailable.mockResolvedValue({ available: false, kind: "none" });
    api.authorizeDelete.mockRejectedValue({ code: "authFailed", message: "Too many attempts, try again later", retryable: false });
    mount();
    await act(async () => {});
    act(() => button("Delete account")!.click());
    const pw = q<HTMLInputElement>("#delete-account-password")!;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(pw, "wrong");
      pw.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => q<HTMLFormElement>(".delete-dialog form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
    expect(q("#delete-account-error")!.textContent).toContain("Too many attempts, try again later");
    expect(q<HTMLInputElement>("#delete-account-password")!.value).toBe("");
    expect(api.delete).not.toHaveBeenCalled();
  });
});
