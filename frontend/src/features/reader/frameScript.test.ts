// The frame script itself, run against a small stand-in of the frame's
// document whose sizes the tests set: fitting to width and the creep guard.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { createRequire } from "node:module";
import { describe, expect, it } from "vitest";
import { buildFrameDocument, buildReadyDocument, frameBody } from "./frameDocument";

// A real parsed document for the script (jsdom, whose types are not installed).
type DomWindow = Window & typeof globalThis;
const { JSDOM } = createRequire(import.meta.url)("jsdom") as {
  JSDOM: new (html: string, opts: { runScripts: "dangerously"; beforeParse(w: DomWindow): void }) => { window: DomWindow };
};

const SCRIPT = readFileSync(join(__dirname, "frame-script.js"), "utf8");

interface Frame {
  posted: unknown[];
  body: { style: Record<string, string>; contentWidth: number; height: number };
  doc: { clientWidth: number; style: Record<string, string> };
  observe(): void; // what the resize observer does
  parentMessage(data: unknown, source?: unknown): void;
  click(el: unknown): boolean; // returns whether the default was prevented
  key(key: string): void;
}

function frame(viewport: number, contentWidth: number, height = 300): Frame {
  const posted: unknown[] = [];
  const listeners: Record<string, ((e: unknown) => void)[]> = {};
  const docListeners: Record<string, ((e: unknown) => void)[]> = {};
  const parent = { postMessage: (m: unknown) => posted.push(m) };
  const bodyStyle: Record<string, string> = {};
  const body = {
    style: bodyStyle,
    contentWidth,
    height,
    get scrollWidth() {
      // A body given a fixed width is as wide as that width, unless its
      // content is wider.
      const set = parseFloat(bodyStyle.width || "");
      return Number.isFinite(set) ? Math.max(set, this.contentWidth) : Math.max(viewport, this.contentWidth);
    },
    get scrollHeight() {
      return this.height;
    },
    getBoundingClientRect() {
      const m = /scale\(([\d.]+)\)/.exec(bodyStyle.transform || "");
      return { height: this.height * (m ? Number(m[1]) : 1) };
    },
  };
  const doc = {
    clientWidth: viewport,
    style: {} as Record<string, string>,
    get scrollWidth() {
      const m = /scale\(([\d.]+)\)/.exec(bodyStyle.transform || "");
      return m ? viewport : body.scrollWidth;
    },
  };
  let observerCb: (() => void) | null = null;
  class RO {
    constructor(cb: () => void) {
      observerCb = cb;
    }
    observe() {}
  }
  const win = {
    parent,
    addEventListener: (n: string, f: (e: unknown) => void) => (listeners[n] ??= []).push(f),
    getComputedStyle: () => ({ marginTop: "0px", marginBottom: "0px" }),
  };
  const document = {
    documentElement: doc,
    body,
    addEventListener: (n: string, f: (e: unknown) => void) => (docListeners[n] ??= []).push(f),
  };
  const noTimers = () => 0;
  new Function("window", "document", "ResizeObserver", "setTimeout", SCRIPT)(win, document, RO, noTimers);
  return {
    posted,
    body,
    doc,
    observe: () => observerCb!(),
    parentMessage: (data, source = parent) => listeners.message.forEach((f) => f({ source, data })),
    click(el) {
      let prevented = false;
      docListeners.click.forEach((f) => f({ target: el, preventDefault: () => (prevented = true) }));
      return prevented;
    },
    key: (key) => docListeners.keydown.forEach((f) => f({ key })),
  };
}

const heights = (f: Frame) => f.posted.filter((m) => (m as { type: string }).type === "height").map((m) => (m as { h: number }).h);

describe("fit to width", () => {
  it.each([
    // [content width, viewport, expected scale transform]
    [1600, 800, "scale(0.5)"], // halved
    [4000, 800, ""], // 0.2 is below the floor of 0.4: not scaled, scrolls sideways
    [800, 800, ""], // fits
    [801, 800, ""], // within the pixel of slack
    [2000, 800, "scale(0.4)"], // exactly at the floor
  ])("content %i px wide in %i px: %j", (content, vw, transform) => {
    const f = frame(vw, content);
    f.observe();
    expect(f.body.style.transform ?? "").toBe(transform);
  });

  it("a scaled body reports its scaled height and forces the document to it", () => {
    const f = frame(800, 1600, 1000);
    f.observe();
    expect(heights(f)).toEqual([500]);
    expect(f.doc.style.height).toBe("500px");
  });

  it("content that keeps growing past the width it is given is left unscaled", () => {
    const f = frame(800, 1600);
    // Each read of the width finds more: a body that grows with its width.
    let w = 1600;
    Object.defineProperty(f.body, "scrollWidth", { get: () => (w += 50) });
    f.observe();
    expect(f.body.style.transform ?? "").toBe("");
  });
});

describe("height reports", () => {
  it("growth by 20 px per measurement: the first growth and two repetitions, then nothing until it changes", () => {
    const f = frame(800, 800, 100);
    const seen: number[] = [];
    for (const h of [100, 120, 140, 160, 180, 180, 180]) {
      f.body.height = h;
      f.observe();
    }
    seen.push(...heights(f));
    expect(seen).toEqual([100, 120, 140, 160]);
    f.body.height = 230; // +50 from the last sent, a different growth
    f.observe();
    expect(heights(f)).toEqual([100, 120, 140, 160, 230]);
  });

  it("an unchanged height is not sent again; a measure request from the parent sends it anyway", () => {
    const f = frame(800, 800, 300);
    f.observe();
    f.observe();
    expect(heights(f)).toEqual([300]);
    f.parentMessage({ type: "measure" });
    expect(heights(f)).toEqual([300, 300]);
  });

  it("growth larger than 64 px per step is always sent", () => {
    const f = frame(800, 800, 100);
    for (const h of [100, 200, 300, 400, 500, 600]) {
      f.body.height = h;
      f.observe();
    }
    expect(heights(f)).toEqual([100, 200, 300, 400, 500, 600]);
  });
});

describe("links and keys", () => {
  const link = (href: string | null) => {
    const a = { nodeType: 1, getAttribute: () => href, closest: () => a };
    return a;
  };
  it.each([
    ["https://example.com/x", true, [{ type: "link", href: "https://example.com/x" }]],
    ["javascript:alert(1)", true, [{ type: "link", href: "javascript:alert(1)" }]], // the page decides; it ignores it
    ["", true, []],
    [null, true, []],
  ])("a click on <a href=%j> is cancelled and posts %j", (href, prevented, posts) => {
    const f = frame(800, 800);
    f.posted.length = 0;
    expect(f.click(link(href))).toBe(prevented);
    expect(f.posted).toEqual(posts);
  });

  it("a click outside any link is left alone", () => {
    const f = frame(800, 800);
    f.posted.length = 0;
    expect(f.click({ nodeType: 1, closest: () => null })).toBe(false);
    expect(f.posted).toEqual([]);
  });

  it("Escape posts a key message, other keys nothing", () => {
    const f = frame(800, 800);
    f.posted.length = 0;
    f.key("a");
    f.key("Escape");
    expect(f.posted).toEqual([{ type: "key", key: "Escape" }]);
  });

  it("a measure request from another window is ignored", () => {
    const f = frame(800, 800, 300);
    f.observe();
    f.posted.length = 0;
    f.parentMessage({ type: "measure" }, {});
    expect(heights(f)).toEqual([]);
    f.parentMessage({ type: "measure" });
    expect(heights(f)).toEqual([300]);
  });
});

// jsdom documents are slow to make on a loaded machine: the limit guards against a hang only.
describe("a frame made ready ahead of its message", { timeout: 60_000 }, () => {
  // The script in a real parsed document (jsdom: no layout, so heights are
  // small numbers), with what it posts to its parent recorded.
  function readyFrame() {
    const posted: { type: string; [k: string]: unknown }[] = [];
    const dom = new JSDOM(buildReadyDocument(false, "N"), {
      runScripts: "dangerously",
      beforeParse(w) {
        w.postMessage = ((m: { type: string }) => void posted.push(m)) as typeof w.postMessage;
        (w as unknown as { ran: number }).ran = 0;
      },
    });
    const w = dom.window;
    const fromParent = (data: unknown, source: unknown = w) => w.dispatchEvent(new w.MessageEvent("message", { data, source: source as Window }));
    return { w, posted, fromParent, heights: () => posted.filter((m) => m.type === "height") };
  }

  it("reports nothing until the parent gives it a body, then shows that body once", async () => {
    const f = readyFrame();
    f.w.dispatchEvent(new f.w.Event("load"));
    f.fromParent({ type: "measure" });
    await new Promise((r) => setTimeout(r, 20));
    expect(f.heights()).toEqual([]);
    // Once its body exists it says it can take the message, once.
    expect(f.posted).toEqual([{ type: "ready" }]);

    // Not from the parent, or not a string: ignored.
    f.fromParent({ type: "fill", body: "<p id=x>stranger</p>" }, {});
    f.fromParent({ type: "fill", body: 42 });
    expect(f.w.document.body.childNodes.length).toBe(0);

    const body = frameBody(
      '<html lang="de" style="color:red"><body class="news" data-x="1"><p id="a">first</p><title>t</title><script>window.ran=1</script><p id="b">second</p></body></html>',
    );
    f.fromParent({ type: "fill", body });
    const d = f.w.document;
    expect([...d.body.children].map((e) => e.tagName + (e.id ? "#" + e.id : ""))).toEqual(["STYLE", "P#a", "TITLE", "SCRIPT", "P#b"]);
    // The message's attributes on html and body are added, as a parser adds them.
    expect(d.documentElement.getAttribute("lang")).toBe("de");
    expect(d.body.className).toBe("news");
    expect(d.body.getAttribute("data-x")).toBe("1");
    // Its script was parsed, not run, and the head is the frame's own.
    expect((f.w as unknown as { ran: number }).ran).toBe(0);
    expect(d.head.querySelectorAll("script").length).toBe(1);
    expect(f.heights().length).toBe(1);

    // A second body is refused: a frame shows one message.
    f.fromParent({ type: "fill", body: '<p id="c">other</p>' });
    expect(d.getElementById("c")).toBeNull();
    f.fromParent({ type: "measure" });
    expect(f.heights().length).toBe(2);
  });

  it("takes what the parent sends through a port the parent gave it, and a port from elsewhere not", () => {
    const f = readyFrame();
    // A port as the frame sees one: what it sets as the port's handler is called for each message.
    const port = () => ({ onmessage: null as ((e: { data: unknown }) => void) | null });
    const give = (p: ReturnType<typeof port>, source: unknown) => {
      const e = new f.w.Event("message");
      Object.defineProperties(e, { data: { value: { type: "port" } }, source: { value: source }, ports: { value: [p] } });
      f.w.dispatchEvent(e);
    };
    const mine = port();
    const stranger = port();
    give(stranger, {});
    give(mine, f.w);
    expect(stranger.onmessage).toBeNull();
    mine.onmessage!({ data: { type: "fill", body: frameBody('<p id="a">by the port</p>') } });
    expect(f.w.document.getElementById("a")?.textContent).toBe("by the port");
    // One body still: a second through the port is refused.
    mine.onmessage!({ data: { type: "fill", body: '<p id="b">other</p>' } });
    expect(f.w.document.getElementById("b")).toBeNull();
  });

  // A long body: 300 messages of a digest, each with its lines, an image and a table.
  const longBody = () =>
    frameBody(
      Array.from(
        { length: 300 },
        (_, i) =>
          `<div class="m" id="m${i}"><h3>Message ${i}</h3><p style="color:#333">${"A line of the message, with some words in it.<br>".repeat(12)}</p>` +
          `<img src="data:image/png;base64,iVBORw0K${i}" alt="i${i}"><table><tr><td>${i}</td><td>cell</td></tr></table></div>`,
      ).join(""),
    );
  // Elements added to the frame's body in each task (a mutation observer's
  // records come once per task).
  function pieces(f: ReturnType<typeof readyFrame>) {
    const added: number[] = [];
    new f.w.MutationObserver((records) => {
      let n = 0;
      for (const r of records) for (const node of r.addedNodes) if (node.nodeType === 1) n += 1 + (node as Element).getElementsByTagName("*").length;
      added.push(n);
    }).observe(f.w.document.body, { childList: true, subtree: true });
    return added;
  }
  // The state waited for, or an error once the guard against a hang runs out.
  async function until(what: string, done: () => boolean) {
    for (const t0 = Date.now(); !done(); await new Promise((r) => setTimeout(r, 5))) {
      if (Date.now() - t0 > 30_000) throw new Error(`never: ${what}`);
    }
  }
  // One turn of the frame's timers: any piece already due has come in.
  const turn = (f: ReturnType<typeof readyFrame>) => new Promise((r) => f.w.setTimeout(r, 0));

  it("takes a long body in pieces, a task each, and reports the first piece's height and then the whole body's", async () => {
    const f = readyFrame();
    const added = pieces(f);
    const body = longBody();
    f.fromParent({ type: "fill", body });
    const d = f.w.document;
    // The first piece is in, with its images' sources; the rest is still to come.
    expect(d.getElementById("m0")).not.toBeNull();
    expect(d.getElementById("m299")).toBeNull();
    expect(f.heights().length).toBe(1);
    const images = () => [...d.querySelectorAll("img")];
    expect(images().length).toBeGreaterThan(0);
    expect(images().every((img) => img.getAttribute("src")!.startsWith("data:image/png;base64,iVBORw0K"))).toBe(true);
    // Asked to measure while pieces come: nothing until the body is whole.
    f.fromParent({ type: "measure" });
    expect(f.heights().length).toBe(1);

    await until("the last piece", () => f.heights().length > 1);
    await turn(f);
    // The whole body, as it parses, with every image's source (attributes in any order).
    const whole = new f.w.DOMParser().parseFromString("<!doctype html><html><head></head><body>" + body + "</body></html>", "text/html");
    expect(d.body.isEqualNode(whole.body)).toBe(true);
    expect(images().length).toBe(300);
    expect(images().map((img) => img.getAttribute("src"))).toEqual([...whole.querySelectorAll("img")].map((img) => img.getAttribute("src")));
    // In bounded pieces, each in a task of its own, and the height reported once more when whole.
    expect(added.length).toBeGreaterThanOrEqual(3);
    expect(Math.max(...added)).toBeLessThanOrEqual(3000);
    expect(f.heights().length).toBe(2);
  });

  it("puts an element that holds long text of its own in whole: pieces added to it would lay out all its lines again", async () => {
    const f = readyFrame();
    // Nodes added into the run after it is in the document.
    const into: number[] = [];
    new f.w.MutationObserver((records) => {
      for (const r of records) if ((r.target as Element).id === "run") into.push(r.addedNodes.length);
    }).observe(f.w.document.body, { childList: true, subtree: true });
    // As the sanitiser gives an unbreakable run: text with break chances.
    const run = ("x".repeat(60) + "<wbr>").repeat(4000);
    f.fromParent({ type: "fill", body: frameBody(`<p>before</p><p id="run">${run}</p><p>after</p>`) });
    await until("the whole body", () => f.heights().length > 1);
    const d = f.w.document;
    expect(d.getElementById("run")!.getElementsByTagName("wbr").length).toBeGreaterThanOrEqual(4000);
    expect(d.getElementById("run")!.textContent!.length).toBeGreaterThanOrEqual(60 * 4000);
    expect(d.body.lastElementChild!.textContent).toBe("after");
    expect(into).toEqual([]);
  });

  it("starts the loads of as many images as a message shows in more than one task", async () => {
    const f = readyFrame();
    // The sources given back in each task (a mutation observer's records come once per task).
    const started: number[] = [];
    new f.w.MutationObserver((records) => started.push(records.length)).observe(f.w.document.body, {
      attributes: true,
      attributeFilter: ["src"],
      subtree: true,
    });
    const n = 250;
    const images = Array.from({ length: n }, (_, i) => `<img src="https://a.example/${i}.png" alt="i${i}">`).join("");
    f.fromParent({ type: "fill", body: frameBody(`<p>images</p>${images}<p>${"the rest ".repeat(400)}</p>`) });
    await until("every image's source", () => started.reduce((a, b) => a + b, 0) === n);
    expect(f.w.document.querySelectorAll("img[src]").length).toBe(n);
    expect(started.length).toBeGreaterThanOrEqual(2);
    expect(Math.max(...started)).toBeLessThanOrEqual(n / 2);
  });

  it("takes no further piece once the interface no longer shows it", async () => {
    const f = readyFrame();
    f.fromParent({ type: "fill", body: longBody() });
    const d = f.w.document;
    const shown = d.body.innerHTML;
    f.fromParent({ type: "leave" });
    for (let i = 0; i < 5; i++) await turn(f);
    expect(d.body.innerHTML === shown).toBe(true);
    expect(d.getElementById("m299")).toBeNull();
    expect(f.heights().length).toBe(1);
  });

  it("a message's own frame-fill meta in its body does not make a document wait", () => {
    const posted: unknown[] = [];
    const { window: w } = new JSDOM(buildFrameDocument('<meta name="frame-fill" content="wait"><p>hi</p>', false, "N"), {
      runScripts: "dangerously",
      beforeParse(w) {
        w.postMessage = ((m: unknown) => void posted.push(m)) as typeof w.postMessage;
      },
    });
    w.dispatchEvent(new w.Event("load"));
    expect(posted.filter((m) => (m as { type: string }).type === "height").length).toBeGreaterThan(0);
    expect(posted.filter((m) => (m as { type: string }).type === "ready")).toEqual([]);
  });
});
