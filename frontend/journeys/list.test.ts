// The message list against the real engine: 300 messages with an initial
// window of 200, paging, older mail, selection and the actions, checked from
// another connection.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { addAccount, mailctl, newUser, openBrowser, startHost, type MailUser, type Session, type TestHost } from "./harness";

let host: TestHost;
let session: Session;
let user: MailUser;

function uids(mailbox: string): number[] {
  return mailctl("uids", user.user, mailbox)
    .split("\n")
    .filter(Boolean)
    .map(Number);
}

function flagsOf(mailbox: string): string {
  return mailctl("doveadm", "fetch", "-u", user.user, "uid flags", "mailbox", mailbox, "all");
}

beforeAll(async () => {
  user = newUser("list");
  mailctl("seed", user.user, "-n", "300", "--start", "1");
  host = await startHost();
  await addAccount(host, user, { name: "Work", initialWindow: 200 });
  session = await openBrowser({ viewport: { width: 1400, height: 900 } });
}, 90_000);

afterAll(async () => {
  const errors = session?.pageErrors.map((e) => e.message) ?? [];
  await session?.close();
  await host?.stop();
  expect(errors).toEqual([]);
});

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
    await expect.poll(() => page.locator(".msg-row .row-subject").last().textContent()).toBe("Seed message 1");
  });

  it("selects with Shift and Ctrl, marks, stars and moves; the server holds the result", async () => {
    const { page } = session;
    const scroll = page.locator(".list-scroll");
    await scroll.evaluate((el) => (el.scrollTop = 0));
    const rows = page.locator(".msg-row");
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
        const out = flagsOf("INBOX");
        return ["300", "299", "297", "296"].every((u) => new RegExp(`uid: ${u}\\s+flags: [^\\n]*\\\\Flagged`).test(out) && new RegExp(`uid: ${u}\\s+flags: [^\\n]*\\\\Seen`).test(out));
      }, { timeout: 20_000 })
      .toBe(true);
    await bar.getByRole("button", { name: "Move to…" }).click();
    await page.keyboard.type("arch");
    await page.keyboard.press("Enter");
    await expect.poll(() => rows.first().locator(".row-subject").textContent()).toBe("Seed message 298");
    await expect.poll(() => uids("Archive").length, { timeout: 20_000 }).toBe(4);
    await expect.poll(() => uids("INBOX").length, { timeout: 20_000 }).toBe(296);
  });

  it("keys: j/k move, s stars, # deletes to Trash; j in no input is a letter there", async () => {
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
    await expect.poll(() => /uid: 298\s+flags: [^\n]*\\Flagged/.test(flagsOf("INBOX")), { timeout: 20_000 }).toBe(true);
    await page.keyboard.press("#");
    await expect.poll(() => selected.textContent()).toBe("Seed message 295");
    await expect.poll(() => uids("Trash").length, { timeout: 20_000 }).toBe(1);
    expect(uids("INBOX")).not.toContain(298);
  });
});
