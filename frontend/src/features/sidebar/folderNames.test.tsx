// @vitest-environment jsdom
// Folders whose server names differ from their roles are shown by role on
// every screen, as the sidebar shows them.
import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { createAppStore } from "../../store/appStore";
import { listKey } from "../../store/keys";
import { mountPoint, testDeps } from "../../testing/dom";
import { account, folder, messageDetail, status, summary } from "../../testing/fixtures";
import { MovePicker } from "../actions/MovePicker";
import { MessageList } from "../list/MessageList";
import { Reader } from "../reader/Reader";
import { allFoldersRequest } from "../search/runner";

const api = vi.hoisted(() => ({
  list: vi.fn(),
  setViewedFolder: vi.fn(),
  sync: vi.fn(),
  open: vi.fn(),
}));

vi.mock("../../api/facades", async (original) => {
  const real = await original<typeof import("../../api/facades")>();
  return { ...real, mailApi: { ...real.mailApi, ...api } };
});

const dom = mountPoint();
const FOLDERS = [
  folder("a", 1, "inbox", { name: "INBOX" }),
  folder("a", 2, "trash", { name: "Deleted Messages", total: 1 }),
  folder("a", 3, "junk", { name: "Spam", total: 1 }),
  folder("a", 4, "sent", { name: "INBOX/Sent Items" }),
  folder("a", 5, "", { name: "Clients/Heron" }),
];

beforeEach(() => {
  for (const f of Object.values(api)) f.mockReset();
  const answer = Promise.resolve({ items: [], nextCursor: "", serverHasMore: false, total: 0 });
  api.list.mockImplementation(() => Object.assign(answer, { cancel() {} }));
  api.setViewedFolder.mockImplementation(() => Promise.resolve());
});

function mount(el: React.ReactNode) {
  const store = createAppStore(null);
  const deps = testDeps(store);
  store.setAccounts([account("a", { name: "Work" })]);
  store.setStatuses([status("a", "online")]);
  store.setFolders("a", FOLDERS);
  store.setBooted(true);
  dom.render(el, deps);
  return { store, deps };
}

const texts = (sel: string) => [...dom.host.querySelectorAll(sel)].map((e) => e.textContent?.trim());

describe("folder names by role on every screen", () => {
  it("the list's title and its all-folder section headers", async () => {
    const { store } = mount(<MessageList />);
    const trash = { accountId: "a", folderId: 2, unreadOnly: false, flaggedOnly: false };
    await act(async () => store.setQuery(trash, { navigate: false }));
    expect(texts(".list-title")[0]).toMatch(/^Trash/);

    const found = [summary("a", 2, 7), summary("a", 3, 8), summary("a", 5, 9)];
    act(() => {
      store.patchEntities(found);
      store.setSearch({ request: allFoldersRequest("a", 1, "heron"), status: "idle", keys: found.map((m) => m.key) });
    });
    expect(texts(".section-header .section-name")).toEqual(["Trash", "Junk", "Heron"]);
  });

  it("the move picker", () => {
    const { deps } = mount(null);
    deps.actions.moveTargets = () => FOLDERS.slice(1);
    dom.render(<MovePicker keys={["a/1/7"]} />, deps);
    expect(texts(".move-target > span:first-of-type")).toEqual(["Trash", "Junk", "Sent", "Heron"]);
  });

  it("the reader's account line", () => {
    const { store } = mount(<Reader />);
    const m = summary("a", 2, 7);
    act(() => {
      store.appendPage(listKey({ accountId: "a", folderId: 2, unreadOnly: false, flaggedOnly: false }), [m], { status: "idle" });
      store.setDetail(messageDetail(m));
      store.select(m.key);
    });
    const toggle = [...dom.host.querySelectorAll("button")].find((b) => b.textContent === "Details")!;
    act(() => toggle.click());
    const terms = [...dom.host.querySelectorAll(".reader-details dt")];
    const accountLine = terms.find((t) => t.textContent === "Account")!.nextElementSibling!;
    expect(accountLine.textContent).toBe("Work · Trash");
  });
});
