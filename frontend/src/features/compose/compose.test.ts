import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { newComposeRequest } from "../../api/facades";
import { wireEvents } from "../../app/handlers";
import { createAppDeps } from "../../app/deps";
import type { ComposeRequest, SendProgress } from "../../generated/models";
import { createAppStore, type AppStore } from "../../store/appStore";
import { account, deferred } from "../../testing/fixtures";
import {
  createComposer,
  formFieldOf,
  isEmptyRequest,
  runAutosave,
  sheetTitle,
  validate,
  type Composer,
  type Sheet,
} from "./composer";
import { commitText, formatAddress, isValidAddress, parseRecipient, pastedText, splitTyped } from "./recipients";

vi.mock("../../bridge/runtime", () => {
  const handlers = new Map<string, ((d: unknown) => void)[]>();
  return {
    callByID: () => Promise.reject(new Error("no bridge in this test")),
    releaseEvents: () => {},
    onEvent: (name: string, h: (d: unknown) => void) => {
      handlers.set(name, [...(handlers.get(name) ?? []), h]);
      return () => handlers.set(name, (handlers.get(name) ?? []).filter((x) => x !== h));
    },
    __emit: (name: string, data: unknown) => (handlers.get(name) ?? []).forEach((h) => h(data)),
  };
});
const emit = async (name: string, data: unknown) =>
  ((await import("../../bridge/runtime")) as unknown as { __emit: (n: string, d: unknown) => void }).__emit(name, data);

describe("recipients: committing typed text", () => {
  it.each([
    // A name and an angled address, a comma, a bare address and a semicolon: two chips.
    ['Ann Lee <ann@x.org>, bob@y.org;', [{ name: "Ann Lee", address: "ann@x.org" }, { name: "", address: "bob@y.org" }]],
    // A comma inside quotes or angle brackets does not split.
    ['"Lee, Ann" <ann@x.org>', [{ name: "Lee, Ann", address: "ann@x.org" }]],
    ['"A \\"Q\\" \\\\ B" <q@x.org>', [{ name: 'A "Q" \\ B', address: "q@x.org" }]],
    ['"semi;colon\\", still" <s@x.org>; t@x.org', [{ name: 'semi;colon", still', address: "s@x.org" }, { name: "", address: "t@x.org" }]],
    ["ann@x.org (Ann Lee)", [{ name: "Ann Lee", address: "ann@x.org" }]],
    ["two words (comment)", [{ name: "", address: "two words (comment)" }]], // not one word: a bare address
    ["<ann@x.org>", [{ name: "", address: "ann@x.org" }]],
    ["Ann <  >", []], // empty address dropped
    ["ann@x.org, ANN@x.org , ann@x.org", [{ name: "", address: "ann@x.org" }]], // no duplicates, any case
    [" , ; ", []],
  ])("%j", (text, want) => {
    expect(commitText([], text)).toEqual(want);
  });

  it("keeps the list untouched (same object) when nothing new comes of the text", () => {
    const list = [{ name: "", address: "a@x.org" }];
    expect(commitText(list, "A@X.org")).toBe(list);
  });

  it.each([
    ["ann@x.org, bo", { commit: "ann@x.org", rest: "bo" }],
    ["a@x.org; b@x.org,   c", { commit: "a@x.org; b@x.org", rest: "c" }],
    ['"Lee, Ann', null], // inside an open quote: no separator yet
    ["<a,b", null],
    ["plain", null],
  ])("typing %j", (text, want) => {
    expect(splitTyped(text)).toEqual(want);
  });

  it.each([
    ["", "a@x.org\nb@x.org\nc@x.org", "a@x.org,b@x.org,c@x.org"], // three lines: three chips
    ["d@x.org", "a@x.org\r\nb@x.org", "d@x.org,a@x.org,b@x.org"],
    ["", "a@x.org;b", "a@x.org;b"],
    ["an", "n@x.org", null], // ordinary paste: the input takes it
  ])("pasting into %j: %j", (cur, pasted, want) => {
    expect(pastedText(cur, pasted)).toBe(want);
    if (want) expect(commitText([], want).length).toBeGreaterThan(0);
  });

  it("a pasted list of three addresses on three lines becomes three chips", () => {
    expect(commitText([], pastedText("", "a@x.org\nb@x.org\nc@x.org")!).map((a) => a.address)).toEqual([
      "a@x.org",
      "b@x.org",
      "c@x.org",
    ]);
  });

  it.each([
    [{ name: "", address: "a@x.org" }, "a@x.org"],
    [{ name: "Ann Lee", address: "a@x.org" }, "Ann Lee <a@x.org>"],
    [{ name: "Lee, Ann", address: "a@x.org" }, '"Lee, Ann" <a@x.org>'],
    [{ name: 'Say "hi"', address: "a@x.org" }, '"Say \\"hi\\"" <a@x.org>'],
    [{ name: "a@b", address: "a@x.org" }, '"a@b" <a@x.org>'],
    [{ name: "back\\slash", address: "a@x.org" }, '"back\\\\slash" <a@x.org>'],
    [{ name: "(x)", address: "a@x.org" }, '"(x)" <a@x.org>'],
  ])("formats %j as %s, which reads back the same", (a, want) => {
    expect(formatAddress(a)).toBe(want);
    expect(parseRecipient(want)).toEqual(a);
  });

  it.each([
    ["bob@example.com", true],
    [" bob@example.com ", true],
    ["bob@localhost", true],
    ["bob@LOCALHOST", true],
    ["bob@example", false], // no dot in the domain
    ["@example.com", false],
    ["bob@", false],
    ["bob", false],
    ["a@b@example.com", true], // the last @ splits; an @ in the local part is allowed
    ["bo b@example.com", false],
    ["bob@exa mple.com", false],
    ["b<o>b@example.com", false],
    ['"bob"@example.com', false],
    ["bob@.example.com", false],
    ["bob@example.com.", false],
    ["bob@example..com", false],
    ["bob@exam;ple.com", false],
    ["bob+tag@sub.example.com", true],
  ])("%j valid: %s", (addr, valid) => {
    expect(isValidAddress(addr)).toBe(valid);
  });
});

const req = (over: Partial<ComposeRequest> = {}): ComposeRequest => ({
  ...newComposeRequest(account("a1")),
  ...over,
});
const to = (...addrs: string[]) => addrs.map((address) => ({ name: "", address }));

describe("validation, titles, emptiness, error fields", () => {
  it.each([
    [{ accountId: "" }, { from: "Choose the account to send from", to: "Add at least one recipient" }],
    [{ to: to("bob@example") }, { to: "Not a valid address: bob@example" }],
    [{ to: to("a@x.org"), cc: to("c@x.org", "bad"), bcc: to("@x.org") }, { cc: "Not a valid address: bad", bcc: "Not a valid address: @x.org" }],
    [{ bcc: to("hidden@x.org") }, {}], // Bcc alone is a recipient
  ])("%j → %j", (over, want) => {
    expect(validate(req(over))).toEqual(want);
  });

  it.each([
    ["to", "to"],
    ["to[1]", "to"],
    ["Cc[0].address", "cc"],
    ["bcc.0", "bcc"],
    ["subject", "subject"],
    ["attachments[2]", "attachments"],
    ["accountid", "from"],
    ["accountId", "from"],
    ["from", "from"],
    ["toAddress", null], // only "to" followed by "[" or "."
    ["body", null],
    [undefined, null],
  ])("backend field %j goes under %j", (field, want) => {
    expect(formFieldOf(field)).toBe(want);
  });

  it.each([
    [{ subject: "  Hello " }, "Hello"],
    [{ mode: "reply" }, "Reply"],
    [{ mode: "replyAll" }, "Reply"],
    [{ mode: "forward" }, "Forward"],
    [{ mode: "new" }, "New message"],
  ])("title of %j is %s", (over, want) => {
    expect(sheetTitle(req(over))).toBe(want);
  });

  it.each([
    [{}, true],
    [{ subject: "  ", text: "\n" }, true],
    [{ text: "x" }, false],
    [{ bcc: to("a@x.org") }, false],
    [{ attachments: [{ filename: "a", contentType: "", size: 1 }] }, false],
  ])("%j empty: %s", (over, want) => {
    expect(isEmptyRequest(req(over))).toBe(want);
  });
});

interface FakeApi {
  send: ReturnType<typeof vi.fn>;
  saveDraft: ReturnType<typeof vi.fn>;
  discard: ReturnType<typeof vi.fn>;
}

function setup() {
  const store = createAppStore(null);
  store.setAccounts([account("a1")]);
  const api: FakeApi = {
    send: vi.fn(async (r: ComposeRequest) => ({ sendId: "s-" + r.requestId, messageId: "<m@x>" })),
    saveDraft: vi.fn(async () => undefined),
    discard: vi.fn(async () => undefined),
  };
  const log = vi.fn();
  const composer = createComposer({ store, api: api as never, log });
  return { store, api, composer, log };
}
const sheetOf = (store: AppStore, id: string) => store.getState().compose.sheets[id] as Sheet;
// A sheet with `text` typed and an autosave of it still out, until `d` settles.
function autosaveOut(text: string, subject = "s") {
  const t = setup();
  const id = t.store.openSheet(req({ subject }));
  t.composer.edit(id, { text });
  const d = deferred<undefined>();
  t.api.saveDraft.mockReturnValueOnce(d.promise);
  return { ...t, id, d, auto: t.composer.autosave() };
}

describe("sending", () => {
  it("an invalid recipient shows its error under To and calls nothing", async () => {
    const { store, api, composer } = setup();
    const id = store.openSheet(req({ to: to("bob@example") }));
    await composer.send(id);
    expect(api.send).not.toHaveBeenCalled();
    expect(sheetOf(store, id).fieldErrors).toEqual({ to: "Not a valid address: bob@example" });
    // Editing the field clears its error.
    composer.edit(id, { to: to("bob@example.com") }, ["to"]);
    expect(sheetOf(store, id).fieldErrors).toEqual({});
  });

  it("a started send hides the sheet, clears dirty and shows the progress toast under the request id", async () => {
    const { store, api, composer } = setup();
    const r = req({ to: to("a@x.org") });
    const id = store.openSheet(r);
    composer.edit(id, { text: "hi" });
    await composer.send(id);
    expect(api.send).toHaveBeenCalledTimes(1);
    expect(api.send.mock.calls[0][0].requestId).toBe(r.requestId);
    const sh = sheetOf(store, id);
    expect(sh.progress).toMatchObject({ phase: "queued", sendId: "s-" + r.requestId, requestId: r.requestId });
    expect(sh.dirty).toBe(false);
    expect(store.getState().compose.active).toBe(null);
    expect(store.getState().toasts).toEqual([{ id: "send-" + r.requestId, kind: "progress", text: "Sending…" }]);
  });

  it("a second press while the first send is starting does nothing", async () => {
    const { store, api, composer } = setup();
    const d = deferred<{ sendId: string; messageId: string }>();
    api.send.mockReturnValueOnce(d.promise);
    const id = store.openSheet(req({ to: to("a@x.org") }));
    const first = composer.send(id);
    await composer.send(id);
    d.resolve({ sendId: "s1", messageId: "" });
    await first;
    expect(api.send).toHaveBeenCalledTimes(1);
  });

  it("a send right after an autosave waits for that save, so the copy it queued is one the delivery removes", async () => {
    const { store, api, composer, id, d, auto } = autosaveOut("quick words");
    composer.edit(id, { to: to("a@x.org") }, ["to"]);
    const sending = composer.send(id);
    await Promise.resolve();
    expect(api.send).not.toHaveBeenCalled(); // the save is still out
    expect(sheetOf(store, id).starting).toBe(true);
    // No second save starts while the send is starting.
    await composer.autosave();
    expect(api.saveDraft).toHaveBeenCalledTimes(1);
    d.resolve(undefined);
    await Promise.all([auto, sending]);
    expect(api.send).toHaveBeenCalledTimes(1);
    expect(api.send.mock.calls[0][0].text).toBe("quick words");
    expect(sheetOf(store, id).progress).toMatchObject({ phase: "queued" });
  });

  it("a progress event that came before Send returned is kept over the queued record", async () => {
    const { store, api, composer } = setup();
    const d = deferred<{ sendId: string; messageId: string }>();
    api.send.mockReturnValueOnce(d.promise);
    const r = req({ to: to("a@x.org") });
    const id = store.openSheet(r);
    const p = composer.send(id);
    store.updateSheet(id, { progress: { sendId: "s1", requestId: r.requestId, accountId: "a1", phase: "sending", message: "" } });
    d.resolve({ sendId: "s1", messageId: "" });
    await p;
    expect(sheetOf(store, id).progress?.phase).toBe("sending");
  });

  it.each([
    [{ code: "invalid", message: "bad recipient", retryable: false, field: "to[1]" }, { fieldErrors: { to: "bad recipient" } }],
    [{ code: "invalid", message: "no such account", retryable: false, field: "accountid" }, { fieldErrors: { from: "no such account" } }],
    [{ code: "network", message: "down", retryable: true }, { banner: "down" }],
  ])("a refused Send %j shows %j", async (err, want) => {
    const { store, api, composer } = setup();
    api.send.mockRejectedValueOnce(err);
    const id = store.openSheet(req({ to: to("a@x.org", "b@x.org") }));
    await composer.send(id);
    expect(sheetOf(store, id)).toMatchObject({ starting: false, ...want });
    expect(sheetOf(store, id).progress).toBeUndefined();
  });
});

describe("a send that fails later", () => {
  let deps: ReturnType<typeof createAppDeps>;
  let unwire: () => void;
  beforeEach(() => {
    deps = createAppDeps(createAppStore(null));
    deps.store.setAccounts([account("a1")]);
    unwire = wireEvents(deps);
  });
  afterEach(() => unwire());

  const failed = (requestId: string): SendProgress => ({
    sendId: "s-" + requestId,
    requestId,
    accountId: "a1",
    phase: "failed",
    message: "550 no such user",
    code: "serverRejected",
  });

  it("brings the sheet back under a fresh request id, dirty, so its draft saves land; Retry sends under that id once, after dismissing the old toast", async () => {
    const { store } = deps;
    const api = {
      send: vi.fn(async (r: ComposeRequest) => ({ sendId: "s-" + r.requestId, messageId: "" })),
      saveDraft: vi.fn(async (_r: ComposeRequest) => undefined),
      discard: vi.fn(async () => undefined),
    };
    const composer = createComposer({ store, api: api as never });
    const first = req({ to: to("fault-rcpt-550@x.org"), text: "body" });
    const id = store.openSheet(first);
    await composer.send(id);
    await emit("mail:send-progress", failed(first.requestId));

    const sh = sheetOf(store, id);
    expect(store.getState().compose.active).toBe(id);
    expect(sh.minimized).toBe(false);
    expect(sh.error).toMatchObject({ code: "serverRejected", message: "550 no such user", retryable: true });
    // The literal reading keeps the failed id: the composer then skips
    // every save of it and the sheet, not dirty, is never saved.
    expect(sh.request.requestId).not.toBe(first.requestId);
    expect(sh.dirty).toBe(true);
    expect(store.getState().toasts.map((t) => [t.id, t.kind, t.text, t.sticky])).toEqual([
      ["send-" + first.requestId, "error", "Send failed: 550 no such user", true],
    ]);

    await composer.autosave();
    expect(api.saveDraft).toHaveBeenCalledTimes(1);
    expect(api.saveDraft.mock.calls[0][0].requestId).toBe(sh.request.requestId);
    // Saves and the retry name the failed id, whose autosaved copies they take over.
    expect(api.saveDraft.mock.calls[0][0].replaces).toEqual([first.requestId]);

    composer.edit(id, { to: to("ok@x.org") }, ["to"]);
    await composer.send(id);
    expect(api.send).toHaveBeenCalledTimes(2);
    expect(api.send.mock.calls[1][0].requestId).toBe(sh.request.requestId);
    expect(api.send.mock.calls[1][0].replaces).toEqual([first.requestId]);
    expect(api.send.mock.calls[0][0].replaces).toBeUndefined();
    const ids = store.getState().toasts.map((t) => t.id);
    expect(ids).not.toContain("send-" + first.requestId);
    expect(ids).toContain("send-" + sh.request.requestId);
    expect(sheetOf(store, id).error).toBeUndefined();
  });

  it("a failure whose sheet was closed meanwhile is only the sticky toast", async () => {
    await emit("mail:send-progress", failed("gone"));
    expect(deps.store.getState().toasts).toMatchObject([{ id: "send-gone", kind: "error", sticky: true }]);
  });

  it.each([
    ["550 no such user", "Send failed: 550 no such user", "550 no such user"],
    ["", "Send failed", "Send failed"],
  ])("a failure with the message %j toasts %j; the sheet says Not sent: %s", async (message, toast, banner) => {
    const id = deps.store.openSheet(req({ requestId: "r-msg" }));
    await emit("mail:send-progress", { ...failed("r-msg"), message });
    expect(deps.store.getState().toasts.map((t) => t.text)).toEqual([toast]);
    expect(sheetOf(deps.store, id).error?.message).toBe(banner);
  });

  it.each([
    ["queued", "Queued…"],
    ["building", "Preparing message…"],
    ["connecting", "Connecting…"],
    ["sending", "Sending…"],
    ["appending", "Saving to Sent…"],
    ["whatever", "Sending…"],
  ])("phase %s reads %s", async (phase, text) => {
    await emit("mail:send-progress", { sendId: "s", requestId: "r", accountId: "a1", phase, message: "" });
    expect(deps.store.getState().toasts).toEqual([{ id: "send-r", kind: "progress", text }]);
  });

  it.each([
    ["250 OK queued", "Sent · 250 OK queued"],
    ["", "Sent"],
  ])("done with %j closes the sheet: %s", async (message, text) => {
    const id = deps.store.openSheet(req({ requestId: "r1" }));
    await emit("mail:send-progress", { sendId: "s", requestId: "r1", accountId: "a1", phase: "done", message });
    expect(deps.store.getState().compose.sheets[id]).toBeUndefined();
    expect(deps.store.getState().toasts).toEqual([{ id: "send-r1", kind: "info", text }]);
  });
});

describe("half-typed recipients", () => {
  it.each([
    ["minimise", (c: Composer, id: string) => c.minimise(id)],
    ["send", (c: Composer, id: string) => c.send(id)],
    ["manual save", (c: Composer, id: string) => c.saveDraft(id)],
  ])("are committed before %s", async (_what, act) => {
    const { store, composer } = setup();
    const id = store.openSheet(req({ text: "x" }));
    composer.pending.set(id, "to", "half@x.org");
    await act(composer, id);
    expect(sheetOf(store, id).request.to).toEqual(to("half@x.org"));
    expect(composer.pending.get(id, "to")).toBe("");
  });

  it("make a sheet count as not empty when its discard is asked for", () => {
    const { store, composer } = setup();
    const id = store.openSheet(req());
    composer.pending.set(id, "cc", "c@x.org");
    composer.requestDiscard(id);
    expect(sheetOf(store, id).confirmDiscard).toBe(true);
    expect(sheetOf(store, id).request.cc).toEqual(to("c@x.org"));
  });

  it("are saved by autosave without leaving the input, and the sheet stays dirty while the text changes", async () => {
    const { store, api, composer } = setup();
    const id = store.openSheet(req());
    composer.pending.set(id, "to", "half@x.org");
    store.updateSheet(id, { dirty: true });
    const d = deferred<undefined>();
    api.saveDraft.mockReturnValueOnce(d.promise);
    const run = composer.autosave();
    composer.pending.set(id, "to", "half@x.org, more");
    d.resolve(undefined);
    await run;
    expect(api.saveDraft.mock.calls[0][0].to).toEqual(to("half@x.org"));
    expect(composer.pending.get(id, "to")).toBe("half@x.org, more");
    expect(sheetOf(store, id).dirty).toBe(true);
  });
});

describe("autosave on the clock", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("saves an edited sheet once per period; never one unedited, empty, sending or already saving", async () => {
    const { store, api, composer } = setup();
    const stop = runAutosave(store, composer);
    const edited = store.openSheet(req({ subject: "edited" }));
    store.updateSheet(edited, { dirty: true });
    store.openSheet(req({ subject: "unedited" }));
    const empty = store.openSheet(req());
    store.updateSheet(empty, { dirty: true });
    const sending = store.openSheet(req({ subject: "sending" }));
    store.updateSheet(sending, { dirty: true, progress: { sendId: "s", requestId: "r", accountId: "a1", phase: "sending", message: "" } });
    const noAccount = store.openSheet(req({ subject: "no account", accountId: "" }));
    store.updateSheet(noAccount, { dirty: true });

    await vi.advanceTimersByTimeAsync(29_999);
    expect(api.saveDraft).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(api.saveDraft.mock.calls.map((c) => c[0].subject)).toEqual(["edited"]);
    expect(sheetOf(store, edited).dirty).toBe(false);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(api.saveDraft).toHaveBeenCalledTimes(1); // clean now
    stop();
  });

  it("skips a sheet whose save is still out, and keeps dirty when the request changed meanwhile", async () => {
    const { store, api, composer } = setup();
    const stop = runAutosave(store, composer);
    const id = store.openSheet(req({ subject: "s" }));
    store.updateSheet(id, { dirty: true });
    const d = deferred<undefined>();
    api.saveDraft.mockReturnValueOnce(d.promise);
    await vi.advanceTimersByTimeAsync(30_000);
    composer.edit(id, { text: "typed during the save" });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(api.saveDraft).toHaveBeenCalledTimes(1);
    d.resolve(undefined);
    await vi.advanceTimersByTimeAsync(0);
    expect(sheetOf(store, id).dirty).toBe(true);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(api.saveDraft).toHaveBeenCalledTimes(2);
    expect(api.saveDraft.mock.calls[1][0].text).toBe("typed during the save");
    stop();
  });

  it("a failed autosave is a console line, no toast; the timer stops with the last sheet", async () => {
    const { store, api, composer, log } = setup();
    const stop = runAutosave(store, composer);
    const id = store.openSheet(req({ subject: "s" }));
    store.updateSheet(id, { dirty: true });
    api.saveDraft.mockRejectedValueOnce({ code: "network", message: "down", retryable: true });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(log).toHaveBeenCalledWith("autosave failed", "down");
    expect(store.getState().toasts).toEqual([]);
    store.closeSheet(id);
    expect(vi.getTimerCount()).toBe(0);
    stop();
  });
});

describe("saving before the window closes", () => {
  type Quit = { __orvestaBeforeQuit?: (ms: unknown) => Promise<string[]> };
  const hook = () => (globalThis as unknown as Quit).__orvestaBeforeQuit;

  it("saves each sheet holding unsaved text, typed recipients included, and names the ones it could not", async () => {
    vi.useFakeTimers();
    try {
      const { store, api, composer } = setup();
      const stop = runAutosave(store, composer);
      const typed = store.openSheet(req({ subject: "typed" }));
      composer.edit(typed, { text: "words since the last autosave" });
      const recipient = store.openSheet(req({ subject: "recipient only" }));
      composer.pending.set(recipient, "to", "half@x.org");
      store.openSheet(req({ subject: "unedited" }));
      const sending = store.openSheet(req({ subject: "sending" }));
      store.updateSheet(sending, { dirty: true, progress: { sendId: "s", requestId: "r", accountId: "a1", phase: "sending", message: "" } });
      const noAccount = store.openSheet(req({ subject: "no account", accountId: "" }));
      store.updateSheet(noAccount, { dirty: true });
      const refused = store.openSheet(req({ subject: "refused" }));
      store.updateSheet(refused, { dirty: true });
      const slow = store.openSheet(req({ subject: "slow" }));
      store.updateSheet(slow, { dirty: true });
      const never = deferred<undefined>();
      api.saveDraft.mockImplementation(async (r: ComposeRequest) => {
        if (r.subject === "refused") throw { code: "network", message: "down", retryable: true };
        if (r.subject === "slow") return never.promise;
        return undefined;
      });

      const answer = hook()!(4000);
      await vi.advanceTimersByTimeAsync(4000);
      expect((await answer).sort()).toEqual(["no account: no account to save it in", "refused: down", "slow: still saving when the time ran out"]);
      const saved = api.saveDraft.mock.calls.map((c) => c[0] as ComposeRequest);
      expect(saved.map((r) => r.subject).sort()).toEqual(["recipient only", "refused", "slow", "typed"]);
      expect(saved.find((r) => r.subject === "typed")!.text).toBe("words since the last autosave");
      expect(saved.find((r) => r.subject === "recipient only")!.to).toEqual(to("half@x.org"));
      expect(sheetOf(store, typed).dirty).toBe(false);
      stop();
      expect(hook()).toBeUndefined();
    } finally {
      vi.useRealTimers();
    }
  });

  it("waits for an autosave under way, then saves what was typed after it began", async () => {
    const { store, api, composer, id, d, auto } = autosaveOut("first");
    composer.edit(id, { text: "first, then more" });
    const answer = composer.saveAll(4000);
    d.resolve(undefined);
    await auto;
    expect(await answer).toEqual([]);
    expect(api.saveDraft.mock.calls.map((c) => c[0].text)).toEqual(["first", "first, then more"]);
    expect(sheetOf(store, id).dirty).toBe(false);
  });
});

describe("manual save and discarding", () => {
  it.each([
    [undefined, { kind: "info", text: "Draft saved" }],
    [{ code: "network", message: "down", retryable: true }, { kind: "error", text: "Couldn't save the draft: down" }],
  ])("saving with failure %j toasts %j", async (err, toast) => {
    const { store, api, composer } = setup();
    if (err) api.saveDraft.mockRejectedValueOnce(err);
    const id = store.openSheet(req({ subject: "s" }));
    await composer.saveDraft(id);
    expect(store.getState().toasts).toMatchObject([toast]);
    expect(sheetOf(store, id).saving).toBe(false);
  });

  it.each([
    ["an empty new message", {}, "discarded", false],
    ["a sheet with text", { text: "x" }, "asks", true],
    ["an empty sheet with a saved draft", { draftRef: { accountId: "a1", folderId: 3, uid: 9 } }, "asks", true],
  ])("%s: %s", async (_name, over, outcome, asksService) => {
    const { store, api, composer } = setup();
    const id = store.openSheet(req(over as Partial<ComposeRequest>));
    composer.requestDiscard(id);
    if (outcome === "discarded") {
      expect(store.getState().compose.sheets[id]).toBeUndefined();
    } else {
      expect(sheetOf(store, id).confirmDiscard).toBe(true);
      await composer.discard(id);
      expect(store.getState().compose.sheets[id]).toBeUndefined();
    }
    expect(api.discard).toHaveBeenCalledTimes(asksService ? 1 : 0);
  });

  it("discarding an autosaved sheet removes what it saved, after the save still out; the service gets the request with the ids it replaces", async () => {
    const { store, api, composer, id, d, auto } = autosaveOut("words", "autosaved");
    store.updateSheet(id, { progress: { sendId: "s", requestId: "failed-id", accountId: "a1", phase: "failed", message: "" } });
    composer.requestDiscard(id);
    expect(sheetOf(store, id).confirmDiscard).toBe(true);
    const gone = composer.discard(id);
    expect(store.getState().compose.sheets[id]).toBeUndefined();
    await Promise.resolve();
    expect(api.discard).not.toHaveBeenCalled(); // the save is still out
    d.resolve(undefined);
    await Promise.all([auto, gone]);
    expect(api.discard).toHaveBeenCalledTimes(1);
    const sent = api.discard.mock.calls[0][0] as ComposeRequest;
    expect(sent.requestId).toBe(api.saveDraft.mock.calls[0][0].requestId);
    expect(sent.replaces).toEqual(["failed-id"]);
    expect(sent.draftRef).toBeUndefined();
  });

  it.each([
    ["an empty sheet never saved", {}, false],
    ["a sheet without an account", { text: "typed", accountId: "" }, false],
    // Saved, maybe, by the page before this one (a sheet brought back).
    ["a sheet with content not saved by this page", { text: "typed" }, true],
  ])("discarding %s asks the service: %s", async (_name, over, asks) => {
    const { store, api, composer } = setup();
    const id = store.openSheet(req(over as Partial<ComposeRequest>));
    await composer.discard(id);
    expect(api.discard).toHaveBeenCalledTimes(asks ? 1 : 0);
  });

  it("Save draft while an autosave runs: spinner, then what was typed since is saved and told", async () => {
    const { store, api, composer, id, d, auto } = autosaveOut("first");
    composer.edit(id, { text: "first, then more" });
    const manual = composer.saveDraft(id);
    expect(sheetOf(store, id).saving).toBe(true);
    d.resolve(undefined);
    await Promise.all([auto, manual]);
    expect(api.saveDraft.mock.calls.map((c) => c[0].text)).toEqual(["first", "first, then more"]);
    expect(store.getState().toasts).toMatchObject([{ kind: "info", text: "Draft saved" }]);
    expect(sheetOf(store, id).saving).toBe(false);
    expect(sheetOf(store, id).dirty).toBe(false);
  });

  it.each([
    ["succeeded: nothing is saved twice", false, 1],
    ["failed: the manual save takes it again", true, 2],
  ])("Save draft with nothing typed after a running autosave that %s", async (_name, fails, saves) => {
    const { store, api, composer, id, d, auto } = autosaveOut("all of it");
    const manual = composer.saveDraft(id);
    if (fails) d.reject({ code: "network", message: "down", retryable: true });
    else d.resolve(undefined);
    await Promise.all([auto, manual]);
    expect(api.saveDraft).toHaveBeenCalledTimes(saves);
    expect(store.getState().toasts.map((t) => t.text)).toEqual(["Draft saved"]);
    expect(sheetOf(store, id)).toMatchObject({ saving: false, dirty: false });
  });

  it("a draft that cannot be deleted is a toast", async () => {
    const { store, api, composer } = setup();
    api.discard.mockRejectedValueOnce({ code: "network", message: "down", retryable: true });
    const id = store.openSheet(req({ draftRef: { accountId: "a1", folderId: 3, uid: 9 } }));
    await composer.discard(id);
    expect(store.getState().toasts).toMatchObject([{ kind: "error", text: "Couldn't delete the draft: down" }]);
  });
});
