// @vitest-environment jsdom
// The list's search recovery buttons run the shown search's request again
// through the search runner, whose answer replaces the rows; a search that
// waits for pending changes says how far they are.
import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { SearchRequest, SearchResult } from "../../generated/models";
import { createAppStore } from "../../store/appStore";
import type { SearchState } from "../../store/state";
import { mountPoint, testDeps } from "../../testing/dom";
import { account, folder, status, summary } from "../../testing/fixtures";
import { allFoldersRequest, folderSearchRequest } from "../search/runner";
import { MessageList } from "./MessageList";

const api = vi.hoisted(() => ({
  search: vi.fn(),
  list: vi.fn(),
  setViewedFolder: vi.fn(),
  sync: vi.fn(),
  loadOlder: vi.fn(),
}));

vi.mock("../../api/facades", async (original) => {
  const real = await original<typeof import("../../api/facades")>();
  return { ...real, mailApi: { ...real.mailApi, ...api } };
});

const dom = mountPoint();
const Q = { accountId: "a", folderId: 7, unreadOnly: false, flaggedOnly: false };
const FOUND = summary("a", 7, 42, { subject: "Heron quarterly" });

function cancellable<T>(p: Promise<T>): Promise<T> & { cancel(): void } {
  return Object.assign(p, { cancel() {} });
}

beforeEach(() => {
  for (const f of Object.values(api)) f.mockReset();
  api.list.mockImplementation(() => Promise.resolve({ items: [], nextCursor: "", serverHasMore: false, total: 0 }));
  api.setViewedFolder.mockImplementation(() => Promise.resolve());
  const answer: SearchResult = { items: [FOUND], matchCount: 1, truncated: false, offline: false, skipped: 0 };
  api.search.mockImplementation(() => cancellable(Promise.resolve(answer)));
});

function show(search: Omit<SearchState, "keys">) {
  const store = createAppStore(null);
  const deps = testDeps(store);
  store.setAccounts([account("a")]);
  store.setStatuses([status("a", "online")]);
  store.setFolders("a", [folder("a", 7, "inbox", { name: "INBOX" })]);
  store.setBooted(true);
  store.setQuery(Q, { navigate: false });
  store.setSearch({ ...search, keys: [] });
  dom.render(<MessageList />, deps);
  return store;
}

function button(label: string): HTMLButtonElement {
  const b = [...dom.host.querySelectorAll("button")].find((e) => e.textContent?.trim() === label);
  if (!b) throw new Error(`no button "${label}" in: ${dom.host.textContent}`);
  return b as HTMLButtonElement;
}

const folderReq: SearchRequest = folderSearchRequest(Q, "heron");
const allReq: SearchRequest = allFoldersRequest("a", 7, "heron");
const offline = { code: "offline", message: "the account is not connected", retryable: true };

describe("search recovery buttons", () => {
  it.each([
    ["Retry", "the error note of a failed search", { request: folderReq, status: "error", error: offline }],
    ["Search again", "an all-folder search's toolbar", { request: allReq, status: "idle", offline: true }],
    ["Show more matches", "a truncated search without rows", { request: folderReq, status: "idle", truncated: true }],
    ["Retry", "an all-folder search that skipped folders", { request: allReq, status: "idle", skipped: 2 }],
  ] as const)('"%s" in %s runs the search again', async (label, _where, search) => {
    const store = show(search);
    expect(api.search).not.toHaveBeenCalled();
    await act(async () => button(label).click());
    expect(api.search).toHaveBeenCalledTimes(1);
    expect(api.search.mock.calls[0][0]).toEqual(search.request);
    const shown = store.getState().view.search;
    expect(shown).toMatchObject({ status: "idle", keys: [FOUND.key], request: search.request });
    expect(dom.host.textContent).toContain("Heron quarterly");
  });
});

describe("a search waiting for pending changes", () => {
  it('shows the action, the bar and "2 of 3 done" once', () => {
    const store = show({ request: folderReq, status: "waiting" });
    act(() => {
      store.setOpsProgress({ accountId: "a", pending: 3, action: "delete" });
      store.setOpsProgress({ accountId: "a", pending: 1, action: "delete" });
    });
    const text = dom.host.querySelector(".list-scroll")!.textContent!;
    expect(text).toContain("Deleting 3 messages…");
    expect(text).toContain("2 of 3 done · The results will show when this is finished");
    expect(dom.host.textContent!.split("2 of 3 done").length - 1).toBe(1);
    expect(dom.host.querySelector<HTMLElement>(".list-progress > span")!.style.width).toBe("67%");
  });
});
