// @vitest-environment jsdom
import { act, useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { colourSlot, initials, shortDate } from "../../lib/format";
import { Toasts } from "../../layout/Toasts";
import { createAppStore } from "../../store/appStore";
import { listKey } from "../../store/keys";
import { reduceFlags } from "../../store/reducers";
import { mountPoint, testDeps } from "../../testing/dom";
import { folder, summary } from "../../testing/fixtures";
import { MessageList } from "../list/MessageList";
import { rowRenders } from "../list/rowPaint";
import { STAR_TOP } from "../list/rowPool";
import { ConfirmDialog } from "./ConfirmDialog";
import { Modal } from "./Modal";
import { focusKind } from "../../app/shortcuts";

const dom = mountPoint();

function key(k: string, init: KeyboardEventInit = {}) {
  const target = document.activeElement ?? document.body;
  const e = new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...init });
  act(() => {
    target.dispatchEvent(e);
  });
  return e;
}

describe("ConfirmDialog", () => {
  function Harness({ onConfirm, onCancel }: { onConfirm: () => void; onCancel: () => void }) {
    const [open, setOpen] = useState(false);
    return (
      <>
        <button id="opener" onClick={() => setOpen(true)}>
          Empty trash…
        </button>
        <ConfirmDialog
          open={open}
          title="Empty Trash?"
          confirmLabel="Empty trash"
          danger
          onConfirm={() => {
            onConfirm();
            setOpen(false);
          }}
          onCancel={() => {
            onCancel();
            setOpen(false);
          }}
        />
      </>
    );
  }

  it("focuses confirm, a held Enter neither confirms nor clicks, a fresh Enter confirms and focus returns", () => {
    const onConfirm = vi.fn();
    const onCancel = vi.fn();
    act(() => dom.root.render(<Harness onConfirm={onConfirm} onCancel={onCancel} />));
    const opener = document.getElementById("opener") as HTMLButtonElement;
    opener.focus();
    act(() => opener.click());
    const confirm = [...document.querySelectorAll("button")].find((b) => b.textContent === "Empty trash")!;
    expect(document.activeElement).toBe(confirm);
    expect(document.querySelector("[role=alertdialog]")!.getAttribute("aria-modal")).toBe("true");
    // The Enter that opened the dialog is still held: its repeats do nothing.
    const rep = key("Enter", { repeat: true });
    expect(rep.defaultPrevented).toBe(true);
    expect(onConfirm).not.toHaveBeenCalled();
    key("Enter");
    expect(onConfirm).toHaveBeenCalledTimes(1);
    expect(document.querySelector("[role=alertdialog]")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("Escape cancels; Enter on the cancel button is the button's; Tab cycles", () => {
    const onConfirm = vi.fn();
    const onCancel = vi.fn();
    act(() => dom.root.render(<Harness onConfirm={onConfirm} onCancel={onCancel} />));
    act(() => (document.getElementById("opener") as HTMLButtonElement).click());
    key("Tab");
    expect(document.activeElement!.textContent).toBe("Cancel");
    key("Tab");
    expect(document.activeElement!.textContent).toBe("Empty trash");
    key("Tab", { shiftKey: true });
    expect(document.activeElement!.textContent).toBe("Cancel");
    const e = key("Enter");
    expect(e.defaultPrevented).toBe(false); // left to the button
    expect(onConfirm).not.toHaveBeenCalled();
    key("Escape");
    expect(onCancel).toHaveBeenCalledTimes(1);
  });
});

describe("Modal", () => {
  // An outer dialog that can open an inner one; each layer's Escape is counted.
  function Layers({ dismissed, extra }: { dismissed: string[]; extra?: React.ReactNode }) {
    const [outer, setOuter] = useState(false);
    const [inner, setInner] = useState(false);
    return (
      <>
        <button id="page-opener" onClick={() => setOuter(true)}>
          Open
        </button>
        {outer ? (
          <Modal backdropClassName="b" className="outer" label="Outer" onDismiss={() => (dismissed.push("outer"), setOuter(false))}>
            <button id="inner-opener" onClick={() => setInner(true)}>
              More
            </button>
            {extra}
            {inner ? (
              <Modal backdropClassName="b" className="inner" label="Inner" onDismiss={() => (dismissed.push("inner"), setInner(false))}>
                <button id="inner-ok">OK</button>
              </Modal>
            ) : null}
          </Modal>
        ) : null}
      </>
    );
  }
  const byId = (id: string) => document.getElementById(id) as HTMLElement;
  const press = (id: string) => {
    byId(id).focus();
    act(() => byId(id).click());
  };

  it("only the topmost layer takes Escape and Tab; each gives the focus back to its opener", () => {
    const dismissed: string[] = [];
    act(() => dom.root.render(<Layers dismissed={dismissed} />));
    press("page-opener");
    expect(document.activeElement!.className).toBe("outer");
    press("inner-opener");
    expect(document.activeElement!.className).toBe("inner");
    key("Tab");
    expect(document.activeElement!.id).toBe("inner-ok");
    key("Tab");
    expect(document.activeElement!.id).toBe("inner-ok");
    key("Escape");
    expect(dismissed).toEqual(["inner"]);
    expect(document.activeElement!.id).toBe("inner-opener");
    key("Escape");
    expect(dismissed).toEqual(["inner", "outer"]);
    expect(document.activeElement!.id).toBe("page-opener");
  });

  it.each([
    ["Enter", "button", true],
    [" ", "button", true],
    ["Enter", "text", true],
    [" ", "text", false],
    ["ArrowDown", "button", false],
  ] as const)("a held %j on a %s: its repeats swallowed %s", (k, on, swallowed) => {
    act(() => dom.root.render(<Layers dismissed={[]} extra={<input id="field" />} />));
    press("page-opener");
    byId(on === "button" ? "inner-opener" : "field").focus();
    const seen = vi.fn();
    document.addEventListener("keydown", seen);
    try {
      expect(key(k, { repeat: true }).defaultPrevented).toBe(swallowed);
      expect(seen).toHaveBeenCalledTimes(swallowed ? 0 : 1);
    } finally {
      document.removeEventListener("keydown", seen);
    }
  });

  it("a keypress of an Enter pressed before opening does nothing in the dialog", () => {
    act(() => dom.root.render(<Layers dismissed={[]} />));
    press("page-opener");
    const early = new KeyboardEvent("keypress", { key: "Enter", bubbles: true, cancelable: true });
    act(() => void document.activeElement!.dispatchEvent(early));
    expect(early.defaultPrevented).toBe(true);
    key("Enter");
    const own = new KeyboardEvent("keypress", { key: "Enter", bubbles: true, cancelable: true });
    act(() => void document.activeElement!.dispatchEvent(own));
    expect(own.defaultPrevented).toBe(false);
  });

  it("Tab stops once in a radio group and skips disabled controls", () => {
    act(() =>
      dom.root.render(
        <Layers
          dismissed={[]}
          extra={
            <>
              <input type="radio" name="g" id="r1" />
              <input type="radio" name="g" id="r2" defaultChecked />
              <button id="off" disabled>
                Off
              </button>
              <a href="#x" id="link">
                Link
              </a>
            </>
          }
        />,
      ),
    );
    press("page-opener");
    const seen = [1, 2, 3, 4].map(() => (key("Tab"), document.activeElement!.id));
    expect(seen).toEqual(["inner-opener", "r2", "link", "inner-opener"]);
  });

  it("a focused control that is removed or disabled hands the focus to the keep target", async () => {
    function Shrinking() {
      const [step, setStep] = useState(0);
      return (
        <Modal backdropClassName="b" className="d" label="D" onDismiss={() => {}} keepFocus={() => document.getElementById("title")}>
          <h2 id="title" tabIndex={-1}>
            Title
          </h2>
          {step === 0 ? <button id="go" onClick={() => setStep(1)}>Go</button> : null}
          <button id="save" disabled={step === 2} onClick={() => setStep(2)}>
            Save
          </button>
        </Modal>
      );
    }
    act(() => dom.root.render(<Shrinking />));
    for (const id of ["go", "save"]) {
      byId(id).focus();
      await act(async () => byId(id).click());
      // Judged once the task that changed the dialog has ended.
      await act(async () => {
        await new Promise((r) => setTimeout(r, 0));
      });
      expect(document.activeElement!.id).toBe("title");
    }
  });
});

describe("the list and the toasts", () => {
  it("a flag event redraws that one row only", () => {
    const store = createAppStore(null);
    const deps = testDeps(store);
    store.setFolders("a", [folder("a", 7, "inbox", { total: 3 })]);
    const q = { accountId: "a", folderId: 7, unreadOnly: false, flaggedOnly: false };
    store.appendPage(listKey(q), [1, 2, 3].map((u) => summary("a", 7, u)), { status: "idle" });
    store.setQuery(q, { navigate: false });
    // The list's first-page call goes nowhere here.
    dom.render(<MessageList />, deps);
    expect(document.querySelectorAll(".msg-row")).toHaveLength(3);
    expect(document.getElementById("msg-row-a.2f.7.2f.2")).not.toBeNull();
    rowRenders.clear();
    act(() =>
      store.apply((s) => reduceFlags(s, { accountId: "a", folderId: 7, changes: [{ uid: 2, seen: false, flagged: true, answered: false, forwarded: false, draft: false, pending: false }] })),
    );
    expect([...rowRenders.keys()]).toEqual(["a/7/2"]);
    // Each row's star lies beside its option, at the row's height.
    const row = document.getElementById("msg-row-a.2f.7.2f.2")!;
    const star = [...document.querySelectorAll<HTMLElement>(".list-stars .row-star-button")].find((b) => parseFloat(b.style.top) === parseFloat(row.style.top) + STAR_TOP)!;
    expect(star.getAttribute("aria-label")).toBe("Unstar");
  });

  it("nests no control in a row's option; the star beside it flips the flag and leaves the selection alone", () => {
    const store = createAppStore(null);
    const deps = testDeps(store);
    const starred: string[] = [];
    deps.actions.setFlagged = async (keys, on) => (starred.push(keys.join(",") + ":" + on), true);
    store.setFolders("a", [folder("a", 7, "inbox", { total: 2 })]);
    const q = { accountId: "a", folderId: 7, unreadOnly: false, flaggedOnly: false };
    store.appendPage(listKey(q), [1, 2].map((u) => summary("a", 7, u)), { status: "idle" });
    store.setQuery(q, { navigate: false });
    dom.render(<MessageList />, deps);
    const options = [...document.querySelectorAll('[role="option"]')];
    expect(options).toHaveLength(2);
    for (const o of options) expect(o.querySelector("button, input, a[href], [tabindex]")).toBeNull();
    const stars = [...document.querySelectorAll<HTMLButtonElement>(".list-stars .row-star-button")];
    expect(stars.map((b) => [b.getAttribute("aria-label"), parseFloat(b.style.top)])).toEqual([
      ["Star", STAR_TOP],
      ["Star", 64 + STAR_TOP],
    ]);
    act(() => stars[1].click());
    expect(starred).toHaveLength(1);
    expect(store.getState().view.selected).toBeFalsy();
  });

  it("shows the last five toasts; the same id replaces and moves to the end; info toasts go 6 s after they were added", () => {
    vi.useFakeTimers();
    try {
      const store = createAppStore(null);
      dom.render(<Toasts />, testDeps(store));
      act(() => {
        for (let i = 1; i <= 5; i++) store.toast({ id: "t" + i, kind: i === 1 ? "error" : "info", text: "n" + i, sticky: i === 1 });
      });
      act(() => void store.toast({ id: "t1", kind: "error", text: "n1 again", sticky: true }));
      const texts = () => [...document.querySelectorAll(".toast-text")].map((e) => e.textContent);
      expect(texts()).toEqual(["n2", "n3", "n4", "n5", "n1 again"]);
      act(() => void store.toast({ kind: "info", text: "n6" }));
      expect(texts()).toEqual(["n3", "n4", "n5", "n1 again", "n6"]);
      expect(document.querySelector(".toast-error")!.getAttribute("role")).toBe("alert");
      act(() => vi.advanceTimersByTime(6000));
      // A toast hidden behind five others goes in its time too, unseen,
      // instead of showing up once the others have gone.
      expect(texts()).toEqual(["n1 again"]);
      act(() => vi.advanceTimersByTime(6000));
      expect(texts()).toEqual(["n1 again"]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("a toast's time starts again when its text changes, and when a progress toast turns into one that lapses", () => {
    vi.useFakeTimers();
    try {
      const store = createAppStore(null);
      dom.render(<Toasts />, testDeps(store));
      const texts = () => [...document.querySelectorAll(".toast-text")].map((e) => e.textContent);
      act(() => {
        store.toast({ id: "a", kind: "info", text: "first" });
        store.toast({ id: "p", kind: "progress", text: "Sending…" });
        for (let i = 1; i <= 5; i++) store.toast({ id: "h" + i, kind: "error", text: "h" + i, sticky: true });
      });
      act(() => vi.advanceTimersByTime(4000));
      // The same text again does not restart a toast's time.
      act(() => {
        store.toast({ id: "a", kind: "info", text: "first" });
        store.toast({ id: "p", kind: "info", text: "Sent" });
      });
      act(() => vi.advanceTimersByTime(2000));
      expect(store.getState().toasts.map((t) => t.id)).toEqual(["h1", "h2", "h3", "h4", "h5", "p"]);
      act(() => void store.toast({ id: "p", kind: "info", text: "Sent · to 2 people" }));
      act(() => vi.advanceTimersByTime(5999));
      expect(store.getState().toasts.map((t) => t.id)).toContain("p");
      act(() => vi.advanceTimersByTime(1));
      expect(store.getState().toasts.map((t) => t.id)).toEqual(["h1", "h2", "h3", "h4", "h5"]);
      expect(texts()).toEqual(["h1", "h2", "h3", "h4", "h5"]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("avatars and dates", () => {
  it.each([
    ["Support Team", "help@x.com", "ST"],
    ["Jean-Luc Picard", "", "JL"],
    ["", "john.doe@example.com", "JD"],
    ["", "x@example.com", "XE"],
    ["  ", "", "?"],
    ['"Ann"', "", "AN"],
  ])("initials of %j <%s>", (name, address, want) => {
    expect(initials(name, address)).toBe(want);
  });

  it("the hue depends on the lower-cased address", () => {
    expect(colourSlot("Ann@Example.com")).toBe(colourSlot(" ann@example.com "));
    expect(colourSlot("", "Ann")).toBe(colourSlot("", "ann"));
    expect(colourSlot("a@b.c")).toBeGreaterThanOrEqual(0);
    expect(colourSlot("a@b.c")).toBeLessThan(8);
  });

  it.each([
    // now and message time in Europe/Berlin
    ["2024-06-14T15:00:00+02:00", "2024-06-14T09:05:00+02:00", "9:05"],
    ["2024-06-14T15:00:00+02:00", "2024-06-13T23:59:00+02:00", "Thu"],
    ["2024-06-14T15:00:00+02:00", "2024-06-09T00:00:00+02:00", "Sun"],
    ["2024-06-14T15:00:00+02:00", "2024-06-08T23:00:00+02:00", "Jun 8"],
    ["2024-06-14T15:00:00+02:00", "2023-12-31T12:00:00+01:00", "Dec 31, 2023"],
  ])("at %s a message of %s shows %s", (now, t, want) => {
    expect(shortDate(Date.parse(t), Date.parse(now), "en-GB").replace(/\u202f/g, " ")).toBe(
      want === "Jun 8" ? "8 Jun" : want === "Dec 31, 2023" ? "31 Dec 2023" : want,
    );
  });
});

describe("what the focused element is to the shortcuts", () => {
  it.each([
    ['<div data-list-search><input type="search" id="t"></div>', "searchBox"],
    ['<div class="search-box list-search"><input type="search" id="t"></div>', "searchBox"],
    ['<div class="list-search"><button id="t">x</button></div>', "button"],
    ['<input type="text" id="t">', "editable"],
    ['<input id="t">', "editable"],
    ['<div data-message-list><input type="checkbox" id="t"></div>', "list"],
    ['<input type="checkbox" id="t">', "none"],
    ['<textarea id="t"></textarea>', "editable"],
    ['<select id="t"></select>', "editable"],
    ['<div contenteditable="true" id="t"></div>', "editable"],
    ['<a href="#" id="t">x</a>', "button"],
    ['<div data-message-list><div tabindex="0" id="t"></div></div>', "list"],
    ['<div tabindex="0" id="t"></div>', "none"],
  ])("%s → %s", (html, want) => {
    document.body.innerHTML = html;
    const el = document.getElementById("t")!;
    // jsdom has no layout engine to derive this from the attribute.
    if (el.getAttribute("contenteditable") === "true") Object.defineProperty(el, "isContentEditable", { value: true });
    expect(focusKind(el)).toBe(want);
    document.body.innerHTML = "";
  });
});
