// A message whose send was refused and that was sent again from its sheet,
// against the real engine: the copies autosaved before the refusal go with
// the delivery, checked on the SMTP fixture's records and in the mail store.
import { randomBytes } from "node:crypto";
import { beforeAll, expect, it } from "vitest";
import type { Folder, ListPage } from "../src/generated/models";
import { hostWithAccount, openBrowser, teardown, type MailUser, type Session, type TestHost } from "./harness";
import { recordsTo, uids } from "./mailfiles";

let session: Session | null = null;
let h: TestHost;
let u: MailUser;
let account: { id: string };

teardown({ session: () => session, perTest: () => (session = null), stop: async () => await h?.stop() });

beforeAll(async () => {
  ({ host: h, user: u, account } = await hostWithAccount("jretry"));
});

// The subjects the engine has cached for the Drafts folder.
async function cachedDrafts(): Promise<string[]> {
  const folders = await h.call<Folder[]>("MailService", "Folders", account.id);
  const drafts = folders.find((f) => f.role === "drafts");
  if (!drafts) return [];
  const page = await h.call<ListPage>("MailService", "List", {
    accountId: account.id,
    folderId: drafts.id,
    cursor: "",
    limit: 100,
    unreadOnly: false,
    flaggedOnly: false,
  });
  return page.items.map((m) => m.subject);
}

it("autosaved, refused at RCPT, the recipient fixed and Retry: one delivery and no copy left in Drafts", async () => {
  session = await openBrowser();
  const { page } = session;
  await page.clock.install();
  await page.goto(h.url);
  await page.locator(".new-message").click();
  const sheet = page.locator(".compose-sheet");
  await expect.poll(() => sheet.locator("select").inputValue()).not.toBe("");

  const tag = randomBytes(4).toString("hex");
  const bad = `fault-rcpt-550-${tag}@example.com`;
  const good = `retried-${tag}@example.com`;
  const subject = "Retried " + tag;
  await sheet.locator(".chip-input").first().fill(bad + ",");
  await sheet.getByLabel("Subject").fill(subject);
  await sheet.getByLabel("Message body").fill("written before the refusal");

  // The autosave's copy is on the server and in the engine's cache of Drafts.
  await page.clock.fastForward(30_000);
  await expect.poll(() => uids(u.user, "Drafts").length, { timeout: 20_000 }).toBe(1);
  await expect.poll(cachedDrafts, { timeout: 30_000 }).toContain(subject);

  await sheet.getByLabel("Message body").press("Control+Enter");
  const back = page.getByRole("dialog", { name: subject });
  await back.getByText(/^Not sent: /).waitFor({ timeout: 30_000 });
  await back.getByRole("button", { name: "Remove " + bad }).click();
  await back.locator(".chip-input").first().fill(good + ",");
  await back.getByRole("button", { name: "Retry" }).click();

  await expect.poll(() => recordsTo(good).length, { timeout: 30_000 }).toBe(1);
  await expect.poll(() => uids(u.user, "Drafts").length, { timeout: 30_000 }).toBe(0);
  await page.waitForTimeout(1500);
  expect(recordsTo(good).length).toBe(1);
  expect(recordsTo(bad).length).toBe(0);
  expect(uids(u.user, "Drafts").length).toBe(0);
});
