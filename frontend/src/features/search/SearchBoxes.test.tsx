// @vitest-environment jsdom
import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { createAppStore } from "../../store/appStore";
import { mountPoint, testDeps } from "../../testing/dom";
import { account, folder, status } from "../../testing/fixtures";
import { ListSearchBox, SidebarSearchBox } from "./SearchBoxes";

const api = vi.hoisted(() => ({ search: vi.fn() }));
vi.mock("../../api/facades", async (original) => {
  const real = await original<typeof import("../../api/facades")>();
  return { ...real, mailApi: { ...real.mailApi, ...api } };
});

const dom = mountPoint();
beforeEach(() => {
  api.search.mockReset();
  const none = Promise.resolve({ items: [], matchCount: 0, truncated: false, offline: false, skipped: 0 });
  api.search.mockImplementation(() => Object.assign(none, { cancel() {} }));
});

function setValue(input: HTMLInputElement, value: string) {
  const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  set.call(input, value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

describe("the list's search box", () => {
  it("takes the text of a sidebar search for the text it searched itself and cleared", async () => {
    const store = createAppStore(null);
    const deps = testDeps(store);
    store.setAccounts([account("a")]);
    store.setStatuses([status("a", "online")]);
    store.setFolders("a", [folder("a", 1, "inbox", { name: "INBOX" })]);
    store.setQuery({ accountId: "a", folderId: 1, unreadOnly: false, flaggedOnly: false }, { navigate: false });
    dom.render(
      <>
        <ListSearchBox />
        <SidebarSearchBox accountId="a" mobile={false} />
      </>,
      deps,
    );
    const box = dom.host.querySelector<HTMLInputElement>(".list-search input")!;
    const sidebar = dom.host.querySelector<HTMLInputElement>(".folder-search input")!;

    // The box's own search keeps what the user typed.
    await act(async () => setValue(box, "heron "));
    await act(async () => void box.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    expect(store.getState().view.search?.request).toMatchObject({ text: "heron", allFolders: false });
    expect(box.value).toBe("heron ");

    act(() => dom.host.querySelector<HTMLButtonElement>(".list-search button[aria-label='Clear search']")!.click());
    expect([box.value, store.getState().view.search]).toEqual(["", null]);

    await act(async () => setValue(sidebar, "heron"));
    await act(async () => void sidebar.form!.requestSubmit());
    expect(store.getState().view.search?.request).toMatchObject({ text: "heron", allFolders: true });
    expect(box.value).toBe("heron");
  });
});
