// Reading mail against the real engine: remote images, inline images,
// attachments through the dialog stand-ins, links, a hostile message, and
// the frame's height.
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import { methodId } from "../src/lib/fnv";
import type { Page, Request } from "playwright-core";
import { addAccount, guarded, newUser, openBrowser, startHost, teardown, type MailUser, type Session, type TestHost } from "./harness";
import { canary, chooseFolder, deliver, eml, flagsOf, opened, openRow, queueDialog, type Canary } from "./mailfiles";

let session: Session | null = null;
// Stopped after the last test, the latest first.
const atEnd = teardown({ session: () => session, perTest: () => (session = null) });

async function hostWith(yaml?: string): Promise<TestHost> {
  const dir = mkdtempSync(join(tmpdir(), "orvesta-reader-"));
  if (yaml) writeFileSync(join(dir, "orvesta.yaml"), yaml);
  const h = await startHost({ configDir: dir });
  atEnd(() => h.stop());
  return h;
}

const frame = (page: Page) => page.frameLocator("iframe.html-body");
const PDF = Buffer.from("%PDF-1.4\n% journey report\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n");

describe("remote images blocked by the site configuration", () => {
  let h: TestHost;
  let c: Canary;
  beforeAll(async () => {
    c = await canary();
    atEnd(() => c.close());
    h = await hostWith("sync:\n  blockRemoteImages: true\n");
    const u = newUser("jrimg");
    deliver(u.user, "INBOX", eml({ subject: "Remote pixel", html: `<p>Look</p><img id="px" src="${c.url}/pixel.png">` }));
    await addAccount(h, u);
  });

  it('asks for nothing until " Load remote images", then once, without a Referer', async () => {
    session = await openBrowser();
    const { page } = session;
    await page.goto(h.url);
    await openRow(page, "Remote pixel");
    await page.getByText("Remote images were blocked to protect your privacy.").waitFor();
    await page.waitForTimeout(800);
    expect(c.hits.filter((x) => x.path === "/pixel.png")).toEqual([]);
    await page.getByRole("button", { name: "Load remote images" }).click();
    await expect.poll(() => c.hits.filter((x) => x.path === "/pixel.png").length, { timeout: 10_000 }).toBe(1);
    expect(c.hits[0].headers.referer).toBeUndefined();
    await expect.poll(() => page.getByText("Remote images were blocked").count()).toBe(0);
  });
});

describe("reading with the default site configuration", () => {
  let h: TestHost;
  let c: Canary;
  let u: MailUser;
  const saveDir = mkdtempSync(join(tmpdir(), "orvesta-saved-"));
  beforeAll(async () => {
    c = await canary();
    atEnd(() => c.close());
    h = await hostWith();
    u = newUser("jread");
    deliver(u.user, "INBOX", eml({ subject: "Default pixel", html: `<img src="${c.url}/default.png"><p>x</p>` }));
    deliver(
      u.user,
      "INBOX",
      eml({
        subject: "Inline logo",
        html: '<p>Logo:</p><img id="logo" src="cid:logo@journey">',
        related: [{ cid: "logo@journey", type: "image/png", data: Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64") }],
      }),
    );
    deliver(
      u.user,
      "INBOX",
      eml({
        subject: "Files attached",
        text: "See the files.",
        attachments: [
          { name: "report.pdf", type: "application/pdf", data: PDF },
          { name: "run.sh", type: "application/x-sh", data: Buffer.from("#!/bin/sh\necho hi\n") },
        ],
      }),
    );
    deliver(
      u.user,
      "INBOX",
      eml({
        subject: "Links inside",
        html:
          '<p><a id="web" href="https://example.org/page">web</a> <a id="mail" href="mailto:ann@example.org,bob@example.org?subject=Hi&to=cat@example.org">mail</a>' +
          ' <a id="js" href="javascript:parent.location=\'https://evil.example/\'">js</a></p>',
      }),
    );
    deliver(u.user, "INBOX", eml({ subject: "Tall element", html: '<div style="height:100vh;background:#eee">tall</div>' }));
    deliver(u.user, "INBOX", eml({ subject: "Read me", text: "plain\n" + "a line of the plain letter\n".repeat(120) }));
    // Its style loads a background only in a frame at most 60 px high, which
    // the reader never shows it in.
    deliver(
      u.user,
      "INBOX",
      eml({
        subject: "Beacon on leaving",
        html: `<style>@media (max-height: 60px) { .beacon { background-image: url(${c.url}/left.png) } }</style><div class="beacon" id="beacon">beacon</div>`,
      }),
    );
    deliver(u.user, "INBOX", eml({ subject: "Letter one", html: '<p id="one">first letter</p>' }));
    deliver(u.user, "Trash", eml({ subject: "Thrown away", text: "gone" }));
    deliver(u.user, "INBOX", eml({ subject: "Letter two", html: '<p id="two">second letter</p>' + "<p>more of the second letter</p>".repeat(80) }));
    await addAccount(h, u);
    // A host, a canary and nine messages synced: a bound against a hang.
  }, 180_000);

  it("messages opened one after another each show their own body, the next in the frame made ready for it", async () => {
    session = await openBrowser();
    const { page } = session;
    await page.goto(h.url);
    const shown = () => page.locator("iframe.html-body");
    const ready = () => page.locator("iframe.reader-frame-ready");
    await openRow(page, "Letter one");
    await frame(page).locator("#one").waitFor();
    await expect.poll(() => ready().count(), { timeout: 10_000 }).toBe(1);
    const spare = await ready().elementHandle();

    await openRow(page, "Letter two");
    await frame(page).locator("#two").waitFor();
    expect(await page.evaluate((el) => el === document.querySelector("iframe.html-body"), spare)).toBe(true);
    expect(await shown().count()).toBe(1);
    expect(await frame(page).locator("#one").count()).toBe(0);
    expect(await frame(page).locator("p").count()).toBe(81);
    // The frame takes the height of the whole letter.
    await expect.poll(() => shown().evaluate((f) => (f as HTMLElement).offsetHeight), { timeout: 10_000 }).toBeGreaterThan(1500);
    const content = await frame(page).locator("body").evaluate((b) => Math.ceil(b.getBoundingClientRect().height));
    expect(Math.abs((await shown().evaluate((f) => (f as HTMLElement).offsetHeight)) - content - 2)).toBeLessThanOrEqual(1);

    // Read down the long letter: the next (long) message starts at its top.
    const readerTop = () => page.locator(".reader-scroll").evaluate((e) => e.scrollTop);
    await page.locator(".reader-scroll").evaluate((e) => (e.scrollTop = 800));
    await expect.poll(readerTop).toBeGreaterThan(0);

    // A plain-text message between them shows no frame; the first letter
    // again (its detail stored) shows only its own body.
    await openRow(page, "Read me");
    await page.locator(".reader-text", { hasText: "plain" }).waitFor();
    expect(await readerTop()).toBe(0);
    expect(await shown().count()).toBe(0);
    await openRow(page, "Letter one");
    await frame(page).locator("#one").waitFor();
    expect(await frame(page).locator("#two").count()).toBe(0);
    expect(await shown().count()).toBe(1);
    expect(await ready().count()).toBeLessThanOrEqual(1);
  });

  it("a message left for the next loads nothing, neither while it waits to be shown nor as it leaves", async () => {
    session = await openBrowser();
    const { page } = session;
    await page.goto(h.url);
    const beacons = () => c.hits.filter((x) => x.path === "/left.png").length;
    // Given to the frame made ready for it (the list's row, then the body).
    await openRow(page, "Letter one");
    await frame(page).locator("#one").waitFor();
    await expect.poll(() => page.locator("iframe.reader-frame-ready").count(), { timeout: 10_000 }).toBe(1);
    await openRow(page, "Beacon on leaving");
    await frame(page).locator("#beacon").waitFor();
    await expect.poll(() => page.locator("iframe.html-body").evaluate((f) => (f as HTMLElement).offsetHeight)).toBeGreaterThan(60);
    await expect.poll(() => page.locator("iframe.reader-frame-ready").count(), { timeout: 10_000 }).toBe(1);
    expect(beacons()).toBe(0);
    // Left for another message, and for none.
    for (const next of ["Letter one", null]) {
      if (next) {
        await openRow(page, next);
        await frame(page).locator("#one").waitFor();
      } else {
        await openRow(page, "Beacon on leaving");
        await frame(page).locator("#beacon").waitFor();
        await chooseFolder(page, "Trash");
        await page.getByText("Select a message").waitFor();
      }
      // The frame no longer shown is dropped, and time for a request it made to arrive (a guard, nothing is timed).
      await expect.poll(() => page.locator("iframe.reader-frame-gone").count(), { timeout: 10_000 }).toBe(0);
      await page.waitForTimeout(500);
      expect(beacons()).toBe(0);
    }
  });

  it("loads a remote image at once", async () => {
    session = await openBrowser();
    const { page } = session;
    await page.goto(h.url);
    await openRow(page, "Default pixel");
    await expect.poll(() => c.hits.filter((x) => x.path === "/default.png").length, { timeout: 10_000 }).toBe(1);
    expect(await page.getByText("Remote images were blocked").count()).toBe(0);
  });

  it("shows an inline cid image in the body and does not list it", async () => {
    session = await openBrowser();
    const { page } = session;
    await page.goto(h.url);
    await openRow(page, "Inline logo");
    await expect.poll(() => frame(page).locator("#logo").evaluate((img) => (img as HTMLImageElement).naturalWidth)).toBe(1);
    expect(await page.locator(".reader-attachments").count()).toBe(0);
  });

  it('saves "report.pdf" through the save dialog, opens it, and refuses to open "run.sh"', async () => {
    session = await openBrowser();
    const { page } = session;
    await page.goto(h.url);
    await openRow(page, "Files attached");
    await page.getByText("2 attachments").waitFor();
    const target = join(saveDir, "report.pdf");
    await queueDialog(h, { kind: "save", path: target });
    await page.getByRole("button", { name: "Save report.pdf" }).click();
    await page.getByText(`Saved report.pdf to ${target}`).waitFor();
    expect(readFileSync(target).equals(PDF)).toBe(true);

    await page.locator(".attachment-open", { hasText: "report.pdf" }).click();
    await expect.poll(async () => (await opened(h)).filter((o) => o.kind === "file").length).toBe(1);

    await page.locator(".attachment-open", { hasText: "run.sh" }).click();
    await page.locator(".toast-error", { hasText: "Couldn't open run.sh: " }).waitFor();
    expect((await opened(h)).filter((o) => o.kind === "file").length).toBe(1);
  });

  it("an https link reaches OpenURL once, page and frame unmoved; javascript: does nothing; mailto opens a sheet to its addresses", async () => {
    session = await openBrowser();
    const { page } = session;
    await page.goto(h.url);
    const start = page.url();
    await openRow(page, "Links inside");
    const f = frame(page);
    await f.locator("#web").click();
    await expect.poll(async () => (await opened(h)).filter((o) => o.kind === "url")).toEqual([
      { kind: "url", target: "https://example.org/page" },
    ]);
    await f.locator("#js").click();
    await page.waitForTimeout(300);
    expect(page.url()).toBe(start);
    const frameUrl = await page.locator("iframe.html-body").evaluate((el) => (el as HTMLIFrameElement).src || "about:srcdoc");
    expect(frameUrl).toBe("about:srcdoc");
    // The shown frame and at most one made ready for the next message, none
    // moved (once a frame no longer shown has been dropped).
    await expect.poll(() => page.locator("iframe.reader-frame-gone").count()).toBe(0);
    const others = page.frames().filter((x) => x !== page.mainFrame()).map((x) => x.url());
    expect(others.length).toBeGreaterThanOrEqual(1);
    expect(others.length).toBeLessThanOrEqual(2);
    expect(new Set(others)).toEqual(new Set(["about:srcdoc"]));
    expect((await opened(h)).filter((o) => o.kind === "url").length).toBe(1);

    // Escape inside the frame hands the focus to the reader.
    await f.locator("#web").focus();
    await page.keyboard.press("Escape");
    await expect.poll(() => page.evaluate(() => document.activeElement?.classList.contains("reader") ?? false)).toBe(true);

    await f.locator("#mail").click();
    const sheet = page.getByRole("dialog", { name: "New message" });
    await sheet.waitFor();
    expect(await sheet.locator(".chip-text").allTextContents()).toEqual(["ann@example.org", "bob@example.org", "cat@example.org"]);
    expect(await sheet.locator(".compose-subject").inputValue()).toBe("");
  });

  it("a 100vh element does not grow the frame without end", async () => {
    session = await openBrowser();
    const { page } = session;
    await page.goto(h.url);
    await openRow(page, "Tall element");
    const height = () => page.locator("iframe.html-body").evaluate((el) => (el as HTMLElement).getBoundingClientRect().height);
    await page.waitForTimeout(1500);
    const a = await height();
    await page.waitForTimeout(1500);
    const b = await height();
    expect(b).toBe(a);
    expect(b).toBeLessThan(3000);
  });

  it("a message shown for a second is \\Seen on the server", async () => {
    session = await openBrowser();
    const { page } = session;
    await page.goto(h.url);
    await openRow(page, "Read me");
    await expect
      .poll(() => flagsOf(u.user, "INBOX").filter((m) => m.flags.includes("\\Seen")).length, { timeout: 15_000 })
      .toBeGreaterThan(0);
  });
});

describe("a message of one long word, or with one long title", () => {
  // No white space in 256 KiB, as in a pasted key or an encoded blob.
  const word = (() => {
    const abc = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
    let seed = 7;
    const out: string[] = [];
    for (let i = 0; i < 256 * 1024; i++) {
      seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
      out.push(abc[(seed >>> 16) % abc.length]);
    }
    return out.join("");
  })();
  const PIXEL = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  const BOUND = 10_000; // a hang guard; the figures are printed
  let h: TestHost;
  beforeAll(async () => {
    h = await hostWith();
    const u = newUser("jlong");
    deliver(u.user, "INBOX", eml({ subject: "Long word in HTML", html: `<p>Before</p><p>${word}</p><p>After</p>` }));
    deliver(u.user, "INBOX", eml({ subject: "Long word in text", text: `Before\r\n${word}\r\nAfter` }));
    deliver(
      u.user,
      "INBOX",
      eml({ subject: "Long title", html: `<p>Before <img alt="dot" title="${"t".repeat(1 << 20)}" src="data:image/png;base64,${PIXEL}"> after</p>` }),
    );
    await addAccount(h, u);
  });

  // From the arrival of the message's body to its laid-out view, and how
  // long the page then takes to answer.
  async function show(page: Page, subject: string, body: string, laidOut: () => Promise<boolean>) {
    await openRow(page, subject);
    await page.locator(body).waitFor({ timeout: BOUND });
    const t0 = Date.now();
    await expect.poll(laidOut, { timeout: BOUND, interval: 20 }).toBe(true);
    const shown = Date.now() - t0;
    const t1 = Date.now();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
    console.log(`${subject}: laid out ${shown} ms after its body arrived; the page answered in ${Date.now() - t1} ms`);
  }
  // The shown message's frame (a frame made ready, or one no longer shown, may be there too).
  const framed = async (page: Page) => (await (await page.locator("iframe.html-body").elementHandle())!.contentFrame())!;

  it("each shows within the bound, and the word wraps at the width", async () => {
    session = await openBrowser();
    const { page } = session;
    await page.goto(h.url);
    await page.locator(".msg-row", { hasText: "Long title" }).waitFor({ timeout: 60_000 });

    // In the frame: tall (wrapped) and no wider than the frame.
    await show(page, "Long word in HTML", "iframe.html-body", async () => (await page.locator("iframe.html-body").evaluate((f) => (f as HTMLIFrameElement).offsetHeight)) > 5000);
    const widths = await (await framed(page)).evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
    expect(widths[0]).toBeLessThanOrEqual(widths[1] + 1);
    expect(await (await framed(page)).evaluate((w) => (document.body.textContent ?? "").includes(w), word)).toBe(true);

    // As plain text: wrapped inside the reader, and the text as sent.
    await show(page, "Long word in text", ".reader-text", async () => (await page.locator(".reader-text").count()) > 0 && (await page.locator(".reader-text").evaluate((e) => e.getBoundingClientRect().height)) > 5000);
    const scroll = await page.locator(".reader-scroll").evaluate((e) => [e.scrollWidth, e.clientWidth]);
    expect(scroll[0]).toBeLessThanOrEqual(scroll[1] + 1);
    const text = await page.locator(".reader-text").evaluate((e) => e.textContent ?? "");
    expect(text.replace(/\r\n/g, "\n").trimEnd()).toBe(`Before\n${word}\nAfter`);

    // The title is cut, and the reader says so.
    await show(page, "Long title", "iframe.html-body", async () => (await page.locator("iframe.html-body").evaluate((f) => (f as HTMLIFrameElement).offsetHeight)) > 0 && (await page.getByText("Message had problems (1)").count()) > 0);
    // (what a tooltip can draw: the sanitiser keeps 300 characters of a title,
    // with a break opportunity after every 24 of a run, so that it wraps)
    const title = (await (await framed(page)).evaluate(() => document.querySelector("img")?.title)) ?? "";
    expect(title.replace(/\u200b/g, "")).toBe("t".repeat(300));
    expect(Math.max(...title.split("\u200b").map((r) => r.length))).toBe(24);
  });
});

describe("runs of characters that refuse a break", () => {
  // Each kept the page from answering for tens of seconds or minutes while no
  // break could go inside it: a letter with 131,072 combining marks, 65,536
  // skin-tone modifiers, 524,288 letters each joined to the next.
  const runs = [
    ["marks", "a" + "\u0301".repeat(131072)],
    ["modifiers", "\u{1F3FB}".repeat(65536)],
    ["joined letters", "a\u200d".repeat(524288)],
  ] as const;
  const BOUND = 20_000; // a hang guard; the figures are printed
  let h: TestHost;
  beforeAll(async () => {
    h = await hostWith();
    const u = newUser("jruns");
    for (const [name, run] of runs) {
      deliver(u.user, "INBOX", eml({ subject: `Run of ${name} in HTML`, html: `<p>Before</p><p>${run}</p><p>After</p>` }));
      deliver(u.user, "INBOX", eml({ subject: `Run of ${name} in text`, text: `Before\r\n${run}\r\nAfter` }));
    }
    await addAccount(h, u);
  });

  it("each shows whole, and the page answers a click", async () => {
    session = await openBrowser();
    const { page } = session;
    await page.goto(h.url);
    await page.locator(".msg-row", { hasText: "Run of joined letters in text" }).waitFor({ timeout: 60_000 });
    for (const [name, run] of runs) {
      for (const kind of ["HTML", "text"] as const) {
        const subject = `Run of ${name} in ${kind}`;
        await openRow(page, subject);
        // Shown: the whole text is in the body and its box is measured (which
        // waits for its layout).
        let text: string;
        let t0: number | undefined;
        if (kind === "HTML") {
          // (A frame may be replaced while this looks into it: the reader
          // reloads one that does not report its height.)
          text = await guarded(subject, (async () => {
            for (;;) {
              try {
                const f = await (await page.locator("iframe.html-body").elementHandle({ timeout: BOUND }))?.contentFrame();
                if (f && (await f.evaluate(() => (document.body?.textContent ?? "").includes("After")))) {
                  t0 ??= Date.now();
                  await f.evaluate(() => document.body.getBoundingClientRect().height);
                  return await f.evaluate(() => document.body.textContent ?? "");
                }
              } catch (e) {
                if (!String(e).includes("detached")) throw e;
              }
              await page.waitForTimeout(20);
            }
          })(), BOUND);
        } else {
          const el = page.locator(".reader-text");
          await el.waitFor({ timeout: BOUND });
          t0 = Date.now();
          await guarded(subject, el.evaluate((e) => e.getBoundingClientRect().height), BOUND);
          text = (await el.evaluate((e) => e.textContent ?? "")).replace(/\r\n/g, "\n");
        }
        const shown = Date.now() - t0!;
        expect(text.includes(`Before${kind === "text" ? "\n" : ""}${run}${kind === "text" ? "\n" : ""}After`)).toBe(true);

        // A click on "Details" is answered: the toggle turns.
        const t1 = Date.now();
        await guarded(subject, page.locator(".reader-link-btn", { hasText: /^Details$/ }).click({ timeout: BOUND }), BOUND);
        await page.locator(".reader-link-btn", { hasText: "Hide details" }).waitFor({ timeout: BOUND });
        const answered = Date.now() - t1;
        console.log(`${subject}: laid out ${shown} ms after its body arrived; a click was answered in ${answered} ms`);
        await page.locator(".reader-link-btn", { hasText: "Hide details" }).click();
      }
    }
  });
});

describe("a hostile message", () => {
  const hostile = (canaryUrl: string, bridgeUrl: string) =>
    [
      `<script>try{parent.__pwned=1}catch(e){};try{top.document.title="pwned"}catch(e){};fetch("${canaryUrl}/script");alert(1)</script>`,
      `<img src="x" onerror="fetch('${canaryUrl}/onerror');alert(2)">`,
      `<svg onload="fetch('${canaryUrl}/svg')"></svg>`,
      `<body onload="fetch('${canaryUrl}/bodyonload')">`,
      `<a id="js" href="javascript:fetch('${canaryUrl}/js');alert(3)">click</a>`,
      `<iframe src="${canaryUrl}/iframe"></iframe>`,
      `<object data="${canaryUrl}/object"></object><embed src="${canaryUrl}/embed">`,
      `<link rel="stylesheet" href="${canaryUrl}/css"><style>@import url("${canaryUrl}/import");</style>`,
      `<meta http-equiv="refresh" content="0;url=${canaryUrl}/refresh">`,
      `<form action="${canaryUrl}/form"><button id="submit">go</button></form>`,
      `<script>fetch("${bridgeUrl}",{method:"POST",body:"{}"})</script>`,
      `<script>window.webkit&&window.webkit.messageHandlers.orvesta.postMessage({kind:"call",id:1,args:[]})</script>`,
      `<div style="background:url(${canaryUrl}/bg.png)">styled</div>`,
    ].join("\n");
  let h: TestHost;
  let c: Canary;
  beforeAll(async () => {
    c = await canary();
    atEnd(() => c.close());
    // Nothing remote is allowed here, so any request the canary sees came
    // from something that ran or loaded against the rules.
    h = await hostWith("sync:\n  blockRemoteImages: true\n");
    const u = newUser("jhost");
    deliver(u.user, "INBOX", eml({ subject: "Hostile", html: hostile(c.url, h.origin + "/_bridge/call") }));
    await addAccount(h, u);
  });


  it.each([
    ["as the sanitiser leaves it", false],
    ["unsanitised in the frame", true],
  ])("%s: no dialog, no marker, no canary request, no bridge call but the page's", async (_name, raw) => {
    session = await openBrowser();
    const { page } = session;
    const dialogs: string[] = [];
    page.on("dialog", (d) => {
      dialogs.push(d.message());
      void d.dismiss();
    });
    const bridge: Request[] = [];
    page.on("request", (r) => {
      if (r.url().includes("/_bridge/")) bridge.push(r);
    });
    const html = hostile(c.url, h.origin + "/_bridge/call");
    if (raw) {
      // The backend's answer to Open, with the HTML swapped for the raw text.
      await page.route("**/_bridge/call", async (route) => {
        const body = JSON.parse(route.request().postData() ?? "{}") as { id: number };
        if (body.id !== methodId("MailService", "Open")) return route.continue();
        const res = await route.fetch();
        const json = (await res.json()) as { result?: { html: string; text: string } };
        if (json.result) json.result.html = html;
        await route.fulfill({ response: res, json });
      });
    }
    await page.goto(h.url);
    await openRow(page, "Hostile");
    await frame(page).locator("body").waitFor();
    if (raw) await frame(page).locator("#js").click();
    if (raw) await frame(page).locator("#submit").click().catch(() => {});
    await page.waitForTimeout(1500);
    expect(dialogs).toEqual([]);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    expect(await page.title()).toBe("Orvesta");
    expect(c.hits.map((x) => x.path)).toEqual([]);
    expect(bridge.filter((r) => r.frame() !== page.mainFrame())).toEqual([]);
    // The reader's frame still shows its document; frames the message tried
    // to nest were refused (an error page), and nothing reached the web.
    const reader = await (await page.locator("iframe.html-body").elementHandle())!.contentFrame();
    expect(reader!.url()).toBe("about:srcdoc");
    expect(page.frames().filter((x) => /^(https?|file):/.test(x.url()) && x !== page.mainFrame())).toEqual([]);
  });
});
