// Writing mail against the real engine, checked in the SMTP fixture's
// records and by another IMAP client (doveadm on the same mail store).
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { randomBytes } from "node:crypto";
import { beforeAll, describe, expect, it } from "vitest";
import { methodId } from "../src/lib/fnv";
import type { Page } from "playwright-core";
import { hostWithAccount, mailctl, openBrowser, teardown, type MailUser, type Session, type TestHost } from "./harness";
import { deliver, eml, flagsOf, openRow, queueDialog, rawOf, recordsTo, subjectOf, uids } from "./mailfiles";

let session: Session | null = null;
let h: TestHost;
let u: MailUser;

const SEND_ID = methodId("ComposeService", "Send");
const tag = () => randomBytes(4).toString("hex");

teardown({ session: () => session, perTest: () => (session = null), stop: async () => await h?.stop() });

beforeAll(async () => {
  ({ host: h, user: u } = await hostWithAccount("jcomp", {
    fill: (u) => {
      deliver(u.user, "INBOX", eml({ subject: "Reply to me", from: "Friend One <friend1@example.com>", to: `${u.user}@example.com` }));
      deliver(
        u.user,
        "INBOX",
        eml({
          subject: "Reply to all of us",
          from: "Friend Two <friend2@example.com>",
          to: `${u.user}@example.com, other2@example.com`,
          cc: "copy2@example.com",
        }),
      );
      deliver(u.user, "INBOX", eml({ subject: "Forward me", from: "Friend Three <friend3@example.com>", text: "forward body" }));
    },
  }));
});

async function start(opts: { clock?: boolean } = {}): Promise<Page> {
  session = await openBrowser();
  const { page } = session;
  if (opts.clock) await page.clock.install();
  await page.goto(h.url);
  await page.locator(".new-message").waitFor();
  return page;
}

async function newSheet(page: Page) {
  await page.locator(".new-message").click();
  await page.getByRole("dialog", { name: "New message" }).waitFor();
  // Its name follows the subject from here on.
  const sheet = page.locator(".compose-sheet");
  // The account is chosen once the accounts are known.
  await expect.poll(() => sheet.locator("select").inputValue()).not.toBe("");
  return sheet;
}

const sentCount = () => uids(u.user, "Sent").length;
const draftCount = () => uids(u.user, "Drafts").length;
const sentToast = (page: Page) => page.locator(".toast", { hasText: /^Sent/ });

describe("sending", () => {
  it("a new message is delivered once with one Sent copy", async () => {
    const page = await start();
    const before = sentCount();
    const sheet = await newSheet(page);
    const rcpt = `new-${tag()}@example.com`;
    await sheet.locator(".chip-input").first().fill(rcpt + ",");
    await sheet.getByLabel("Subject").fill("Hello " + rcpt);
    await sheet.getByLabel("Message body").fill("Body text");
    await sheet.getByLabel("Message body").press("Control+Enter");
    await sentToast(page).waitFor({ timeout: 30_000 });
    await expect.poll(() => recordsTo(rcpt).length, { timeout: 10_000 }).toBe(1);
    await expect.poll(sentCount, { timeout: 20_000 }).toBe(before + 1);
    await page.waitForTimeout(1000);
    expect(recordsTo(rcpt).length).toBe(1);
    expect(sentCount()).toBe(before + 1);
  });

  it('"Not a valid address: bob@example" and no Send call', async () => {
    const page = await start();
    const sends: string[] = [];
    page.on("request", (r) => {
      if (r.url().endsWith("/_bridge/call") && JSON.parse(r.postData() ?? "{}").id === SEND_ID) sends.push(r.postData()!);
    });
    const sheet = await newSheet(page);
    await sheet.locator(".chip-input").first().fill("bob@example;");
    await sheet.getByRole("button", { name: "Send" }).click();
    await sheet.getByText("Not a valid address: bob@example").waitFor();
    await page.waitForTimeout(300);
    expect(sends).toEqual([]);
  });

  it("reply: From locked, delivered to the sender, \\Answered set on the original", async () => {
    const page = await start();
    await openRow(page, "Reply to me");
    await page.getByRole("button", { name: "Reply", exact: true }).click();
    const sheet = page.getByRole("dialog", { name: "Re: Reply to me" });
    await sheet.waitFor();
    expect(await sheet.locator("select").isDisabled()).toBe(true);
    await sheet.getByText("Sent from the account this message arrived in").waitFor();
    const before = recordsTo("friend1@example.com").length;
    await sheet.getByLabel("Message body").press("Control+Enter");
    await expect.poll(() => recordsTo("friend1@example.com").length, { timeout: 30_000 }).toBe(before + 1);
    await expect.poll(() => flagsOf(u.user, "INBOX").some((m) => m.flags.includes("\\Answered")), { timeout: 20_000 }).toBe(true);
  });

  it("reply all reaches the sender, the other recipient and the copy, once each", async () => {
    const page = await start();
    await openRow(page, "Reply to all of us");
    await page.getByRole("button", { name: "Reply all" }).click();
    const sheet = page.getByRole("dialog", { name: "Re: Reply to all of us" });
    await sheet.waitFor();
    await sheet.getByLabel("Message body").press("Control+Enter");
    const all = ["friend2@example.com", "other2@example.com", "copy2@example.com"];
    // This account's deliveries (the journeys may run again against the same server).
    const ours = (a: string) => recordsTo(a).filter((r) => r.mail_from === `${u.user}@example.com`);
    for (const a of all) await expect.poll(() => ours(a).length, { timeout: 30_000 }).toBeGreaterThan(0);
    await page.waitForTimeout(1000);
    // Once each; a second delivery shows when and to whom it went.
    const seen = (a: string) => ours(a).map((r) => `${r.id} at ${r.time} over ${r.listener} to ${r.rcpt_tos.join(", ")}: ${subjectOf(r)}`);
    expect(all.map((a) => [a, seen(a)] as const).filter(([, s]) => s.length !== 1)).toEqual([]);
    expect(recordsTo(`${u.user}@example.com`).length).toBe(0);
  });

  it("forward with two picked attachments: both in the one delivery", async () => {
    const page = await start();
    const dir = mkdtempSync(join(tmpdir(), "orvesta-attach-"));
    const a = join(dir, "first.txt");
    const b = join(dir, "second.csv");
    writeFileSync(a, "first file\n");
    writeFileSync(b, "x,y\n1,2\n");
    await openRow(page, "Forward me");
    await page.getByRole("button", { name: "Forward", exact: true }).click();
    const sheet = page.getByRole("dialog", { name: /Forward me/ });
    await sheet.waitFor();
    const rcpt = `fwd-${tag()}@example.com`;
    await sheet.locator(".chip-input").first().fill(rcpt + ",");
    await queueDialog(h, { kind: "open", paths: [a, b] });
    await sheet.getByRole("button", { name: "Attach…" }).click();
    await sheet.getByRole("button", { name: "Remove second.csv" }).waitFor();
    await sheet.getByText("total").waitFor();
    await sheet.getByLabel("Message body").press("Control+Enter");
    await expect.poll(() => recordsTo(rcpt).length, { timeout: 30_000 }).toBe(1);
    const raw = rawOf(recordsTo(rcpt)[0]);
    expect(raw).toMatch(/filename="?first\.txt/);
    expect(raw).toMatch(/filename="?second\.csv/);
    expect(raw).toContain("Forward me");
  });
});

describe("drafts and failures", () => {
  it("autosave on the page clock: one draft, replaced by the next save", async () => {
    const page = await start({ clock: true });
    const before = draftCount();
    const sheet = await newSheet(page);
    await sheet.getByLabel("Subject").fill("Autosaved " + tag());
    await sheet.getByLabel("Message body").fill("first words");
    await page.clock.fastForward(30_000);
    await expect.poll(draftCount, { timeout: 20_000 }).toBe(before + 1);
    const first = uids(u.user, "Drafts");
    await sheet.getByLabel("Message body").fill("first words, then more");
    await page.clock.fastForward(30_000);
    await expect.poll(() => uids(u.user, "Drafts").join(","), { timeout: 20_000 }).not.toBe(first.join(","));
    await expect.poll(draftCount, { timeout: 20_000 }).toBe(before + 1);
    // Unedited since: nothing more is saved.
    const settled = uids(u.user, "Drafts").join(",");
    await page.clock.fastForward(30_000);
    await page.waitForTimeout(1500);
    expect(uids(u.user, "Drafts").join(",")).toBe(settled);
  });

  it('a refused recipient brings the sheet back with "Not sent: …"; a save lands in Drafts; with the recipient fixed Retry delivers once', async () => {
    const page = await start();
    const drafts = draftCount();
    const sheet = await newSheet(page);
    const bad = `fault-rcpt-550-${tag()}@example.com`;
    const good = `fixed-${tag()}@example.com`;
    const subject = "Refused " + tag();
    await sheet.locator(".chip-input").first().fill(bad + ",");
    await sheet.getByLabel("Subject").fill(subject);
    await sheet.getByLabel("Message body").fill("keep me");
    await sheet.getByLabel("Message body").press("Control+Enter");
    const back = page.getByRole("dialog", { name: subject });
    await back.getByText(/^Not sent: /).waitFor({ timeout: 30_000 });
    await page.locator(".toast-error", { hasText: "Send failed: " }).waitFor();
    await back.getByLabel("Message body").press("Control+s");
    await page.getByText("Draft saved").waitFor();
    await expect.poll(draftCount, { timeout: 20_000 }).toBe(drafts + 1);

    await back.getByRole("button", { name: "Remove " + bad }).click();
    await back.locator(".chip-input").first().fill(good + ",");
    await back.getByRole("button", { name: "Retry" }).click();
    await expect.poll(() => recordsTo(good).length, { timeout: 30_000 }).toBe(1);
    await expect.poll(() => page.locator(".toast-error", { hasText: "Send failed: " }).count()).toBe(0);
    // The sent message replaces its draft.
    await expect.poll(draftCount, { timeout: 20_000 }).toBe(drafts);
    expect(recordsTo(bad).length).toBe(0);
    await page.waitForTimeout(1000);
    expect(recordsTo(good).length).toBe(1);
  });

  it('an ACL refusing appends to Sent: one delivery, no "Send failed"', async () => {
    const page = await start();
    mailctl("doveadm", "acl", "set", "-u", u.user, "Sent", "owner", "lookup", "read", "write", "write-seen", "write-deleted", "expunge");
    try {
      const sheet = await newSheet(page);
      const rcpt = `acl-${tag()}@example.com`;
      await sheet.locator(".chip-input").first().fill(rcpt + ",");
      await sheet.getByLabel("Subject").fill("Sent copy refused");
      await sheet.getByLabel("Message body").press("Control+Enter");
      await expect.poll(() => recordsTo(rcpt).length, { timeout: 30_000 }).toBe(1);
      await page.waitForTimeout(3000);
      expect(recordsTo(rcpt).length).toBe(1);
      expect(await page.locator(".toast", { hasText: "Send failed" }).count()).toBe(0);
    } finally {
      mailctl("doveadm", "acl", "delete", "-u", u.user, "Sent", "owner");
    }
  });
});

describe("discarding and hiding", () => {
  it('"Discard this message?" only with content', async () => {
    const page = await start();
    let sheet = await newSheet(page);
    await sheet.getByRole("button", { name: "Discard", exact: true }).click();
    await expect.poll(() => page.getByRole("dialog", { name: "New message" }).count()).toBe(0);
    expect(await page.getByText("Discard this message?").count()).toBe(0);

    sheet = await newSheet(page);
    await sheet.getByLabel("Message body").fill("words");
    await sheet.getByRole("button", { name: "Discard", exact: true }).click();
    const ask = page.getByRole("alertdialog", { name: "Discard this message?" });
    await ask.getByText("What you have written will be lost.").waitFor();
    await ask.getByRole("button", { name: "Discard" }).click();
    await expect.poll(() => page.getByRole("dialog", { name: "New message" }).count()).toBe(0);
  });

  it("Escape keeps a half-typed address as a chip", async () => {
    const page = await start();
    const sheet = await newSheet(page);
    await sheet.locator(".chip-input").first().pressSequentially("half@example.com");
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByRole("dialog", { name: "New message" }).count()).toBe(0);
    await page.getByRole("toolbar", { name: "Minimised messages" }).getByTitle("Open").click();
    const again = page.getByRole("dialog", { name: "New message" });
    expect(await again.locator(".chip-text").allTextContents()).toEqual(["half@example.com"]);
    expect(await again.locator(".chip-input").first().inputValue()).toBe("");
    expect(await again.locator(".compose-edited").count()).toBe(1);
  });

  it('on Linux the key hint reads "Ctrl" "↵"', async () => {
    const page = await start();
    const sheet = await newSheet(page);
    expect(await sheet.locator(".compose-key-hint kbd").allTextContents()).toEqual(["Ctrl", "↵"]);
  });
});
