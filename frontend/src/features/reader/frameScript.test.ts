// The frame script itself, run against a small stand-in of the frame's
// document whose sizes the tests set: fitting to width and the creep guard.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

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
