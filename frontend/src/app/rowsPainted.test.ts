import { afterEach, describe, expect, it } from "vitest";
import { createAppStore } from "../store/appStore";
import { listKey } from "../store/keys";
import { summary } from "../testing/fixtures";
import { BOOT_MARKS } from "./marks";
import { watchRowsPainted } from "./rowsPainted";

const frames = async (n: number) => {
  for (let i = 0; i < n; i++) await new Promise((r) => setTimeout(r, 0));
};
const marked = () => performance.getEntriesByName(BOOT_MARKS.rowsPainted, "mark").length;

afterEach(() => performance.clearMarks());

describe("the first rows painted", () => {
  it("is marked once, after a frame that shows rows of the shown list; a list pane that is not shown waits for the store's next change", async () => {
    const store = createAppStore(null);
    const q = { accountId: "a", folderId: 1, unreadOnly: false, flaggedOnly: false };
    store.setQuery(q, { navigate: false });
    let onScreen = false;
    const stop = watchRowsPainted(store, () => onScreen);
    await frames(3);
    expect(marked()).toBe(0);
    // Rows in the store, none in the document: looked for a few frames, then left.
    store.appendPage(listKey(q), [summary("a", 1, 7)], { status: "idle" });
    await frames(15);
    expect(marked()).toBe(0);
    onScreen = true;
    await frames(3);
    expect(marked()).toBe(0);
    store.appendPage(listKey(q), [summary("a", 1, 8)], { status: "idle" });
    await frames(3);
    expect(marked()).toBe(1);
    store.appendPage(listKey(q), [summary("a", 1, 9)], { status: "idle" });
    await frames(3);
    expect(marked()).toBe(1);
    stop();
  });

  it("nothing is marked after the watch stopped", async () => {
    const store = createAppStore(null);
    const q = { accountId: "a", folderId: 1, unreadOnly: false, flaggedOnly: false };
    store.setQuery(q, { navigate: false });
    const stop = watchRowsPainted(store, () => true);
    store.appendPage(listKey(q), [summary("a", 1, 7)], { status: "idle" });
    stop();
    await frames(3);
    expect(marked()).toBe(0);
  });
});
