// The reader while the mail server is away: a message opened while its
// account cannot reach the server shows by itself once the server is back.
import { describe, expect, it } from "vitest";
import { addAccount, fixtureEnv, newUser, openBrowser, startHost, tcpProxy, teardown, type Session } from "./harness";
import { deliver, eml, openRow } from "./mailfiles";

const LONG = 60_000;
let session: Session | null = null;
// Stopped after the last test, the latest first.
const atEnd = teardown({ session: () => session, perTest: () => (session = null) });

describe("a message opened while the server is unreachable", () => {
  it("shows its body once the account is back online, without a click", async () => {
    const dv = fixtureEnv("dovecot");
    const proxy = await tcpProxy(dv.IMAP_HOST, Number(dv.IMAP_PORT));
    atEnd(() => proxy.close());
    const h = await startHost();
    atEnd(() => h.stop());
    const u = newUser("jroff");
    deliver(u.user, "INBOX", eml({ subject: "Away message", text: "Body from the server." }));
    const { id } = await addAccount(h, u, { imapPort: proxy.port });
    const state = async () =>
      (await h.call<{ accountId: string; state: string }[]>("AccountService", "Statuses")).find((s) => s.accountId === id)?.state;

    session = await openBrowser();
    const { page } = session;
    await page.goto(h.url);
    await page.locator(".msg-row", { hasText: "Away message" }).waitFor({ timeout: LONG });

    proxy.mode("refuse");
    await expect.poll(state, { timeout: LONG }).toBe("offline");
    await openRow(page, "Away message");
    await page.locator(".reader-error-card", { hasText: "Couldn't load this message" }).waitFor({ timeout: LONG });

    proxy.mode("pass");
    await expect.poll(state, { timeout: LONG }).toMatch(/online|syncing/);
    await page.locator(".reader-text", { hasText: "Body from the server." }).waitFor({ timeout: LONG });
    expect(await page.locator(".reader-error-card").count()).toBe(0);
  });
});
