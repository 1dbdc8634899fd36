import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installTransport, releaseEvents } from "../bridge/runtime";
import { newComposeRequest } from "../api/facades";
import { isSending, sendFailed, type Sheet } from "../features/compose/composer";
import { createPendingInputs } from "../features/compose/pending";
import { keepSheets } from "../features/compose/sheetBackup";
import { FetchLedger } from "../store/fetchLedger";
import { createLogoStore } from "../features/common/logos";
import { createMailActions } from "../features/actions/mailActions";
import type { MutedAlertsStore } from "../features/sidebar/mutedAlerts";
import { createRefusedActionStore } from "../features/actions/refusedActions";
import type { Folder } from "../generated/models";
import { methodId } from "../lib/fnv";
import { createAppStore, type AppStore } from "../store/appStore";
import { listKey, messageKey } from "../store/keys";
import { FakeTransport, account, deferred, folder, status, summary, tick } from "../testing/fixtures";
import { askBootReadsEarly, boot } from "./boot";
import { FolderReads } from "../page/folderReads";
import { wireEvents, type Notifier } from "./handlers";
import { StatusReads } from "../page/statusReads";

let transport: FakeTransport;
let store: AppStore;
let unwire: () => void;
let muted: Set<string>;
let notifier: Notifier & { shown: string[]; requested: number };
let folderReads: FolderReads;
let statusReads: StatusReads;
let refused: ReturnType<typeof createRefusedActionStore>;

const FOLDERS = methodId("MailService", "Folders");
const LIST = methodId("AccountService", "List");
const STATUSES = methodId("AccountService", "Statuses");
const SITE = methodId("AccountService", "SiteConfig");
const PLATFORM = methodId("AccountService", "Platform");

function setup(answers: [number, (a: unknown[]) => unknown][] = []) {
  transport = new FakeTransport(new Map(answers));
  installTransport(transport);
  store = createAppStore(null);
  muted = new Set();
  const mutedStore: MutedAlertsStore = {
    isMuted: (id) => muted.has(id),
    setAlerts: () => {},
    getState: () => ({ muted }),
    subscribe: () => () => {},
  };
  notifier = {
    shown: [],
    requested: 0,
    hasFocus: () => false,
    permission: () => "granted",
    request() {
      notifier.requested++;
    },
    show(title) {
      notifier.shown.push(title);
    },
  };
  folderReads = new FolderReads();
  statusReads = new StatusReads();
  refused = createRefusedActionStore();
  unwire = wireEvents({
    store,
    actions: createMailActions({ store }),
    muted: mutedStore,
    refused,
    logos: createLogoStore(),
    ledger: new FetchLedger(),
    notifier,
    folderReads,
    statusReads,
  });
}

function emit(name: string, data: unknown) {
  transport.emit(name, data);
}

beforeEach(() => {
  (globalThis as { localStorage?: unknown }).localStorage = undefined;
});
afterEach(() => {
  unwire?.();
  installTransport(null);
});

describe("events emitted before the page subscribed", () => {
  it("an interrupted send settled at start-up still reaches the user", () => {
    const t = new FakeTransport();
    installTransport(t);
    // Emitted by the program before the interface mounted.
    t.emit("mail:send-progress", { sendId: "s1", requestId: "r1", accountId: "a", phase: "failed", message: "interrupted", code: "cancelled" });
    store = createAppStore(null);
    unwire = wireEvents({
      store,
      actions: createMailActions({ store }),
      muted: { isMuted: () => false, setAlerts: () => {}, getState: () => ({ muted: new Set() }), subscribe: () => () => {} },
      refused: createRefusedActionStore(),
      logos: createLogoStore(),
      ledger: new FetchLedger(),
      folderReads: new FolderReads(),
      statusReads: new StatusReads(),
    });
    releaseEvents();
    expect(store.getState().toasts).toMatchObject([{ id: "send-r1", kind: "error", text: "Send failed: interrupted", sticky: true }]);
  });
});

describe("account status", () => {
  it("two error statuses in a row give one toast; the account's syncing entries are cleared", () => {
    setup();
    releaseEvents();
    store.setAccounts([account("a1", { name: "Work" })]);
    store.setSyncing(3, { accountId: "a1", folderId: 3, phase: "headers", done: 0, total: 0 });
    const toast = vi.spyOn(store, "toast");
    emit("mail:account-status", status("a1", "error", { error: "connection refused" }));
    emit("mail:account-status", status("a1", "error", { error: "connection refused" }));
    expect(toast).toHaveBeenCalledTimes(1);
    expect(store.getState().toasts[0]).toMatchObject({ id: "status-a1", text: "Work: connection refused", sticky: false });
    expect(store.getState().syncing).toEqual({});
  });

  it.each([
    ["authFailed", "", "Account: login failed", true],
    ["error", "", "Account: connection error", false],
  ])("state %s without an error text", (state, error, text, sticky) => {
    setup();
    releaseEvents();
    emit("mail:account-status", status("x", state, { error }));
    expect(store.getState().toasts[0]).toMatchObject({ text, sticky, action: { label: "Open account" } });
  });
});

describe("statuses read by the boot while events arrive", () => {
  // The boot's reads are asked for, then the held events are released (as
  // the application does), then the reads answer with what the engine said
  // when it answered them.
  async function bootThrough(held: [string, string][], answered: { statuses: [string, string][]; embedded: [string, string][] }) {
    const statuses = deferred<unknown>();
    const list = deferred<unknown>();
    setup([
      [LIST, () => list.promise],
      [STATUSES, () => statuses.promise],
      [SITE, () => null],
      [PLATFORM, () => null],
      [FOLDERS, () => []],
    ]);
    for (const [id, state] of held) emit("mail:account-status", status(id, state));
    const done = boot({ store, folderReads, statusReads });
    releaseEvents();
    const carried = new Map(answered.embedded);
    list.resolve(["a", "b"].map((id, i) => account(id, { position: i, status: carried.has(id) ? status(id, carried.get(id)!) : undefined })));
    statuses.resolve(answered.statuses.map(([id, state]) => status(id, state)));
    await done;
    return Object.fromEntries(Object.entries(store.getState().statuses).map(([id, st]) => [id, st.state]));
  }

  it.each([
    // The fault seen: "online" released, then the read's older "connecting" stored over it.
    ["an event released after the read was asked wins over the read", [["a", "online"]], [["a", "connecting"]], [], { a: "online" }],
    ["and over the status an account list carries", [["a", "online"]], [], [["a", "connecting"]], { a: "online" }],
    ["the last of several events stays", [["a", "connecting"], ["a", "syncing"], ["a", "online"]], [["a", "connecting"]], [["a", "connecting"]], { a: "online" }],
    ["only the account the events name keeps its own", [["a", "online"]], [["a", "connecting"], ["b", "offline"]], [["b", "connecting"]], { a: "online", b: "offline" }],
    ["without events the reads are stored", [], [["a", "syncing"]], [["b", "connecting"]], { a: "syncing", b: "connecting" }],
  ] as [string, [string, string][], [string, string][], [string, string][], Record<string, string>][])("%s", async (_, held, statuses, embedded, want) => {
    expect(await bootThrough(held, { statuses, embedded })).toEqual(want);
  });

  it("an event applied before the reads were asked for is replaced by them", async () => {
    setup([
      [LIST, () => [account("a")]],
      [STATUSES, () => [status("a", "online")]],
      [SITE, () => null],
      [PLATFORM, () => null],
      [FOLDERS, () => []],
    ]);
    releaseEvents();
    emit("mail:account-status", status("a", "connecting"));
    await boot({ store, folderReads, statusReads });
    expect(store.getState().statuses.a.state).toBe("online");
  });

  it("an event that comes after the reads were stored is applied as usual", async () => {
    setup([
      [LIST, () => [account("a")]],
      [STATUSES, () => [status("a", "connecting")]],
      [SITE, () => null],
      [PLATFORM, () => null],
      [FOLDERS, () => []],
    ]);
    releaseEvents();
    await boot({ store, folderReads, statusReads });
    emit("mail:account-status", status("a", "online"));
    expect(store.getState().statuses.a.state).toBe("online");
  });
});

describe("folder reads that answer out of order", () => {
  it("an older list answering last is not stored", async () => {
    const answers: ReturnType<typeof deferred<Folder[]>>[] = [];
    setup([[FOLDERS, () => {
      const d = deferred<Folder[]>();
      answers.push(d);
      return d.promise;
    }]]);
    releaseEvents();
    emit("mail:folders-changed", { accountId: "a" });
    emit("mail:folders-changed", { accountId: "a" });
    await tick();
    answers[1].resolve([folder("a", 1, "inbox"), folder("a", 2, "archive")]);
    await tick();
    answers[0].resolve([folder("a", 1, "inbox")]);
    await tick();
    await tick();
    expect(store.getState().foldersByAccount.a).toEqual([1, 2]);
  });

  it("a boot read overtaken by a folders-changed read keeps the newer list", async () => {
    const answers: ReturnType<typeof deferred<Folder[]>>[] = [];
    setup([
      [LIST, () => [account("a")]],
      [STATUSES, () => []],
      [SITE, () => null],
      [PLATFORM, () => ({ os: "linux", mobile: false })],
      [FOLDERS, () => {
        const d = deferred<Folder[]>();
        answers.push(d);
        return d.promise;
      }],
    ]);
    releaseEvents();
    const done = boot({ store, folderReads });
    while (answers.length < 1) await tick();
    emit("mail:folders-changed", { accountId: "a" });
    while (answers.length < 2) await tick();
    answers[1].resolve([folder("a", 1, "inbox"), folder("a", 5)]);
    await tick();
    answers[0].resolve([folder("a", 1, "inbox")]);
    await done;
    expect(store.getState().foldersByAccount.a).toEqual([1, 5]);
    expect(store.getState().view.query).toMatchObject({ accountId: "a", folderId: 1 });
    expect(store.getState().booted).toBe(true);
  });

  // Two overlapping reads of one account: the older one started by the boot
  // (or by an earlier folders-changed), the newer by a folders-changed.
  const OLD = [1];
  const NEW = [1, 5];
  const cases: [older: "ok" | "fail", newer: "ok" | "fail", answering: "older first" | "newer first", boot: number[] | undefined, event: number[] | undefined][] = [
    ["ok", "fail", "older first", OLD, OLD],
    ["ok", "fail", "newer first", OLD, OLD],
    ["fail", "ok", "older first", NEW, NEW],
    ["fail", "ok", "newer first", NEW, NEW],
    ["ok", "ok", "older first", NEW, NEW],
    ["ok", "ok", "newer first", NEW, NEW],
    // The boot counts a failed read as no folders; a folders-changed read stores nothing.
    ["fail", "fail", "older first", [], undefined],
    ["fail", "fail", "newer first", [], undefined],
  ];
  for (const first of ["boot", "event"] as const) {
    it.each(cases)(`${first} read %s, newer read %s, %s`, async (older, newer, answering, ...expected) => {
      const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
      const answers: ReturnType<typeof deferred<Folder[]>>[] = [];
      setup([
        [LIST, () => [account("a")]],
        [STATUSES, () => []],
        [SITE, () => null],
        [PLATFORM, () => null],
        [FOLDERS, () => {
          const d = deferred<Folder[]>();
          answers.push(d);
          return d.promise;
        }],
      ]);
      releaseEvents();
      let done: Promise<void> = Promise.resolve();
      if (first === "boot") done = boot({ store, folderReads });
      else {
        store.setAccounts([account("a")]);
        emit("mail:folders-changed", { accountId: "a" });
      }
      while (answers.length < 1) await tick();
      emit("mail:folders-changed", { accountId: "a" });
      while (answers.length < 2) await tick();
      const outcome = [older, newer];
      const lists = [OLD, NEW];
      for (const i of answering === "older first" ? [0, 1] : [1, 0]) {
        if (outcome[i] === "ok") answers[i].resolve(lists[i].map((id) => folder("a", id, id === 1 ? "inbox" : "")));
        else answers[i].reject({ code: "network", message: "connection reset", retryable: true });
        await tick();
        await tick();
      }
      await done;
      expect(store.getState().foldersByAccount.a).toEqual(expected[first === "boot" ? 0 : 1]);
      warn.mockRestore();
    });
  }

  it("the viewed folder disappearing moves the view to the inbox without navigating", async () => {
    setup([[FOLDERS, () => [folder("a", 1, "inbox")]]]);
    releaseEvents();
    store.setQuery({ accountId: "a", folderId: 9, unreadOnly: false, flaggedOnly: false }, { navigate: false });
    emit("mail:folders-changed", { accountId: "a" });
    await tick();
    await tick();
    expect(store.getState().view.query.folderId).toBe(1);
  });
});

describe("send progress", () => {
  const ev = (o: Record<string, unknown>) => ({ sendId: "s1", requestId: "r1", accountId: "a", phase: "queued", message: "", ...o });

  it("phases update one toast per send; done closes the sheet", () => {
    setup();
    releaseEvents();
    const sheet = store.openSheet({ requestId: "r1" } as never);
    emit("mail:send-progress", ev({ phase: "building" }));
    expect(store.getState().toasts).toMatchObject([{ id: "send-r1", kind: "progress", text: "Preparing message…" }]);
    emit("mail:send-progress", ev({ phase: "done", message: "250 OK" }));
    expect(store.getState().toasts).toMatchObject([{ id: "send-r1", kind: "info", text: "Sent · 250 OK" }]);
    expect(store.getState().compose.sheets[sheet]).toBeUndefined();
  });

  it("a failed send whose sheet was closed meanwhile: only the sticky toast", () => {
    setup();
    releaseEvents();
    emit("mail:send-progress", ev({ phase: "failed", message: "550 rejected", code: "serverRejected" }));
    expect(store.getState().toasts).toMatchObject([{ kind: "error", text: "Send failed: 550 rejected", sticky: true }]);
    expect(store.getState().compose.sheets).toEqual({});
  });

  it("a failed send keeps the sheet with its error, in front", () => {
    setup();
    releaseEvents();
    const sheet = store.openSheet({ requestId: "r1" } as never);
    store.openSheet({ requestId: "other" } as never);
    emit("mail:send-progress", ev({ phase: "failed", message: "" }));
    const s = store.getState();
    expect(s.compose.active).toBe(sheet);
    expect(s.compose.sheets[sheet]).toMatchObject({ minimized: false, error: { code: "internal", message: "Send failed", retryable: true, accountId: "a" } });
  });

  it("a Sent-copy failure (empty request id) of a delivered message never reads 'Send failed'", () => {
    setup();
    releaseEvents();
    const sheet = store.openSheet({ requestId: "" } as never); // a sheet whose request id is still empty
    emit("mail:send-progress", ev({ phase: "done", message: "250 OK" }));
    emit("mail:send-progress", ev({ requestId: "", phase: "failed", message: "mailbox full", code: "serverRejected" }));
    const s = store.getState();
    expect(s.toasts).toMatchObject([{ id: "send-r1", kind: "error", text: "Sent, but the copy wasn't saved to Sent: mailbox full" }]);
    expect(s.compose.sheets[sheet]).toMatchObject({ minimized: false });
    expect(s.compose.sheets[sheet].error).toBeUndefined();
  });

  it("a Sent-copy failure of a send this page never saw gets a toast of its own", () => {
    setup();
    releaseEvents();
    emit("mail:send-progress", ev({ sendId: "s9", requestId: "", phase: "failed", message: "no Sent folder" }));
    expect(store.getState().toasts).toMatchObject([{ id: "send-copy-s9", text: "Sent, but the copy wasn't saved to Sent: no Sent folder" }]);
  });
});

describe("new mail", () => {
  it("count 1 and a preview without subject", () => {
    setup();
    releaseEvents();
    store.setAccounts([account("a", { name: "Work" })]);
    emit("mail:new-mail", { accountId: "a", folderId: 7, count: 1, preview: [summary("a", 7, 3, { subject: "", snippet: "hi" })] });
    const t = store.getState().toasts[0];
    expect(t.text).toBe("1 new message in Work · (no subject)");
    expect(notifier.shown).toEqual([t.text]);
    t.action!.onClick();
    expect(store.getState().view).toMatchObject({ query: { accountId: "a", folderId: 7 }, selected: "a/7/3" });
  });

  it("a muted account shows nothing", () => {
    setup();
    releaseEvents();
    muted.add("a");
    emit("mail:new-mail", { accountId: "a", folderId: 7, count: 3, preview: [] });
    expect(store.getState().toasts).toEqual([]);
    expect(notifier.shown).toEqual([]);
  });
});

describe("removals, sync progress, action failures", () => {
  it("removing the selected message clears the selection with a toast", () => {
    setup();
    releaseEvents();
    const key = listKey({ accountId: "a", folderId: 7, unreadOnly: false, flaggedOnly: false });
    store.setQuery({ accountId: "a", folderId: 7, unreadOnly: false, flaggedOnly: false });
    store.appendPage(key, [summary("a", 7, 1), summary("a", 7, 2)], {});
    store.select(messageKey("a", 7, 2));
    emit("mail:messages-removed", { accountId: "a", folderId: 7, uids: [2], all: false });
    expect(store.getState().view.selected).toBeNull();
    expect(store.getState().toasts.map((t) => t.text)).toEqual(["Message was deleted"]);
  });

  it("a failed sync marks idle lists; done returns them to idle; folder 0 is ignored", () => {
    setup();
    releaseEvents();
    const key = listKey({ accountId: "a", folderId: 7, unreadOnly: false, flaggedOnly: false });
    store.upsertList(key, { status: "idle" });
    emit("mail:sync-progress", { accountId: "a", folderId: 0, phase: "error", done: 0, total: 0, error: "x" });
    expect(store.getState().lists[key].status).toBe("idle");
    emit("mail:sync-progress", { accountId: "a", folderId: 7, phase: "headers", done: 0, total: 0 });
    expect(store.getState().syncing[7]).toBeDefined();
    emit("mail:sync-progress", { accountId: "a", folderId: 7, phase: "error", done: 0, total: 0 });
    expect(store.getState().lists[key]).toMatchObject({ status: "error", error: { code: "network", message: "Sync failed", retryable: true, accountId: "a" } });
    expect(store.getState().syncing[7]).toBeUndefined();
    emit("mail:sync-progress", { accountId: "a", folderId: 7, phase: "done", done: 0, total: 0 });
    expect(store.getState().lists[key].status).toBe("idle");
    expect(store.getState().lists[key].error).toBeUndefined();
  });

  it("a refused move goes to the refused-action store; a passing seen failure offers Retry", async () => {
    const marks: unknown[][] = [];
    setup([[methodId("MailService", "MarkRead"), (a) => void marks.push(a)]]);
    releaseEvents();
    emit("mail:action-failed", { opId: 1, accountId: "a", kind: "move", refs: [{ accountId: "a", folderId: 7, uid: 1 }], message: "", code: "serverRejected" });
    expect(refused.groups()).toEqual([{ accountId: "a", kind: "move", message: "move failed", count: 1 }]);
    store.patchEntities([summary("a", 7, 1, { seen: true }), summary("a", 7, 2, { seen: false })]);
    emit("mail:action-failed", {
      opId: 2, accountId: "a", kind: "seen", code: "network", message: "connection lost",
      refs: [{ accountId: "a", folderId: 7, uid: 1 }, { accountId: "a", folderId: 7, uid: 2 }, { accountId: "a", folderId: 7, uid: 3 }],
    });
    const t = store.getState().toasts.at(-1)!;
    expect(t).toMatchObject({ text: "connection lost", sticky: false, action: { label: "Retry" } });
    t.action!.onClick();
    await tick();
    // The rollback had undone the change: repeat it on each message.
    expect(marks).toEqual([[[{ accountId: "a", folderId: 7, uid: 1 }], false], [[{ accountId: "a", folderId: 7, uid: 2 }], true]]);
  });

  it("ops progress and ui:new-message", () => {
    setup();
    releaseEvents();
    emit("mail:ops-progress", { accountId: "a", pending: 2, action: "delete" });
    expect(store.getState().ops.a).toMatchObject({ pending: 2, total: 2, action: "delete" });
    emit("ui:new-message", null);
    expect(Object.keys(store.getState().compose.sheets)).toHaveLength(1);
  });
});

describe("boot", () => {
  it("one account whose folder read fails: listed with no folders, view on that account with folder 0", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    setup([
      [LIST, () => [account("a")]],
      [STATUSES, () => [status("a", "offline")]],
      [SITE, () => null],
      [PLATFORM, () => ({ os: "linux", mobile: false })],
      [FOLDERS, () => {
        throw { code: "notFound", message: "unknown account", retryable: false };
      }],
    ]);
    releaseEvents();
    await boot({ store, folderReads });
    const s = store.getState();
    expect(s.accountOrder).toEqual(["a"]);
    expect(s.foldersByAccount.a).toEqual([]);
    expect(s.view.query).toMatchObject({ accountId: "a", folderId: 0 });
    expect(s.statuses.a.state).toBe("offline");
    expect(s.platform).toEqual({ os: "linux", mobile: false });
    expect(s.booted).toBe(true);
    expect(warn).toHaveBeenCalledWith("folders failed", "a", "unknown account");
    warn.mockRestore();
  });

  it("a failed account read: sticky toast, booted on", async () => {
    setup([
      [LIST, () => {
        throw { code: "internal", message: "not wired", retryable: false };
      }],
      [STATUSES, () => []],
      [SITE, () => null],
      [PLATFORM, () => null],
    ]);
    await boot({ store, folderReads });
    expect(store.getState().toasts).toMatchObject([{ text: "Couldn't load accounts: not wired", sticky: true }]);
    expect(store.getState().booted).toBe(true);
  });

  it("asks for the site configuration, accounts and statuses at once, and stores the site configuration first", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    setup();
    const asked: string[] = [];
    let answerSite: (v: null) => void = () => {};
    const api = {
      platform: () => Promise.resolve(null),
      siteConfig: () => {
        asked.push("site");
        return new Promise<null>((r) => (answerSite = r));
      },
      list: () => {
        asked.push("list");
        return Promise.resolve([account("a")]);
      },
      statuses: () => {
        asked.push("statuses");
        return Promise.resolve([status("a", "online")]);
      },
    };
    const done = boot({ store, folderReads, api: api as unknown as Parameters<typeof boot>[0]["api"] });
    expect(asked).toEqual(["site", "list", "statuses"]);
    await new Promise((r) => setTimeout(r, 0));
    expect(store.getState().accountOrder).toEqual([]);
    answerSite(null);
    await done;
    expect(store.getState().accountOrder).toEqual(["a"]);
    expect(store.getState().booted).toBe(true);
    warn.mockRestore();
  });

  // What the subscribers (the screen) see at each notification of a boot.
  function screens() {
    const seen: string[] = [];
    store.subscribe(() => {
      const s = store.getState();
      const q = s.view.query;
      seen.push(`${s.accountOrder.join(",") || "-"} folders ${Object.keys(s.foldersByAccount).sort().join(",") || "-"} view ${q.accountId || "-"}/${q.folderId}${s.booted ? " booted" : ""}`);
    });
    return seen;
  }

  it("one account: the accounts with their statuses in one write, then its folders, the view and the end of the boot in one more", async () => {
    setup([
      [LIST, () => [account("a")]],
      [STATUSES, () => [status("a", "online")]],
      [SITE, () => null],
      [PLATFORM, () => null],
      [FOLDERS, () => [folder("a", 3, "sent"), folder("a", 1, "inbox")]],
    ]);
    const seen = screens();
    await boot({ store, folderReads });
    expect(seen).toEqual(["a folders - view -/0", "a folders a view a/1 booted"]);
    expect(store.getState().statuses.a.state).toBe("online");
  });

  it("the view opens with the active account's folders, before a slower account's; the lists are stored in account order", async () => {
    const slow = new Map<string, ReturnType<typeof deferred<Folder[]>>>();
    for (const id of ["a", "b", "c"]) slow.set(id, deferred<Folder[]>());
    setup([
      [LIST, () => [account("a", { position: 0 }), account("b", { position: 1 }), account("c", { position: 2 })]],
      [STATUSES, () => []],
      [SITE, () => null],
      [PLATFORM, () => null],
      [FOLDERS, (args) => slow.get(args[0] as string)!.promise],
    ]);
    // The stored active account.
    store = createAppStore("b");
    const seen = screens();
    const done = boot({ store, folderReads });
    while (seen.length < 1) await tick();
    // The last account answers first: it waits for those before it.
    slow.get("c")!.resolve([folder("c", 30, "inbox")]);
    await tick();
    slow.get("a")!.resolve([folder("a", 10, "inbox")]);
    await tick();
    slow.get("b")!.resolve([folder("b", 20, "inbox")]);
    await done;
    expect(seen).toEqual([
      "a,b,c folders - view -/0",
      "a,b,c folders a view -/0",
      "a,b,c folders a,b,c view b/20 booted",
    ]);
  });

  it("the first account active: its view does not wait for the others' folders", async () => {
    const later = deferred<Folder[]>();
    setup([
      [LIST, () => [account("a", { position: 0 }), account("b", { position: 1 })]],
      [STATUSES, () => []],
      [SITE, () => null],
      [PLATFORM, () => null],
      [FOLDERS, (args) => (args[0] === "a" ? [folder("a", 1, "inbox")] : later.promise)],
    ]);
    const seen = screens();
    const done = boot({ store, folderReads });
    while (seen.length < 2) await tick();
    expect(seen).toEqual(["a,b folders - view -/0", "a,b folders a view a/1"]);
    later.resolve([folder("b", 2, "inbox")]);
    await done;
    expect(seen.at(-1)).toBe("a,b folders a,b view a/1 booted");
  });

  it("reads asked for early are asked once, in the boot's order, and taken by the boot; a second boot asks again", async () => {
    setup([
      [LIST, () => [account("a")]],
      [STATUSES, () => [status("a", "online")]],
      [SITE, () => null],
      [PLATFORM, () => null],
      [FOLDERS, () => [folder("a", 1, "inbox")]],
    ]);
    const asked = () => transport.calls.map((c) => c.id).filter((id) => id !== FOLDERS);
    const api = askBootReadsEarly();
    expect(asked()).toEqual([PLATFORM, SITE, LIST, STATUSES]);
    await boot({ store, folderReads, api });
    expect(asked()).toHaveLength(4);
    expect(store.getState().view.query).toMatchObject({ accountId: "a", folderId: 1 });
    await boot({ store, folderReads, api });
    expect(asked()).toEqual([PLATFORM, SITE, LIST, STATUSES, PLATFORM, SITE, LIST, STATUSES]);
  });

  it("without accounts the view is the unified query", async () => {
    setup([[LIST, () => []], [STATUSES, () => null], [SITE, () => null], [PLATFORM, () => null]]);
    await boot({ store, folderReads });
    expect(store.getState().view.query).toEqual({ accountId: "", folderId: 0, unreadOnly: false, flaggedOnly: false });
  });
});

describe("a page restarted while sheets were open", () => {
  // The kept copy of six sheets, and what the composer says of each.
  const sheet = (rid: string, subject: string, sending = false) => ({
    request: { ...newComposeRequest(account("a"), ["bob@example.com"]), requestId: rid, subject, text: "words of " + subject },
    dirty: true,
    active: false,
    ...(sending ? { progress: { sendId: "s-" + rid, requestId: rid, accountId: "a", phase: "sending", message: "" } } : {}),
  });
  const kept = {
    v: 1,
    sheets: [
      sheet("r-running", "Running", true),
      sheet("r-delivered", "Delivered", true),
      sheet("r-discarded", "Discarded"),
      sheet("r-failed", "Failed", true),
      sheet("r-heard", "Heard", true),
      sheet("r-open", "Open"),
    ],
  };
  const states = [
    { requestId: "r-running", state: "sending", sendId: "s-r-running", phase: "sending" },
    { requestId: "r-delivered", state: "sent", sendId: "s-r-delivered", phase: "done", message: "250 OK" },
    { requestId: "r-discarded", state: "discarded" },
    { requestId: "r-failed", state: "failed", sendId: "s-r-failed", phase: "failed", message: "550 no such user", code: "serverRejected" },
    // Asked before its failure, whose report the page heard before its sheets were back.
    { requestId: "r-heard", state: "sending", sendId: "s-r-heard", phase: "sending" },
    { requestId: "r-open", state: "unknown" },
  ];

  it("brings back what the user can still act on: sends that failed with Not sent, running ones hidden until they end, the others as they were", async () => {
    setup([
      [methodId("AccountService", "KeptForRestart"), () => JSON.stringify(kept)],
      [methodId("AccountService", "KeepForRestart"), () => null],
      [methodId("ComposeService", "States"), () => states],
    ]);
    // Held while the page was down, released before the copy is read (as
    // the application does).
    emit("mail:send-progress", { sendId: "s-r-heard", requestId: "r-heard", accountId: "a", phase: "failed", message: "451 try later", code: "temporary" });
    releaseEvents();
    const stop = keepSheets(store, createPendingInputs(), { restarted: true });
    for (let i = 0; i < 10; i++) await tick();

    const bySubject = () => Object.fromEntries(Object.values(store.getState().compose.sheets).map((s) => [s.request.subject, s as Sheet]));
    let sheets = bySubject();
    expect(Object.keys(sheets).sort()).toEqual(["Failed", "Heard", "Open", "Running"]);
    // Delivered while the page was down: closed, the toast says so.
    expect(store.getState().toasts).toContainEqual(expect.objectContaining({ id: "send-r-delivered", text: "Sent · 250 OK" }));
    // Failed: shown with its error under a fresh request id (the failed one
    // is never sent again; its saves go with the sheet).
    for (const [name, message] of [["Failed", "550 no such user"], ["Heard", "451 try later"]] as const) {
      expect(sendFailed(sheets[name])).toBe(true);
      expect(sheets[name].error?.message).toBe(message);
      expect(sheets[name].request.requestId).not.toMatch(/^r-/);
      expect(sheets[name].dirty).toBe(true);
    }
    // Still being sent: hidden as sending until its report comes.
    expect(isSending(sheets.Running)).toBe(true);
    expect(sheets.Open).toMatchObject({ dirty: true, minimized: true });
    // Edited again, it is sent and saved under a fresh id naming the kept one.
    expect(sheets.Open.request.requestId).not.toMatch(/^r-/);
    expect(sheets.Open.request.replaces).toEqual(["r-open"]);
    expect(sheets.Running.request.requestId).toBe("r-running");

    emit("mail:send-progress", { sendId: "s-r-running", requestId: "r-running", accountId: "a", phase: "failed", message: "timed out", code: "network" });
    sheets = bySubject();
    expect(sendFailed(sheets.Running)).toBe(true);
    expect(sheets.Running.error?.message).toBe("timed out");
    expect(store.getState().compose.active).toBe(sheets.Running.id);
    stop();
  });

  it("when the composer cannot be asked, the sheets being sent come back hidden as sending and its later answer settles them", async () => {
    vi.useFakeTimers();
    try {
      const lost = sheet("r-lost", "Lost", true);
      let asked = 0;
      setup([
        [methodId("AccountService", "KeptForRestart"), () => JSON.stringify({ ...kept, sheets: [...kept.sheets, lost] })],
        [methodId("AccountService", "KeepForRestart"), () => null],
        [
          methodId("ComposeService", "States"),
          () => {
            asked++;
            // Not answering: refused, then silent, then it answers.
            if (asked === 1) throw { code: "internal", message: "not wired", retryable: false };
            if (asked === 2) return new Promise(() => {});
            return [...states, { requestId: "r-lost", state: "unknown" }];
          },
        ],
      ]);
      emit("mail:send-progress", { sendId: "s-r-heard", requestId: "r-heard", accountId: "a", phase: "failed", message: "451 try later", code: "temporary" });
      releaseEvents();
      const stop = keepSheets(store, createPendingInputs(), { restarted: true });
      await vi.advanceTimersByTimeAsync(0);

      const bySubject = () => Object.fromEntries(Object.values(store.getState().compose.sheets).map((s) => [s.request.subject, s as Sheet]));
      let sheets = bySubject();
      expect(Object.keys(sheets).sort()).toEqual(["Delivered", "Discarded", "Failed", "Heard", "Lost", "Open", "Running"]);
      // Being sent when kept: maybe delivered, so hidden as sending under
      // the same request id, never a sheet to send again.
      for (const name of ["Running", "Delivered", "Failed", "Lost"]) {
        expect(isSending(sheets[name])).toBe(true);
        expect(sheets[name].request.requestId).toBe("r-" + name.toLowerCase());
      }
      expect(sendFailed(sheets.Heard)).toBe(true);
      // Never sent: they go on as they were, under fresh ids naming the kept ones.
      for (const name of ["Discarded", "Open"]) {
        expect(isSending(sheets[name])).toBe(false);
        expect(sheets[name].request.replaces).toEqual(["r-" + name.toLowerCase()]);
      }
      expect(store.getState().compose.active).toBe(sheets.Heard.id);

      // A report heard meanwhile settles its sheet at once.
      emit("mail:send-progress", { sendId: "s-r-running", requestId: "r-running", accountId: "a", phase: "done", message: "" });
      expect(bySubject().Running).toBeUndefined();

      // Asked again: no answer within the wait, then the answer.
      await vi.advanceTimersByTimeAsync(2_000);
      expect(asked).toBe(2);
      await vi.advanceTimersByTimeAsync(10_000);
      expect(transport.cancels).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(5_000);
      expect(asked).toBe(3);
      sheets = bySubject();
      expect(sheets.Delivered).toBeUndefined();
      expect(store.getState().toasts).toContainEqual(expect.objectContaining({ id: "send-r-delivered", text: "Sent · 250 OK" }));
      expect(sendFailed(sheets.Failed)).toBe(true);
      expect(sheets.Failed.error?.message).toBe("550 no such user");
      expect(sheets.Failed.request.requestId).not.toMatch(/^r-/);
      expect(store.getState().toasts).toContainEqual(expect.objectContaining({ id: "send-r-failed", text: "Send failed: 550 no such user" }));
      // Unknown to the composer: it goes on as a sheet, with what was typed.
      expect(isSending(sheets.Lost)).toBe(false);
      expect(sheets.Lost).toMatchObject({ dirty: true, request: { text: "words of Lost", replaces: ["r-lost"] } });

      await vi.advanceTimersByTimeAsync(60_000);
      expect(asked).toBe(3);
      stop();
    } finally {
      vi.useRealTimers();
    }
  });

  it("a running send that is delivered after the restart closes its hidden sheet", async () => {
    setup([
      [methodId("AccountService", "KeptForRestart"), () => JSON.stringify({ v: 1, sheets: [kept.sheets[0]] })],
      [methodId("AccountService", "KeepForRestart"), () => null],
      [methodId("ComposeService", "States"), () => [states[0]]],
    ]);
    releaseEvents();
    const stop = keepSheets(store, createPendingInputs(), { restarted: true });
    for (let i = 0; i < 10; i++) await tick();
    expect(Object.values(store.getState().compose.sheets).map((s) => isSending(s as Sheet))).toEqual([true]);
    emit("mail:send-progress", { sendId: "s-r-running", requestId: "r-running", accountId: "a", phase: "done", message: "" });
    expect(store.getState().compose.sheets).toEqual({});
    stop();
  });
});
