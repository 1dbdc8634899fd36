// The frame of the interface against the real engine: start-up, the window's
// policy, account troubles in the status bar, and what survives a reload.
import { beforeAll, describe, expect, it } from "vitest";
import { addAccount, closedPort, newUser, openBrowser, startHost, statusBar, teardown, type Session, type TestHost } from "./harness";

let session: Session | null = null;
const hosts: TestHost[] = [];

async function host(): Promise<TestHost> {
  const h = await startHost();
  hosts.push(h);
  return h;
}

teardown({
  session: () => session,
  perTest: () => (session = null),
  stop: async () => {
    for (const h of hosts) await h.stop();
  },
});

describe("start without accounts", () => {
  it('shows "Loading…", then "Up to date", titled Orvesta; an injected inline script is refused', async () => {
    const h = await host();
    session = await openBrowser();
    const { page } = session;
    // Hold the calls back until the first state has been seen, however
    // long the page takes to get there.
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    await page.route("**/_bridge/call", async (route) => {
      await held;
      await route.continue();
    });
    await page.goto(h.url);
    await expect.poll(() => statusBar(page).textContent()).toContain("Loading…");
    release();
    await expect.poll(() => statusBar(page).textContent(), { timeout: 10_000 }).toContain("Up to date");
    expect(await page.title()).toBe("Orvesta");
    expect(await page.locator(".list-title").textContent()).toBe("All Inboxes");
    const ran = await page.evaluate(() => {
      const s = document.createElement("script");
      s.textContent = "window.__inlineRan = true";
      document.head.appendChild(s);
      return (window as unknown as { __inlineRan?: boolean }).__inlineRan === true;
    });
    expect(ran).toBe(false);
  });
});

describe("accounts in trouble", () => {
  let h: TestHost;
  beforeAll(async () => {
    h = await host();
    const bad = newUser("jbad");
    await addAccount(h, bad, { name: "Wrong Password", password: "not-the-password" });
    const off = newUser("joff");
    await addAccount(h, off, { name: "Closed Port", imapPort: await closedPort(), position: 1 });
  });

  it('a wrong password shows "<name>: login failed"; a closed port "<name>: offline · retry in …" counting down', async () => {
    session = await openBrowser();
    const { page } = session;
    await page.goto(h.url);
    const bar = statusBar(page);
    await expect.poll(() => bar.textContent(), { timeout: 20_000 }).toContain("Wrong Password: login failed");
    await expect.poll(() => bar.textContent(), { timeout: 20_000 }).toMatch(/Closed Port: offline · retry in \d+( min \d+)? s/);
    const read = async () => (await bar.locator("button.status-account.offline, button.status-account.error").first().textContent()) ?? "";
    const first = await read();
    await expect.poll(read, { timeout: 5_000 }).not.toBe(first);
    expect(await read()).toMatch(/retry in/);
  });
});

describe("a reload keeps theme, pane sizes and the active account", () => {
  let h: TestHost;
  beforeAll(async () => {
    h = await host();
    const one = newUser("jone");
    const two = newUser("jtwo");
    await addAccount(h, one, { name: "First", position: 0 });
    await addAccount(h, two, { name: "Second", position: 1 });
  });

  it("survives a reload", async () => {
    session = await openBrowser({ viewport: { width: 1400, height: 860 } });
    const { page } = session;
    await page.goto(h.url);
    await expect.poll(() => statusBar(page).textContent(), { timeout: 20_000 }).not.toContain("Loading…");
    // The active account: the title of the account page shown, else the row marked active in the table.
    const activeAccount = async () => {
      const title = page.locator(".account-title");
      if (await title.count()) return title.textContent();
      return page.locator(".account-row.active .account-name").textContent();
    };
    await page.getByRole("button", { name: /^Second,/ }).click();
    await expect.poll(activeAccount).toBe("Second");

    await page.locator(".theme-toggle").click();
    const theme = await page.evaluate(() => document.documentElement.getAttribute("data-theme"));
    expect(theme === "dark" || theme === "light").toBe(true);

    const splitter = page.getByRole("separator", { name: "Resize sidebar" });
    const box = (await splitter.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + 200);
    await page.mouse.down();
    await page.mouse.move(box.x + 60, box.y + 200, { steps: 5 });
    await page.mouse.up();
    const cols = () => page.locator(".app-shell").evaluate((el) => (el as HTMLElement).style.gridTemplateColumns);
    expect(await cols()).toMatch(/^280px /);

    await page.reload();
    await expect.poll(() => statusBar(page).textContent(), { timeout: 20_000 }).not.toContain("Loading…");
    expect(await page.evaluate(() => document.documentElement.getAttribute("data-theme"))).toBe(theme);
    expect(await cols()).toMatch(/^280px /);
    await expect.poll(activeAccount, { timeout: 10_000 }).toBe("Second");
  });

  it("the phone layout on a narrow touch screen", async () => {
    session = await openBrowser({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });
    const { page } = session;
    await page.goto(h.url);
    await expect.poll(() => page.locator(".phone-shell").count()).toBe(1);
    expect(await page.locator(".app-shell").count()).toBe(0);
  });
});
