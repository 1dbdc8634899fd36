import { describe, expect, it } from "vitest";
import { buildFrameDocument } from "./frameDocument";
import { inertRefresh } from "./inertRefresh";

describe("the frame's guard against meta refreshes", () => {
  it.each([
    // [what, the message's HTML, what the frame gets]
    [
      "a link URL and text naming http-equiv",
      '<a href="https://x.example/?http-equiv=refresh">HTTP-EQUIV explained</a> <p>the http-equiv attribute</p>',
      null,
    ],
    ["a meta element's other attributes", '<meta name="x" content="http-equiv=refresh">', null],
    ["a tag named like meta", "<meta-x http-equiv=refresh>", null],
    ["a refresh", '<meta http-equiv="refresh" content="0;url=https://x/">', '<meta data-inert-http-equiv="refresh" content="0;url=https://x/">'],
    ["any case, unquoted", "<META HTTP-EQUIV=Refresh content=0>", "<META data-inert-HTTP-EQUIV=Refresh content=0>"],
    ["after a quoted > and no space", '<meta content=">"http-equiv=refresh>', '<meta content=">"data-inert-http-equiv=refresh>'],
    ["after a slash, twice", "<meta/http-equiv=a http-equiv = refresh>", "<meta/data-inert-http-equiv=a data-inert-http-equiv = refresh>"],
    ["a name alone at the end", "<p>x</p><meta\nhttp-equiv", "<p>x</p><meta\ndata-inert-http-equiv"],
    // Read even where it may be no markup, so no meta element can hide.
    ["inside a comment", "<!-- <meta http-equiv=refresh> -->", "<!-- <meta data-inert-http-equiv=refresh> -->"],
  ])("%s", (_what, html, want) => {
    expect(inertRefresh(html)).toBe(want ?? html);
    const doc = buildFrameDocument(html, false, "N");
    expect(doc.endsWith((want ?? html) + "</body></html>")).toBe(true);
  });

  it("reads tags that never end once per place and state", () => {
    const n = 50_000;
    const html = '<meta a="'.repeat(n) + "<meta x=y ".repeat(n) + "<meta http-equiv=refresh";
    const out = inertRefresh(html);
    expect(out.endsWith("<meta data-inert-http-equiv=refresh")).toBe(true);
    expect(out.length).toBe(html.length + "data-inert-".length);
  });
});
