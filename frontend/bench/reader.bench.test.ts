// Reader figures in real Chromium against the test host: click to painted
// body (stored detail and not), and for a long and a wide newsletter the
// time to the frame's final height and how often its height changed. A body
// counts as painted at the first contentful paint of the message frame's
// document (the frame's own paint timing, reported by a script the browser
// puts into every frame for this benchmark), not at the frame's first height
// report, which comes before its content is painted.
// Prints figures; asserts only that the work was done. Run it with
// frontend/bench/reader-bench.sh (fixtures, test host and build).
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { BrowserContext, Page } from "playwright-core";
import { readFileSync, writeFileSync } from "node:fs";
import { methodId } from "../src/lib/fnv";
import { addAccount, newUser, openBrowser, startHost, type Session, type TestHost } from "../journeys/harness";
import { deliver, eml } from "../journeys/mailfiles";
import { hostLine, loadAverage, printProfile } from "./benchenv";

const RUNS = Number(process.env.BENCH_RUNS ?? 5);
// BENCH_READER_PROFILE=FILE: a JavaScript CPU profile of the page over the
// click runs, written to FILE (build the page with --minify false for names).
const PROFILE = process.env.BENCH_READER_PROFILE;
// BENCH_READER_TRACE=FILE: browser traces of the last held HTML click, into
// FILE, of the last held text click and of the last first message after a
// load, into FILE with ".text" or ".first" before its extension;
// BENCH_READER_TRACE_JS=1 samples the page's script in them too (which slows
// the page down).
const TRACE = process.env.BENCH_READER_TRACE;
// The trace file of the last run of a kind, or nothing to trace.
const traceFile = (last: boolean, kind: string) => (last && TRACE ? (kind ? TRACE.replace(/(\.[^./]*)?$/, `.${kind}$1`) : TRACE) : undefined);
const TRACE_CATEGORIES = ["devtools.timeline", "disabled-by-default-devtools.timeline", "blink.user_timing", "toplevel", "input", "benchmark"].concat(
  process.env.BENCH_READER_TRACE_JS ? ["disabled-by-default-v8.cpu_profiler"] : [],
);
async function traced<T>(session: Session, path: string | undefined, run: () => Promise<T>): Promise<T> {
  if (!path) return run();
  const browser = session.context.browser()!;
  await browser.startTracing(session.page, { path, categories: TRACE_CATEGORIES });
  try {
    return await run();
  } finally {
    await browser.stopTracing();
  }
}
const OPEN_ID = methodId("MailService", "Open");
const enabled = !!process.env.ORVESTA_TESTHOST && !!process.env.ORVESTA_FIXTURES;

// Each issue differs (its heading), as newsletters do: a frame keeps its
// document when the next message's HTML is the same.
const longLetter = Array.from({ length: 400 }, (_, i) => `<h3>Item ${i}</h3><p>${"Lorem ipsum dolor sit amet. ".repeat(8)}</p>`).join("");
const wideLetter =
  '<table width="1600" style="width:1600px"><tr>' +
  Array.from({ length: 8 }, (_, i) => `<td width="200">Column ${i} ${"text ".repeat(30)}</td>`).join("") +
  "</tr></table>" +
  Array.from({ length: 60 }, () => `<p>${"Wide newsletter paragraph. ".repeat(10)}</p>`).join("");

// Figures of the runs that produced one (a paint the browser never
// reported counts as missing, not as a time).
function stats(all: number[]): string {
  const s = all.filter((x) => x >= 0).sort((a, b) => a - b);
  const missing = all.length - s.length;
  if (s.length === 0) return `none of ${all.length} runs reported one`;
  const med = s[Math.floor(s.length / 2)];
  return `median ${med.toFixed(1)} ms, min ${s[0].toFixed(1)}, max ${s[s.length - 1].toFixed(1)} (n=${s.length}${missing ? `, ${missing} missing` : ""})`;
}

// Clicks the row with the mouse (the browser's own input, not a scripted
// click) and resolves with, counted from the mousedown's own time stamp: the
// first painted body, the last height change within `settleMs`, and the
// number of height changes. An HTML body is painted at the first contentful
// paint of the frame's document; a text body at the first task after the
// animation frame that follows its insertion (that frame paints it).
async function clickAndMeasure(page: Page, subject: string, settleMs: number, text?: string) {
  const at = await page.evaluate(
    async ({ subject, OPEN_ID, text }) => {
      // Only the rows near the viewport exist: scroll until the row does.
      const find = () => [...document.querySelectorAll<HTMLElement>(".msg-row")].find((b) => b.querySelector(".row-subject")?.textContent === subject);
      const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      let row = find();
      const scroller = document.querySelector<HTMLElement>(".list-scroll");
      for (let top = 0; !row && scroller && top <= scroller.scrollHeight; top += 320) {
        scroller.scrollTop = top;
        await frames();
        row = find();
      }
      if (row) {
        row.scrollIntoView({ block: "nearest" });
        await frames();
        row = find();
      }
      if (!row) return null;
      // Every time below is taken on the page's clock and counted from the
      // mousedown once it came.
      const w = {
        down: -1,
        click: -1,
        painted: -1,
        last: -1,
        changes: 0,
        shownChanges: 0,
        answered: -1,
        framed: -1,
        heightReport: -1,
        done: () => {},
      };
      (window as unknown as { __click: typeof w }).__click = w;
      const onDown = (e: MouseEvent) => {
        if (w.down < 0) w.down = e.timeStamp;
      };
      const onClick = () => {
        if (w.click < 0) w.click = performance.now();
      };
      window.addEventListener("mousedown", onDown, { capture: true });
      window.addEventListener("click", onClick, { capture: true });
      // When the detail's answer came (headers in) and when a frame got the
      // message's document: the engine and bridge's part, then the render's.
      const win = window as unknown as { fetch: typeof fetch };
      const realFetch = win.fetch;
      win.fetch = async (input, init) => {
        const res = await realFetch(input, init);
        if (w.answered < 0 && typeof init?.body === "string" && init.body.startsWith(`{"id":${OPEN_ID},`)) w.answered = performance.now();
        return res;
      };
      // The frame that shows the message: the visible one of the reader's
      // frames. With one frame of the kind in the page it is that one, found
      // without asking for the page's layout (the watch must not lay the page
      // out in the middle of the press it times).
      const shownFrame = () => {
        const all = [...document.querySelectorAll<HTMLIFrameElement>("iframe.html-body")];
        if (all.length <= 1) return all[0] ?? null;
        return all.find((f) => f.getClientRects().length > 0 && getComputedStyle(f).visibility !== "hidden") ?? null;
      };
      let watched: HTMLIFrameElement | null = shownFrame();
      let lastHeight = "";
      let textSeen = false;
      const mo = new MutationObserver((records) => {
        if (w.down < 0) return;
        if (text && !textSeen && document.querySelector(".reader-text")?.textContent?.includes(text)) {
          textSeen = true;
          // The frame that lays the text out paints it before the next task runs.
          requestAnimationFrame(() => {
            const ch = new MessageChannel();
            ch.port1.onmessage = () => (w.painted = performance.now());
            ch.port2.postMessage(null);
          });
        }
        const f = shownFrame();
        if (!f) return;
        // The message's document given to a frame: a new frame, or a new
        // document in the frame (or a frame made ready before, shown now).
        const given =
          (watched !== null && f !== watched) ||
          records.some(
            (r) =>
              (r.type === "attributes" && r.attributeName === "srcdoc") ||
              [...r.addedNodes].some((n) => n instanceof Element && (n.matches("iframe.html-body") || !!n.querySelector("iframe.html-body"))),
          );
        if (w.framed < 0 && (given || watched === null)) w.framed = performance.now();
        if (f !== watched) {
          watched = f;
          lastHeight = f.style.height;
        }
        if (f.style.height !== lastHeight) {
          lastHeight = f.style.height;
          w.changes++;
          w.last = performance.now();
        }
      });
      mo.observe(document.body, { subtree: true, attributes: true, attributeFilter: ["style", "class", "srcdoc"], childList: true, characterData: true });
      // The body is painted at the shown frame's first contentful paint (its
      // time on the clock all the browser's processes share); the first
      // height report is kept beside it for comparison.
      const onMessage = (e: MessageEvent) => {
        const f = shownFrame();
        if (!f || e.source !== f.contentWindow || w.down < 0) return;
        const d = e.data as { type?: string; at?: number };
        // (a paint of the frame's document from before the click is not this one)
        const at = typeof d?.at === "number" ? d.at - performance.timeOrigin : -1;
        if (!text && d?.type === "bench-painted" && at >= w.down && w.painted < 0) w.painted = at;
        if (d?.type === "height" && w.heightReport < 0) w.heightReport = performance.now();
      };
      window.addEventListener("message", onMessage);
      // The heights frames showed: the frame's height read at each animation
      // frame from the first paint on (several writes within one frame show
      // as one change).
      let sampling = true;
      let shownHeight = "";
      const sample = () => {
        if (!sampling) return;
        const f = w.painted >= 0 ? shownFrame() : null;
        if (f) {
          if (shownHeight && f.style.height !== shownHeight) w.shownChanges++;
          shownHeight = f.style.height;
        }
        requestAnimationFrame(sample);
      };
      requestAnimationFrame(sample);
      w.done = () => {
        sampling = false;
        mo.disconnect();
        window.removeEventListener("message", onMessage);
        window.removeEventListener("mousedown", onDown, { capture: true });
        window.removeEventListener("click", onClick, { capture: true });
        win.fetch = realFetch;
      };
      const box = row.getBoundingClientRect();
      return { x: box.left + Math.min(box.width / 2, 160), y: box.top + box.height / 2 };
    },
    { subject, OPEN_ID, text },
  );
  if (!at) throw new Error(`no row "${subject}" in the list`);
  await page.mouse.move(at.x, at.y);
  await page.mouse.down();
  await page.mouse.up();
  await page.waitForTimeout(settleMs);
  return page.evaluate(() => {
    const w = (window as unknown as {
      __click: { down: number; click: number; painted: number; last: number; changes: number; shownChanges: number; answered: number; framed: number; heightReport: number; done: () => void };
    }).__click;
    w.done();
    const since = (t: number) => (t < 0 || w.down < 0 ? -1 : t - w.down);
    const painted = since(w.painted);
    return {
      painted,
      click: since(w.click),
      last: Math.max(since(w.last), painted),
      changes: w.changes,
      shownChanges: w.shownChanges,
      answered: since(w.answered),
      framed: since(w.framed),
      heightReport: since(w.heightReport),
    };
  });
}

// Put into every document the browser makes (this benchmark's own
// instrumentation, not the product's): a frame reports its first
// contentful paint to its parent, as a time on the clock all of the
// browser's processes share.
function paintProbe() {
  if (window.parent === window) return;
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) {
        if (e.name === "first-contentful-paint") window.parent.postMessage({ type: "bench-painted", at: performance.timeOrigin + e.startTime }, "*");
      }
    }).observe({ type: "paint", buffered: true });
  } catch {
    // No paint timing: the figure stays missing.
  }
}

// The browser's processes by kind: how many, and their resident and
// proportional memory in MB (from /proc; the browser runs on this machine).
async function browserMemory(context: BrowserContext) {
  const cdp = await context.browser()!.newBrowserCDPSession();
  const { processInfo } = (await cdp.send("SystemInfo.getProcessInfo")) as { processInfo: { type: string; id: number }[] };
  await cdp.detach();
  const byType = new Map<string, { n: number; rss: number; pss: number }>();
  let rss = 0;
  let pss = 0;
  for (const p of processInfo) {
    let text = "";
    try {
      text = readFileSync(`/proc/${p.id}/smaps_rollup`, "utf8");
    } catch {
      continue;
    }
    const kb = (k: string) => Number(new RegExp(`^${k}:\\s+(\\d+) kB`, "m").exec(text)?.[1] ?? 0) / 1024;
    const t = byType.get(p.type) ?? { n: 0, rss: 0, pss: 0 };
    t.n++;
    t.rss += kb("Rss");
    t.pss += kb("Pss");
    byType.set(p.type, t);
    rss += kb("Rss");
    pss += kb("Pss");
  }
  const kinds = [...byType].map(([k, v]) => `${k} ${v.n} (${v.rss.toFixed(0)} MB resident, ${v.pss.toFixed(0)} MB proportional)`).join("; ");
  return { rss, pss, renderers: byType.get("renderer")?.n ?? 0, line: `${rss.toFixed(0)} MB resident, ${pss.toFixed(0)} MB proportional: ${kinds}` };
}

describe.skipIf(!enabled)("reader figures", () => {
  let h: TestHost;
  let session: Session;
  let accountId = "";
  beforeAll(async () => {
    console.log(`reader, ${RUNS} runs: ${hostLine()}`);
    h = await startHost();
    const u = newUser("bread");
    // The oldest: opened only from this process, below the page's rows.
    for (let i = 0; i < RUNS; i++) deliver(u.user, "INBOX", eml({ subject: `Probe ${i}`, html: `<p>Probe letter ${i}</p>` }));
    for (let i = 0; i < RUNS; i++) deliver(u.user, "INBOX", eml({ subject: `Plain ${i}`, html: `<p>Short letter ${i}</p>` }));
    for (let i = 0; i < RUNS; i++) deliver(u.user, "INBOX", eml({ subject: `Text ${i}`, text: `Short text letter ${i}.` }));
    deliver(u.user, "INBOX", eml({ subject: "Other", html: "<p>other</p>" }));
    for (let i = 0; i < RUNS; i++) deliver(u.user, "INBOX", eml({ subject: `Long ${i}`, html: `<h1>Issue ${i}</h1>` + longLetter }));
    for (let i = 0; i < RUNS; i++) deliver(u.user, "INBOX", eml({ subject: `Wide ${i}`, html: `<h1>Issue ${i}</h1>` + wideLetter }));
    accountId = (await addAccount(h, u)).id;
    session = await openBrowser();
    await session.context.addInitScript(paintProbe);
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
    const coldAnswered: number[] = [];
    const coldFramed: number[] = [];
    const coldHeight: number[] = [];
    const warmHeight: number[] = [];
    const warmFramed: number[] = [];
    const warmClick: number[] = [];
    const textCold: number[] = [];
    const textWarm: number[] = [];
    const cdp = PROFILE ? await session.context.newCDPSession(page) : null;
    if (cdp) {
      await cdp.send("Profiler.enable");
      await cdp.send("Profiler.setSamplingInterval", { interval: 100 });
      await cdp.send("Profiler.start");
    }
    for (let i = 0; i < RUNS; i++) {
      const r = await clickAndMeasure(page, `Plain ${i}`, 1500);
      cold.push(r.painted);
      coldAnswered.push(r.answered);
      coldFramed.push(r.framed);
      coldHeight.push(r.heightReport);
      await clickAndMeasure(page, "Other", 800);
      const w = await traced(session, traceFile(i === RUNS - 1, ""), () => clickAndMeasure(page, `Plain ${i}`, 800));
      warm.push(w.painted);
      warmFramed.push(w.framed);
      warmHeight.push(w.heightReport);
      warmClick.push(w.click);
      textCold.push((await clickAndMeasure(page, `Text ${i}`, 800, `Short text letter ${i}.`)).painted);
      await clickAndMeasure(page, "Other", 800);
      textWarm.push((await traced(session, traceFile(i === RUNS - 1, "text"), () => clickAndMeasure(page, `Text ${i}`, 800, `Short text letter ${i}.`))).painted);
    }
    if (cdp) {
      const { profile } = await cdp.send("Profiler.stop");
      writeFileSync(PROFILE!, JSON.stringify(profile));
      printProfile(profile, `profile of the click runs (${PROFILE})`);
      await cdp.detach();
    }
    console.log(`load average after the runs: ${loadAverage()}`);
    console.log(`mousedown to painted body (HTML: the frame's first contentful paint), not held by the page (goal ≤ 400 ms): ${stats(cold)}`);
    console.log(`mousedown to painted body, HTML held by the page (goal ≤ 50 ms): ${stats(warm)}`);
    console.log(`mousedown to painted body, text not held by the page: ${stats(textCold)}`);
    console.log(`mousedown to painted body, text held by the page (goal ≤ 30 ms): ${stats(textWarm)}`);
    console.log(`  not held, mousedown to the Open answer in the page: ${stats(coldAnswered)}`);
    console.log(`  not held, mousedown to the message's document given to a frame: ${stats(coldFramed)}`);
    console.log(`  not held, mousedown to the frame's first height report: ${stats(coldHeight)}`);
    console.log(`  held, mousedown to the click event (the press itself): ${stats(warmClick)}`);
    console.log(`  held, mousedown to the message's document given to a frame: ${stats(warmFramed)}`);
    console.log(`  held, mousedown to the frame's first height report: ${stats(warmHeight)}`);
    const mem = await browserMemory(session.context);
    console.log(`  the browser with a message shown: ${mem.line}`);
    // The engine and the bridge alone, from this process, for messages the
    // page never opened: Open of a body not stored, then again.
    const ref = async (subject: string) => {
      const folders = await h.call<{ id: number; role: string }[]>("MailService", "Folders", accountId);
      const inbox = folders.find((f) => f.role === "inbox")!;
      const page = await h.call<{ items?: { uid: number; subject: string }[] }>("MailService", "List", {
        accountId, folderId: inbox.id, cursor: "", limit: 100, unreadOnly: false, flaggedOnly: false,
      });
      const m = (page.items ?? []).find((x) => x.subject === subject);
      if (!m) throw new Error(`no message "${subject}"`);
      return { accountId, folderId: inbox.id, uid: m.uid };
    };
    const engineCold: number[] = [];
    const engineWarm: number[] = [];
    for (let i = 0; i < RUNS; i++) {
      const r = await ref(`Probe ${i}`);
      let t = performance.now();
      await h.call("MailService", "Open", r, false);
      engineCold.push(performance.now() - t);
      t = performance.now();
      await h.call("MailService", "Open", r, false);
      engineWarm.push(performance.now() - t);
    }
    console.log(`  Open through the bridge from Node, body not stored: ${stats(engineCold)}`);
    console.log(`  Open through the bridge from Node, body stored: ${stats(engineWarm)}`);
    expect(coldHeight.every((x) => x > 0)).toBe(true);
    expect(cold.some((x) => x > 0)).toBe(true);
  }, 300_000);

  // The page loaded again each time: its first HTML message, whose body the
  // engine holds (opened above), with no frame of the page's used yet.
  it("first HTML message after the page loads", async () => {
    const { page } = session;
    const first: number[] = [];
    const answered: number[] = [];
    for (let i = 0; i < RUNS; i++) {
      await page.reload();
      // (the newest row: the list's first; the one to open may be further down)
      await page.locator(".msg-row", { hasText: `Wide ${RUNS - 1}` }).waitFor({ timeout: 60_000 });
      // The page at rest, as when a person first reaches for a message.
      await page.waitForTimeout(1500);
      const r = await traced(session, traceFile(i === RUNS - 1, "first"), () => clickAndMeasure(page, `Plain ${i}`, 1500));
      first.push(r.painted);
      answered.push(r.answered);
    }
    console.log(`load average after the runs: ${loadAverage()}`);
    console.log(`mousedown to painted body, the first HTML message after the page loads (goal ≤ 120 ms): ${stats(first)}`);
    console.log(`  mousedown to the Open answer in the page: ${stats(answered)}`);
    expect(first.some((x) => x > 0)).toBe(true);
  }, 300_000);

  // The controls: what the browser and the machine alone give for the same
  // press, timed the same way, on a plain page beside the interface's (no
  // framework, no store): a text put into the page on the mousedown, and a
  // body posted on the mousedown into a sandboxed frame made ready before.
  // The interface cannot show a message faster than these.
  it("controls: a text and a ready frame's body painted on a plain page", async () => {
    const cpage = await session.context.newPage();
    try {
      await cpage.setContent('<!doctype html><html><body style="margin:0"></body></html>');
      const text: number[] = [];
      const html: number[] = [];
      for (let i = 0; i < RUNS; i++) {
        for (const kind of ["text", "html"] as const) {
          await cpage.evaluate(async (kind) => {
            document.body.innerHTML = "";
            const target = document.createElement("div");
            target.style.cssText = "position:absolute;left:0;top:0;width:400px;height:64px;background:#eee";
            const out = document.createElement("div");
            out.style.cssText = "position:absolute;left:420px;top:0;width:400px";
            document.body.append(target, out);
            const w = { down: -1, painted: -1 };
            (window as unknown as { __control: typeof w }).__control = w;
            let frame: HTMLIFrameElement | null = null;
            if (kind === "html") {
              frame = document.createElement("iframe");
              frame.setAttribute("sandbox", "allow-scripts");
              frame.style.cssText = "position:absolute;left:0;top:80px;width:600px;height:300px;border:0";
              frame.srcdoc = '<!doctype html><html><head><script>addEventListener("message", (e) => { document.body.innerHTML = e.data; });</scr' + 'ipt></head><body></body></html>';
              const loaded = new Promise((r) => frame!.addEventListener("load", r, { once: true }));
              document.body.append(frame);
              await loaded;
              window.addEventListener("message", (e) => {
                const d = e.data as { type?: string; at?: number };
                if (e.source === frame!.contentWindow && d?.type === "bench-painted" && typeof d.at === "number" && w.down >= 0 && w.painted < 0) {
                  w.painted = d.at - performance.timeOrigin;
                }
              });
            }
            target.addEventListener("mousedown", (e) => {
              w.down = e.timeStamp;
              if (frame) frame.contentWindow!.postMessage("<p>Short letter</p>", "*");
              else {
                out.textContent = "Short text letter.";
                requestAnimationFrame(() => {
                  const ch = new MessageChannel();
                  ch.port1.onmessage = () => (w.painted = performance.now());
                  ch.port2.postMessage(null);
                });
              }
            });
            await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
          }, kind);
          await cpage.waitForTimeout(300);
          await cpage.mouse.move(200, 32);
          await cpage.mouse.down();
          await cpage.mouse.up();
          await cpage.waitForTimeout(500);
          const t = await cpage.evaluate(() => {
            const w = (window as unknown as { __control: { down: number; painted: number } }).__control;
            return w.down < 0 || w.painted < 0 ? -1 : w.painted - w.down;
          });
          (kind === "text" ? text : html).push(t);
        }
      }
      console.log(`load average after the runs: ${loadAverage()}`);
      console.log(`control, mousedown to a text painted on a plain page: ${stats(text)}`);
      console.log(`control, mousedown to a body posted into a ready sandboxed frame painted: ${stats(html)}`);
      expect(text.some((x) => x > 0)).toBe(true);
    } finally {
      await cpage.close();
    }
  }, 300_000);

  it.each(["Long", "Wide"])("%s newsletter: time to final frame height and height changes", async (kind) => {
    const { page } = session;
    const times: number[] = [];
    const afterPaint: number[] = [];
    const changes: number[] = [];
    const shown: number[] = [];
    for (let i = 0; i < RUNS; i++) {
      const r = await clickAndMeasure(page, `${kind} ${i}`, 3000);
      times.push(r.last);
      afterPaint.push(r.painted < 0 ? -1 : r.last - r.painted);
      changes.push(r.changes);
      shown.push(r.shownChanges);
    }
    console.log(`load average after the runs: ${loadAverage()}`);
    console.log(`${kind.toLowerCase()} newsletter, click to final height: ${stats(times)}`);
    console.log(`${kind.toLowerCase()} newsletter, first paint to final height (goal ≤ 200 ms): ${stats(afterPaint)}`);
    console.log(`${kind.toLowerCase()} newsletter, height changes (goal ≤ 3): ${changes.join(", ")} written; ${shown.join(", ")} shown after the first paint`);
    expect(times.every((x) => x > 0)).toBe(true);
  }, 300_000);

  // Last, as it takes the frame from under the page: what a frame kept ready
  // for the next message costs, the same moment with and without it.
  it("memory of the frame kept ready", async () => {
    const { page } = session;
    const mem = await browserMemory(session.context);
    const hadReady = await page.evaluate(() => {
      const f = document.querySelector("iframe.reader-frame-ready");
      f?.remove();
      return !!f;
    });
    if (!hadReady) {
      console.log("  no frame was kept ready");
      return;
    }
    await page.waitForTimeout(2000);
    const without = await browserMemory(session.context);
    console.log(`  with the ready frame: ${mem.line}`);
    console.log(`  without it: ${without.line}`);
    console.log(
      `  the ready frame: ${(mem.rss - without.rss).toFixed(1)} MB resident, ${(mem.pss - without.pss).toFixed(1)} MB proportional, ${mem.renderers - without.renderers} renderer process(es)`,
    );
  });
});
