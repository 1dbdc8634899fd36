// Searching while the mail server is out of reach, then running the same
// search again once it is back. One account of a fresh user whose IMAP runs
// through a proxy that can refuse it.
import { beforeAll, describe, expect, it } from "vitest";
import {
  fixtureEnv,
  hostWithAccount,
  mailctl,
  openBrowser,
  tcpProxy,
  teardown,
  type MailUser,
  type Session,
  type TcpProxy,
  type TestHost,
} from "./harness";
import { deliver, eml } from "./mailfiles";

const LONG = 30_000;

let h: TestHost;
let session: Session;
let proxy: TcpProxy;
let user: MailUser;

const whileCutOff = (subject: string) =>
  eml({ subject, from: "Someone Else <else@example.test>", to: `${user.user}@example.test`, text: "Delivered while the client was cut off." });

const page = () => session.page;
const sidebar = () => page().locator("nav.sidebar");
const messageList = () => page().locator(".message-list");
const accountState = () => sidebar().locator(".account-state-btn").textContent();
const rowSubjects = () => messageList().locator(".msg-row .row-subject").allTextContents();
const notes = () => messageList().locator(".list-note").allTextContents();

beforeAll(async () => {
  const dv = fixtureEnv("dovecot");
  proxy = await tcpProxy(dv.IMAP_HOST, Number(dv.IMAP_PORT));
  ({ host: h, user } = await hostWithAccount("srr", {
    fill: (u) => {
      mailctl("seed", u.user, "-n", "5");
      mailctl("create", u.user, "Reports");
    },
    account: { name: "Field", imapPort: proxy.port },
  }));
  session = await openBrowser({ viewport: { width: 1400, height: 900 } });
  await page().goto(h.url);
  await sidebar().locator(".account-row", { hasText: "Field" }).click({ timeout: LONG });
});

teardown({
  session: () => session,
  stop: async () => {
    await h?.stop();
    await proxy?.close();
  },
});

describe("a search made while the server is out of reach", () => {
  it('answers from the cache; with the server back, "Search again" shows the server\'s matches', async () => {
    await expect.poll(() => sidebar().locator(".folder-tree .folder-name").allTextContents(), { timeout: LONG }).toContain("Reports");
    await expect.poll(accountState, { timeout: LONG }).toContain("Online");
    proxy.mode("refuse");
    await expect.poll(accountState, { timeout: LONG }).toContain("Offline");
    // Mail that reaches the server while the client cannot see it.
    deliver(user.user, "INBOX", whileCutOff("Heron count, spring"));
    deliver(user.user, "Reports", whileCutOff("Heron count, summary"));

    const box = sidebar().getByRole("searchbox", { name: "Search all folders" });
    await box.fill("Heron count");
    await box.press("Enter");
    await expect.poll(notes, { timeout: LONG }).toContain("offline Showing cached matches only");
    await expect.poll(() => messageList().textContent()).toContain("No messages in any folder match “Heron count”");

    proxy.mode("pass");
    await sidebar().locator(".account-state-btn").click();
    await page().getByRole("menuitem", { name: "Reconnect" }).click();
    await expect.poll(accountState, { timeout: LONG }).toMatch(/Online|Syncing/);

    await messageList().getByRole("button", { name: "Search again" }).click();
    // The server answered this time: both new messages, and no offline note.
    await expect.poll(() => rowSubjects().then((s) => s.sort()), { timeout: LONG }).toEqual(["Heron count, spring", "Heron count, summary"]);
    expect(await notes()).not.toContain("offline Showing cached matches only");
  });
});
