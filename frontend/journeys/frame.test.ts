// The window's frame against the real engine: what a page load asks of the
// origin, the toasts beside a compose sheet whose send was refused at
// 960 x 600, the search boxes' one clear button, and the phone's
// "Accounts…" button.
import { randomBytes } from "node:crypto";
import type { Page } from "playwright-core";
import { beforeAll, describe, expect, it } from "vitest";
import { hostWithAccount, openBrowser, teardown, type Session, type TestHost } from "./harness";

const LONG = 30_000;

let session: Session | null = null;
let h: TestHost;

teardown({ session: () => session, perTest: () => (session = null), stop: async () => await h?.stop() });

beforeAll(async () => {
  ({ host: h } = await hostWithAccount("jframe", { account: { name: "Frame" } }));
});

interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

const overlaps = (a: Rect, b: Rect) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

// Whether the browser draws its own clear button in the search field named
// `label` (the button lives in the field's shadow tree, which only the
// browser's protocol shows).
async function nativeClearShown(page: Page, label: string): Promise<boolean> {
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send("DOM.enable");
    await cdp.send("CSS.enable");
    type Node = { nodeId: number; localName?: string; attributes?: string[]; children?: Node[]; shadowRoots?: Node[] };
    const { root } = (await cdp.send("DOM.getDocument", { depth: -1, pierce: true })) as { root: Node };
    const attr = (n: Node, name: string) => {
      const a = n.attributes ?? [];
      const i = a.indexOf(name);
      return i >= 0 && i % 2 === 0 ? a[i + 1] : undefined;
    };
    const find = (n: Node, ok: (n: Node) => boolean): Node | null => {
      if (ok(n)) return n;
      for (const c of [...(n.children ?? []), ...(n.shadowRoots ?? [])]) {
        const f = find(c, ok);
        if (f) return f;
      }
      return null;
    };
    const input = find(root, (n) => n.localName === "input" && attr(n, "aria-label") === label);
    if (!input) throw new Error("no field named " + label);
    const cancel = find(input, (n) => attr(n, "pseudo") === "-webkit-search-cancel-button");
    if (!cancel) return false;
    const { computedStyle } = (await cdp.send("CSS.getComputedStyleForNode", { nodeId: cancel.nodeId })) as {
      computedStyle: { name: string; value: string }[];
    };
    const style = (name: string) => computedStyle.find((p) => p.name === name)?.value;
    return style("display") !== "none" && style("visibility") !== "hidden";
  } finally {
    await cdp.detach();
  }
}

describe("the frame", () => {
  it("a page load asks the origin for nothing it does not serve; the page names its icon", async () => {
    session = await openBrowser({ viewport: { width: 960, height: 600 } });
    const { page } = session;
    const failed: string[] = [];
    page.on("response", (r) => {
      if (r.status() >= 400) failed.push(r.status() + " " + r.url());
    });
    page.on("requestfailed", (r) => {
      // The event stream is cut when the page goes away.
      if (!r.url().includes("/_bridge/events")) failed.push("failed " + r.url());
    });
    await page.goto(h.url);
    await page.locator(".account-row", { hasText: "Frame" }).waitFor({ timeout: LONG });
    await page.waitForFunction(() => document.readyState === "complete");
    // The browser asks for a page's icon once the page has loaded; time for
    // that to happen (a guard, nothing is timed).
    await page.waitForTimeout(1500);
    expect(failed).toEqual([]);
    // What the browser asks for itself (the icon) shows only in the console.
    expect(session.console.filter((l) => l.includes("Failed to load resource"))).toEqual([]);
    expect(h.stderr()).not.toMatch(/refused 404/);
    expect(await page.locator("link[rel=icon]").getAttribute("href", { timeout: 5000 })).toMatch(/^data:image\/svg\+xml,/);
  });

  it("at 960 x 600 the sticky \"Send failed\" toast leaves the sheet's controls free", async () => {
    session = await openBrowser({ viewport: { width: 960, height: 600 } });
    const { page } = session;
    await page.goto(h.url);
    await page.locator(".new-message").click({ timeout: LONG });
    const sheet = page.locator(".compose-sheet");
    await expect.poll(() => sheet.locator("select").inputValue(), { timeout: LONG }).not.toBe("");
    const tag = randomBytes(4).toString("hex");
    const subject = "Refused " + tag;
    await sheet.locator(".chip-input").first().fill(`fault-rcpt-550-${tag}@example.com,`);
    await sheet.getByLabel("Subject").fill(subject);
    await sheet.getByLabel("Message body").fill("Refused at the recipient.");
    await sheet.getByRole("button", { name: "Send" }).click();
    const toast = page.locator(".toast", { hasText: "Send failed" });
    await toast.waitFor({ timeout: LONG });
    const back = page.getByRole("dialog", { name: subject });
    await back.waitFor({ timeout: LONG });
    // Two more notices on the stack.
    await page.evaluate(() => {
      const store = (window as unknown as { __orvestaJourney: { store: { toast(t: object): string } } }).__orvestaJourney.store;
      store.toast({ kind: "info", text: "A notice long enough to wrap onto a second line of the stack beside the sheet" });
      store.toast({ kind: "error", text: "Another one", sticky: true });
    });
    await expect.poll(() => page.locator(".toast").count()).toBe(3);

    const controls = await back.locator("button, input, select, textarea, [contenteditable=true]").evaluateAll((els) =>
      els.map((e) => {
        const r = e.getBoundingClientRect();
        return { what: (e.getAttribute("aria-label") || e.textContent || e.tagName).trim(), x: r.x, y: r.y, width: r.width, height: r.height };
      }),
    );
    expect(controls.map((c) => c.what)).toEqual(expect.arrayContaining(["Send", "Save draft", "Discard draft"]));
    const toasts = await page.locator(".toast").evaluateAll((els) =>
      els.map((e) => {
        const r = e.getBoundingClientRect();
        return { x: r.x, y: r.y, width: r.width, height: r.height };
      }),
    );
    for (const t of toasts) {
      // Inside the window, and over none of the sheet's controls.
      expect(t.x).toBeGreaterThanOrEqual(0);
      expect(t.y).toBeGreaterThanOrEqual(0);
      expect(t.x + t.width).toBeLessThanOrEqual(960);
      expect(t.y + t.height).toBeLessThanOrEqual(600);
      expect(controls.filter((c) => c.width > 0 && overlaps(t, c)).map((c) => c.what)).toEqual([]);
    }
    // The buttons take a click where they are drawn.
    await back.getByRole("button", { name: "Save draft" }).click({ trial: true, timeout: 5000 });
    await back.getByRole("button", { name: "Discard draft" }).click({ trial: true, timeout: 5000 });
    // Minimised, the sheet no longer holds the toasts off the corner.
    await back.getByRole("button", { name: "Minimise" }).click();
    await expect.poll(() => toast.evaluate((e) => Math.round(960 - e.getBoundingClientRect().right))).toBe(16);
  });

  it("the search boxes show one clear button each, their own", async () => {
    session = await openBrowser({ viewport: { width: 1280, height: 800 } });
    const { page } = session;
    await page.goto(h.url);
    await page.locator(".account-row", { hasText: "Frame" }).click({ timeout: LONG });
    for (const label of ["Search all folders", "Search messages"]) {
      const box = page.getByRole("searchbox", { name: label });
      await expect.poll(() => box.isEnabled(), { timeout: LONG }).toBe(true);
      await box.fill("kestrel");
      const own = box.locator("xpath=..").getByRole("button", { name: "Clear search" });
      await expect.poll(() => own.isVisible()).toBe(true);
      expect(await nativeClearShown(page, label)).toBe(false);
      await own.click();
      await expect.poll(() => box.inputValue()).toBe("");
    }
  });

  it("on the phone the top bar's Accounts button shows its label", async () => {
    session = await openBrowser({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });
    const { page } = session;
    await page.goto(h.url);
    const button = page.getByRole("button", { name: "Accounts", exact: true });
    await button.waitFor({ timeout: LONG });
    const label = button.getByText("Accounts…");
    await expect.poll(() => label.isVisible()).toBe(true);
    const [b, l] = [await button.boundingBox(), await label.boundingBox()];
    expect(l!.width).toBeGreaterThan(20);
    // The label fits in its button, and the button in the window.
    expect(l!.x + l!.width).toBeLessThanOrEqual(b!.x + b!.width);
    expect(b!.x + b!.width).toBeLessThanOrEqual(390);
  });
});
