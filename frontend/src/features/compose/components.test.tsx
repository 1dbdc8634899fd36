// @vitest-environment jsdom
import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { newComposeRequest } from "../../api/facades";
import { createAppStore, type AppStore } from "../../store/appStore";
import { mountPoint, testDeps } from "../../testing/dom";
import { account } from "../../testing/fixtures";
import { ComposeHost } from "./ComposeHost";
import { createComposer, type Composer } from "./composer";

const dom = mountPoint();
let store: AppStore;
let composer: Composer;
beforeEach(() => {
  store = createAppStore(null);
  store.setAccounts([account("a1")]);
  const api = { send: vi.fn(), saveDraft: vi.fn(async () => undefined), discard: vi.fn(async () => undefined) };
  composer = createComposer({ store, api: api as never });
  dom.render(<ComposeHost composer={composer} />, testDeps(store));
});

const toInput = () => dom.host.querySelector<HTMLInputElement>(".recipients .chip-input")!;
function type(el: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  act(() => {
    setter.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
const key = (el: Element, k: string, mods: KeyboardEventInit = {}) =>
  act(() => {
    el.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...mods }));
  });
const chips = () => [...dom.host.querySelectorAll(".chip-text")].map((c) => c.textContent);
const open = () => act(() => void store.openSheet(newComposeRequest(store.getState().accounts.a1)));

describe("recipients field", () => {
  it("a name with an angled address, a comma, a bare address and a semicolon: two chips and an empty input", () => {
    open();
    type(toInput(), "Ann Lee <ann@x.org>, bob@y.org;");
    expect(chips()).toEqual(["Ann Lee", "bob@y.org"]);
    expect(toInput().value).toBe("");
    expect(dom.host.querySelector(".chip")!.getAttribute("title")).toBe("Ann Lee <ann@x.org>");
  });

  it("Enter commits, Backspace in an empty input removes the last chip, an invalid chip says why", () => {
    open();
    type(toInput(), "bob@example");
    key(toInput(), "Enter");
    type(toInput(), "c@x.org");
    key(toInput(), "Enter");
    expect(chips()).toEqual(["bob@example", "c@x.org"]);
    expect(dom.host.querySelector(".chip.invalid")!.getAttribute("title")).toBe("Not a valid address: bob@example");
    key(toInput(), "Backspace");
    expect(chips()).toEqual(["bob@example"]);
  });

  it.each([
    ["Escape", () => key(toInput(), "Escape")],
    ["a new message opened over it", () => open()],
    ["the minimise button", () => act(() => dom.host.querySelector<HTMLButtonElement>('[aria-label="Minimise"]')!.click())],
  ])("%s keeps a half-typed address as a chip", (_n, hide) => {
    open();
    const first = store.getState().compose.active!;
    type(toInput(), "half@x.org");
    hide();
    const sheet = store.getState().compose.sheets[first];
    expect(sheet.request.to).toEqual([{ name: "", address: "half@x.org" }]);
    expect(sheet.dirty).toBe(true);
    expect(composer.pending.get(first, "to")).toBe("");
  });

  it("discarding a sheet with only a half-typed address asks first", () => {
    open();
    type(toInput(), "half@x.org");
    act(() => dom.host.querySelector<HTMLButtonElement>('.compose-head [aria-label="Discard"]')!.click());
    expect(document.body.textContent).toContain("Discard this message?");
    expect(document.body.textContent).toContain("What you have written will be lost.");
  });

  it("a sheet shown again, from the tray or after a failed Ctrl+Enter send, holds the focus on its title and Escape minimises it", async () => {
    const api = { send: vi.fn(async () => ({ sendId: "s1", messageId: "<m@x>" })), saveDraft: vi.fn(), discard: vi.fn() };
    composer = createComposer({ store, api: api as never });
    dom.render(<ComposeHost composer={composer} />, testDeps(store));
    open();
    const id = store.getState().compose.active!;
    type(toInput(), "ann@x.org");
    const title = () => dom.host.querySelector(".compose-title");
    const escapeMinimises = () => {
      key(document.activeElement!, "Escape");
      expect(store.getState().compose.active).toBeNull();
    };
    escapeMinimises();
    const reopen = dom.host.querySelector<HTMLButtonElement>(".tray-open")!;
    reopen.focus();
    act(() => reopen.click());
    expect(document.activeElement).toBe(title());
    escapeMinimises();

    act(() => store.setActiveSheet(id));
    await act(async () => key(dom.host.querySelector(".compose-body")!, "Enter", { ctrlKey: true }));
    expect(api.send).toHaveBeenCalledTimes(1);
    expect(dom.host.querySelector(".compose-sheet")).toBeNull();
    const sh = store.getState().compose.sheets[id];
    act(() => {
      store.updateSheet(id, {
        progress: { phase: "failed", sendId: "s1", requestId: sh.request.requestId, accountId: "a1", message: "refused", code: "smtp" },
        error: { code: "smtp", message: "refused", retryable: true },
      });
      store.setActiveSheet(id);
    });
    expect(document.activeElement).toBe(title());
    escapeMinimises();
  });

  it.each([".compose-subject", ".compose-body"])("a click from a half-typed address into %s puts the focus there; the address becomes a chip", async (where) => {
    open();
    const to = toInput();
    to.focus();
    type(to, "ann@x.org");
    const target = dom.host.querySelector<HTMLElement>(where)!;
    // A click's press blurs the focused field first; the browser then
    // focuses where the press landed, unless the blur's handlers (and the
    // reactions they set off) put the focus somewhere else meanwhile.
    act(() => to.blur());
    // What the blur's changes set off (mutation observers) runs first.
    await Promise.resolve();
    if (document.activeElement === document.body) target.focus();
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(chips()).toEqual(["ann@x.org"]);
    expect(document.activeElement).toBe(target);
  });

  it.each([
    ["the sheet is sent", "button", false],
    ["the sheet is sent", "list: the reply button is gone", true],
    ["the sheet is minimised", "button", false],
  ])("when %s the focus goes back to where it was before (%s)", async (how, where, buttonGoes) => {
    const list = document.createElement("div");
    list.className = "msg-listbox";
    list.tabIndex = 0;
    const reply = document.createElement("button");
    reply.textContent = "Reply";
    dom.host.append(list, reply);
    reply.focus();
    open();
    const id = store.getState().compose.active!;
    expect(dom.host.querySelector(".compose-sheet")!.contains(document.activeElement)).toBe(true);
    if (buttonGoes) reply.remove();
    act(() => {
      if (how === "the sheet is sent") store.closeSheet(id);
      else dom.host.querySelector<HTMLButtonElement>('[aria-label="Minimise"]')!.click();
    });
    expect(dom.host.querySelector(".compose-sheet")).toBeNull();
    expect(document.activeElement).toBe(where === "button" ? reply : list);
  });

  it('the key hint reads "Ctrl" "↵" off a Mac and "⌘" "↵" on one', () => {
    open();
    const hint = () => [...dom.host.querySelectorAll(".compose-key-hint kbd")].map((k) => k.textContent);
    act(() => store.setPlatform({ os: "linux", mobile: false }));
    expect(hint()).toEqual(["Ctrl", "↵"]);
    act(() => store.setPlatform({ os: "darwin", mobile: false }));
    expect(hint()).toEqual(["⌘", "↵"]);
  });

  it("the subject turns each run of line breaks into one space", () => {
    open();
    const subject = dom.host.querySelector<HTMLInputElement>(".compose-subject")!;
    type(subject, "x");
    act(() => {
      subject.setSelectionRange(1, 1);
      const paste = Object.assign(new Event("paste", { bubbles: true, cancelable: true }), {
        clipboardData: { getData: () => " a\r\n\nb\nc" },
      });
      subject.dispatchEvent(paste);
    });
    expect(store.getState().compose.sheets[store.getState().compose.active!].request.subject).toBe("x a b c");
  });

  it.each([
    ["a new message", "new", [], false, null],
    ["a reply", "reply", [], true, "Sent from the account this message arrived in"],
    ["a continued draft", "draft", ["pal@x.org"], true, "Sent from the account this draft was saved in"],
  ])("%s (mode %s, to %j): From locked %s, note %j; a draft with recipients takes the focus at the end of its text", (_n, mode, to, locked, note) => {
    act(
      () =>
        void store.openSheet({
          ...newComposeRequest(store.getState().accounts.a1, to as string[]),
          mode: mode as string,
          text: "so far",
          draftRef: mode === "draft" ? { accountId: "a1", folderId: 2, uid: 7 } : undefined,
        }),
    );
    expect(dom.host.querySelector<HTMLSelectElement>(".compose-row select")!.disabled).toBe(locked);
    expect(dom.host.querySelector(".compose-note")?.textContent?.trim() ?? null).toBe(note);
    if (mode === "draft") {
      const body = dom.host.querySelector<HTMLTextAreaElement>(".compose-body")!;
      expect(document.activeElement).toBe(body);
      expect(body.selectionStart).toBe("so far".length);
      act(() => composer.requestDiscard(store.getState().compose.active!));
      expect(document.body.textContent).toContain("The saved draft will be deleted as well.");
    }
  });
});
