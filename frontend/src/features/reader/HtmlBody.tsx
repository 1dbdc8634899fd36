// A message's HTML in a sandboxed frame (scripts only, opaque origin: no
// same-origin, forms, pop-ups or top navigation) whose document the
// interface builds. The frame reports its height, clicked links and Escape
// by window messages; only messages from this frame's own window count.
import { useEffect, useMemo, useRef, useState } from "react";
import { buildFrameDocument, frameHeight, makeNonce, readFrameMessage } from "./frameDocument";

export const WATCHDOG_MS = 2500;
export const MAX_RELOADS = 2;
export const REMEASURE_MS = 350;

export interface HtmlBodyProps {
  html: string;
  allowRemote: boolean;
  onLink?: (href: string) => void;
  minHeight?: number;
  // The element that takes the focus on Escape in the frame.
  focusTarget?: () => HTMLElement | null;
}

export function HtmlBody({ html, allowRemote, onLink, minHeight = 120, focusTarget }: HtmlBodyProps) {
  const frame = useRef<HTMLIFrameElement>(null);
  const [reload, setReload] = useState(0);
  const [height, setHeight] = useState(minHeight);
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

  // A new document, with a new nonce, whenever what it shows changes and at
  // each reload the watchdog asks for (counted by `reload`).
  const doc = useMemo(() => {
    void reload;
    return buildFrameDocument(html, allowRemote, makeNonce());
  }, [html, allowRemote, reload]);

  const watchdog = useRef<ReturnType<typeof setTimeout> | null>(null);
  const startWatchdog = () => {
    if (watchdog.current) clearTimeout(watchdog.current);
    measured.current = false;
    watchdog.current = setTimeout(() => {
      watchdog.current = null;
      if (measured.current) return;
      if (reloads.current.count >= MAX_RELOADS) return;
      reloads.current.count++;
      setReload((n) => n + 1);
    }, WATCHDOG_MS);
  };

  useEffect(() => {
    setHeight(minRef.current);
    startWatchdog();
    return () => {
      if (watchdog.current) clearTimeout(watchdog.current);
      watchdog.current = null;
    };
    // The document is what restarts the watch.
  }, [doc]);

  useEffect(() => {
    const measure = () => frame.current?.contentWindow?.postMessage({ type: "measure" }, "*");
    let later: ReturnType<typeof setTimeout> | null = null;
    const resized = () => {
      measure();
      if (later) clearTimeout(later);
      later = setTimeout(measure, REMEASURE_MS);
    };
    const shown = () => {
      if (document.visibilityState !== "visible") return;
      startWatchdog();
      measure();
    };
    const onMessage = (e: MessageEvent) => {
      const win = frame.current?.contentWindow;
      if (!win || e.source !== win) return;
      const m = readFrameMessage(e.data);
      if (!m) return;
      if (m.type === "height") {
        const h = frameHeight(m.h, minHeight);
        if (h === null) return;
        measured.current = true;
        setHeight(h);
      } else if (m.type === "link") {
        linkRef.current?.(m.href);
      } else {
        frame.current?.blur();
        focusRef.current?.()?.focus();
      }
    };
    window.addEventListener("message", onMessage);
    window.addEventListener("resize", resized);
    window.addEventListener("orientationchange", resized);
    window.addEventListener("pageshow", shown);
    document.addEventListener("visibilitychange", shown);
    return () => {
      window.removeEventListener("message", onMessage);
      window.removeEventListener("resize", resized);
      window.removeEventListener("orientationchange", resized);
      window.removeEventListener("pageshow", shown);
      document.removeEventListener("visibilitychange", shown);
      if (later) clearTimeout(later);
    };
  }, [minHeight]);

  return (
    <iframe
      ref={frame}
      className="html-body"
      title="Message body"
      sandbox="allow-scripts"
      referrerPolicy="no-referrer"
      srcDoc={doc}
      style={{ height: height + "px" }}
      onLoad={() => frame.current?.contentWindow?.postMessage({ type: "measure" }, "*")}
    />
  );
}
