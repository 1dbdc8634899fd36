// @vitest-environment jsdom
// The first screen: the rows of the account the interface starts on, drawn
// as text from the start page's data block before the interface has loaded,
// and gone once the interface's list has its first answer.
import { afterEach, describe, expect, it } from "vitest";
import { ACTIVE_ACCOUNT_KEY, createAppStore } from "../store/appStore";
import { listKey } from "../store/keys";
import { summary } from "../testing/fixtures";
import { FIRST_SCREEN_ID, drawFirstScreen, firstRows, releaseFirstScreen } from "./firstScreen";
import { BOOT_MARKS } from "./marks";

// The next n frames of the document (and the messages posted in them).
const frames = async (n: number) => {
  for (let i = 0; i < n; i++) await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
};

const rowsOf = (id: string, uids: number[]) => uids.map((uid) => summary(id, 1, uid));
const entry = (id: string, enabled: boolean, uids: number[] | null) =>
  uids ? { id, enabled, folderId: 1, rows: rowsOf(id, uids) } : { id, enabled };

// The static layout's list place, 3.5 rows tall, and the data block.
function page(data: unknown, height = 224) {
  document.body.innerHTML = `<div id="boot-shell"><div class="list-scroll"></div></div><script type="application/json" id="${FIRST_SCREEN_ID}"></script>`;
  document.getElementById(FIRST_SCREEN_ID)!.textContent = typeof data === "string" ? data : JSON.stringify(data);
  const place = document.querySelector<HTMLElement>(".list-scroll")!;
  place.getBoundingClientRect = () => ({ left: 200, top: 50, width: 400, height, right: 600, bottom: 50 + height, x: 200, y: 50, toJSON() {} });
}

afterEach(() => {
  document.body.innerHTML = "";
  localStorage.clear();
  performance.clearMarks();
});

describe("the first screen", () => {
  it("takes the account the interface starts on: the one it showed last when there, else the first enabled, else the first", () => {
    const data = JSON.stringify({ accounts: [entry("a", false, [1]), entry("b", true, [2]), entry("c", true, [3]), entry("d", false, null)] });
    const cases: { stored: string | null; restarted?: boolean; text?: string; want: string | null }[] = [
      { stored: null, want: "b" },
      { stored: "c", want: "c" },
      { stored: "a", want: "a" },
      { stored: "*", want: "b" },
      { stored: "gone", want: "b" },
      // Without an inbox there is nothing to draw.
      { stored: "d", want: null },
      // After a restart the interface goes back to the view it kept.
      { stored: null, restarted: true, want: null },
      { stored: null, text: JSON.stringify({ accounts: [entry("a", false, [1]), entry("b", false, [2])] }), want: "a" },
      { stored: null, text: "", want: null },
      { stored: null, text: "not json", want: null },
      { stored: null, text: JSON.stringify({ accounts: [{ id: 7 }] }), want: null },
      { stored: null, text: JSON.stringify({ accounts: [{ id: "a", enabled: true, folderId: 1, rows: [{ subject: 1 }] }] }), want: null },
      { stored: null, text: JSON.stringify({ accounts: [] }), want: null },
    ];
    for (const c of cases) {
      const got = firstRows(c.text ?? data, c.stored, !!c.restarted);
      expect(got?.accountId ?? null, JSON.stringify(c)).toBe(c.want);
      if (got) expect(got.rows[0].accountId).toBe(c.want);
    }
  });

  it("draws the rows that fit over the list's place, every text of the mail as text, and marks them painted after their frame", async () => {
    const hostile = '<img src="x" onerror="window.pwned=1"></span><script>window.pwned=1</script>';
    const rows = [summary("a", 1, 1, { subject: hostile, snippet: hostile, from: { name: hostile, address: "x@example.com" }, seen: true }), ...rowsOf("a", [2, 3, 4, 5])];
    localStorage.setItem(ACTIVE_ACCOUNT_KEY, "a");
    page({ accounts: [{ id: "b", enabled: true, folderId: 1, rows: rowsOf("b", [9]) }, { id: "a", enabled: true, folderId: 1, rows }] });
    expect(drawFirstScreen()).toBe(true);
    expect(document.getElementById(FIRST_SCREEN_ID)).toBeNull();
    const layer = document.getElementById("first-rows")!;
    expect(layer.style.position).toBe("fixed");
    expect([layer.style.left, layer.style.top, layer.style.width, layer.style.height]).toEqual(["200px", "50px", "400px", "224px"]);
    const drawn = [...layer.querySelectorAll<HTMLElement>(".msg-row")];
    expect(drawn.map((r) => r.style.top)).toEqual(["0px", "64px", "128px", "192px"]);
    expect(drawn.map((r) => r.classList.contains("unread"))).toEqual([false, true, true, true]);
    expect(drawn[0].querySelector(".row-sender")!.textContent).toBe(hostile);
    expect(drawn[0].querySelector(".row-subject")!.textContent).toBe(hostile);
    expect(drawn[0].querySelector(".row-snippet")!.textContent).toBe(hostile);
    expect(drawn[1].querySelector(".row-subject")!.textContent).toBe("Subject 2");
    expect(layer.querySelectorAll("img, script")).toHaveLength(0);
    expect((window as { pwned?: unknown }).pwned).toBeUndefined();
    expect(performance.getEntriesByName(BOOT_MARKS.rowsPainted, "mark")).toHaveLength(0);
    await frames(3);
    expect(performance.getEntriesByName(BOOT_MARKS.rowsPainted, "mark")).toHaveLength(1);
  });

  it("draws nothing without data, without the static layout or on the phone's width", () => {
    page({ accounts: [] });
    expect(drawFirstScreen()).toBe(false);
    document.body.innerHTML = "";
    expect(drawFirstScreen()).toBe(false);
    page({ accounts: [entry("a", true, [1])] });
    const width = window.innerWidth;
    try {
      (window as { innerWidth: number }).innerWidth = 500;
      expect(drawFirstScreen()).toBe(false);
    } finally {
      (window as { innerWidth: number }).innerWidth = width;
    }
    expect(document.getElementById("first-rows")).toBeNull();
  });

  it("stays until the boot is done and the interface's list has answered, and goes after that frame", async () => {
    const cases: { name: string; answer: (store: ReturnType<typeof createAppStore>, key: ReturnType<typeof listKey>) => void }[] = [
      { name: "rows", answer: (s, key) => s.appendPage(key, rowsOf("a", [7]), { status: "idle" }) },
      { name: "no rows", answer: (s, key) => s.upsertList(key, { status: "idle" }) },
      { name: "failed", answer: (s, key) => s.upsertList(key, { status: "error" }) },
    ];
    for (const c of cases) {
      page({ accounts: [entry("a", true, [1, 2])] });
      expect(drawFirstScreen()).toBe(true);
      const store = createAppStore(null);
      const stop = releaseFirstScreen(store);
      const shown = () => !!document.getElementById("first-rows");
      const q = { accountId: "a", folderId: 1, unreadOnly: false, flaggedOnly: false };
      store.setQuery(q, { navigate: false });
      store.setBooted(true);
      await frames(3);
      expect(shown(), c.name).toBe(true);
      store.upsertList(listKey(q), { status: "loading" });
      await frames(3);
      expect(shown(), c.name).toBe(true);
      c.answer(store, listKey(q));
      expect(shown(), c.name).toBe(true);
      await frames(3);
      expect(shown(), c.name).toBe(false);
      stop();
    }
  });

  it("goes when the window changes its size, and when the interface stops", async () => {
    for (const how of ["resize", "stop"]) {
      page({ accounts: [entry("a", true, [1])] });
      drawFirstScreen();
      const stop = releaseFirstScreen(createAppStore(null));
      expect(document.getElementById("first-rows")).not.toBeNull();
      if (how === "resize") window.dispatchEvent(new Event("resize"));
      else stop();
      expect(document.getElementById("first-rows"), how).toBeNull();
      stop();
    }
  });
});
