// Drafts through the interface against the real engine, checked on the mail
// store (doveadm) and in the SMTP fixture's records: an autosaved message
// continued from Drafts after the program started anew, then sent; a sheet
// discarded while its autosave was out; and Tab beside the desktop sheet at
// a small window, which never stops on a control lying under it.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { randomBytes } from "node:crypto";
import type { Page } from "playwright-core";
import { beforeAll, describe, expect, it } from "vitest";
import { addAccount, newUser, openBrowser, startHost, teardown, type BrowserOptions, type MailUser, type Session, type TestHost } from "./harness";
import { chooseFolder, deliver, eml, openRow, rawOf, recordsTo, uids } from "./mailfiles";

let session: Session | null = null;
let h: TestHost | null = null;
let u: MailUser;
const dir = mkdtempSync(join(tmpdir(), "orvesta-journey-"));
const tag = () => randomBytes(4).toString("hex");

teardown({ session: () => session, perTest: () => (session = null), stop: async () => await h?.stop() });

beforeAll(async () => {
  u = newUser("jdraft");
  for (let i = 1; i <= 12; i++) deliver(u.user, "INBOX", eml({ subject: `Inbox message ${i}`, from: `Sender ${i} <s${i}@example.com>` }));
  h = await startHost({ configDir: dir });
  await addAccount(h, u);
});

async function start(opts: { clock?: boolean } & BrowserOptions = {}): Promise<Page> {
  session = await openBrowser(opts);
  const { page } = session;
  if (opts.clock) await page.clock.install();
  await page.goto(h!.url);
  await page.locator(".new-message").waitFor();
  return page;
}

async function newSheet(page: Page) {
  await page.locator(".new-message").click();
  const sheet = page.locator(".compose-sheet");
  await sheet.waitFor();
  await expect.poll(() => sheet.locator("select").inputValue()).not.toBe("");
  return sheet;
}

const drafts = () => uids(u.user, "Drafts").length;
const sent = () => uids(u.user, "Sent").length;

describe("discarding", () => {
  it("a sheet autosaved, edited and discarded while its next autosave is out leaves nothing in Drafts", async () => {
    const page = await start({ clock: true });
    const before = drafts();
    const sheet = await newSheet(page);
    await sheet.getByLabel("Subject").fill("Thrown away " + tag());
    await sheet.getByLabel("Message body").fill("first words");
    await page.clock.fastForward(30_000);
    await expect.poll(drafts, { timeout: 20_000 }).toBe(before + 1);
    await sheet.getByLabel("Message body").fill("first words, and more");
    await page.clock.fastForward(30_000);
    await sheet.getByRole("button", { name: "Discard", exact: true }).click();
    const ask = page.getByRole("alertdialog", { name: "Discard this message?" });
    await ask.getByText("What you have written will be lost.").waitFor();
    await ask.getByRole("button", { name: "Discard" }).click();
    await expect.poll(drafts, { timeout: 20_000 }).toBe(before);
    await page.waitForTimeout(2000);
    expect(drafts()).toBe(before);
  });
});

describe("Tab beside the sheet", () => {
  it("at 960x600 Tab from the sheet's last control never stops on what lies under the sheet", async () => {
    const page = await start({ viewport: { width: 960, height: 600 } });
    await page.locator(".msg-row", { hasText: "Inbox message 12" }).waitFor({ timeout: 30_000 });
    const sheet = await newSheet(page);
    await sheet.getByRole("button", { name: "Discard draft" }).focus();
    const stops: string[] = [];
    for (let i = 0; i < 10; i++) {
      await page.keyboard.press("Tab");
      // Where the focus is, and whether the sheet lies over all of it.
      stops.push(
        await page.evaluate(() => {
          const el = document.activeElement as HTMLElement | null;
          const over = document.querySelector(".compose-sheet")!.getBoundingClientRect();
          if (!el || el === document.body) return "body";
          const name = (el.getAttribute("aria-label") || el.textContent || el.tagName).trim().slice(0, 40);
          if (el.closest(".compose-sheet")) return "sheet: " + name;
          const r = el.getBoundingClientRect();
          const inside = (x: number, y: number) => x >= over.left && x <= over.right && y >= over.top && y <= over.bottom;
          const hidden = inside(r.left + 1, r.top + 1) && inside(r.right - 1, r.bottom - 1);
          return (hidden ? "UNDER THE SHEET: " : "page: ") + name;
        }),
      );
    }
    expect(stops.filter((s) => s.startsWith("UNDER"))).toEqual([]);
    // Tab went on past the sheet to controls the user can see.
    expect(stops.some((s) => s.startsWith("page: "))).toBe(true);
  });
});

describe("continuing a draft", () => {
  it("the autosaved copy of an open sheet, continued from Drafts, brings that sheet forward", async () => {
    const page = await start({ clock: true });
    const before = drafts();
    const subject = "Still open " + tag();
    const sheet = await newSheet(page);
    await sheet.getByLabel("Subject").fill(subject);
    await sheet.getByLabel("Message body").fill("saved words");
    await page.clock.fastForward(30_000);
    await expect.poll(drafts, { timeout: 20_000 }).toBe(before + 1);
    await sheet.getByLabel("Message body").fill("saved words, and unsaved ones");
    await sheet.getByRole("button", { name: "Minimise" }).click();
    await chooseFolder(page, "Drafts");
    await openRow(page, subject);
    await page.getByRole("button", { name: "Continue editing" }).click();
    const again = page.getByRole("dialog", { name: subject });
    await again.waitFor();
    expect(await page.locator(".compose-sheet").count()).toBe(1);
    expect(await page.locator(".compose-tray .tray-item").count()).toBe(0);
    expect(await again.getByLabel("Message body").inputValue()).toBe("saved words, and unsaved ones");
    // Its discard now removes the copy it continued.
    await again.getByRole("button", { name: "Discard", exact: true }).click();
    const ask = page.getByRole("alertdialog", { name: "Discard this message?" });
    await ask.getByText("The saved draft will be deleted as well.").waitFor();
    await ask.getByRole("button", { name: "Discard" }).click();
    await expect.poll(drafts, { timeout: 20_000 }).toBe(before);
  });

  it("autosaved, continued from Drafts after a restart, edited and sent: one delivery, Drafts empty, one Sent copy", async () => {
    let page = await start({ clock: true });
    const draftsBefore = drafts();
    const sentBefore = sent();
    const rcpt = `draft-${tag()}@example.com`;
    const subject = "Continued " + tag();
    const sheet = await newSheet(page);
    await sheet.locator(".chip-input").first().fill(rcpt + ",");
    await sheet.getByLabel("Subject").fill(subject);
    await sheet.getByLabel("Message body").fill("first words");
    await page.clock.fastForward(30_000);
    await expect.poll(drafts, { timeout: 20_000 }).toBe(draftsBefore + 1);

    // The program ends and starts again on the same configuration.
    await session!.close();
    session = null;
    await h!.stop();
    h = await startHost({ configDir: dir });
    page = await start();
    await chooseFolder(page, "Drafts");
    await openRow(page, subject);
    await page.getByRole("button", { name: "Continue editing" }).click();
    const again = page.getByRole("dialog", { name: subject });
    await again.waitFor();
    expect(await again.locator(".chip-text").allTextContents()).toEqual([rcpt]);
    expect(await again.getByLabel("Message body").inputValue()).toContain("first words");
    // A second press brings the same sheet forward.
    await again.getByRole("button", { name: "Minimise" }).click();
    await page.getByRole("button", { name: "Continue editing" }).click();
    await again.waitFor();
    expect(await page.locator(".compose-sheet").count()).toBe(1);
    expect(await page.locator(".compose-tray .tray-item").count()).toBe(0);
    // Its discard would delete the saved draft.
    await again.getByRole("button", { name: "Discard", exact: true }).click();
    const ask = page.getByRole("alertdialog", { name: "Discard this message?" });
    await ask.getByText("The saved draft will be deleted as well.").waitFor();
    await ask.getByRole("button", { name: "Cancel" }).click();

    await again.getByLabel("Message body").fill("first words, then the end");
    await again.getByLabel("Message body").press("Control+Enter");
    await expect.poll(() => recordsTo(rcpt).length, { timeout: 30_000 }).toBe(1);
    await expect.poll(drafts, { timeout: 20_000 }).toBe(draftsBefore);
    await expect.poll(sent, { timeout: 20_000 }).toBe(sentBefore + 1);
    expect(rawOf(recordsTo(rcpt)[0])).toContain("first words, then the end");
    await page.waitForTimeout(1500);
    expect(recordsTo(rcpt).length).toBe(1);
    expect(drafts()).toBe(draftsBefore);
    expect(sent()).toBe(sentBefore + 1);
  });
});
