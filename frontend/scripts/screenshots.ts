// Screenshots for a person to look at, not a test: the main screen in both
// themes, an open message, the accounts dialog with the account form, and
// the phone's mailboxes and list screens, from the test host with the real
// engine on the mail-server fixtures. Run it as the journeys run (the same
// environment: ORVESTA_TESTHOST, ORVESTA_FRONTEND_DIST, ORVESTA_FIXTURES,
// SSL_CERT_FILE), after `npm run build`:
//   npm run screenshots [-- <output directory>]     (default: screenshots/)
import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import type { Page } from "playwright-core";
import { openBrowser } from "../journeys/harness";
import { openRow } from "../journeys/mailfiles";
import { showcase } from "../journeys/showcase";

const out = resolve(process.argv[2] ?? "screenshots");
mkdirSync(out, { recursive: true });

async function ready(page: Page, theme: "light" | "dark", url: string): Promise<void> {
  await page.addInitScript((t) => localStorage.setItem("orvesta.theme.v1", t), theme);
  await page.goto(url);
  await page.locator(".msg-row").first().waitFor({ timeout: 60_000 });
  // The second account's failed connection, and the avatars settling.
  await page.waitForTimeout(2_500);
}

async function shot(page: Page, name: string): Promise<void> {
  const file = resolve(out, name + ".png");
  await page.screenshot({ path: file });
  console.log(file);
}

const show = await showcase();
try {
  for (const theme of ["light", "dark"] as const) {
    const desk = await openBrowser({ viewport: { width: 1280, height: 800 } });
    try {
      const page = desk.page;
      await ready(page, theme, show.host.url);
      await shot(page, `main-${theme}`);
      await openRow(page, show.subjects[2]);
      await page.waitForTimeout(500);
      await shot(page, `message-${theme}`);
      await page.getByRole("button", { name: "Accounts…" }).first().click();
      await page.locator(".accounts-dialog").waitFor();
      await page.getByRole("button", { name: /add account/i }).first().click().catch(() => {});
      await page.waitForTimeout(500);
      const save = page.locator(".account-form button[type=submit]");
      if (await save.count()) await save.first().click();
      await page.waitForTimeout(500);
      await shot(page, `accounts-${theme}`);
    } finally {
      await desk.close();
    }
    const phone = await openBrowser({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });
    try {
      const page = phone.page;
      await page.addInitScript((t) => localStorage.setItem("orvesta.theme.v1", t), theme);
      await page.goto(show.host.url);
      await page.locator(".phone-screen.screen-mailboxes.active .account-row").first().waitFor({ timeout: 60_000 });
      await page.waitForTimeout(2_500);
      await shot(page, `phone-mailboxes-${theme}`);
      await page.locator(".phone-screen.active .account-row", { hasText: "Work" }).click();
      await page.locator(".phone-screen.screen-account.active .folder-row").first().waitFor({ timeout: 60_000 });
      await page.locator(".phone-screen.active .folder-row", { hasText: "Inbox" }).click();
      await page.locator(".phone-screen.screen-list.active .msg-row").first().waitFor({ timeout: 60_000 });
      await page.waitForTimeout(500);
      await shot(page, `phone-list-${theme}`);
    } finally {
      await phone.close();
    }
  }
} finally {
  await show.host.stop();
}
