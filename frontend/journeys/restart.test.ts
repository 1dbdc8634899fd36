// The page loaded again as after its web process ended (the window marks
// such a load with window.__orvestaRestarted; here the journey does) against
// the real engine: the open compose sheets come back from the copy the
// program keeps, with a notice, and so do the folder and the message that
// were shown. A load that is no restart starts afresh.
import { beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { hostWithAccount, mailctl, openBrowser, teardown, type Session, type TestHost } from "./harness";
import { chooseFolder, deliver, eml, openRow } from "./mailfiles";

let session: Session | null = null;
let h: TestHost;

teardown({ session: () => session, perTest: () => (session = null), stop: async () => await h?.stop() });

beforeAll(async () => {
  ({ host: h } = await hostWithAccount("jrestart", {
    fill: (u) => {
      mailctl("create", u.user, "Projects");
      deliver(u.user, "Projects", eml({ subject: "Plans for spring", from: "Friend One <friend1@example.com>" }));
      deliver(u.user, "INBOX", eml({ subject: "Inbox mail", from: "Friend Two <friend2@example.com>" }));
    },
  }));
});

async function start(): Promise<Page> {
  session = await openBrowser();
  const { page } = session;
  await page.goto(h.url);
  await page.locator(".new-message").waitFor();
  return page;
}

// Loads the page again as the window does after its web process ended.
async function restart(page: Page) {
  await page.addInitScript(() => Object.defineProperty(window, "__orvestaRestarted", { value: true }));
  await page.reload();
}

// What the program holds for the page's next load under `key`.
const kept = (key: string) => h.call<string>("AccountService", "KeptForRestart", key);

describe("a page loaded again", () => {
  it("shows the folder and the message that were shown", async () => {
    const page = await start();
    await chooseFolder(page, "Projects");
    await openRow(page, "Plans for spring");
    await expect.poll(() => kept("view"), { timeout: 10_000 }).toContain('"selected":"');
    await restart(page);
    await page.locator(".reader-subject", { hasText: "Plans for spring" }).waitFor({ timeout: 30_000 });
    await expect.poll(() => page.locator(".message-list .list-title").first().textContent()).toBe("Projects");
  });

  it("gets back every open sheet as it was, the open one open, with a notice", async () => {
    const page = await start();
    await page.locator(".new-message").click();
    const sheet = page.locator(".compose-sheet");
    await expect.poll(() => sheet.locator("select").inputValue()).not.toBe("");
    await sheet.locator(".chip-input").first().fill("first@example.com,");
    await sheet.getByLabel("Subject").fill("Minimised one");
    await sheet.getByLabel("Message body").fill("the first text");
    await sheet.getByLabel("Message body").press("Escape");
    await page.locator(".new-message").click();
    await expect.poll(() => sheet.locator("select").inputValue()).not.toBe("");
    await sheet.locator(".chip-input").first().fill("second@example.com,");
    await sheet.getByLabel("Subject").fill("Open one");
    await sheet.getByLabel("Message body").pressSequentially("typed key by key");
    // The copy is written about a second after the last change.
    await expect.poll(() => kept("compose.sheets"), { timeout: 10_000 }).toContain("typed key by key");

    await restart(page);
    await page.locator(".toast", { hasText: "The interface restarted" }).waitFor();
    await expect.poll(() => sheet.getByLabel("Subject").inputValue()).toBe("Open one");
    expect(await sheet.getByLabel("Message body").inputValue()).toBe("typed key by key");
    expect(await sheet.locator(".chip").allTextContents()).toEqual([expect.stringContaining("second@example.com")]);
    await expect.poll(() => page.locator(".compose-tray .tray-open").allTextContents()).toEqual([expect.stringContaining("Minimised one")]);
    await page.locator(".compose-tray .tray-open").click();
    await expect.poll(() => sheet.getByLabel("Message body").inputValue()).toBe("the first text");

    // A page that is no restart (another start) starts without them, and drops the copy.
    await page.close();
    const fresh = await session!.context.newPage();
    await fresh.goto(h.url);
    await fresh.locator(".new-message").waitFor();
    await expect.poll(() => kept("compose.sheets")).toBe("");
    expect(await fresh.locator(".compose-sheet, .compose-tray").count()).toBe(0);
    expect(await fresh.locator(".toast", { hasText: "The interface restarted" }).count()).toBe(0);
  });
});
