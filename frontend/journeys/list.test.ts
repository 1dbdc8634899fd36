// The message list against the real engine: 300 messages with an initial
// window of 200, paging, older mail, selection and the actions, checked from
// another connection.
import { beforeAll, describe, expect, it } from "vitest";
import type { AppStore } from "../src/store/appStore";
import { addAccount, hostWithAccount, mailctl, newUser, openBrowser, teardown, type MailUser, type Session, type TestHost } from "./harness";
import { chooseFolder, flagsOf, hasFlags, subjectsOf, uids } from "./mailfiles";

declare global {
  interface Window {
    __orvestaJourney?: { store: AppStore };
    __sawFlagged?: boolean;
  }
}

let host: TestHost;
let session: Session;
let user: MailUser;

beforeAll(async () => {
  ({ host, user } = await hostWithAccount("list", {
    fill: (u) => {
      mailctl("seed", u.user, "-n", "300", "--start", "1");
      mailctl("seed", u.user, "-m", "Trash", "-n", "2", "--start", "901");
    },
    account: { name: "Work", initialWindow: 200 },
  }));
  session = await openBrowser({ viewport: { width: 1400, height: 900 } });
});

teardown({ session: () => session, stop: async () => await host?.stop() });

describe("a folder of 300 messages", () => {
  it("opens newest first, pages in the cache, then loads older mail to the end", async () => {
    const { page } = session;
    await page.goto(host.url);
    const counts = page.locator(".list-counts");
    await expect.poll(() => counts.textContent(), { timeout: 30_000 }).toBe("300 unread · 300 total");
    const first = page.locator(".msg-row").first();
    await expect.poll(() => first.locator(".row-subject").textContent(), { timeout: 20_000 }).toBe("Seed message 300");
    const scroll = page.locator(".list-scroll");
    const older = page.getByRole("button", { name: "Load older messages" });
    await expect
      .poll(
        async () => {
          await scroll.evaluate((el) => (el.scrollTop = el.scrollHeight));
          return older.count();
        },
        { timeout: 30_000 },
      )
      .toBe(1);
    expect(await page.locator(".list-footer").textContent()).toContain("100 more on the server");
    expect(await page.locator(".msg-row").count()).toBeLessThanOrEqual(Math.ceil(900 / 64) + 21);
    await older.click();
    await expect
      .poll(
        async () => {
          await scroll.evaluate((el) => (el.scrollTop = el.scrollHeight));
          return page.locator(".list-footer").textContent();
        },
        { timeout: 40_000 },
      )
      .toContain("End of folder");
    // The older mail may land between a scroll to the end and the read of
    // the footer, which leaves the list where the end was before.
    await expect
      .poll(async () => {
        await scroll.evaluate((el) => (el.scrollTop = el.scrollHeight));
        // The lowest row: rows keep their slots' order in the document.
        return scroll.evaluate((el) => {
          const rows = [...el.querySelectorAll<HTMLElement>(".msg-row")].sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top);
          return rows.at(-1)?.querySelector(".row-subject")?.textContent ?? null;
        });
      })
      .toBe("Seed message 1");
    // An empty folder brings the position back to the top; back in the
    // Inbox its newest rows show there, not the rows of where it was left.
    await chooseFolder(page, "Archive", "Work");
    await expect.poll(() => page.locator(".msg-row").count()).toBe(0);
    await chooseFolder(page, "Inbox", "Work");
    await expect.poll(() => scroll.evaluate((el) => el.scrollTop)).toBe(0);
    await expect.poll(() => first.locator(".row-subject").textContent()).toBe("Seed message 300");
  });

  it("selects with Shift and Ctrl, marks, stars and moves; the server holds the result", async () => {
    const { page } = session;
    const scroll = page.locator(".list-scroll");
    await scroll.evaluate((el) => (el.scrollTop = 0));
    const rows = page.locator(".msg-row");
    // The rows are redrawn for the new position in the next frame.
    await expect.poll(() => rows.first().locator(".row-subject").textContent()).toBe("Seed message 300");
    await rows.nth(0).click();
    await rows.nth(4).click({ modifiers: ["Shift"] });
    await rows.nth(2).click({ modifiers: ["Control"] });
    const bar = page.locator(".selection-bar");
    await expect.poll(() => bar.textContent()).toContain("4 of 300 selected");
    // Rows 300, 299, 297, 296.
    await bar.getByRole("button", { name: "Mark read / unread" }).click();
    await expect.poll(() => page.locator(".msg-row.unread").first().locator(".row-subject").textContent()).toBe("Seed message 298");
    await bar.getByRole("button", { name: "Star / unstar" }).click();
    await expect
      .poll(() => {
        return [300, 299, 297, 296].every((uid) => hasFlags(user.user, "INBOX", uid, "\\Flagged", "\\Seen"));
      }, { timeout: 20_000 })
      .toBe(true);
    await bar.getByRole("button", { name: "Move to…" }).click();
    await expect.poll(() => page.evaluate(() => document.activeElement?.classList.contains("move-filter"))).toBe(true);
    await page.keyboard.type("arch");
    await page.keyboard.press("Enter");
    await expect.poll(() => rows.first().locator(".row-subject").textContent()).toBe("Seed message 298");
    await expect.poll(() => uids(user.user, "Archive").length, { timeout: 20_000 }).toBe(4);
    await expect.poll(() => uids(user.user, "INBOX").length, { timeout: 20_000 }).toBe(296);
  });

  it("keys: j/k move, s stars, u reads, e archives, # deletes to Trash, Enter opens; Ctrl+j is no shortcut", async () => {
    const { page } = session;
    await page.locator(".msg-listbox").focus();
    await page.keyboard.press("Escape");
    await page.keyboard.press("j");
    await page.keyboard.press("j");
    await page.keyboard.press("k");
    const selected = page.locator(".msg-row.selected .row-subject");
    await expect.poll(() => selected.textContent()).toBe("Seed message 298");
    await page.keyboard.press("Control+j");
    await expect.poll(() => selected.textContent()).toBe("Seed message 298");
    await page.keyboard.press("s");
    await expect.poll(() => hasFlags(user.user, "INBOX", 298, "\\Flagged"), { timeout: 20_000 }).toBe(true);
    await page.keyboard.press("#");
    await expect.poll(() => selected.textContent()).toBe("Seed message 295");
    await expect.poll(() => subjectsOf(user.user, "Trash").includes("Seed message 298"), { timeout: 20_000 }).toBe(true);
    expect(uids(user.user, "INBOX")).not.toContain(298);
    // 295 is unread: u marks it read, e archives it and the next one is selected.
    await page.keyboard.press("u");
    await expect.poll(() => hasFlags(user.user, "INBOX", 295, "\\Seen"), { timeout: 20_000 }).toBe(true);
    await page.keyboard.press("e");
    await expect.poll(() => selected.textContent()).toBe("Seed message 294");
    await expect.poll(() => subjectsOf(user.user, "Archive").includes("Seed message 295"), { timeout: 20_000 }).toBe(true);
    expect(uids(user.user, "INBOX")).not.toContain(295);
    await page.keyboard.press("Enter");
    // The focus goes to the reader that shows the selected message.
    expect(await page.evaluate(() => !!document.activeElement?.matches(".pane-reader .reader"))).toBe(true);
    await expect.poll(() => selected.textContent()).toBe("Seed message 294");
  });

  it("in an input j is a letter; Escape in the search box leaves it and removes the search", async () => {
    const { page } = session;
    const selected = page.locator(".msg-row.selected .row-subject");
    // Another text field in the list pane, next to the list's search box.
    await page.evaluate(() => {
      const pane = document.querySelector(".list-scroll")!.parentElement!;
      const other = document.createElement("input");
      other.type = "text";
      other.setAttribute("aria-label", "Other field");
      pane.prepend(other);
    });
    const other = page.getByRole("textbox", { name: "Other field" });
    await other.focus();
    await page.keyboard.type("jk");
    expect(await other.inputValue()).toBe("jk");
    await page.keyboard.press("Escape");
    expect(await selected.textContent()).toBe("Seed message 294");

    const box = page.getByRole("searchbox", { name: "Search messages" });
    await box.focus();
    await page.keyboard.type("j");
    expect(await box.inputValue()).toBe("j");
    expect(await selected.textContent()).toBe("Seed message 294");
    // A search record as the search feature would put it: the matches of "j".
    await page.evaluate(() => {
      const store = window.__orvestaJourney!.store;
      const s = store.getState();
      const keys = s.lists[Object.keys(s.lists).find((k) => s.lists[k].keys.includes(s.view.selected!))!].keys.slice(0, 3);
      store.setSearch({
        request: { accountId: s.view.query.accountId, folderId: s.view.query.folderId, text: "j", allFolders: false, unreadOnly: false, flaggedOnly: false } as never,
        keys,
        status: "idle",
      });
    });
    await expect.poll(() => page.locator(".list-title").first().textContent()).toContain("Search results");
    await page.keyboard.press("Escape");
    await expect.poll(() => page.evaluate(() => window.__orvestaJourney!.store.getState().view.search)).toBeNull();
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? null)).not.toBe("Search messages");
    await expect.poll(() => page.locator(".list-title").first().textContent()).not.toContain("Search results");
    await page.evaluate(() => document.querySelectorAll("[aria-label='Other field']").forEach((e) => e.remove()));
  });

  it("in Trash: restores a message to the Inbox, then empties the Trash on the server", async () => {
    const { page } = session;
    await chooseFolder(page, "Trash", "Work");
    const rows = page.locator(".msg-row");
    await expect.poll(() => rows.count(), { timeout: 30_000 }).toBe(3);
    const bar = page.locator(".trash-bar");
    await expect.poll(() => bar.locator("span").first().textContent()).toBe("3 messages in Trash");
    // 298 came in last, but sorts by its date: find it by its subject.
    const restored = rows.filter({ hasText: "Seed message 298" });
    await restored.click({ modifiers: ["Control"] });
    const sel = page.locator(".selection-bar");
    await sel.getByRole("button", { name: "Restore to Inbox" }).click();
    await expect.poll(() => rows.count()).toBe(2);
    await expect.poll(() => subjectsOf(user.user, "INBOX").includes("Seed message 298"), { timeout: 20_000 }).toBe(true);
    await expect.poll(() => subjectsOf(user.user, "Trash").includes("Seed message 298"), { timeout: 20_000 }).toBe(false);

    await expect.poll(() => bar.locator("span").first().textContent()).toBe("2 messages in Trash");
    await bar.getByRole("button", { name: "Empty trash…" }).click();
    const dialog = page.getByRole("alertdialog");
    expect(await dialog.locator(".confirm-title").textContent()).toBe("Empty Trash?");
    expect(await dialog.locator(".confirm-body").textContent()).toBe("2 messages in Trash will be deleted permanently. This can't be undone.");
    await dialog.getByRole("button", { name: "Empty trash" }).click();
    await expect.poll(() => uids(user.user, "Trash").length, { timeout: 20_000 }).toBe(0);
    await expect.poll(() => rows.count(), { timeout: 20_000 }).toBe(0);
    await expect.poll(() => dialog.count()).toBe(0);
  });
});

describe("the list's header", () => {
  it("leaves no empty band between the search box and the rows at 1280 x 800 and 960 x 600, in both themes", async () => {
    const { page } = session;
    if (page.url() === "about:blank") await page.goto(host.url);
    await chooseFolder(page, "Inbox", "Work");
    // The largest height, from the search box's top to the toolbar's foot,
    // that no box of the search box, the heading and the tools covers.
    const band = () =>
      page.evaluate(() => {
        // Texts by their lines (a padding is no content), controls whole.
        const text = (el: Element) => {
          const r = document.createRange();
          r.selectNodeContents(el);
          return r.getBoundingClientRect();
        };
        const boxes = [
          ...[".list-title", ".list-account", ".list-counts"].flatMap((sel) => [...document.querySelectorAll(sel)]).map(text),
          ...[".list-pane .search-box", ".list-tools > *"].flatMap((sel) => [...document.querySelectorAll(sel)]).map((el) => el.getBoundingClientRect()),
        ]
          .filter((r) => r.height > 0)
          .sort((a, b) => a.top - b.top);
        const foot = document.querySelector(".list-toolbar")!.getBoundingClientRect().bottom;
        let reached = boxes[0].top;
        let widest = 0;
        for (const r of [...boxes, { top: foot, bottom: foot }]) {
          widest = Math.max(widest, r.top - reached);
          reached = Math.max(reached, r.bottom);
        }
        return Math.round(widest);
      });
    const texts = () => page.locator(".list-tools button").allTextContents();
    const before = await texts();
    for (const size of [{ width: 1280, height: 800 }, { width: 960, height: 600 }]) {
      await page.setViewportSize(size);
      for (const theme of ["Switch to dark mode", "Switch to light mode"]) {
        await page.getByRole("button", { name: theme }).click();
        // A gap between two lines of controls is the toolbar's own spacing.
        await expect.poll(band).toBeLessThanOrEqual(12);
        expect(await texts()).toEqual(before);
      }
    }
    await page.setViewportSize({ width: 1400, height: 900 });
  });
});

describe("an Inbox the server will not let us change", () => {
  let locked: MailUser;

  beforeAll(async () => {
    locked = newUser("locked");
    mailctl("seed", locked.user, "-n", "5", "--start", "1");
    mailctl("doveadm", "acl", "set", "-u", locked.user, "INBOX", "user=" + locked.user, "lookup", "read");
    await addAccount(host, locked, { name: "Locked" });
  });

  it("a star shows, then goes with a sticky error; moved rows come back with one alert", async () => {
    const { page } = session;
    // The page reads the accounts as it starts.
    await page.reload();
    await page.getByRole("button", { name: "Locked" }).click();
    const rows = page.locator(".msg-row");
    await expect.poll(() => rows.count(), { timeout: 30_000 }).toBe(5);
    await expect.poll(() => rows.first().locator(".row-subject").textContent()).toBe("Seed message 5");

    // Whether the star ever showed, however briefly.
    await page.evaluate(() => {
      const store = window.__orvestaJourney!.store;
      window.__sawFlagged = false;
      store.subscribe(() => {
        const s = store.getState();
        const k = s.lists[Object.keys(s.lists).find((x) => s.lists[x].keys.length === 5) ?? ""]?.keys[0];
        if (k && s.entities.get(k)?.flagged) window.__sawFlagged = true;
      });
    });
    // The stars lie beside the rows' options, in the rows' order.
    const star = page.locator(".list-stars .row-star-button").first();
    await star.click();
    const toast = page.locator(".toast-error .toast-text");
    await expect.poll(() => toast.count(), { timeout: 30_000 }).toBeGreaterThan(0);
    expect(await page.evaluate(() => window.__sawFlagged)).toBe(true);
    await expect.poll(() => star.getAttribute("aria-pressed")).toBe("false");
    expect(await toast.first().textContent()).toContain("read-only");
    const sticky = await page.evaluate(() => window.__orvestaJourney!.store.getState().toasts.filter((t) => t.kind === "error").map((t) => t.sticky));
    expect(sticky).toEqual([true]);
    expect(flagsOf(locked.user, "INBOX").filter((m) => m.flags.includes("\\Flagged"))).toEqual([]);
    await page.locator(".toast-error").getByRole("button", { name: "Dismiss" }).click();

    await rows.nth(0).click({ modifiers: ["Control"] });
    await rows.nth(1).click({ modifiers: ["Control"] });
    const bar = page.locator(".selection-bar");
    await expect.poll(() => bar.textContent()).toContain("2 of 5 selected");
    await bar.getByRole("button", { name: "Move to…" }).click();
    await expect.poll(() => page.evaluate(() => document.activeElement?.classList.contains("move-filter"))).toBe(true);
    await page.keyboard.type("arch");
    await page.keyboard.press("Enter");
    const alert = page.getByRole("alertdialog");
    await expect.poll(() => alert.count(), { timeout: 30_000 }).toBe(1);
    expect(await alert.locator(".confirm-title").textContent()).toBe("The mail server refused, the messages were not moved");
    const body = await alert.locator(".confirm-body").textContent();
    expect(body).toContain("went back to");
    expect(body).toContain("Server said: “the mailbox is read-only on the server”");
    await expect.poll(() => rows.count(), { timeout: 20_000 }).toBe(5);
    await expect.poll(() => rows.first().locator(".row-subject").textContent()).toBe("Seed message 5");
    await alert.getByRole("button", { name: "OK" }).click();
    await expect.poll(() => alert.count()).toBe(0);
    expect(mailctl("uids", locked.user, "INBOX").split("\n").filter(Boolean)).toHaveLength(5);
    expect(mailctl("uids", locked.user, "Archive").trim()).toBe("");
  });
});
