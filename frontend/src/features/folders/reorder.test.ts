import { describe, expect, it } from "vitest";
import { FolderReads } from "../../page/folderReads";
import type { Folder } from "../../generated/models";
import { createAppStore } from "../../store/appStore";
import { account, folder } from "../../testing/fixtures";
import { buildFolderTree, flattenTree } from "./tree";
import { accountFolders } from "./treeCache";
import { createFolderOrderer } from "./reorder";

// A backend that keeps the folder order it was told, answers each call when
// the test says so, and records how many calls overlapped.
function fakeBackend(initial: Folder[]) {
  let stored = initial.map((f) => ({ ...f }));
  const waiting: { ids: number[] | null; settle: (ok: boolean) => void }[] = [];
  let active = 0;
  let maxActive = 0;
  const call = (ids: number[] | null) =>
    new Promise<void>((resolve, reject) => {
      active++;
      maxActive = Math.max(maxActive, active);
      waiting.push({
        ids,
        settle(ok) {
          active--;
          if (!ok) return reject({ code: "serverRejected", message: "refused", retryable: false });
          if (ids) {
            const pos = new Map(ids.map((id, i) => [id, i + 1]));
            stored = stored.map((f) => (pos.has(f.id) ? { ...f, position: pos.get(f.id)! } : f));
          } else stored = stored.map((f) => ({ ...f, position: 0 }));
          resolve();
        },
      });
    });
  return {
    api: {
      reorderFolders: (_a: string, ids: number[]) => call(ids) as never,
      resetFolderOrder: () => call(null) as never,
      folders: async () => stored.map((f) => ({ ...f })),
    },
    waiting,
    maxActive: () => maxActive,
    stored: () => stored,
  };
}

const tick = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

function setup() {
  const folders = [
    folder("a", 1, "inbox", { name: "Inbox" }),
    folder("a", 2, "", { name: "Alpha" }),
    folder("a", 3, "", { name: "Beta" }),
    folder("a", 4, "", { name: "Gamma" }),
  ];
  const store = createAppStore(null);
  store.setAccounts([account("a")]);
  store.setFolders("a", folders);
  const be = fakeBackend(folders);
  const orderer = createFolderOrderer({ store, folderReads: new FolderReads(be.api as never), api: be.api as never });
  const shown = () => flattenTree(buildFolderTree(accountFolders(store.getState(), "a"))).map((n) => n.label);
  const storedOrder = () => flattenTree(buildFolderTree(be.stored())).map((n) => n.label);
  return { store, be, orderer, shown, storedOrder };
}

describe("folder reordering", () => {
  it("shows a move at once and refuses a move past the ends", () => {
    const { orderer, shown } = setup();
    expect(orderer.move("a", 1, -1)).toBeNull();
    expect(orderer.move("a", 4, 1)).toBeNull();
    const r = orderer.move("a", 3, -1)!;
    expect(r.place).toEqual({ index: 1, count: 4 });
    expect(shown()).toEqual(["Inbox", "Beta", "Alpha", "Gamma"]);
  });

  it("a single failed move returns the folders to their previous order, with a toast", async () => {
    const { orderer, shown, be, store } = setup();
    orderer.move("a", 3, -1);
    await tick();
    be.waiting[0].settle(false);
    await tick();
    expect(shown()).toEqual(["Inbox", "Alpha", "Beta", "Gamma"]);
    expect(store.getState().toasts.map((t) => [t.text, t.sticky])).toEqual([["Couldn't move the folder: refused", true]]);
  });

  it("sends an account's calls one at a time, in the order made", async () => {
    const { orderer, be } = setup();
    orderer.move("a", 3, -1);
    orderer.move("a", 4, -1);
    await tick();
    expect(be.waiting).toHaveLength(1);
    be.waiting[0].settle(true);
    await tick();
    expect(be.waiting).toHaveLength(2);
    be.waiting[1].settle(true);
    await tick();
    expect(be.maxActive()).toBe(1);
    expect(be.waiting.map((w) => w.ids)).toEqual([
      [1, 3, 2, 4],
      [1, 3, 4, 2],
    ]);
  });

  // Two quick moves (Beta up, then Gamma up) whose calls end in each way:
  // the list always ends on what the backend stored.
  it.each([
    [false, false, ["Inbox", "Alpha", "Beta", "Gamma"]],
    [false, true, ["Inbox", "Beta", "Gamma", "Alpha"]],
    [true, false, ["Inbox", "Beta", "Alpha", "Gamma"]],
    [true, true, ["Inbox", "Beta", "Gamma", "Alpha"]],
  ])("first ok %s, second ok %s: ends on the stored order %j", async (ok1, ok2, expected) => {
    const { orderer, be, shown, storedOrder } = setup();
    orderer.move("a", 3, -1);
    orderer.move("a", 4, -1);
    expect(shown()).toEqual(["Inbox", "Beta", "Gamma", "Alpha"]);
    await tick();
    be.waiting[0].settle(ok1);
    await tick();
    be.waiting[1].settle(ok2);
    await tick();
    expect(storedOrder()).toEqual(expected);
    expect(shown()).toEqual(expected);
  });

  it("reset shows the default order at once, confirms, and rolls back when refused", async () => {
    const { orderer, be, shown, store } = setup();
    orderer.move("a", 4, -1);
    await tick();
    be.waiting[0].settle(true);
    await tick();
    expect(shown()).toEqual(["Inbox", "Alpha", "Gamma", "Beta"]);
    void orderer.reset("a");
    expect(shown()).toEqual(["Inbox", "Alpha", "Beta", "Gamma"]);
    await tick();
    be.waiting[1].settle(false);
    await tick();
    expect(shown()).toEqual(["Inbox", "Alpha", "Gamma", "Beta"]);
    expect(store.getState().toasts.at(-1)?.text).toBe("Couldn't reset the folder order: refused");
    void orderer.reset("a");
    await tick();
    be.waiting[2].settle(true);
    await tick();
    expect(store.getState().toasts.at(-1)?.text).toBe("Folders are back in the default order");
  });
});
