// A message's HTML in a sandboxed frame (scripts only, opaque origin: no
// same-origin, forms, pop-ups or top navigation) whose document the
// interface builds. The frame reports its height, clicked links and Escape
// by window messages; only messages from the shown frame's own window count.
//
// Starting a sandboxed frame is most of the time it takes to show a message
// (the browser may start a process for it), so a frame is kept ready: an
// empty document under the same policy, created once the shown message has
// stopped changing height (so it never competes with a long message's
// layout), or at once while no HTML is shown. The next message with that
// remote-content permission is posted into it, and it becomes the shown
// frame; each frame shows one message and is dropped with it. When the page
// holds the next message's body, the pane says so before it renders (`early`)
// and the body goes to the ready frame at once: the frame's process builds it
// while the page renders the pane. A frame no longer shown is hidden first
// and dropped a moment later (`LEAVE_MS`): taking a frame's document down
// costs its process time the next frame needs to draw. It is told that it
// left: a long body still coming into it in pieces takes no more. While hidden it keeps
// the size it was shown at, out of the flow: a frame whose viewport changed
// would apply the message's style for the new size (a media query on the
// height, say), and load what that style names as the reader moves on.
import { useEffect, useRef, useState } from "react";
import type { Readable } from "../../store/createStore";
import { buildFrameDocument, buildReadyDocument, frameBody, frameHeight, makeNonce, readFrameMessage } from "./frameDocument";

export const WATCHDOG_MS = 2500;
export const MAX_RELOADS = 2;
export const REMEASURE_MS = 350;
// How long the shown frame's height must stay put before a frame is made
// ready for the next message.
export const READY_AFTER_MS = 300;
// How long a frame no longer shown stays, hidden, before it is dropped.
export const LEAVE_MS = 500;

export interface HtmlBodyProps {
  // The message's sanitised HTML; null while no HTML message is shown (the
  // ready frame is kept, or made, for the next one).
  html: string | null;
  allowRemote: boolean;
  onLink?: (href: string) => void;
  minHeight?: number;
  // The element that takes the focus on Escape in the frame.
  focusTarget?: () => HTMLElement | null;
  // The HTML about to be shown, named before the render that shows it.
  early?: Readable<{ held: EarlyBody | null }>;
}

export interface EarlyBody {
  html: string;
  allowRemote: boolean;
}

// A body given to a ready frame ahead of the render that shows it.
interface Given {
  html: string;
  body: string;
}

interface Frame {
  id: number;
  allowRemote: boolean;
  // The frame's document: a whole message document, or a ready frame's empty one.
  doc: string;
  // For a ready frame given a message: the body posted to it once it has loaded.
  fill: string | null;
}

interface Frames {
  html: string | null;
  allowRemote: boolean;
  shown: Frame | null;
  ready: Frame | null;
  // The frame shown before, hidden until it is dropped, and the size it was
  // shown at (which it keeps, whatever becomes of the pane).
  leaving: Frame | null;
  leavingSize: Size | null;
}

interface Size {
  width: number;
  height: number;
}

let lastId = 0;
const messageFrame = (html: string, allowRemote: boolean): Frame => ({
  id: ++lastId,
  allowRemote,
  doc: buildFrameDocument(html, allowRemote, makeNonce()),
  fill: null,
});
const readyFrame = (allowRemote: boolean): Frame => ({
  id: ++lastId,
  allowRemote,
  doc: buildReadyDocument(allowRemote, makeNonce()),
  fill: null,
});

// The frames for what is to be shown now: the ready frame when it has the
// message's permission (and was given no other message ahead), else a frame
// of the message's own.
// `shownSize` tells the size the frame shown until now has.
function show(prev: Frames | null, html: string | null, allowRemote: boolean, given: (id: number) => Given | undefined, shownSize: () => Size | null): Frames {
  const next = settle(prev, html, allowRemote, given);
  // The frame shown until now leaves (one before it that was still leaving goes at once).
  if (prev?.shown && prev.shown.id !== next.shown?.id) return { ...next, leaving: prev.shown, leavingSize: shownSize() };
  return { ...next, leaving: prev?.leaving ?? null, leavingSize: prev?.leavingSize ?? null };
}

function settle(prev: Frames | null, html: string | null, allowRemote: boolean, given: (id: number) => Given | undefined): Omit<Frames, "leaving" | "leavingSize"> {
  let ready = prev?.ready ?? null;
  const early = ready ? given(ready.id) : undefined;
  // A frame given another message ahead (or this one under another permission) takes no other.
  if (ready && early && (early.html !== html || ready.allowRemote !== allowRemote)) ready = null;
  // With nothing shown the ready frame follows the permission asked for.
  if (html === null) return { html, allowRemote, shown: null, ready: ready && ready.allowRemote === allowRemote ? ready : readyFrame(allowRemote) };
  if (ready && ready.allowRemote === allowRemote) {
    return { html, allowRemote, shown: { ...ready, fill: early ? early.body : frameBody(html) }, ready: null };
  }
  return { html, allowRemote, shown: messageFrame(html, allowRemote), ready };
}

export function HtmlBody({ html, allowRemote, onLink, minHeight = 120, focusTarget, early }: HtmlBodyProps) {
  const given = useRef(new Map<number, Given>());
  const givenTo = (id: number) => given.current.get(id);
  const elements = useRef(new Map<number, HTMLIFrameElement>());
  const [frames, setFrames] = useState<Frames>(() => show(null, html, allowRemote, givenTo, () => null));
  // The size of the frame shown until now, as laid out.
  const shownSize = () => {
    const el = frames.shown ? elements.current.get(frames.shown.id) : undefined;
    return el ? { width: el.offsetWidth, height: el.offsetHeight } : null;
  };
  if (frames.html !== html || frames.allowRemote !== allowRemote) {
    // What to show changed: settle the frames before this render commits.
    setFrames(show(frames, html, allowRemote, givenTo, shownSize));
  }
  const current = useRef(frames);
  current.current = frames;
  const shownId = frames.shown?.id ?? null;

  // The height last reported by the shown frame; a frame newly shown starts
  // at the minimum from its first render on.
  const [reported, setReported] = useState<{ id: number | null; h: number }>({ id: shownId, h: minHeight });
  const height = reported.id === shownId ? reported.h : minHeight;
  const setHeight = (h: number) => setReported({ id: current.current.shown?.id ?? null, h });
  const measured = useRef(false);
  const reloads = useRef({ html, allowRemote, count: 0 });
  if (reloads.current.html !== html || reloads.current.allowRemote !== allowRemote) {
    reloads.current = { html, allowRemote, count: 0 };
  }
  const linkRef = useRef(onLink);
  linkRef.current = onLink;
  const focusRef = useRef(focusTarget);
  focusRef.current = focusTarget;
  const minRef = useRef(minHeight);
  minRef.current = minHeight;

  const loaded = useRef(new Set<number>());
  const filled = useRef(new Set<number>());
  // A frame that said it is ready gets a port of its own for what the page
  // sends it: a window message to a frame of another process leaves only in
  // a task after the current one, which may wait for the page's next frame
  // to be drawn; a port's message leaves at once.
  const ports = useRef(new Map<number, MessagePort>());
  const shownWindow = () => (current.current.shown ? elements.current.get(current.current.shown.id)?.contentWindow ?? null : null);
  const tell = (id: number, m: { type: "measure" } | { type: "leave" } | { type: "fill"; body: string }) => {
    const port = ports.current.get(id);
    if (port) port.postMessage(m);
    else elements.current.get(id)?.contentWindow?.postMessage(m, "*");
  };
  const measure = () => {
    if (current.current.shown) tell(current.current.shown.id, { type: "measure" });
  };
  // A ready frame shown with a message gets its body once its document has
  // said it is ready (a load event may still be the empty first document's).
  const fillShown = () => {
    const f = current.current.shown;
    if (!f || f.fill === null || !loaded.current.has(f.id) || filled.current.has(f.id)) return;
    filled.current.add(f.id);
    tell(f.id, { type: "fill", body: f.fill });
  };

  // The next message's body, before the render that shows it: into the
  // ready frame when it has that permission, has loaded and has no body yet.
  const giveEarly = (next: EarlyBody) => {
    const f = current.current;
    const r = f.ready;
    if (f.html === next.html && f.allowRemote === next.allowRemote) return;
    if (!r || r.allowRemote !== next.allowRemote || !loaded.current.has(r.id) || filled.current.has(r.id)) return;
    if (!elements.current.get(r.id)?.contentWindow) return;
    const body = frameBody(next.html);
    filled.current.add(r.id);
    given.current.set(r.id, { html: next.html, body });
    tell(r.id, { type: "fill", body });
  };

  const readyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const makeReady = () =>
    setFrames((f) =>
      f.ready && f.ready.allowRemote === f.allowRemote && !given.current.has(f.ready.id) ? f : { ...f, ready: readyFrame(f.allowRemote) },
    );
  const readyLater = () => {
    if (readyTimer.current) clearTimeout(readyTimer.current);
    readyTimer.current = setTimeout(() => {
      readyTimer.current = null;
      makeReady();
    }, READY_AFTER_MS);
  };

  const watchdog = useRef<ReturnType<typeof setTimeout> | null>(null);
  const startWatchdog = () => {
    if (watchdog.current) clearTimeout(watchdog.current);
    watchdog.current = null;
    measured.current = false;
    if (!current.current.shown) return;
    watchdog.current = setTimeout(() => {
      watchdog.current = null;
      if (measured.current) return;
      if (reloads.current.count >= MAX_RELOADS) return;
      reloads.current.count++;
      // A new document with a new nonce, in a frame of its own.
      setFrames((f) => (f.html === null ? f : { ...f, shown: messageFrame(f.html, f.allowRemote) }));
    }, WATCHDOG_MS);
  };

  // The effects and window handlers reach this render's helpers through one
  // ref: they read only refs and state setters, so any render's will do.
  const ops = useRef({ startWatchdog, fillShown, giveEarly, makeReady, readyLater, measure, setHeight, shownWindow, tell });
  ops.current = { startWatchdog, fillShown, giveEarly, makeReady, readyLater, measure, setHeight, shownWindow, tell };

  // Word of the next message comes in the store's notification, before the
  // render of it (which may come in the same task).
  useEffect(() => {
    if (!early) return;
    let last = early.getState().held;
    return early.subscribe(() => {
      const next = early.getState().held;
      if (next === last) return;
      last = next;
      if (next) ops.current.giveEarly(next);
    });
  }, [early]);

  // A new shown frame: the watch restarts, and a ready frame shown with a
  // message is filled now if its document has already said it is ready.
  useEffect(() => {
    const { startWatchdog, fillShown, makeReady } = ops.current;
    startWatchdog();
    fillShown();
    if (shownId === null) makeReady();
    return () => {
      if (watchdog.current) clearTimeout(watchdog.current);
      watchdog.current = null;
    };
  }, [shownId]);

  useEffect(() => {
    const open = ports.current;
    const measure = () => ops.current.measure();
    let later: ReturnType<typeof setTimeout> | null = null;
    const resized = () => {
      measure();
      if (later) clearTimeout(later);
      later = setTimeout(measure, REMEASURE_MS);
    };
    const visible = () => {
      if (document.visibilityState !== "visible") return;
      ops.current.startWatchdog();
      measure();
    };
    const onMessage = (e: MessageEvent) => {
      const m = readFrameMessage(e.data);
      if (!m) return;
      if (m.type === "ready") {
        // From the ready frame, or from one shown before it was ready.
        for (const f of [current.current.ready, current.current.shown]) {
          const win = f ? elements.current.get(f.id)?.contentWindow : null;
          if (!f || !e.source || win !== e.source) continue;
          loaded.current.add(f.id);
          if (!ports.current.has(f.id) && typeof MessageChannel === "function") {
            const ch = new MessageChannel();
            win.postMessage({ type: "port" }, "*", [ch.port2]);
            ports.current.set(f.id, ch.port1);
          }
        }
        ops.current.fillShown();
        return;
      }
      const win = ops.current.shownWindow();
      if (!win || e.source !== win) return;
      if (m.type === "height") {
        const h = frameHeight(m.h, minRef.current);
        if (h === null) return;
        measured.current = true;
        ops.current.setHeight(h);
        ops.current.readyLater();
      } else if (m.type === "link") {
        linkRef.current?.(m.href);
      } else {
        const f = current.current.shown ? elements.current.get(current.current.shown.id) : undefined;
        f?.blur();
        focusRef.current?.()?.focus();
      }
    };
    window.addEventListener("message", onMessage);
    window.addEventListener("resize", resized);
    window.addEventListener("orientationchange", resized);
    window.addEventListener("pageshow", visible);
    document.addEventListener("visibilitychange", visible);
    return () => {
      window.removeEventListener("message", onMessage);
      window.removeEventListener("resize", resized);
      window.removeEventListener("orientationchange", resized);
      window.removeEventListener("pageshow", visible);
      document.removeEventListener("visibilitychange", visible);
      if (later) clearTimeout(later);
      if (readyTimer.current) clearTimeout(readyTimer.current);
      readyTimer.current = null;
      for (const port of open.values()) port.close();
      open.clear();
    };
  }, []);

  const onLoad = (id: number) => {
    const shown = current.current.shown;
    if (shown && shown.id === id && shown.fill === null) measure();
  };
  const bind = (id: number) => (el: HTMLIFrameElement | null) => {
    if (el) elements.current.set(id, el);
    else elements.current.delete(id);
  };
  // What is known of frames that are gone is forgotten with them.
  useEffect(() => {
    const live = new Set([frames.shown?.id, frames.ready?.id, frames.leaving?.id]);
    for (const set of [loaded.current, filled.current]) for (const id of set) if (!live.has(id)) set.delete(id);
    for (const id of given.current.keys()) if (!live.has(id)) given.current.delete(id);
    for (const [id, port] of ports.current) {
      if (live.has(id)) continue;
      port.close();
      ports.current.delete(id);
    }
  }, [frames]);

  // The shown frame first, the ready one after it: a ready frame that
  // becomes the shown one keeps its place, so the browser keeps its document.
  // A frame that leaves is hidden where it was, until it is dropped.
  const leavingId = frames.leaving?.id ?? null;
  useEffect(() => {
    if (leavingId === null) return;
    // A long body may still be coming in, in pieces: no more of it comes.
    ops.current.tell(leavingId, { type: "leave" });
    const t = setTimeout(() => setFrames((f) => (f.leaving?.id === leavingId ? { ...f, leaving: null } : f)), LEAVE_MS);
    return () => clearTimeout(t);
  }, [leavingId]);

  // In the document's order, which never changes for a frame: one leaving
  // was before the one shown after it, and a ready frame comes last.
  const list = [frames.leaving, frames.shown, frames.ready].filter((f): f is Frame => f !== null);
  return (
    <>
      {list.map((f) =>
        f === frames.shown ? (
          <iframe
            key={f.id}
            ref={bind(f.id)}
            className="html-body"
            title="Message body"
            sandbox="allow-scripts"
            referrerPolicy="no-referrer"
            srcDoc={f.doc}
            style={{ height: height + "px" }}
            onLoad={() => onLoad(f.id)}
          />
        ) : (
          <iframe
            key={f.id}
            ref={bind(f.id)}
            className={f === frames.leaving ? "reader-frame-gone" : "reader-frame-ready"}
            aria-hidden="true"
            tabIndex={-1}
            sandbox="allow-scripts"
            referrerPolicy="no-referrer"
            srcDoc={f.doc}
            style={
              f === frames.leaving
                ? frames.leavingSize ? { width: frames.leavingSize.width + "px", height: frames.leavingSize.height + "px" } : undefined
                : { height: minHeight + "px" }
            }
            onLoad={() => onLoad(f.id)}
          />
        ),
      )}
    </>
  );
}
