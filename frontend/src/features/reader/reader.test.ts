import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it, vi } from "vitest";
import { attachmentIcon, visibleAttachments } from "./attachments";
import { buildFrameDocument, FRAME_SCRIPT, framePolicy, frameHeight, makeNonce, readFrameMessage } from "./frameDocument";
import { linkKind, mailtoAddresses, openLink } from "./linkOpener";
import { size } from "../../lib/format";
import type { Attachment } from "../../generated/models";

describe("mailto links", () => {
  it.each([
    // Two before "?", a third from "to"; the subject is not used.
    ["mailto:a@x.org,b@y.org?subject=Hi&to=c@z.org", ["a@x.org", "b@y.org", "c@z.org"]],
    ["mailto:a@x.org", ["a@x.org"]],
    ["MAILTO:a@x.org?TO=b@y.org&To=c@z.org", ["a@x.org", "b@y.org", "c@z.org"]],
    ["mailto:%20a%40x.org%2C%20b@y.org", ["a@x.org", "b@y.org"]], // decoded, then split and trimmed
    ["mailto:a%ZZ@x.org", ["a%ZZ@x.org"]], // does not decode: kept raw
    ["mailto:?to=a@x.org,,%20", ["a@x.org"]], // empty pieces dropped
    ["mailto:bob+tag@x.org?cc=c@z.org&body=x", ["bob+tag@x.org"]], // a plus is not a space; cc is not used
    ["mailto:?subject=only", []],
  ])("%s → %j", (href, want) => {
    expect(mailtoAddresses(href)).toEqual(want);
  });
});

describe("link opener by scheme", () => {
  it.each([
    ["https://example.com", "web"],
    ["  HTTP://example.com ", "web"],
    ["mailto:a@x.org", "mailto"],
    ["javascript:alert(1)", "ignored"],
    ["JavaScript:alert(1)", "ignored"],
    ["data:text/html,<b>x</b>", "ignored"],
    ["file:///etc/passwd", "ignored"],
    ["/relative/path", "ignored"],
    ["#anchor", "ignored"],
    ["httpx://example.com", "ignored"],
  ])("%j is %s", (href, kind) => {
    expect(linkKind(href)).toBe(kind);
  });

  it("opens web links trimmed, mailto as a new message, nothing else; a failure is a toast", async () => {
    const openURL = vi.fn().mockResolvedValueOnce(undefined).mockRejectedValueOnce({ code: "internal", message: "no handler", retryable: false });
    const composeNew = vi.fn();
    const toastError = vi.fn();
    const deps = { openURL, composeNew, toastError };
    openLink(" https://example.com/a ", deps);
    openLink("mailto:a@x.org?to=b@y.org", deps);
    openLink("javascript:alert(1)", deps);
    openLink("file:///etc/passwd", deps);
    openLink("https://example.com/b", deps);
    await new Promise((r) => setTimeout(r, 0));
    expect(openURL.mock.calls).toEqual([["https://example.com/a"], ["https://example.com/b"]]);
    expect(composeNew.mock.calls).toEqual([[["a@x.org", "b@y.org"]]]);
    expect(toastError.mock.calls).toEqual([["Couldn't open link: no handler"]]);
  });
});

describe("frame document", () => {
  it("a nonce is 22 base64url characters from 16 random bytes, fresh each time", () => {
    const a = makeNonce();
    const b = makeNonce();
    expect(a).toMatch(/^[A-Za-z0-9_-]{22}$/);
    expect(a).not.toBe(b);
    expect(makeNonce((bytes) => bytes.fill(0xff))).toBe("_____________________w");
  });

  it.each([
    [false, "default-src 'none'; img-src data:; style-src 'unsafe-inline'; font-src data:; script-src 'nonce-N'"],
    [true, "default-src 'none'; img-src data: https: http:; style-src 'unsafe-inline'; font-src data:; script-src 'nonce-N'"],
  ])("policy with remote content %s", (remote, want) => {
    expect(framePolicy("N", remote)).toBe(want);
  });

  it("holds, in order, the policy, no-referrer, the base target, the style and the nonce-bearing frame script, then the message", () => {
    const html = '<p onclick="x()">hi</p><script>alert(1)</script>';
    const doc = buildFrameDocument(html, false, "NONCE");
    const order = [
      '<meta http-equiv="Content-Security-Policy" content="default-src \'none\'; img-src data:;',
      '<meta name="referrer" content="no-referrer">',
      '<base target="_blank">',
      "<style>html,body{margin:0!important",
      '<script nonce="NONCE">',
      "</head><body><style>html{overflow-x:auto}body{min-width:0}</style>",
    ];
    let at = -1;
    for (const part of order) {
      const i = doc.indexOf(part);
      expect(i, part).toBeGreaterThan(at);
      at = i;
    }
    // The message's HTML goes in as given (the sanitiser already ran);
    // its script carries no nonce, so the policy refuses it.
    expect(doc.endsWith(html + "</body></html>")).toBe(true);
    // Except that no meta element may refresh (navigate) the frame.
    const refresh = buildFrameDocument('<META HTTP-EQUIV="refresh" content="0;url=https://x/"><meta http-equiv=Refresh content=0>', false, "N");
    expect(refresh.slice(refresh.indexOf("</head>"))).not.toMatch(/<meta\b[^>]*\shttp-equiv\s*=/i);
    expect(doc.split("nonce=").length).toBe(2);
  });

  it("carries the frame script byte for byte as the file the page policy hashes", () => {
    const file = readFileSync(join(__dirname, "frame-script.js"), "utf8");
    expect(FRAME_SCRIPT).toBe(file);
    const doc = buildFrameDocument("", false, "N");
    const start = doc.indexOf('<script nonce="N">') + '<script nonce="N">'.length;
    const text = doc.slice(start, doc.indexOf("</script>", start));
    const hash = (t: string) => createHash("sha256").update(t, "utf8").digest("base64");
    expect(hash(text)).toBe(hash(file));
    expect(file).not.toMatch(/nonce/);
  });
});

describe("frame messages and height", () => {
  it.each([
    [{ type: "height", h: 10 }, { type: "height", h: 10 }],
    [{ type: "height", h: "10" }, null],
    [{ type: "height" }, null],
    [{ type: "link", href: "https://x" }, { type: "link", href: "https://x" }],
    [{ type: "link", href: 5 }, null],
    [{ type: "key", key: "Escape" }, { type: "key", key: "Escape" }],
    [{ type: "key", key: "Enter" }, null],
    [{ type: "measure" }, null],
    [{ type: "ready", h: 1 }, { type: "ready" }], // nothing else of it is read
    [{ type: "fill", body: "<p>x</p>" }, null], // the interface's own, never the frame's
    ["height", null],
    [null, null],
  ])("%j → %j", (data, want) => {
    expect(readFrameMessage(data)).toEqual(want);
  });

  it.each([
    [0, 120, 120],
    [500, 120, 502],
    [500.2, 120, 503],
    [-1, 120, null],
    [Number.NaN, 120, null],
    [Number.POSITIVE_INFINITY, 120, null],
  ])("height %d with minimum %d → %j", (h, min, want) => {
    expect(frameHeight(h, min)).toBe(want);
  });
});

describe("attachments", () => {
  const att = (over: Partial<Attachment>): Attachment => ({
    part: "2",
    filename: "a.bin",
    contentType: "application/octet-stream",
    size: 1,
    inline: false,
    url: "",
    ...over,
  });
  it("inline parts with a content id are not listed; inline without one, or with one but not inline, are", () => {
    const list = [
      att({ part: "1", inline: true, contentId: "logo@x" }),
      att({ part: "2", inline: true }),
      att({ part: "3", contentId: "c@x" }),
    ];
    expect(visibleAttachments(list).map((a) => a.part)).toEqual(["2", "3"]);
  });

  it.each([
    ["image/png", "image"],
    ["message/rfc822", "mail"],
    ["text/plain", "code"],
    ["application/json", "code"],
    ["application/xhtml+xml", "code"],
    ["application/pdf", "attachment"],
  ])("%s shows %s", (type, icon) => {
    expect(attachmentIcon(type)).toBe(icon);
  });

  it.each([
    [0, "0 B"],
    [-5, "0 B"],
    [undefined, "0 B"],
    [999, "999 B"],
    [1000, "1.0 KB"],
    [1500, "1.5 KB"],
    [12_345_678, "12 MB"],
    [5e15, "5000 TB"],
  ])("size %s reads %s", (n, want) => {
    expect(size(n as number)).toBe(want);
  });
});
