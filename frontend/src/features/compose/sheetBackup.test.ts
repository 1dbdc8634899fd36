// The copies the page keeps in the program for its own restart: written at
// most once a second while the sheets or the view change, never before what
// was kept has been read, dropped with the last sheet and by a load that is
// no restart; the sheets and the view come back from them on a restart.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { newComposeRequest } from "../../api/facades";
import { createKeeper, type KeepApi } from "../../page/keeper";
import { keepView, VIEW_KEY } from "../../app/viewKeep";
import type { ComposeRequest, SendProgress } from "../../generated/models";
import { createAppStore, type AppStore } from "../../store/appStore";
import { messageKey } from "../../store/keys";
import { account, folder } from "../../testing/fixtures";
import { createPendingInputs, type PendingInputs } from "./pending";
import { keepSheets, RESTORED_TOAST, SHEETS_KEY, type StatesApi } from "./sheetBackup";

vi.mock("../../bridge/runtime", () => ({
  callByID: () => Promise.reject(new Error("no bridge in this test")),
  releaseEvents: () => {},
  onEvent: () => () => {},
}));

// The program's side: the kept texts, and every write.
function fakeProgram(initial: Record<string, string> = {}) {
  const kept = new Map(Object.entries(initial));
  const writes: { key: string; text: string }[] = [];
  let reads = 0;
  let readGate: Promise<void> = Promise.resolve();
  const api: KeepApi = {
    keep: ((key: string, text: string) => {
      writes.push({ key, text });
      if (text) kept.set(key, text);
      else kept.delete(key);
      return Promise.resolve();
    }) as KeepApi["keep"],
    kept: ((key: string) => {
      reads++;
      return readGate.then(() => kept.get(key) ?? "");
    }) as KeepApi["kept"],
  };
  return {
    api,
    kept,
    writes,
    reads: () => reads,
    holdReads(p: Promise<void>) {
      readGate = p;
    },
  };
}

const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

// The composer's side: nothing sent or discarded under any request id.
const nothingKnown: StatesApi = {
  states: ((ids: string[]) => Promise.resolve(ids.map((requestId) => ({ requestId, state: "unknown" })))) as StatesApi["states"],
};

function withText(req: ComposeRequest, text: string): ComposeRequest {
  return { ...req, text };
}

let store: AppStore;
let pending: PendingInputs;
beforeEach(() => {
  vi.useFakeTimers();
  store = createAppStore(null);
  store.setAccounts([account("a1")]);
  pending = createPendingInputs();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("the kept sheets", () => {
  it("are written at most once a second while typing goes on, each write with what is there then", async () => {
    const program = fakeProgram();
    const stop = keepSheets(store, pending, { api: program.api, delayMs: 1000, restarted: true });
    await settle();
    const id = store.openSheet(newComposeRequest(store.getState().accounts.a1, ["bob@example.com"]));
    let text = "";
    // 30 keys 100 ms apart: three seconds of typing.
    for (let i = 0; i < 30; i++) {
      text += "x";
      store.updateSheet(id, { request: withText(store.getState().compose.sheets[id].request, text), dirty: true });
      await vi.advanceTimersByTimeAsync(100);
    }
    const sheetWrites = program.writes.filter((w) => w.key === SHEETS_KEY);
    expect(sheetWrites.length).toBeGreaterThanOrEqual(2);
    expect(sheetWrites.length).toBeLessThanOrEqual(3);
    await vi.advanceTimersByTimeAsync(1000);
    const last = JSON.parse(program.kept.get(SHEETS_KEY)!);
    expect(last.sheets).toHaveLength(1);
    expect(last.sheets[0].request.text).toBe(text);
    expect(last.sheets[0].request.to).toEqual([{ name: "", address: "bob@example.com" }]);
    stop();
  });

  it("take the recipient text typed but not yet a chip, and a sheet being sent with its send; the last sheet closed drops them", async () => {
    const program = fakeProgram();
    const stop = keepSheets(store, pending, { api: program.api, delayMs: 1000, restarted: true });
    await settle();
    const a = store.openSheet(newComposeRequest(store.getState().accounts.a1));
    const b = store.openSheet(newComposeRequest(store.getState().accounts.a1));
    pending.set(a, "to", "carol@example.com");
    store.updateSheet(b, { progress: { phase: "sending", sendId: "s", requestId: "r", accountId: "a1", message: "" } });
    await vi.advanceTimersByTimeAsync(1000);
    const copy = JSON.parse(program.kept.get(SHEETS_KEY)!);
    expect(copy.sheets.map((s: { request: ComposeRequest }) => s.request.to)).toEqual([[{ name: "", address: "carol@example.com" }], []]);
    expect(copy.sheets.map((s: { progress?: SendProgress }) => s.progress?.phase)).toEqual([undefined, "sending"]);

    store.closeSheet(a);
    store.closeSheet(b);
    await vi.advanceTimersByTimeAsync(1000);
    expect(program.kept.has(SHEETS_KEY)).toBe(false);
    expect(program.writes.at(-1)).toEqual({ key: SHEETS_KEY, text: "" });
    stop();
  });

  it("come back after a restart: every sheet, the open one open, with a notice; nothing is written before they were read", async () => {
    const first = fakeProgram();
    const stop1 = keepSheets(store, pending, { api: first.api, delayMs: 1000, restarted: true });
    await settle();
    const open = store.openSheet({ ...newComposeRequest(store.getState().accounts.a1, ["x@example.com"]), subject: "Plans" });
    store.updateSheet(open, { request: withText(store.getState().compose.sheets[open].request, "first draft"), dirty: true, showCc: true });
    const other = store.openSheet({ ...newComposeRequest(store.getState().accounts.a1), subject: "Other" });
    store.setActiveSheet(open);
    await vi.advanceTimersByTimeAsync(1000);
    stop1();
    expect(other).toBeTruthy();

    // A new page: its store is empty; the read of the copy is slow, and a
    // sheet opened meanwhile must not replace the copy.
    const second = fakeProgram(Object.fromEntries(first.kept));
    let release!: () => void;
    second.holdReads(new Promise<void>((r) => (release = r)));
    const next = createAppStore(null);
    next.setAccounts([account("a1")]);
    const stop2 = keepSheets(next, createPendingInputs(), { api: second.api, compose: nothingKnown, delayMs: 1000, restarted: true });
    const early = next.openSheet(newComposeRequest(next.getState().accounts.a1));
    await vi.advanceTimersByTimeAsync(1500);
    expect(second.writes).toEqual([]);
    release();
    await settle();

    const sheets = Object.values(next.getState().compose.sheets);
    expect(sheets.map((s) => s.request.subject).sort()).toEqual(["", "Other", "Plans"]);
    const plans = sheets.find((s) => s.request.subject === "Plans")!;
    expect(plans).toMatchObject({ dirty: true, minimized: false, showCc: true });
    expect(plans.request.text).toBe("first draft");
    expect(plans.request.to).toEqual([{ name: "", address: "x@example.com" }]);
    expect(next.getState().compose.active).toBe(plans.id);
    expect(next.getState().toasts.map((t) => t.text)).toEqual([RESTORED_TOAST]);
    // The sheet opened during the read is kept with the restored ones.
    await vi.advanceTimersByTimeAsync(1000);
    const copy = JSON.parse(second.kept.get(SHEETS_KEY)!);
    expect(copy.sheets).toHaveLength(3);
    expect(early).toBeTruthy();
    stop2();
  });

  it("a load that is no restart drops the kept sheets and the view and brings nothing back", async () => {
    const kept = { [SHEETS_KEY]: JSON.stringify({ v: 1, sheets: [{ request: newComposeRequest(null), dirty: true, active: true }] }), [VIEW_KEY]: '{"query":{"accountId":"a1","folderId":7},"selected":null}' };
    const program = fakeProgram(kept);
    const stopSheets = keepSheets(store, pending, { api: program.api, delayMs: 1000, restarted: false });
    const stopView = keepView(store, { api: program.api, delayMs: 1000, restarted: false });
    store.setFolders("a1", [folder("a1", 1, "inbox"), folder("a1", 7)]);
    store.setBooted(true);
    await vi.advanceTimersByTimeAsync(3000);
    expect(program.kept.size).toBe(0);
    expect(program.reads()).toBe(0);
    expect(Object.keys(store.getState().compose.sheets)).toEqual([]);
    expect(store.getState().toasts).toEqual([]);
    expect(store.getState().view.query.folderId).not.toBe(7);
    stopSheets();
    stopView();
  });

  it("nothing kept: no sheet, no notice, nothing written", async () => {
    const program = fakeProgram();
    const stop = keepSheets(store, pending, { api: program.api, delayMs: 1000, restarted: true });
    await vi.advanceTimersByTimeAsync(3000);
    expect(program.reads()).toBe(1);
    expect(program.writes).toEqual([]);
    expect(store.getState().toasts).toEqual([]);
    stop();
  });
});

describe("the keeper", () => {
  it("writes one change at a time, in order, the last text last", async () => {
    let resolveWrite: (() => void) | null = null;
    const written: string[] = [];
    const api: KeepApi = {
      keep: ((_k: string, text: string) => {
        written.push(text);
        return new Promise<void>((r) => (resolveWrite = r));
      }) as KeepApi["keep"],
      kept: (() => Promise.resolve("")) as unknown as KeepApi["kept"],
    };
    let value = "a";
    const k = createKeeper({ key: "k", read: () => value, api, delayMs: 1000 });
    k.changed();
    await vi.advanceTimersByTimeAsync(1000);
    expect(written).toEqual(["a"]);
    value = "b";
    k.changed();
    await vi.advanceTimersByTimeAsync(3000);
    expect(written).toEqual(["a"]); // the first is still being written
    value = "c";
    resolveWrite!();
    await vi.advanceTimersByTimeAsync(1000);
    expect(written).toEqual(["a", "c"]);
    resolveWrite!();
    await vi.advanceTimersByTimeAsync(1000);
    k.changed();
    await vi.advanceTimersByTimeAsync(1000);
    expect(written).toEqual(["a", "c"]); // unchanged text: not written again
    k.stop();
  });
});

describe("the kept view", () => {
  function booted(s: AppStore) {
    s.setFolders("a1", [folder("a1", 1, "inbox"), folder("a1", 7)]);
    s.setQuery({ accountId: "a1", folderId: 1, unreadOnly: false, flaggedOnly: false }, { navigate: false });
    s.setBooted(true);
  }

  it("comes back after the boot: the folder and the open message; a folder that is gone leaves the boot's view", async () => {
    const first = fakeProgram();
    const stop1 = keepView(store, { api: first.api, delayMs: 1000, restarted: true });
    booted(store);
    await settle();
    store.navigate({ type: "openAccount", accountId: "a1", inboxId: 1 });
    store.setQuery({ accountId: "a1", folderId: 7, unreadOnly: false, flaggedOnly: false });
    store.select(messageKey("a1", 7, 42));
    await vi.advanceTimersByTimeAsync(1000);
    stop1();
    expect(JSON.parse(first.kept.get(VIEW_KEY)!)).toMatchObject({ query: { accountId: "a1", folderId: 7 }, selected: messageKey("a1", 7, 42) });

    const next = createAppStore(null);
    next.setAccounts([account("a1")]);
    const second = fakeProgram(Object.fromEntries(first.kept));
    const stop2 = keepView(next, { api: second.api, delayMs: 1000, restarted: true });
    await settle();
    expect(next.getState().view.query.folderId).toBe(0); // not before the boot
    booted(next);
    await settle();
    expect(next.getState().view.query).toEqual({ accountId: "a1", folderId: 7, unreadOnly: false, flaggedOnly: false });
    expect(next.getState().view.selected).toBe(messageKey("a1", 7, 42));
    expect(next.getState().desktopDrill).toBe(true);
    stop2();

    const gone = createAppStore(null);
    gone.setAccounts([account("a1")]);
    const third = fakeProgram({ [VIEW_KEY]: JSON.stringify({ query: { accountId: "a1", folderId: 99, unreadOnly: false, flaggedOnly: false }, selected: null }) });
    const stop3 = keepView(gone, { api: third.api, delayMs: 1000, restarted: true });
    booted(gone);
    await settle();
    expect(gone.getState().view.query.folderId).toBe(1);
    stop3();
  });
});
