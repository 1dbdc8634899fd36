// The phone layout against the real engine: a 390 x 844 touch context, the
// stacked screens, swipes, long presses and pulls sent as real touch events
// through Chromium's input protocol, checked on the server from another client.
import type { CDPSession, Locator, Page } from "playwright-core";
import { beforeAll, describe, expect, it } from "vitest";
import { LONG_PRESS_SLOP } from "../src/features/common/gestures";
import { methodId } from "../src/lib/fnv";
import type { AppStore } from "../src/store/appStore";
import { hostWithAccount, mailctl, openBrowser, teardown, type MailUser, type Session, type TestHost } from "./harness";
import { deliver, eml, flagsOf, openRow, recordsTo, subjectsOf } from "./mailfiles";

declare global {
  interface Window {
    __orvestaJourney?: { store: AppStore };
    __vibrations?: unknown[];
  }
}

let host: TestHost;
let session: Session;
let page: Page;
let cdp: CDPSession;
let user: MailUser;
let accountId: string;

const SYNC_ID = methodId("MailService", "Sync");
let syncCalls = 0;

const screen = (name: string) => page.locator(`.phone-screen.screen-${name}.active`);
const title = () => page.locator(".phone-screen.active .phone-title");
const row = (subject: string): Locator =>
  page.locator(".phone-screen.active .msg-row").filter({ has: page.locator(".row-subject", { hasText: new RegExp("^" + subject + "$") }) });
const focusedId = () => page.evaluate(() => document.activeElement?.id ?? "");
const vibrations = () => page.evaluate(() => window.__vibrations?.length ?? 0);
const swipePhase = (r: Locator) => r.getAttribute("data-swipe");
// The row's moving parts still under way: the tray slides open and the body
// away in 0.2 s. On a loaded machine they can look still between two frames
// while the body yet covers the tray's buttons, and a press that lands on the
// body closes the tray; its buttons are pressed once nothing in the row moves.
const moving = (r: Locator) => r.evaluate((el) => el.getAnimations({ subtree: true }).filter((an) => an.playState === "running").length);

// `atMs`: the event's own time (epoch ms), for moves quicker than the
// protocol's round trips allow.
async function touch(type: "touchStart" | "touchMove" | "touchEnd" | "touchCancel", x = 0, y = 0, atMs?: number): Promise<void> {
  await cdp.send("Input.dispatchTouchEvent", {
    type,
    touchPoints: type === "touchEnd" || type === "touchCancel" ? [] : [{ x, y }],
    ...(atMs !== undefined ? { timestamp: atMs / 1000 } : {}),
  });
}

// A horizontal drag to the left from near the row's right edge. Every event
// carries its own time: `stepMs` between two moves (8 unless given: a flick),
// `holdMs` (else `stepMs`) between the last move and the release. The row
// judges the drag by these times, so how fast this machine gets the events
// out changes nothing.
async function swipe(
  r: Locator,
  dx: number,
  o: {
    stepPx?: number;
    stepMs?: number;
    holdMs?: number;
    end?: "touchEnd" | "touchCancel";
    midway?: () => Promise<void>;
  } = {},
): Promise<void> {
  const box = (await r.boundingBox())!;
  const x0 = box.x + box.width - 20;
  const y = box.y + box.height / 2;
  const step = o.stepPx ?? 10;
  const stepMs = o.stepMs ?? 8;
  let t = Date.now();
  const after = (ms: number) => (t += ms);
  // The start and the moves up to past the long press's slop go out back to
  // back: the long press runs on the page's own clock, and a round trip per
  // step on a loaded machine could otherwise hold the finger still long
  // enough to fire it instead of a swipe.
  const early: Promise<void>[] = [touch("touchStart", x0, y, t)];
  let moved = 0;
  let midDone = false;
  while (moved < dx) {
    moved = Math.min(dx, moved + step);
    const sent = touch("touchMove", x0 - moved, y, after(stepMs));
    if (moved <= LONG_PRESS_SLOP && moved < dx) {
      early.push(sent);
      continue;
    }
    await Promise.all(early.splice(0));
    await sent;
    if (o.midway && !midDone && moved >= dx / 3) {
      midDone = true;
      await o.midway();
    }
  }
  await touch(o.end ?? "touchEnd", 0, 0, after(o.holdMs ?? stepMs));
}

async function goBackTo(name: string): Promise<void> {
  for (let i = 0; i < 4; i++) {
    if ((await screen(name).count()) > 0) return;
    await page.locator(".phone-screen.active .phone-back").click();
    await page.waitForTimeout(300);
  }
  await screen(name).waitFor();
}

async function openFolder(name: string): Promise<void> {
  await goBackTo("account");
  await page.locator(".phone-screen.active .folder-row", { hasText: name }).first().click();
  await screen("list").waitFor();
  await expect.poll(() => title().textContent(), { timeout: 20_000 }).toMatch(new RegExp("^" + name + " · "));
  // The screen slides in for 0.24 s; touches aim at where rows come to rest,
  // with the list at its top (a row scrolled under the top bar is not hit).
  await screen("list").locator(".list-scroll").evaluate((el) => (el.scrollTop = 0));
  await page.waitForTimeout(350);
}

beforeAll(async () => {
  let account: { id: string };
  ({ host, user, account } = await hostWithAccount("phone", {
    fill: (u) => {
      mailctl("seed", u.user, "-n", "30", "--start", "1");
      mailctl("create", u.user, "Projects");
      mailctl("seed", u.user, "-m", "Projects", "-n", "3", "--start", "101");
      mailctl("seed", u.user, "-m", "Trash", "-n", "2", "--start", "201");
      deliver(u.user, "Drafts", eml({ subject: "Phone draft", to: "pal@example.com", text: "half done" }));
    },
    account: { name: "Phone" },
  }));
  accountId = account.id;
  session = await openBrowser({ viewport: { width: 390, height: 844 }, hasTouch: true });
  await session.context.addInitScript(() => {
    window.__vibrations = [];
    Object.defineProperty(navigator, "vibrate", {
      configurable: true,
      value: (p: unknown) => {
        window.__vibrations!.push(p);
        return true;
      },
    });
  });
  page = session.page;
  cdp = await session.context.newCDPSession(page);
  page.on("request", (r) => {
    if (r.url().endsWith("/_bridge/call") && JSON.parse(r.postData() ?? "{}").id === SYNC_ID) syncCalls++;
  });
  await page.setViewportSize({ width: 768, height: 844 });
  await page.goto(host.url);
});

teardown({ session: () => session, stop: async () => await host?.stop() });

describe("the layout switch", () => {
  it("768 px is the desktop frame, 767 the phone; a message open on the desktop stays open", async () => {
    await page.locator(".app-shell").waitFor();
    expect(await page.evaluate(() => document.body.classList.contains("layout-mobile"))).toBe(false);
    await openRow(page, "Seed message 30");

    await page.setViewportSize({ width: 767, height: 844 });
    await screen("message").waitFor();
    expect(await page.evaluate(() => document.body.classList.contains("layout-mobile"))).toBe(true);
    expect(await page.locator(".app-shell").count()).toBe(0);
    await screen("message").locator(".reader-subject", { hasText: "Seed message 30" }).waitFor();
    // Keyboard shortcuts are off: "j" moves nothing.
    await page.keyboard.press("j");
    await page.waitForTimeout(200);
    expect(await page.evaluate(() => window.__orvestaJourney!.store.getState().view.selected)).toMatch(/\/30$/);

    await page.setViewportSize({ width: 768, height: 844 });
    await page.locator(".app-shell").waitFor();
    await page.setViewportSize({ width: 390, height: 844 });
    await screen("message").waitFor();
  });
});

describe("the stacked screens", () => {
  it("account, folders, Inbox, a message; back puts the focus on where the user came from", async () => {
    await goBackTo("mailboxes");
    await page.locator("#account-row-" + accountId).click();
    await screen("account").waitFor();
    expect(await title().textContent()).toBe("Folders");
    expect(await screen("account").locator(".phone-eyebrow").textContent()).toContain(user.user + "@example.com");
    const inbox = screen("account").locator(".folder-row", { hasText: "Inbox" }).first();
    const inboxId = await inbox.getAttribute("id");
    await inbox.click();
    await screen("list").waitFor();
    await expect.poll(() => title().textContent(), { timeout: 20_000 }).toMatch(/^Inbox · \d+ unread · 30 total$/);

    await row("Seed message 27").click();
    await screen("message").waitFor();
    await page.getByRole("toolbar", { name: "Message actions" }).waitFor();
    const rowIdOf = await page.evaluate(() => window.__orvestaJourney!.store.getState().view.selected);
    expect(rowIdOf).toMatch(/\/27$/);

    await page.locator(".phone-screen.active .phone-back").click();
    await screen("list").waitFor();
    await expect.poll(focusedId).toMatch(/^msg-row-.*\.2f\.27$/);
    await page.locator(".phone-screen.active .phone-back").click();
    await screen("account").waitFor();
    await expect.poll(focusedId).toBe(inboxId);
    await page.getByRole("button", { name: "Back to Orvesta" }).click();
    await screen("mailboxes").waitFor();
    await expect.poll(focusedId).toBe("account-row-" + accountId);

    // The accounts dialog covers the shell, which ignores the user meanwhile.
    await page.getByRole("button", { name: "Accounts", exact: true }).click();
    await expect.poll(() => page.locator(".mobile-shell").getAttribute("inert")).not.toBeNull();
    expect(await page.locator(".mobile-shell").getAttribute("aria-hidden")).toBe("true");
    await page.getByRole("button", { name: "Home: back to Orvesta" }).click();
    await expect.poll(() => page.locator(".mobile-shell").getAttribute("inert")).toBeNull();
  });
});

describe("swiping a row", () => {
  it("a flick opens the tray, a slow short drag closes it, a longer one opens it; one tray at a time", async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    await goBackTo("mailboxes");
    await page.locator("#account-row-" + accountId).click();
    await openFolder("Inbox");
    const a = row("Seed message 29");
    await swipe(a, 20, { stepPx: 5, stepMs: 8 });
    await expect.poll(() => swipePhase(a)).toBe("open");
    const tray = a.getByRole("group", { name: "Message actions" });
    await expect.poll(() => moving(a)).toBe(0);
    for (const name of ["Move", "Archive", "Delete"]) expect(await tray.getByRole("button", { name }).isVisible()).toBe(true);
    // "Move" closes the tray and opens the picker for this row, its filter left unfocused.
    await tray.getByRole("button", { name: "Move" }).click();
    const picker = page.getByRole("dialog", { name: "Move to folder" });
    await picker.waitFor();
    await expect.poll(() => swipePhase(a)).toBe("closed");
    expect(await page.evaluate(() => document.activeElement?.classList.contains("move-filter"))).toBe(false);
    await page.locator(".phone-screen.active .phone-title").click();
    await expect.poll(() => picker.count()).toBe(0);
    await swipe(a, 20, { stepPx: 5, stepMs: 8 });
    await expect.poll(() => swipePhase(a)).toBe("open");
    // A press elsewhere closes it.
    await page.locator(".phone-screen.active .phone-title").click();
    await expect.poll(() => swipePhase(a)).toBe("closed");
    expect(await a.locator(".row-body").evaluate((el) => el.style.transform)).toBe("");

    await swipe(a, 90, { stepPx: 3, stepMs: 20, holdMs: 250 });
    // A closing row ignores presses until it has closed.
    await expect.poll(() => swipePhase(a)).toBe("closed");
    await swipe(a, 110, { stepPx: 3, stepMs: 20, holdMs: 250 });
    await expect.poll(() => swipePhase(a)).toBe("open");

    const b = row("Seed message 28");
    await swipe(b, 110, { stepPx: 5, stepMs: 10, holdMs: 200 });
    await expect.poll(() => swipePhase(b)).toBe("open");
    expect(await swipePhase(a)).toMatch(/closing|closed/);
    await page.locator(".phone-screen.active .phone-title").click();
  });

  it("a far swipe vibrates once and deletes that message, also when new mail arrives above it mid-drag", async () => {
    const before = await vibrations();
    await swipe(row("Seed message 26"), 320, { stepPx: 20, stepMs: 10 });
    await expect.poll(() => subjectsOf(user.user, "Trash").includes("Seed message 26"), { timeout: 20_000 }).toBe(true);
    expect(subjectsOf(user.user, "INBOX")).not.toContain("Seed message 26");
    expect((await vibrations()) - before).toBe(1);

    const target = row("Seed message 25");
    await swipe(target, 320, {
      stepPx: 10,
      stepMs: 10,
      midway: async () => {
        deliver(user.user, "INBOX", eml({ subject: "Arrived mid-drag" }));
        await row("Arrived mid-drag").waitFor({ timeout: 20_000 });
      },
    });
    await expect.poll(() => subjectsOf(user.user, "Trash").includes("Seed message 25"), { timeout: 20_000 }).toBe(true);
    const inbox = subjectsOf(user.user, "INBOX");
    expect(inbox).toContain("Arrived mid-drag");
    expect(inbox).toContain("Seed message 24");
  });

  it("a cancelled touch deletes nothing; a vertical drag scrolls the list and leaves the row in place", async () => {
    const r = row("Seed message 24");
    await swipe(r, 320, { stepPx: 20, stepMs: 10, end: "touchCancel" });
    await page.waitForTimeout(800);
    expect(subjectsOf(user.user, "INBOX")).toContain("Seed message 24");
    expect(await r.count()).toBe(1);
    await page.locator(".phone-screen.active .phone-title").click();

    const scroller = screen("list").locator(".list-scroll");
    await scroller.evaluate((el) => (el.scrollTop = 0));
    const v = row("Seed message 20");
    const box = (await v.boundingBox())!;
    const x = box.x + box.width / 2;
    await touch("touchStart", x, box.y + 30);
    for (let i = 1; i <= 20; i++) await touch("touchMove", x + (i % 2), box.y + 30 - i * 15);
    await touch("touchEnd");
    await expect.poll(() => scroller.evaluate((el) => el.scrollTop)).toBeGreaterThan(100);
    expect(await v.locator(".row-body").evaluate((el) => el.style.transform)).toBe("");
    expect(await swipePhase(v)).not.toBe("open");
    await scroller.evaluate((el) => (el.scrollTop = 0));
  });

  it("in Trash a far swipe stops at 204 px and deletes nothing", async () => {
    await openFolder("Trash");
    const trashed = subjectsOf(user.user, "Trash").length;
    const r = row("Seed message 201");
    const box = (await r.boundingBox())!;
    const x0 = box.x + box.width - 20;
    const y = box.y + box.height / 2;
    await touch("touchStart", x0, y);
    for (let d = 20; d <= 340; d += 20) await touch("touchMove", x0 - d, y);
    expect(await r.locator(".row-body").evaluate((el) => el.style.transform)).toBe("translateX(-204px)");
    await touch("touchEnd");
    await page.waitForTimeout(800);
    expect(subjectsOf(user.user, "Trash").length).toBe(trashed);
    expect(await swipePhase(r)).toBe("open");
    await page.locator(".phone-screen.active .phone-title").click();
  });
});

describe("long press", () => {
  it("500 ms selects the row without opening it; a 12 px move cancels it", async () => {
    await openFolder("Inbox");
    const r = row("Seed message 23");
    const box = (await r.boundingBox())!;
    const x = box.x + 100;
    const y = box.y + box.height / 2;
    await touch("touchStart", x, y);
    await page.waitForTimeout(650);
    await touch("touchEnd");
    await expect.poll(() => title().textContent()).toBe("1 message selected");
    await page.getByRole("button", { name: "Done" }).waitFor();
    const bar = page.getByRole("toolbar", { name: "1 message selected" });
    for (const name of ["Mark read or unread", "Flag or unflag", "Move", "Archive", "Delete"]) await bar.getByRole("button", { name, exact: true }).waitFor();
    await page.waitForTimeout(300);
    const s = await page.evaluate(() => {
      const st = window.__orvestaJourney!.store.getState();
      return { selected: st.view.selected, multi: st.view.multi.length };
    });
    expect(s).toEqual({ selected: null, multi: 1 });
    await page.getByRole("button", { name: "Done" }).click();
    await expect.poll(() => title().textContent()).toMatch(/^Inbox · /);

    // The move follows the touch at once: the press fires 500 ms after the
    // touch, and a loaded machine may take hundreds of milliseconds to deliver
    // an event, so a pause before the move would let the press win the race.
    await touch("touchStart", x, y);
    await touch("touchMove", x, y + 12);
    await page.waitForTimeout(600);
    await touch("touchEnd");
    await page.waitForTimeout(300);
    expect(await page.evaluate(() => window.__orvestaJourney!.store.getState().view.multi.length)).toBe(0);
  });

  it("on a folder row opens the folder menu when the finger lifts in place; a 12 px move cancels it", async () => {
    await goBackTo("account");
    const folderRow = page.locator(".phone-screen.active .folder-row", { hasText: "Projects" }).first();
    const sheet = page.locator(".bottom-sheet");
    const box = (await folderRow.boundingBox())!;
    const x = box.x + 60;
    const y = box.y + box.height / 2;
    const before = await vibrations();
    await touch("touchStart", x, y);
    await page.waitForTimeout(650);
    expect(await vibrations()).toBe(before + 1);
    expect(await sheet.count()).toBe(0);
    await touch("touchEnd");
    await expect.poll(() => sheet.locator(".sheet-title").textContent()).toBe("Projects");
    // One menu, and the release chose no folder.
    await page.waitForTimeout(300);
    expect(await sheet.count()).toBe(1);
    expect(await screen("account").count()).toBe(1);
    await sheet.locator(".sheet-cancel").click();
    await expect.poll(() => sheet.count()).toBe(0);

    // Moved after it fired and before lifting: no menu, and the click of the
    // release is swallowed.
    await page.waitForTimeout(300);
    await touch("touchStart", x, y);
    await page.waitForTimeout(650);
    await touch("touchMove", x + 12, y);
    await touch("touchEnd");
    await page.waitForTimeout(400);
    expect([await sheet.count(), await screen("account").count()]).toEqual([0, 1]);
    // Moved before it fires: no menu (the browser may still take the touch
    // for a tap, which opens the folder).
    await touch("touchStart", x, y);
    await touch("touchMove", x + 12, y);
    await page.waitForTimeout(550);
    await touch("touchEnd");
    await page.waitForTimeout(400);
    expect(await sheet.count()).toBe(0);
  });
});

describe("pull to refresh", () => {
  it("150 px refreshes a folder that nothing watches; 100 px springs back", async () => {
    await openFolder("Projects");
    await row("Seed message 103").waitFor({ timeout: 20_000 });
    const list = screen("list").locator(".list-scroll");
    const box = (await list.boundingBox())!;
    const x = box.x + 150;
    const y0 = box.y + 40;

    deliver(user.user, "Projects", eml({ subject: "Pulled in" }));
    await page.waitForTimeout(500);
    const syncsBefore = syncCalls;
    await touch("touchStart", x, y0);
    for (let d = 10; d <= 150; d += 10) await touch("touchMove", x, y0 + d);
    await screen("list").getByText("Release to refresh").waitFor();
    await touch("touchEnd");
    await screen("list").getByText("Refreshing…").waitFor();
    await row("Pulled in").waitFor({ timeout: 20_000 });
    expect(syncCalls).toBeGreaterThan(syncsBefore);

    await page.waitForTimeout(1500);
    const syncsNow = syncCalls;
    await touch("touchStart", x, y0);
    for (let d = 10; d <= 100; d += 10) await touch("touchMove", x, y0 + d);
    await screen("list").getByText("Pull to refresh").waitFor();
    await touch("touchEnd");
    await page.waitForTimeout(600);
    expect(await screen("list").getByText("Refreshing…").count()).toBe(0);
    expect(await list.evaluate((el) => el.style.transform)).toBe("");
    expect(syncCalls).toBe(syncsNow);
  });
});

describe("search on the list screen", () => {
  it("the list's search box searches the folder, a refined search narrows it, clearing it brings the folder back", async () => {
    await openFolder("Projects");
    await row("Seed message 101").waitFor({ timeout: 20_000 });
    const box = screen("list").getByRole("textbox", { name: "Search messages" }).or(screen("list").getByRole("searchbox", { name: "Search messages" }));
    const rows = () => screen("list").locator(".msg-row .row-subject").allTextContents();
    await box.tap();
    await box.fill("Seed message 10");
    await box.press("Enter");
    await expect.poll(() => title().textContent(), { timeout: 20_000 }).toBe("Search");
    await expect.poll(async () => (await rows()).sort(), { timeout: 20_000 }).toEqual(["Seed message 101", "Seed message 102", "Seed message 103"]);
    await box.fill("Seed message 102");
    await box.press("Enter");
    await expect.poll(rows, { timeout: 20_000 }).toEqual(["Seed message 102"]);
    await screen("list").getByRole("button", { name: "Clear search" }).tap();
    await expect.poll(() => title().textContent(), { timeout: 20_000 }).toMatch(/^Projects · /);
    await expect.poll(async () => (await rows()).length, { timeout: 20_000 }).toBeGreaterThanOrEqual(3);
    expect(await box.inputValue()).toBe("");
  });
});

describe("the message bar", () => {
  it("Flag, Mark unread, Archive and Delete act on the server", async () => {
    await openFolder("Inbox");
    await row("Seed message 22").click();
    await screen("message").waitFor();
    const bar = page.getByRole("toolbar", { name: "Message actions" });
    await bar.getByRole("button", { name: "Flag", exact: true }).click();
    const unflag = bar.getByRole("button", { name: "Unflag" });
    await unflag.waitFor();
    expect(await unflag.getAttribute("aria-pressed")).toBe("true");
    await expect.poll(() => flagsOf(user.user, "INBOX").filter((m) => m.flags.includes("\\Flagged")).length, { timeout: 20_000 }).toBe(1);

    await bar.getByRole("button", { name: "Mark unread" }).waitFor({ timeout: 10_000 });
    await bar.getByRole("button", { name: "Mark unread" }).click();
    await screen("list").waitFor();
    await expect.poll(() => row("Seed message 22").getAttribute("class")).toContain("unread");

    await row("Seed message 21").click();
    await screen("message").locator(".reader-subject", { hasText: "Seed message 21" }).waitFor();
    await bar.getByRole("button", { name: "Archive" }).click();
    await expect.poll(() => subjectsOf(user.user, "Archive").includes("Seed message 21"), { timeout: 20_000 }).toBe(true);
    await screen("message").locator(".reader-subject", { hasText: "Seed message 20" }).waitFor();
    await bar.getByRole("button", { name: "Delete" }).click();
    await expect.poll(() => subjectsOf(user.user, "Trash").includes("Seed message 20"), { timeout: 20_000 }).toBe(true);
    await screen("message").locator(".reader-subject", { hasText: "Seed message 19" }).waitFor();
  });
});

describe("compose", () => {
  it("a modal sheet with Send in its header; the shell ignores taps meanwhile", async () => {
    await goBackTo("list");
    await page.locator(".phone-screen.active").getByRole("button", { name: "New message" }).click();
    await page.getByRole("dialog", { name: "New message" }).waitFor();
    // Its name follows the subject from here on.
    const sheet = page.locator(".compose-sheet");
    expect(await sheet.getAttribute("aria-modal")).toBe("true");
    expect(await page.locator(".mobile-shell").getAttribute("inert")).not.toBeNull();
    await expect.poll(() => sheet.locator("select").inputValue()).not.toBe("");
    const rcpt = `phone-${Date.now()}@example.com`;
    await sheet.locator(".chip-input").first().fill(rcpt + ",");
    await sheet.getByLabel("Subject").fill("From the phone");
    await sheet.getByLabel("Message body").fill("Sent with a thumb");
    await page.locator(".compose-sheet .compose-head").getByRole("button", { name: "Send" }).click();
    await expect.poll(() => recordsTo(rcpt).length, { timeout: 30_000 }).toBe(1);
    await expect.poll(() => page.locator(".mobile-shell").getAttribute("inert")).toBeNull();
  });

  it("a message in Drafts goes on in the sheet from the message bar; its discard deletes it", async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    await goBackTo("mailboxes");
    await page.locator("#account-row-" + accountId).click();
    await openFolder("Drafts");
    await row("Phone draft").click();
    await screen("message").waitFor();
    await page.getByRole("toolbar", { name: "Message actions" }).getByRole("button", { name: "Continue editing" }).click();
    const sheet = page.getByRole("dialog", { name: "Phone draft" });
    await sheet.waitFor();
    expect(await sheet.getByLabel("Message body").inputValue()).toContain("half done");
    expect(await sheet.locator(".chip-text").allTextContents()).toEqual(["pal@example.com"]);
    await sheet.locator(".compose-head").getByRole("button", { name: "Discard", exact: true }).click();
    const ask = page.getByRole("alertdialog", { name: "Discard this message?" });
    await ask.getByText("The saved draft will be deleted as well.").waitFor();
    await ask.getByRole("button", { name: "Discard" }).click();
    await expect.poll(() => subjectsOf(user.user, "Drafts"), { timeout: 20_000 }).toEqual([]);
  });
});
