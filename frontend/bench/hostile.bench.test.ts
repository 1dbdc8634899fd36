// Hostile messages (and two long ordinary ones) in real Chromium against the test host: for each, opened
// with a real click on its row in a browser of its own, the time from the
// mousedown to the body's first paint, the longest time the page's main
// thread was held (a heartbeat in the page), the requests the message made
// (to a canary server its images name) and how much the browser's renderer
// processes grew. Prints figures; asserts nothing about them. Run it with
// frontend/bench/hostile-bench.sh (fixtures, release test host and build).
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { addAccount, newUser, openBrowser, startHost, type Session, type TestHost } from "../journeys/harness";
import { canary, deliver, eml, type Canary } from "../journeys/mailfiles";
import { hostLine, loadAverage, within } from "./benchenv";

const enabled = !!process.env.ORVESTA_TESTHOST && !!process.env.ORVESTA_FIXTURES;
// How long a message may take to show before it counts as not shown.
const LIMIT_MS = Number(process.env.BENCH_HOSTILE_LIMIT_S ?? 90) * 1000;
// After the paint: how long the heartbeat and the memory are still watched.
const SETTLE_MS = 3000;
// BENCH_HOSTILE_ONLY=name,name: only these messages; BENCH_HOSTILE_RUNS=n:
// each opened n times (each time in a browser of its own), a row a time.
const RUNS = Math.max(1, Number(process.env.BENCH_HOSTILE_RUNS ?? 1));
const ONLY = process.env.BENCH_HOSTILE_ONLY?.split(",");
// The message frame in the page's renderer, as the window has it (Chromium
// would otherwise give a sandboxed frame a process of its own, and the
// page's main thread would not see the frame's work); BENCH_HOSTILE_SPLIT=1
// keeps Chromium's own choice.
// BENCH_HOSTILE_TRACE=1: also prints where the page's main thread was in the
// longest wait of the heartbeat (the browser's own trace: the tasks in it,
// self time by event).
const TRACE = process.env.BENCH_HOSTILE_TRACE === "1";
const SHARED = process.env.BENCH_HOSTILE_SPLIT === "1" ? [] : ["--disable-features=IsolateSandboxedIframes", "--disable-site-isolation-trials"];

interface Hostile {
  name: string;
  subject: string;
  blocked: boolean;
  mail: (canaryUrl: string) => { html?: string; text?: string };
  // A text that the shown body holds (a text body is painted once it does).
  text?: string;
}

const words = (bytes: number) => {
  const w = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor ";
  return w.repeat(Math.ceil(bytes / w.length)).slice(0, bytes);
};

const HOSTILE: Hostile[] = [
  { name: "nested", subject: "Hostile 100,000 nested divs", blocked: false, mail: () => ({ html: "<div>".repeat(100_000) + "deep" + "</div>".repeat(100_000) }) },
  {
    name: "images-blocked",
    subject: "Hostile 50,000 remote images, blocked",
    blocked: true,
    mail: (u) => ({ html: "<p>images</p>" + Array.from({ length: 50_000 }, (_, i) => `<img src="${u}/b/${i}.png" alt="i${i}">`).join("") }),
  },
  {
    name: "images-allowed",
    subject: "Hostile 50,000 remote images, allowed",
    blocked: false,
    mail: (u) => ({ html: "<p>images</p>" + Array.from({ length: 50_000 }, (_, i) => `<img src="${u}/a/${i}.png" alt="i${i}">`).join("") }),
  },
  {
    name: "cells",
    subject: "Hostile a table of 200,000 cells",
    blocked: false,
    mail: () => ({ html: "<table>" + Array.from({ length: 2_000 }, (_, r) => "<tr>" + `<td>${r}</td>`.repeat(100) + "</tr>").join("") + "</table>" }),
  },
  {
    name: "html-10mb",
    subject: "Hostile 10 MB of HTML",
    blocked: false,
    mail: () => {
      const para = `<p class="x">${words(200)}<b>bold</b> <a href="https://example.org/">link</a></p>`;
      return { html: para.repeat(Math.ceil((10 << 20) / para.length)) };
    },
  },
  { name: "text-5mb", subject: "Hostile 5 MB of text on one line", blocked: false, mail: () => ({ text: "start " + words(5 << 20) + " end" }), text: "start lorem" },
  // Long ordinary mail, which is to show whole.
  { name: "newsletter", subject: "Long newsletter of 200 products", blocked: false, mail: (u) => ({ html: newsletter(u, 100) }) },
  { name: "digest", subject: "Mailing-list digest of 150 messages", blocked: false, mail: () => ({ html: digest(150, 30) }) },
];

// A shop's newsletter: layout tables in tables, a row of two products (image,
// name, price, button) `rows` times, a footer.
function newsletter(u: string, rows: number): string {
  const col = (n: number) =>
    `<td class="col" width="50%" valign="top" style="padding:8px"><table width="100%" cellpadding="0" cellspacing="0">` +
    `<tr><td><a href="https://click.example/p?${n}"><img src="${u}/n/${n}.jpg" width="280" alt="Product ${n}" style="display:block"></a></td></tr>` +
    `<tr><td style="padding:6px 0"><h3 style="margin:0;font-size:16px"><a href="https://click.example/p?${n}" style="color:#111">Product name ${n}</a></h3></td></tr>` +
    `<tr><td><p style="margin:0">A short description of the product, <strong>now 20% off</strong>.</p><span style="color:#c00">&euro;49.99</span> <s>&euro;59.99</s></td></tr>` +
    `<tr><td><table cellpadding="0" cellspacing="0"><tr><td bgcolor="#1a73e8" style="padding:8px 16px"><a href="https://click.example/b?${n}" style="color:#fff">Shop now</a></td></tr></table></td></tr>` +
    `</table></td>`;
  let h =
    `<html><head><style>td{font-family:Arial}@media (max-width:600px){.col{display:block!important}}</style></head><body style="margin:0">` +
    `<table width="100%" cellpadding="0" cellspacing="0"><tr><td align="center"><table width="600" cellpadding="0" cellspacing="0" style="background:#fff">` +
    `<tr><td><table width="100%"><tr>${`<td><a href="https://shop.example/c" style="color:#333">Category</a></td>`.repeat(6)}</tr></table></td></tr>`;
  for (let i = 0; i < rows; i++) {
    h += `<tr><td><table width="100%" cellpadding="0" cellspacing="0"><tr>${col(2 * i)}${col(2 * i + 1)}</tr></table></td></tr>`;
    if (i % 5 === 4) h += `<tr><td style="padding:20px"><div style="height:1px;background:#ddd">&nbsp;</div></td></tr>`;
  }
  return h + `<tr><td style="font-size:12px"><p>You receive this because you subscribed.</p><p>${`<a href="https://shop.example/x">Link</a> | `.repeat(8)}</p><p>Shop Ltd<br>1 Street<br>City</p></td></tr></table></td></tr></table></body></html>`;
}

// A mailing list's digest: its topics, then each message with its header,
// `lines` lines (each ended by a <br>), a quote and a signature.
function digest(messages: number, lines: number): string {
  let h = "<html><body><h2>Today's topics</h2><ol>";
  for (let i = 0; i < messages; i++) h += `<li><a href="#m${i}">Re: a topic of discussion ${i}</a> (Some Person)</li>`;
  h += "</ol><hr>";
  for (let i = 0; i < messages; i++) {
    h +=
      `<div><a name="m${i}"></a><h3>Message: ${i}</h3><table><tr><td><b>Date:</b></td><td>Mon, 14 Dec 2026 10:0${i % 10}</td></tr>` +
      `<tr><td><b>From:</b></td><td><a href="mailto:p@example.org">Some Person</a></td></tr><tr><td><b>Subject:</b></td><td>Re: a topic ${i}</td></tr></table>` +
      `<p>${"This is a line of a message in the digest, with some words in it.<br>".repeat(lines)}</p>` +
      `<blockquote>${"&gt; a quoted line from the message before<br>".repeat(6)}</blockquote><p>-- <br>Some Person<br><a href="https://example.org/">https://example.org/</a></p></div><hr>`;
  }
  return h + "<p>A-list mailing list<br><a href=\"https://lists.example.org/a-list\">https://lists.example.org/a-list</a></p></body></html>";
}

// The renderer processes' resident memory in MB (from /proc; the browser
// runs on this machine).
async function rendererMemory(context: BrowserContext): Promise<number> {
  return (await renderers(context)).rss;
}

async function renderers(context: BrowserContext): Promise<{ n: number; rss: number }> {
  const cdp = await context.browser()!.newBrowserCDPSession();
  const { processInfo } = (await cdp.send("SystemInfo.getProcessInfo")) as { processInfo: { type: string; id: number }[] };
  await cdp.detach();
  let rss = 0;
  let n = 0;
  for (const p of processInfo) {
    if (p.type !== "renderer") continue;
    n++;
    try {
      rss += Number(/^Rss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${p.id}/smaps_rollup`, "utf8"))?.[1] ?? 0) / 1024;
    } catch {
      // Gone.
    }
  }
  return { n, rss };
}

// Put into every document the browser makes (this benchmark's own
// instrumentation): a frame reports its first contentful paint to its
// parent, as a time on the clock all of the browser's processes share.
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

interface TraceEvent {
  name: string;
  ph: string;
  pid: number;
  tid: number;
  ts: number;
  dur?: number;
  args?: { name?: string; data?: { message?: string } };
}

// Where the page's main thread was while the heartbeat waited longest: the
// tasks of 10 ms or more in that gap, each with its self time by event name
// (the largest first).
function longestGap(trace: Buffer): string[] {
  const events = (JSON.parse(trace.toString("utf8")) as { traceEvents: TraceEvent[] }).traceEvents;
  const beats = events.filter((e) => e.name === "TimeStamp" && e.args?.data?.message === "bench-beat");
  if (beats.length < 2) return ["no heartbeat in the trace"];
  const thread = `${beats[0].pid}:${beats[0].tid}`;
  beats.sort((a, b) => a.ts - b.ts);
  let from = beats[0].ts;
  let to = beats[0].ts;
  for (let i = 1; i < beats.length; i++) {
    if (beats[i].ts - beats[i - 1].ts > to - from) {
      from = beats[i - 1].ts;
      to = beats[i].ts;
    }
  }
  const list = events.filter((e) => e.ph === "X" && e.dur !== undefined && `${e.pid}:${e.tid}` === thread && e.ts < to && e.ts + e.dur > from);
  list.sort((a, b) => a.ts - b.ts || b.dur! - a.dur!);
  const out = [`gap ${((to - from) / 1000).toFixed(0)} ms`];
  for (let i = 0; i < list.length; i++) {
    const task = list[i];
    const end = task.ts + task.dur!;
    const stack: TraceEvent[] = [];
    const selfOf = new Map<TraceEvent, number>();
    let j = i;
    for (; j < list.length && list[j].ts < end; j++) {
      const e = list[j];
      while (stack.length && stack[stack.length - 1].ts + stack[stack.length - 1].dur! <= e.ts) stack.pop();
      if (stack.length) selfOf.set(stack[stack.length - 1], (selfOf.get(stack[stack.length - 1]) ?? 0) - e.dur!);
      selfOf.set(e, (selfOf.get(e) ?? 0) + e.dur!);
      stack.push(e);
    }
    i = j - 1;
    if (task.dur! < 10_000) continue;
    const self = new Map<string, number>();
    for (const [e, t] of selfOf) self.set(e.name, (self.get(e.name) ?? 0) + t);
    const top = [...self].sort((a, b) => b[1] - a[1]).slice(0, 6);
    out.push(`  at +${((task.ts - from) / 1000).toFixed(0)} ms, ${(task.dur! / 1000).toFixed(0)} ms: ` + top.map(([n, t]) => `${n} ${(t / 1000).toFixed(0)}`).join(", "));
  }
  return out;
}

interface Figures {
  shown: number; // ms from the mousedown, -1 when not within the limit
  held: number; // the longest heartbeat gap, ms (a lower bound when not shown)
  requests: number;
  memory: number; // MB the renderers grew at their peak
  renderers: number; // renderer processes at the end
  tasks: string[]; // with BENCH_HOSTILE_TRACE, the tasks in the heartbeat's longest wait
}

// Arms the heartbeat and the paint watch, and gives where to click.
async function arm(page: Page, subject: string, text: string | undefined) {
  return page.evaluate(
    ({ subject, text, trace }) => {
      const row = [...document.querySelectorAll<HTMLElement>(".msg-row")].find((b) => b.querySelector(".row-subject")?.textContent === subject);
      if (!row) return null;
      const w = { down: -1, painted: -1, beat: performance.now(), held: 0 };
      (window as unknown as { __hostile: typeof w }).__hostile = w;
      const beat = () => {
        const now = performance.now();
        if (trace) console.timeStamp("bench-beat");
        w.held = Math.max(w.held, now - w.beat);
        w.beat = now;
        setTimeout(beat, 4);
      };
      setTimeout(beat, 4);
      window.addEventListener("mousedown", (e) => {
        if (w.down < 0) w.down = e.timeStamp;
        w.held = 0;
        w.beat = performance.now();
      }, { capture: true, once: true });
      window.addEventListener("message", (e) => {
        const d = e.data as { type?: string; at?: number };
        if (d?.type !== "bench-painted" || typeof d.at !== "number" || w.down < 0 || w.painted >= 0) return;
        const f = document.querySelector<HTMLIFrameElement>("iframe.html-body");
        if (f && e.source === f.contentWindow) w.painted = d.at - performance.timeOrigin;
      });
      if (text) {
        const mo = new MutationObserver(() => {
          if (w.down < 0 || w.painted >= 0 || !document.querySelector(".reader-text")?.textContent?.startsWith(text)) return;
          mo.disconnect();
          requestAnimationFrame(() => {
            const ch = new MessageChannel();
            ch.port1.onmessage = () => (w.painted = performance.now());
            ch.port2.postMessage(null);
          });
        });
        mo.observe(document.body, { subtree: true, childList: true, characterData: true });
      }
      const box = row.getBoundingClientRect();
      return { x: box.left + Math.min(box.width / 2, 160), y: box.top + box.height / 2 };
    },
    { subject, text, trace: TRACE },
  );
}

async function measure(url: string, m: Hostile, c: Canary): Promise<Figures> {
  const session: Session = await within("Chromium to start", 60_000, openBrowser({ viewport: { width: 1280, height: 800 }, args: SHARED }));
  try {
    await session.context.addInitScript(paintProbe);
    const { page } = session;
    await page.goto(url, { timeout: 60_000 });
    await page.locator(".msg-row", { hasText: m.subject }).waitFor({ timeout: 120_000 });
    await page.waitForTimeout(1000);
    const base = await rendererMemory(session.context);
    let peak = base;
    let sampling = true;
    const sampler = (async () => {
      while (sampling) {
        peak = Math.max(peak, await rendererMemory(session.context).catch(() => 0));
        await new Promise((r) => setTimeout(r, 250));
      }
    })();
    const hitsBefore = c.hits.length;
    const at = await arm(page, m.subject, m.text);
    if (!at) throw new Error(`no row "${m.subject}"`);
    if (TRACE) await session.browser.startTracing(page, { categories: ["devtools.timeline", "blink", "v8", "toplevel", "loading"] });
    await page.mouse.move(at.x, at.y);
    await page.mouse.down();
    await page.mouse.up();
    const t0 = Date.now();
    type W = { down: number; painted: number; held: number };
    const read = () => page.evaluate(() => {
      const w = (window as unknown as { __hostile: W }).__hostile;
      return { down: w.down, painted: w.painted, held: w.held };
    });
    let w: W | null = null;
    let shown = -1;
    // Polled from here: a page whose main thread is held answers late, or not within the limit.
    while (Date.now() - t0 < LIMIT_MS) {
      const left = LIMIT_MS - (Date.now() - t0);
      w = await within("the page", left, read()).catch(() => null);
      if (!w) break;
      if (w.painted >= 0 && w.down >= 0) {
        shown = w.painted - w.down;
        break;
      }
      await page.waitForTimeout(50);
    }
    let held = w ? w.held : Date.now() - t0;
    if (shown >= 0) {
      await page.waitForTimeout(SETTLE_MS);
      const after = await within("the page", LIMIT_MS, read()).catch(() => null);
      held = after ? after.held : Math.max(held, LIMIT_MS);
    } else {
      held = Math.max(held, Date.now() - t0);
    }
    sampling = false;
    await sampler;
    const tasks = TRACE ? longestGap(await session.browser.stopTracing()) : [];
    const { n } = await renderers(session.context);
    return { shown, held, requests: c.hits.length - hitsBefore, memory: peak - base, renderers: n, tasks };
  } finally {
    await session.close();
  }
}

describe.skipIf(!enabled)("hostile messages", () => {
  let open: TestHost;
  let blocking: TestHost;
  let c: Canary;
  beforeAll(async () => {
    console.log(`hostile messages: ${hostLine()}; ${SHARED.length ? "the message frame in the page's renderer" : "Chromium's own process choice"}`);
    c = await canary();
    const dir = mkdtempSync(join(tmpdir(), "orvesta-hostile-"));
    writeFileSync(join(dir, "orvesta.yaml"), "sync:\n  blockRemoteImages: true\n");
    open = await startHost();
    blocking = await startHost({ configDir: dir });
    for (const [h, blocked] of [[open, false], [blocking, true]] as const) {
      const u = newUser(blocked ? "bhostb" : "bhosto");
      for (const m of HOSTILE) if (m.blocked === blocked) deliver(u.user, "INBOX", eml({ subject: m.subject, ...m.mail(c.url) }));
      await addAccount(h, u);
    }
  }, 300_000);
  afterAll(async () => {
    await open?.stop();
    await blocking?.stop();
    await c?.close();
  });

  it("shown after, main thread held, requests, renderer memory", async () => {
    const rows: string[] = [];
    for (const m of HOSTILE) {
      if (ONLY && !ONLY.includes(m.name)) continue;
      for (let run = 0; run < RUNS; run++) {
        const f = await measure((m.blocked ? blocking : open).url, m, c);
        const shown = f.shown < 0 ? `not within ${LIMIT_MS / 1000} s` : `${(f.shown / 1000).toFixed(2)} s`;
        const held = f.shown < 0 ? `> ${(f.held / 1000).toFixed(1)} s` : `${(f.held / 1000).toFixed(2)} s`;
        const row = `| ${m.subject.replace(/^Hostile /, "")} | ${shown} | ${held} | ${f.requests} | ${f.memory.toFixed(0)} MB |`;
        console.log(row + ` (${f.renderers} renderer process(es); load average ${loadAverage()})`);
        for (const t of f.tasks) console.log(`  ${m.name}: ${t}`);
        rows.push(row);
      }
    }
    console.log("| message | shown after | page's main thread held | requests | renderer memory growth |");
    console.log("|---|---|---|---|---|");
    for (const r of rows) console.log(r);
    console.log(`load average after the runs: ${loadAverage()}`);
    expect(rows.length).toBeGreaterThan(0);
  }, 3_600_000);
});
