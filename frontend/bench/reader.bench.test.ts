// Reader figures in real Chromium against the test host: click to painted
// body (stored detail and not), and for a long and a wide newsletter the
// time to the frame's final height and how often its height changed.
// Prints figures; asserts only that the work was done. Run it with
// frontend/bench/reader-bench.sh (fixtures, test host and build).
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { addAccount, newUser, openBrowser, startHost, type Session, type TestHost } from "../journeys/harness";
import { deliver, eml } from "../journeys/mailfiles";
import { hostLine, loadAverage } from "./benchenv";

const RUNS = Number(process.env.BENCH_RUNS ?? 5);
const enabled = !!process.env.ORVESTA_TESTHOST && !!process.env.ORVESTA_FIXTURES;

const longLetter = Array.from({ length: 400 }, (_, i) => `<h3>Item ${i}</h3><p>${"Lorem ipsum dolor sit amet. ".repeat(8)}</p>`).join("");
const wideLetter =
  '<table width="1600" style="width:1600px"><tr>' +
  Array.from({ length: 8 }, (_, i) => `<td width="200">Column ${i} ${"text ".repeat(30)}</td>`).join("") +
  "</tr></table>" +
  Array.from({ length: 60 }, () => `<p>${"Wide newsletter paragraph. ".repeat(10)}</p>`).join("");

function stats(xs: number[]): string {
  const s = [...xs].sort((a, b) => a - b);
  const med = s[Math.floor(s.length / 2)];
  return `median ${med.toFixed(1)} ms, min ${s[0].toFixed(1)}, max ${s[s.length - 1].toFixed(1)} (n=${s.length})`;
}

// Clicks the row and resolves with the time to the first painted body (the
// frame's first height report followed by a frame), the time of the last
// height change within `settleMs`, and the number of height changes.
async function clickAndMeasure(page: Page, subject: string, settleMs: number) {
  const r = await page.evaluate(
    async ({ subject, settleMs }) => {
      const row = [...document.querySelectorAll<HTMLElement>(".msg-row")].find((b) => b.querySelector(".row-subject")?.textContent === subject);
      if (!row) return { painted: -1, last: -1, changes: 0, missing: true };
      const t0 = performance.now();
      let painted = -1;
      let last = -1;
      let changes = 0;
      let watched: HTMLIFrameElement | null = null;
      let lastHeight = "";
      const mo = new MutationObserver(() => {
        const f = document.querySelector<HTMLIFrameElement>("iframe.html-body");
        if (!f) return;
        if (f !== watched) {
          watched = f;
          lastHeight = f.style.height;
        }
        if (f.style.height !== lastHeight) {
          lastHeight = f.style.height;
          changes++;
          last = performance.now() - t0;
        }
      });
      mo.observe(document.body, { subtree: true, attributes: true, attributeFilter: ["style"], childList: true });
      // The body is painted once its frame has measured it: the first height
      // report, then a frame.
      const onMessage = (e: MessageEvent) => {
        const f = document.querySelector<HTMLIFrameElement>("iframe.html-body");
        if (painted >= 0 || !f || e.source !== f.contentWindow || (e.data as { type?: string })?.type !== "height") return;
        requestAnimationFrame(() => {
          if (painted < 0) painted = performance.now() - t0;
        });
      };
      window.addEventListener("message", onMessage);
      row.click();
      await new Promise((r) => setTimeout(r, settleMs));
      mo.disconnect();
      window.removeEventListener("message", onMessage);
      return { painted, last: Math.max(last, painted), changes, missing: false };
    },
    { subject, settleMs },
  );
  if (r.missing) throw new Error(`no row "${subject}" in the list`);
  return r;
}

describe.skipIf(!enabled)("reader figures", () => {
  let h: TestHost;
  let session: Session;
  beforeAll(async () => {
    console.log(`reader, ${RUNS} runs: ${hostLine()}`);
    h = await startHost();
    const u = newUser("bread");
    for (let i = 0; i < RUNS; i++) deliver(u.user, "INBOX", eml({ subject: `Plain ${i}`, html: `<p>Short letter ${i}</p>` }));
    deliver(u.user, "INBOX", eml({ subject: "Other", html: "<p>other</p>" }));
    for (let i = 0; i < RUNS; i++) deliver(u.user, "INBOX", eml({ subject: `Long ${i}`, html: longLetter }));
    for (let i = 0; i < RUNS; i++) deliver(u.user, "INBOX", eml({ subject: `Wide ${i}`, html: wideLetter }));
    await addAccount(h, u);
    session = await openBrowser();
    await session.page.goto(h.url);
    await session.page.locator(".msg-row", { hasText: `Wide ${RUNS - 1}` }).waitFor({ timeout: 60_000 });
  }, 120_000);
  afterAll(async () => {
    await session?.close();
    await h?.stop();
  });

  it("click to painted body", async () => {
    const { page } = session;
    const cold: number[] = [];
    const warm: number[] = [];
    for (let i = 0; i < RUNS; i++) {
      const r = await clickAndMeasure(page, `Plain ${i}`, 1500);
      cold.push(r.painted);
      await clickAndMeasure(page, "Other", 800);
      const w = await clickAndMeasure(page, `Plain ${i}`, 800);
      warm.push(w.painted);
    }
    console.log(`load average after the runs: ${loadAverage()}`);
    console.log(`click to painted body, not stored (goal ≤ 400 ms): ${stats(cold)}`);
    console.log(`click to painted body, stored detail (goal ≤ 150 ms): ${stats(warm)}`);
    expect(cold.every((x) => x > 0)).toBe(true);
  }, 300_000);

  it.each(["Long", "Wide"])("%s newsletter: time to final frame height and height changes", async (kind) => {
    const { page } = session;
    const times: number[] = [];
    const afterPaint: number[] = [];
    const changes: number[] = [];
    for (let i = 0; i < RUNS; i++) {
      const r = await clickAndMeasure(page, `${kind} ${i}`, 3000);
      times.push(r.last);
      afterPaint.push(r.last - r.painted);
      changes.push(r.changes);
    }
    console.log(`load average after the runs: ${loadAverage()}`);
    console.log(`${kind.toLowerCase()} newsletter, click to final height: ${stats(times)}`);
    console.log(`${kind.toLowerCase()} newsletter, first paint to final height (goal ≤ 200 ms): ${stats(afterPaint)}`);
    console.log(`${kind.toLowerCase()} newsletter, height changes (goal ≤ 3): ${changes.join(", ")}`);
    expect(times.every((x) => x > 0)).toBe(true);
  }, 300_000);
});
