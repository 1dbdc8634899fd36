// Accessibility in Chromium against the real engine, in both themes: axe
// finds no serious or critical violation on the main screen, an open
// message, the compose sheet, the accounts dialog and the account form, and
// every control that Tab reaches there shows a focus indicator that it does
// not show unfocused.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import type { Page } from "playwright-core";
import { beforeAll, describe, expect, it } from "vitest";
import { openBrowser, teardown, type Session } from "./harness";
import { openRow } from "./mailfiles";
import { showcase, type Showcase } from "./showcase";

const LONG = 60_000;
// The page's policy admits only its own scripts, so axe is evaluated through
// the browser's protocol instead of a script tag.
const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

let show: Showcase;
const sessions: Session[] = [];

beforeAll(async () => {
  show = await showcase();
});

teardown({ session: () => sessions, stop: async () => await show?.host.stop() });

interface Finding {
  id: string;
  impact: string;
  targets: string[];
  summary: string;
}

// Serious and critical violations in `scope` (a selector; the whole page
// without one). The message frame holds a stranger's mail and is left out,
// as is the frame kept ready for the next one (hidden, and empty until then).
async function axe(page: Page, scope?: string): Promise<Finding[]> {
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(AXE);
  return page.evaluate(async (scope) => {
    const axe = (window as unknown as { axe: { run: (ctx: unknown, opts: unknown) => Promise<{ violations: { id: string; impact: string; nodes: { target: string[]; failureSummary: string }[] }[] }> } }).axe;
    const ctx = { include: scope ? [scope] : [document], exclude: ["iframe.html-body", "iframe.reader-frame-ready"] };
    const res = await axe.run(ctx, { resultTypes: ["violations"], rules: { "label-content-name-mismatch": { enabled: true } } });
    return res.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => ({ id: v.id, impact: v.impact, targets: v.nodes.slice(0, 5).map((n) => n.target.join(" ")), summary: v.nodes[0]?.failureSummary ?? "" }));
  }, scope);
}

// Tabs through every stop (inside `scope` while a modal keeps the focus
// there) and names the stops whose focused look does not differ from their
// unfocused one in ring or outline.
async function focusWithoutIndicator(page: Page): Promise<string[]> {
  await page.evaluate(() => {
    (document.activeElement as HTMLElement | null)?.blur();
    const w = window as unknown as { __unfocused: WeakMap<Element, string> };
    w.__unfocused = new WeakMap();
    for (const el of document.querySelectorAll("*")) {
      const cs = getComputedStyle(el);
      w.__unfocused.set(el, cs.boxShadow + "|" + cs.outlineStyle + " " + cs.outlineWidth);
    }
  });
  const bad: string[] = [];
  const seen = new Set<string>();
  for (let i = 0; i < 250; i++) {
    await page.keyboard.press("Tab");
    const stop = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body || el.tagName === "IFRAME") return null;
      const w = window as unknown as { __unfocused: WeakMap<Element, string>; __ids?: WeakMap<Element, string>; __n?: number };
      w.__ids ??= new WeakMap();
      if (!w.__ids.has(el)) w.__ids.set(el, "stop-" + (w.__n = (w.__n ?? 0) + 1));
      const cs = getComputedStyle(el);
      const now = cs.boxShadow + "|" + cs.outlineStyle + " " + cs.outlineWidth;
      const visible = (cs.boxShadow !== "none" || (cs.outlineStyle !== "none" && parseFloat(cs.outlineWidth) > 0)) && now !== w.__unfocused.get(el);
      const name = el.getAttribute("aria-label") || el.getAttribute("title") || (el.textContent ?? "").trim().slice(0, 30);
      return { id: w.__ids.get(el)!, visible, what: `${el.tagName.toLowerCase()}.${[...el.classList].join(".")} "${name}"` };
    });
    if (!stop) continue;
    if (seen.has(stop.id)) break;
    seen.add(stop.id);
    if (!stop.visible) bad.push(stop.what);
  }
  expect(seen.size, "Tab reached some controls").toBeGreaterThan(0);
  return bad;
}

async function check(page: Page, scope?: string): Promise<void> {
  expect(await axe(page, scope)).toEqual([]);
  expect(await focusWithoutIndicator(page)).toEqual([]);
}

describe.each(["light", "dark"] as const)("in the %s theme", (theme) => {
  let page: Page;

  beforeAll(async () => {
    const s = await openBrowser({ viewport: { width: 1280, height: 800 } });
    sessions.push(s);
    page = s.page;
    // The page's own storage: the init script runs in every frame, and the
    // sandboxed message frames have none.
    await page.addInitScript((t) => {
      if (window.top === window) localStorage.setItem("orvesta.theme.v1", t);
    }, theme);
    await page.goto(show.host.url);
    await page.locator(".msg-row").nth(show.subjects.length - 1).waitFor({ timeout: LONG });
    // The second account has failed to connect, and the sender pictures settled.
    await page.locator(".account-row .account-state", { hasText: /Offline|Connection error/ }).waitFor({ timeout: LONG });
    await page.waitForTimeout(1_000);
  });

  it("the main screen", async () => {
    // An account row's name is what it shows, in the order it shows it.
    await expect.poll(() => page.getByRole("button", { name: /^Work, show-\S+@example\.com, Online, 5 unread$/ }).count()).toBe(1);
    await expect.poll(() => page.getByRole("button", { name: /^Archive box, gone-\S+@example\.com, (Offline|Connection error|Connecting…), 0 unread$/ }).count()).toBe(1);
    await check(page);
  });

  it("an open message", async () => {
    await openRow(page, show.subjects[2]);
    await check(page);
  });

  it("the compose sheet", async () => {
    await page.locator(".pane-list").getByRole("button", { name: "New message" }).click();
    await page.locator(".compose-sheet").waitFor({ timeout: LONG });
    await check(page, ".compose-sheet");
    await page.locator(".compose-sheet").getByRole("button", { name: /discard/i }).first().click();
    await expect.poll(() => page.locator(".compose-sheet").count()).toBe(0);
  });

  it("the accounts dialog and the account form", async () => {
    await page.getByRole("button", { name: "Accounts…" }).first().click();
    await page.locator(".accounts-dialog").waitFor({ timeout: LONG });
    await page.locator(".account-item", { hasText: "Work" }).locator("input").first().check();
    await page.locator(".account-form").waitFor({ timeout: LONG });
    await check(page, ".accounts-dialog");
    // An empty form's errors shown under their fields.
    await page.locator(".accounts-dialog").getByRole("button", { name: "Add account" }).first().click();
    const save = page.locator(".account-form [type=submit]").first();
    await save.click();
    await expect.poll(() => page.locator(".account-form .field-error").count()).toBeGreaterThan(0);
    await check(page, ".accounts-dialog");
    const form = (await page.locator(".account-form").boundingBox())!;
    for (const box of await page.locator(".account-form .field-error").evaluateAll((els) => els.map((e) => e.getBoundingClientRect().toJSON() as DOMRect)))
      expect(box.right, "a field error stays inside the form").toBeLessThanOrEqual(form.x + form.width + 0.5);
  });
});
