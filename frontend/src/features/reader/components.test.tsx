// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AppDeps } from "../../page/context";
import type { MessageDetail } from "../../generated/models";
import { createAppStore } from "../../store/appStore";
import { mountPoint, testDeps } from "../../testing/dom";
import { folder, messageDetail, summary } from "../../testing/fixtures";
import { TOOLTIP_LIMIT, TOOLTIP_RUN } from "../../lib/format";
import { TEXT_PIECE, textPieces } from "./Reader";
import { composeApi, newComposeRequest, type mailApi } from "../../api/facades";
import { createMailActions } from "../actions/mailActions";
import { frameBody } from "./frameDocument";
import { createStore } from "../../store/createStore";
import { HtmlBody, LEAVE_MS, READY_AFTER_MS, WATCHDOG_MS, type EarlyBody } from "./HtmlBody";
import { Reader } from "./Reader";

// A channel whose messages arrive at once (a browser's arrive in a later
// task), so that what a frame is sent through its port shows where it was sent.
interface TestPort {
  onmessage: ((e: { data: unknown }) => void) | null;
  postMessage(m: unknown): void;
  close(): void;
}
class SyncChannel {
  port1: TestPort;
  port2: TestPort;
  constructor() {
    const port = (other: () => TestPort): TestPort => ({
      onmessage: null,
      postMessage: (m) => other().onmessage?.({ data: m }),
      close: () => {},
    });
    this.port1 = port(() => this.port2);
    this.port2 = port(() => this.port1);
  }
}

const dom = mountPoint();
beforeEach(() => {
  vi.useFakeTimers();
  vi.stubGlobal("MessageChannel", SyncChannel);
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

// What the interface sends a frame: by window messages, and through the
// port it hands the frame (followed here; the handing itself is not listed).
function postsTo(f: HTMLIFrameElement, byWindow?: unknown[]) {
  const sent: unknown[] = [];
  vi.spyOn(f.contentWindow!, "postMessage").mockImplementation(((m: unknown, _origin?: unknown, transfer?: TestPort[]) => {
    byWindow?.push(m);
    const port = transfer?.[0];
    if (port) port.onmessage = (e) => void sent.push(e.data);
    else sent.push(m);
  }) as Window["postMessage"]);
  return sent;
}

const frameEl = () => dom.host.querySelector("iframe.html-body") as HTMLIFrameElement;
const post = (data: unknown, source: unknown = frameEl().contentWindow) =>
  act(() => {
    window.dispatchEvent(new MessageEvent("message", { data, source: source as Window }));
  });

describe("HtmlBody", () => {
  it("takes heights only from its own frame and in a valid shape", () => {
    dom.render(<HtmlBody html="<p>x</p>" allowRemote={false} />);
    expect(frameEl().style.height).toBe("120px");
    expect(frameEl().getAttribute("sandbox")).toBe("allow-scripts");
    expect(frameEl().getAttribute("referrerpolicy")).toBe("no-referrer");
    post({ type: "height", h: 500 }, window); // another window
    post({ type: "height", h: "500" });
    post({ type: "height", h: -3 });
    expect(frameEl().style.height).toBe("120px");
    post({ type: "height", h: 499.5 });
    expect(frameEl().style.height).toBe("502px");
    post({ type: "height", h: 10 });
    expect(frameEl().style.height).toBe("120px");
  });

  it("passes links to its handler and moves the focus on Escape", () => {
    const onLink = vi.fn();
    const target = document.createElement("div");
    target.tabIndex = -1;
    document.body.appendChild(target);
    dom.render(<HtmlBody html="<p>x</p>" allowRemote={false} onLink={onLink} focusTarget={() => target} />);
    post({ type: "link", href: "https://example.org" });
    post({ type: "link" });
    post({ type: "key", key: "Escape" });
    expect(onLink.mock.calls).toEqual([["https://example.org"]]);
    expect(document.activeElement).toBe(target);
    target.remove();
  });

  it("a frame that never reports is reloaded with a new nonce, at most twice; a report stops it", () => {
    dom.render(<HtmlBody html="<p>x</p>" allowRemote={false} />);
    const nonce = () => /nonce="([^"]+)"/.exec(frameEl().srcdoc)![1];
    const seen = [nonce()];
    for (let i = 0; i < 4; i++) {
      act(() => vi.advanceTimersByTime(2500));
      seen.push(nonce());
    }
    expect(new Set(seen).size).toBe(3); // the first document and two reloads
    // A new HTML starts the count again; a height report stops the watchdog.
    dom.render(<HtmlBody html="<p>y</p>" allowRemote={false} />);
    const before = nonce();
    post({ type: "height", h: 300 });
    act(() => vi.advanceTimersByTime(5000));
    expect(nonce()).toBe(before);
  });

  it("goes back to the minimum height when the document changes", () => {
    dom.render(<HtmlBody html="<p>x</p>" allowRemote={false} minHeight={80} />);
    post({ type: "height", h: 900 });
    expect(frameEl().style.height).toBe("902px");
    dom.render(<HtmlBody html="<p>x</p>" allowRemote={true} minHeight={80} />);
    expect(frameEl().style.height).toBe("80px");
    expect(frameEl().srcdoc).toContain("img-src data: https: http:");
  });
});

describe("HtmlBody's ready frame", () => {
  const readyEl = () => dom.host.querySelector("iframe.reader-frame-ready") as HTMLIFrameElement | null;
  // The ready frame's document says it can take a message.
  const load = (f: HTMLIFrameElement) => post({ type: "ready" }, f.contentWindow);
  const nonceOf = (f: HTMLIFrameElement) => /nonce="([^"]+)"/.exec(f.srcdoc)![1];

  it("is made once the shown height holds still, and takes the next message of its permission without a new document", () => {
    dom.render(<HtmlBody html="<p>one</p>" allowRemote={false} />);
    const first = frameEl();
    // Heights that keep changing keep it waiting.
    for (let i = 0; i < 10; i++) {
      post({ type: "height", h: 300 + i * 40 });
      act(() => vi.advanceTimersByTime(READY_AFTER_MS - 50));
    }
    expect(readyEl()).toBeNull();
    act(() => vi.advanceTimersByTime(50));
    const ready = readyEl()!;
    expect(ready).not.toBeNull();
    expect(ready.getAttribute("sandbox")).toBe("allow-scripts");
    expect(ready.getAttribute("referrerpolicy")).toBe("no-referrer");
    expect(ready.getAttribute("aria-hidden")).toBe("true");
    expect(ready.srcdoc).toContain('<meta name="frame-fill" content="wait">');
    expect(ready.srcdoc).toContain("img-src data:;");
    expect(ready.srcdoc).toMatch(/<body><\/body><\/html>$/);
    expect(nonceOf(ready)).not.toBe(nonceOf(first));
    const doc = ready.srcdoc;
    const sent = postsTo(ready);
    const toFirst = postsTo(first);
    load(ready);
    // While ready it speaks for nothing: its heights do not count.
    post({ type: "height", h: 40 }, ready.contentWindow);
    expect(frameEl().style.height).toBe("662px");
    expect(sent).toEqual([]);

    dom.render(<HtmlBody html="<p>two</p>" allowRemote={false} />);
    // The same element, its document untouched, now shown and given the message once.
    expect(frameEl()).toBe(ready);
    expect(ready.srcdoc).toBe(doc);
    expect(ready.getAttribute("aria-hidden")).toBeNull();
    expect(ready.getAttribute("title")).toBe("Message body");
    // The frame shown before stays a moment, hidden in its place, then goes.
    expect(first.isConnected).toBe(true);
    expect(first.className).toBe("reader-frame-gone");
    expect(first.getAttribute("aria-hidden")).toBe("true");
    const frames = [...dom.host.querySelectorAll("iframe")];
    expect(frames.length).toBe(2);
    expect(frames[0]).toBe(first);
    expect(frames[1]).toBe(ready);
    expect(sent).toEqual([{ type: "fill", body: frameBody("<p>two</p>") }]);
    // The one that left is told so at once: whatever of its body is still to come, it takes no more.
    expect(toFirst).toEqual([{ type: "leave" }]);
    expect(frameEl().style.height).toBe("120px");
    load(ready);
    expect(sent.length).toBe(1);
    post({ type: "height", h: 700 }, first.contentWindow);
    expect(frameEl().style.height).toBe("120px");
    post({ type: "height", h: 700 });
    expect(frameEl().style.height).toBe("702px");
    act(() => vi.advanceTimersByTime(LEAVE_MS));
    expect(first.isConnected).toBe(false);
    expect(ready.isConnected).toBe(true);
  });

  it("is filled only once it has loaded, and one of another permission is not used", () => {
    dom.render(<HtmlBody html={null} allowRemote={false} />);
    // Nothing shown: one is made at once.
    expect(frameEl()).toBeNull();
    const ready = readyEl()!;
    expect(ready).not.toBeNull();
    const sent = postsTo(ready);
    dom.render(<HtmlBody html="<p>one</p>" allowRemote={false} />);
    // A load event may be the empty first document's, and a ready message
    // from another window is not this frame's: neither gives it the body.
    act(() => void ready.dispatchEvent(new Event("load")));
    post({ type: "ready" }, window);
    expect(sent).toEqual([]);
    expect(frameEl()).toBe(ready);
    expect(sent).toEqual([]);
    load(ready);
    expect(sent).toEqual([{ type: "fill", body: frameBody("<p>one</p>") }]);

    // A message allowed remote content gets a document of its own under that policy.
    post({ type: "height", h: 300 });
    act(() => vi.advanceTimersByTime(READY_AFTER_MS));
    const blocked = readyEl()!;
    expect(blocked.srcdoc).toContain("img-src data:;");
    dom.render(<HtmlBody html="<p>two</p>" allowRemote={true} />);
    expect(frameEl()).not.toBe(blocked);
    expect(frameEl().srcdoc).toContain("<p>two</p>");
    expect(frameEl().srcdoc).toContain("img-src data: https: http:");
    // The next ready frame follows the shown permission.
    post({ type: "height", h: 300 });
    act(() => vi.advanceTimersByTime(READY_AFTER_MS));
    expect(readyEl()!.srcdoc).toContain("img-src data: https: http:");
    expect(blocked.isConnected).toBe(false);
  });

  it("hands a frame that said it is ready a port, once, and sends it its body through the port", () => {
    dom.render(<HtmlBody html={null} allowRemote={false} />);
    const ready = readyEl()!;
    const byWindow: unknown[] = [];
    const sent = postsTo(ready, byWindow);
    load(ready);
    load(ready);
    expect(byWindow).toEqual([{ type: "port" }]);
    dom.render(<HtmlBody html="<p>one</p>" allowRemote={false} />);
    expect(sent).toEqual([{ type: "fill", body: frameBody("<p>one</p>") }]);
    expect(byWindow.length).toBe(1);
  });

  it("takes a body named before its render at once, and one given another message is not used", () => {
    const early = createStore<{ held: EarlyBody | null }>({ held: null });
    const named = (html: string) => act(() => early.setState({ held: { html, allowRemote: false } }));
    dom.render(<HtmlBody html={null} allowRemote={false} early={early} />);
    const ready = readyEl()!;
    const sent = postsTo(ready);
    // Not yet loaded: nothing goes ahead (the render's fill waits for it).
    named("<p>zero</p>");
    expect(sent).toEqual([]);
    dom.render(<HtmlBody html={null} allowRemote={false} early={early} />);
    load(ready);
    named("<p>one</p>");
    // Given at the notification, still hidden until the render shows it.
    expect(sent).toEqual([{ type: "fill", body: frameBody("<p>one</p>") }]);
    expect(readyEl()).toBe(ready);
    dom.render(<HtmlBody html="<p>one</p>" allowRemote={false} early={early} />);
    expect(frameEl()).toBe(ready);
    expect(sent.length).toBe(1);

    // A ready frame given one message shows no other: the one shown gets its own document.
    post({ type: "height", h: 300 });
    act(() => vi.advanceTimersByTime(READY_AFTER_MS));
    const next = readyEl()!;
    const nextSent = postsTo(next);
    load(next);
    named("<p>two</p>");
    expect(nextSent).toEqual([{ type: "fill", body: frameBody("<p>two</p>") }]);
    dom.render(<HtmlBody html="<p>three</p>" allowRemote={false} early={early} />);
    expect(next.isConnected).toBe(false);
    expect(frameEl().srcdoc).toContain("<p>three</p>");
    expect(nextSent.length).toBe(1);
  });

  it("a filled frame that never reports is replaced by a document of the message's own", () => {
    dom.render(<HtmlBody html={null} allowRemote={false} />);
    const ready = readyEl()!;
    postsTo(ready);
    load(ready);
    dom.render(<HtmlBody html="<p>lost</p>" allowRemote={false} />);
    expect(frameEl()).toBe(ready);
    act(() => vi.advanceTimersByTime(WATCHDOG_MS));
    expect(frameEl()).not.toBe(ready);
    expect(frameEl().srcdoc).toContain("<p>lost</p>");
    expect(frameEl().srcdoc).not.toContain('<meta name="frame-fill"');
  });
});

describe("Reader", () => {
  const key = "a1/1/5";
  const detail = (over: Partial<MessageDetail> = {}) => messageDetail(summary("a1", 1, 5), { text: "plain body", ...over });
  // With `api`, the real message actions over that mail service; else
  // actions whose markRead succeeds.
  function setup(over: Partial<MessageDetail> = {}, more: Partial<AppDeps["actions"]> = {}, api?: Record<string, unknown>) {
    const store = createAppStore(null);
    const deps = testDeps(store);
    const markRead = vi.fn(async () => true);
    if (api) deps.actions = createMailActions({ store, api: api as unknown as typeof mailApi });
    else deps.actions = { ...deps.actions, markRead, ...more };
    store.patchEntities([summary("a1", 1, 5, { pending: !!over.pending, seen: !!over.seen })]);
    store.patchEntities([summary("a1", 1, 6)]);
    store.setDetail(detail(over));
    store.setDetail({ ...detail(), ...summary("a1", 1, 6) });
    dom.render(<Reader />, deps);
    return { store, markRead };
  }

  it("marks a message read after a second on screen, once", () => {
    const { store, markRead } = setup();
    act(() => store.select(key));
    expect(dom.host.textContent).toContain("plain body");
    act(() => vi.advanceTimersByTime(999));
    expect(markRead).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(markRead.mock.calls).toEqual([[[key], true]]);
    act(() => vi.advanceTimersByTime(5000));
    expect(markRead).toHaveBeenCalledTimes(1);
  });

  it("tries a failing mark once while the message stays shown, and again after another was shown", async () => {
    // The server's refusal arrives a little after the call, as over the bridge.
    const refusal = Object.assign(new Error("boom"), { cause: { code: "temporary", message: "server said no", retryable: true } });
    const markRead = vi.fn(() => new Promise<void>((_, reject) => setTimeout(() => reject(refusal), 100)));
    const { store } = setup({}, {}, { markRead });
    act(() => store.select(key));
    for (let i = 0; i < 5; i++) await act(async () => vi.advanceTimersByTime(1000));
    expect(markRead).toHaveBeenCalledTimes(1);
    expect(store.getState().entities.get(key)?.seen).toBe(false);
    expect(store.getState().toasts.map((t) => t.text)).toEqual([expect.stringContaining("server said no")]);
    act(() => store.select("a1/1/6"));
    act(() => store.select(key));
    await act(async () => vi.advanceTimersByTime(1100));
    expect(markRead).toHaveBeenCalledTimes(2);
  });

  it.each([
    ["left within the second", (s: ReturnType<typeof setup>["store"]) => s.select("a1/1/6")],
    ["pending", null],
  ])("does not mark a message %s", (name, act2) => {
    const { store, markRead } = setup({ pending: name === "pending" });
    act(() => store.select(key));
    if (act2) {
      act(() => vi.advanceTimersByTime(500));
      act(() => act2(store));
    }
    act(() => vi.advanceTimersByTime(900));
    expect(markRead.mock.calls.filter((c) => (c as unknown[][])[0][0] === key)).toEqual([]);
  });

  it('offers "Continue editing" for a draft only, which prepares it in mode "draft" and opens its sheet', async () => {
    const prepare = vi
      .spyOn(composeApi, "prepare")
      .mockImplementation(
        (mode: string, ref) => Promise.resolve({ ...newComposeRequest(null), mode, draftRef: ref }) as ReturnType<typeof composeApi.prepare>,
      );
    try {
      const { store } = setup();
      const button = () => dom.host.querySelector<HTMLButtonElement>('button[aria-label="Continue editing"]');
      act(() => store.select(key));
      expect(button()).toBeNull();
      act(() => store.setFolders("a1", [folder("a1", 1, "drafts")]));
      expect(button()).not.toBeNull();
      await act(async () => button()!.click());
      expect(prepare.mock.calls).toEqual([["draft", { accountId: "a1", folderId: 1, uid: 5 }]]);
      const sheets = Object.values(store.getState().compose.sheets);
      expect(sheets.map((sh) => sh.request.draftRef)).toEqual([{ accountId: "a1", folderId: 1, uid: 5 }]);
    } finally {
      prepare.mockRestore();
    }
  });

  const line = "a line of a long plain letter, the same again and again\n";
  const longText = line.repeat(Math.ceil((3 * TEXT_PIECE) / line.length)) + "x".repeat(3 * TEXT_PIECE) + " end";
  it.each([
    ["a short text stays one text", "plain body", 0],
    ["a long text is laid out in pieces", longText, 7],
  ] as const)("%s, whole and as sent", (_name, text, n) => {
    const { store } = setup({ text });
    act(() => store.select(key));
    const pre = dom.host.querySelector<HTMLElement>(".reader-text")!;
    expect(pre.textContent).toBe(text);
    const pieces = [...pre.querySelectorAll<HTMLElement>(".reader-text-piece")];
    expect(pieces.length).toBe(n);
    for (const p of pieces) expect((p.textContent ?? "").length).toBeLessThanOrEqual(TEXT_PIECE);
    // The lines' pieces end after a line break.
    expect(pieces.slice(0, 3).every((p) => p.textContent!.endsWith("\n"))).toBe(true);
  });

  it("ends a piece after the last line break in its second half, else after the last space there", () => {
    const half = TEXT_PIECE / 2;
    const broken = "x".repeat(20_000) + "\n" + "z".repeat(20_000);
    expect(textPieces(broken, [])).toEqual([20_001, broken.length]);
    // A line break before the second half does not count.
    const spaced = "x".repeat(half - 1) + "\n" + ("y".repeat(99) + " ").repeat(400);
    expect(textPieces(spaced, [])).toEqual([32_684, spaced.length]);
  });

  it("cuts an attachment's tooltip to what a tooltip can draw", () => {
    const filename = "x".repeat(4096) + ".pdf";
    const { store } = setup({ attachments: [{ part: "2", filename, contentType: "application/pdf", size: 1500, inline: false, url: "" }] });
    act(() => store.select(key));
    const chip = dom.host.querySelector<HTMLElement>(".attachment-chip");
    expect(chip?.textContent).toContain(filename);
    // Cut, and broken where a line of the tooltip may end.
    expect(chip?.title.replace(/\u200b/g, "")).toBe("x".repeat(TOOLTIP_LIMIT) + "…");
    expect(Math.max(...chip!.title.split("\u200b").map((r) => r.length))).toBe(TOOLTIP_RUN);
  });

  it('shows "Select a message" with its key hints, and "This message is no longer available" when nothing of it remains', () => {
    const { store } = setup();
    expect(dom.host.textContent).toContain("Select a message");
    expect([...dom.host.querySelectorAll("kbd")].map((k) => k.textContent)).toEqual(["j", "k", "c", "/"]);
    act(() => store.select("a1/1/99"));
    expect(dom.host.textContent).toContain("This message is no longer available");
  });

  it("keeps a frame ready while no message is shown, and the first HTML message shows in it", () => {
    const { store } = setup({ html: "<p>first</p>", text: "" });
    // Nothing selected: the scroller is hidden and holds the frame made ready.
    expect(dom.host.querySelector(".reader-scroll.reader-idle")).not.toBeNull();
    const ready = dom.host.querySelector("iframe.reader-frame-ready") as HTMLIFrameElement;
    expect(ready).not.toBeNull();
    const sent = postsTo(ready);
    post({ type: "ready" }, ready.contentWindow);
    act(() => store.select(key));
    expect(dom.host.querySelector(".reader-scroll.reader-idle")).toBeNull();
    expect(frameEl()).toBe(ready);
    expect(sent).toEqual([{ type: "fill", body: frameBody("<p>first</p>") }]);
    // Back to nothing shown: a frame is ready again, in the hidden scroller.
    act(() => store.select(null));
    expect(dom.host.textContent).toContain("Select a message");
    expect(dom.host.querySelector(".reader-scroll.reader-idle iframe.reader-frame-ready")).not.toBeNull();
  });

  it("shows the move picker under its own Move button, and only there", () => {
    const move = vi.fn(async () => true);
    let open: () => void = () => {};
    const { store } = setup(
      {},
      {
        canMove: () => true,
        openMovePicker: () => open(),
        moveTargets: () => [folder("a1", 2, "", { name: "Projects" })],
        move,
      },
    );
    open = () => store.setMovePicker(true);
    act(() => store.select(key));
    const picker = () => dom.host.querySelector(".move-picker");
    // Opened by another host (the list's toolbar): not shown here.
    act(() => store.setMovePicker(true));
    expect(picker()).toBeNull();
    act(() => store.setMovePicker(false));
    const button = [...dom.host.querySelectorAll(".reader-toolbar button")].find((b) => b.getAttribute("title") === "Move to…")!;
    act(() => (button as HTMLButtonElement).click());
    expect(picker()?.closest(".move-host")?.contains(button)).toBe(true);
    const target = [...picker()!.querySelectorAll("button.move-target")].find((b) => b.textContent?.includes("Projects"))!;
    act(() => (target as HTMLButtonElement).click());
    expect(move.mock.calls).toEqual([[[key], 2]]);
  });

  it("labels the toolbar with its keys", () => {
    const { store } = setup();
    act(() => store.select(key));
    const titles = [...dom.host.querySelectorAll(".reader-toolbar button")].map((b) => b.getAttribute("title") ?? b.textContent);
    expect(titles.slice(0, 8)).toEqual([
      "Reply (r)",
      "Reply all (a)",
      "Forward (f)",
      "Archive (e)",
      "Delete (#)",
      "Star (s)",
      "Mark read (u)",
      "Move to…",
    ]);
  });
});
