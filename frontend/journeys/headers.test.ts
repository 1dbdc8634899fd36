// Header text that shows on one line (a subject, a sender's name, a file
// name) made of a run of characters that cling to one base: the engine keeps
// thirty of them, so the list and the reader show it and the page answers.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import { addAccount, guarded, newUser, openBrowser, startHost, teardown, type Session, type TestHost } from "./harness";
import { deliver, eml, openRow } from "./mailfiles";

let session: Session | null = null;
const atEnd = teardown({ session: () => session, perTest: () => (session = null) });

describe("header text with runs of characters that refuse a break", () => {
  // Each is one grapheme cluster that Chromium lays out on a line that cannot
  // wrap in time that grows with the square of its length: 16,384 marks took
  // 1.2 s in a list row, 131,072 would take more than a minute.
  const KEPT = 30;
  const runs = [
    { word: "marks", base: "a", run: "\u0301", n: 131072 },
    { word: "tones", base: "\u{1F44D}", run: "\u{1F3FB}", n: 65536 },
  ];
  const subject = (r: (typeof runs)[number], n: number) => `Hostile ${r.word} ${r.base}${r.run.repeat(n)} end`;
  const sender = (r: (typeof runs)[number], n: number) => `Eve${r.run.repeat(n)}`;
  const file = (r: (typeof runs)[number], n: number) => `f${r.run.repeat(n)}.pdf`;
  const BOUND = 20_000; // a hang guard; the figures are printed
  let h: TestHost;

  beforeAll(async () => {
    const dir = mkdtempSync(join(tmpdir(), "orvesta-headers-"));
    h = await startHost({ configDir: dir });
    atEnd(() => h.stop());
    const u = newUser("jhead");
    for (const r of runs) {
      deliver(
        u.user,
        "INBOX",
        eml({
          subject: subject(r, r.n),
          from: `${sender(r, r.n)} <eve@journey.test>`,
          text: `The ${r.word} message.`,
          attachments: [{ name: file(r, r.n), type: "application/pdf", data: Buffer.from("%PDF-1.4\n%%EOF\n") }],
        }),
      );
    }
    deliver(u.user, "INBOX", eml({ subject: "Plain neighbour", text: "Hello." }));
    await addAccount(h, u);
  });

  it("shows them in the list and the reader, and the page answers a click", async () => {
    session = await openBrowser();
    const { page } = session;
    await page.goto(h.url);
    await page.locator(".msg-row", { hasText: "Plain neighbour" }).waitFor({ timeout: 60_000 });
    for (const r of runs) {
      const row = page.locator(".msg-row", { hasText: `Hostile ${r.word}` });
      const t0 = Date.now();
      await guarded(`row of ${r.word}`, row.waitFor({ timeout: BOUND }), BOUND);
      // Measured, which waits for the row's layout.
      await guarded(`row of ${r.word}`, row.evaluate((e) => e.getBoundingClientRect().width), BOUND);
      const listed = Date.now() - t0;
      expect(await row.locator(".row-subject").textContent()).toBe(subject(r, KEPT));
      expect(await row.locator(".row-sender").textContent()).toBe(sender(r, KEPT));

      const t1 = Date.now();
      await guarded(`reader of ${r.word}`, openRow(page, `Hostile ${r.word}`), BOUND);
      const reader = page.locator(".reader-header");
      await guarded(`reader of ${r.word}`, reader.evaluate((e) => e.getBoundingClientRect().height), BOUND);
      const read = Date.now() - t1;
      expect(await page.locator(".reader-subject").textContent()).toContain(subject(r, KEPT));
      expect(await page.locator(".reader-sender").first().textContent()).toContain(sender(r, KEPT));
      expect(await page.locator(".reader-attachments").textContent()).toContain(file(r, KEPT));

      // A click on "Details" is answered: the toggle turns.
      const t2 = Date.now();
      await guarded(`click on ${r.word}`, page.locator(".reader-link-btn", { hasText: /^Details$/ }).click({ timeout: BOUND }), BOUND);
      await page.locator(".reader-link-btn", { hasText: "Hide details" }).waitFor({ timeout: BOUND });
      const answered = Date.now() - t2;
      console.log(`${r.n} x ${r.word} in a subject, a name and a file name: row laid out in ${listed} ms, reader in ${read} ms, a click answered in ${answered} ms`);
      await page.locator(".reader-link-btn", { hasText: "Hide details" }).click();
    }
  });
});
