// The document of a message frame: built by the interface itself around the
// message's sanitised HTML. Its policy admits only the frame script (by the
// document's fresh nonce; the page's own policy admits the same script by its
// hash), images only from data: unless remote content is allowed, no fonts
// but data:, and nothing else.
import FRAME_SCRIPT from "./frame-script.js?raw";
import { inertRefresh } from "./inertRefresh";
import { breakLongWords } from "./longWords";

export { FRAME_SCRIPT };

function base64url(bytes: Uint8Array): string {
  let bin = "";
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

// 16 random bytes, base64url without padding (22 characters).
export function makeNonce(random?: (bytes: Uint8Array) => void): string {
  const bytes = new Uint8Array(16);
  const c = (globalThis as { crypto?: Crypto }).crypto;
  if (random) random(bytes);
  else if (c?.getRandomValues) c.getRandomValues(bytes);
  else for (let i = 0; i < bytes.length; i++) bytes[i] = Math.floor(Math.random() * 256);
  return base64url(bytes);
}

export function framePolicy(nonce: string, allowRemote: boolean): string {
  return (
    "default-src 'none'; " +
    (allowRemote ? "img-src data: https: http:" : "img-src data:") +
    "; style-src 'unsafe-inline'; font-src data:; script-src 'nonce-" +
    nonce +
    "'"
  );
}

export const BASE_STYLE = [
  "html,body{margin:0!important;padding:0!important;height:auto!important;min-height:0!important}",
  "html{background:#fff;color-scheme:light}",
  "body{padding:12px 16px!important;display:flow-root;font:14px/1.45 system-ui,-apple-system,\"Segoe UI\",Roboto,sans-serif;color:#1d1d1f;overflow-wrap:anywhere;word-break:break-word}",
  "img{max-width:100%;height:auto}",
  "table{max-width:100%}",
  "pre{white-space:pre-wrap}",
  "blockquote{margin-left:.5em;padding-left:.75em;border-left:2px solid #8884}",
  "a{color:#2f6fed}",
  "img[src^=\"blocked:\"]{display:inline-block;min-width:16px;min-height:16px;background:#8883;border:1px dashed #8886}",
].join("");

function attr(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;");
}

// The head every message frame has: policy, referrer, base, style and the
// frame script under the document's nonce. A frame made ready ahead of its
// message also says that it waits for the message's body.
function frameHead(allowRemote: boolean, nonce: string, waiting: boolean): string {
  return (
    "<!doctype html><html><head>" +
    '<meta charset="utf-8">' +
    '<meta http-equiv="Content-Security-Policy" content="' +
    attr(framePolicy(nonce, allowRemote)) +
    '">' +
    '<meta name="referrer" content="no-referrer">' +
    (waiting ? '<meta name="frame-fill" content="wait">' : "") +
    '<base target="_blank">' +
    "<style>" +
    BASE_STYLE +
    "</style>" +
    '<script nonce="' +
    attr(nonce) +
    '">' +
    FRAME_SCRIPT +
    "</script>" +
    "</head>"
  );
}

// What the body of a message frame holds: its own small style, then the
// message's HTML (the sanitiser already ran) with refreshes made inert and
// long words given break opportunities.
export function frameBody(html: string): string {
  return "<style>html{overflow-x:auto}body{min-width:0}</style>" + breakLongWords(inertRefresh(html));
}

export function buildFrameDocument(html: string, allowRemote: boolean, nonce: string): string {
  return frameHead(allowRemote, nonce, false) + "<body>" + frameBody(html) + "</body></html>";
}

// A frame document made ahead of its message: an empty body that the frame
// script fills, once, with the body the interface posts to it.
export function buildReadyDocument(allowRemote: boolean, nonce: string): string {
  return frameHead(allowRemote, nonce, true) + "<body></body></html>";
}

// Frame to interface messages; anything else is not a message of ours.
export type FrameMessage =
  | { type: "height"; h: number }
  | { type: "link"; href: string }
  | { type: "key"; key: "Escape" }
  | { type: "ready" };

export function readFrameMessage(data: unknown): FrameMessage | null {
  if (data === null || typeof data !== "object") return null;
  const d = data as Record<string, unknown>;
  switch (d.type) {
    case "height":
      return typeof d.h === "number" ? { type: "height", h: d.h } : null;
    case "link":
      return typeof d.href === "string" ? { type: "link", href: d.href } : null;
    case "key":
      return d.key === "Escape" ? { type: "key", key: "Escape" } : null;
    case "ready":
      return { type: "ready" };
    default:
      return null;
  }
}

// The frame's height for a reported content height, or null when the report
// is not a usable number.
export function frameHeight(h: number, min: number): number | null {
  if (!Number.isFinite(h) || h < 0) return null;
  return Math.max(min, Math.ceil(h) + 2);
}
