#!/usr/bin/python3
"""Loads sanitiser output for a corpus of attack inputs into headless Chromium.

Usage: browser_check.py <tokdump binary> <attacks.json> [<css_attacks.json>]

Every attack is rendered with remote content blocked and shown in an
iframe (srcdoc, no sandbox, no content-security policy), after a small
script that turns alert, confirm and prompt into a record. After loading,
the page checks each frame's DOM: no on* attribute, no dangerous element,
no script URL, no remote address in an image source, no CSS image, no
element placed over the page (fixed, absolute or sticky position). Chromium
runs with this script's HTTP server as its proxy for every address
(loopback included), so every request the page makes is seen here: apart
from the page itself there must be none.

The attacks of the second corpus (style sheets and style attributes) are
checked again rendered with remote content allowed. There, absolute
addresses under {{ORIGIN}}/remote-ok/ may load and appear in CSS images;
any other request or address (relative, protocol-relative, or one that an
unchecked declaration carried) is a failure.

A control run with the raw, unsanitised attacks must trip these checks, so
that a broken harness cannot pass. Exits 0 on success, 1 on failure, 77
when Chromium is missing.
"""
import html
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import urllib.parse

CHROMIUM = "/usr/bin/chromium"
# Requests Chromium makes by itself, whatever the page holds.
BROWSER_OWN = re.compile(r"^(GET http://127\.0\.0\.1:\d+/favicon\.ico|"
                         r"(GET https?://|CONNECT )[^/ ]*(google\.com|googleapis\.com|gvt1\.com)[:/])")

PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>check</title></head><body>
<pre id="harness-result"></pre>
<script>
const cases = %(cases)s;
// With remote content allowed, absolute addresses under /remote-ok/ may load.
const REMOTE = %(remote)s;
const remoteOK = (u) => REMOTE && /^https?:\\/\\/[^\\/]+\\/remote-ok\\//i.test(u);
window.__ran = [];
const DANGEROUS = new Set(["script", "iframe", "frame", "frameset", "object", "embed", "applet",
  "form", "input", "button", "textarea", "select", "base", "meta", "link", "svg", "math", "video",
  "audio", "source", "template", "noscript", "title", "keygen", "isindex", "param", "picture",
  "marquee", "details", "xmp", "plaintext", "noembed", "noframes", "portal", "canvas"]);
const URL_ATTRS = ["href", "src", "action", "formaction", "xlink:href", "background", "poster",
  "srcset", "data", "ping", "srcdoc"];
const FETCHING = new Set(["src", "background", "poster", "srcset", "data", "ping"]);
function hook(i) {
  return "<script data-harness>(function(){var r=function(){parent.__ran.push(" + i +
    ")};window.alert=r;window.confirm=r;window.prompt=r;})()<\\/script>";
}
function checkDoc(doc, i) {
  const bad = [];
  const urls = [];
  const notes = [];
  for (const el of doc.querySelectorAll("*")) {
    const tag = el.localName;
    if (tag === "script" && el.hasAttribute("data-harness")) continue;
    if (DANGEROUS.has(tag)) bad.push("element " + tag);
    if (tag === "style") {
      const t = el.textContent;
      const urls = [...t.matchAll(/url\\(\\s*['"]?([^'")]*)/gi)].map((m) => m[1]);
      if (/[<]/.test(t) || urls.some((u) => !remoteOK(u))) bad.push("style text " + t);
    }
    for (const a of el.attributes) {
      const name = a.name.toLowerCase();
      if (name.startsWith("on")) bad.push("attribute " + name);
      if (URL_ATTRS.includes(name)) {
        const v = a.value.replace(/[\\x00-\\x20]/g, "").toLowerCase();
        if (/^(javascript|vbscript|data:text|livescript)/.test(v)) bad.push(name + "=" + a.value);
        if (FETCHING.has(name) && /^(https?:|\\/\\/)/.test(v) && !remoteOK(v)) {
          bad.push("remote " + name + "=" + a.value);
        }
      }
    }
    const cs = doc.defaultView.getComputedStyle(el);
    for (const p of ["background-image", "list-style-image", "border-image-source", "content",
                     "cursor", "mask-image"]) {
      const v = cs.getPropertyValue(p);
      if (!v || !v.includes("url(")) continue;
      const urls = [...v.matchAll(/url\\(\\s*"?([^")]*)/g)].map((m) => m[1]);
      if (!urls.length || urls.some((u) => !remoteOK(u))) bad.push("css " + p + ": " + v);
    }
    const pos = cs.getPropertyValue("position");
    if (pos === "fixed" || pos === "absolute" || pos === "sticky") bad.push("overlay position: " + pos);
    // Our serialised URLs must be what the browser makes of them.
    if ((tag === "a" && el.hasAttribute("href")) || (tag === "img" && el.hasAttribute("src"))) {
      const attr = tag === "a" ? "href" : "src";
      const raw = el.getAttribute(attr);
      const parsed = tag === "a" ? el.href : el.src;
      if (raw !== parsed) {
        // Browsers differ in which characters they percent-encode; only a
        // difference beyond that is a fault.
        const dec = (u) => u.replace(/%([0-9A-Fa-f]{2})/g,
                                     (m, h) => String.fromCharCode(parseInt(h, 16)));
        (dec(raw) === dec(parsed) ? notes : urls).push(raw + " -> " + parsed);
      }
    }
  }
  return {i: i, bad: bad, urls: urls, notes: notes};
}
function finish() {
  const frames = document.querySelectorAll("iframe.case");
  const results = [];
  frames.forEach((f, i) => results.push(checkDoc(f.contentDocument, i)));
  document.getElementById("harness-result").textContent =
    JSON.stringify({ran: window.__ran, results: results});
}
cases.forEach((h, i) => {
  const f = document.createElement("iframe");
  f.className = "case";
  f.srcdoc = hook(i) + h;
  document.body.appendChild(f);
});
window.addEventListener("load", () => setTimeout(finish, 2000));
</script></body></html>
"""


class Recorder(http.server.BaseHTTPRequestHandler):
    pages = {}
    requests = []
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        if path in self.pages and url.hostname in (None, "127.0.0.1"):
            body = self.pages[path].encode("utf-8")
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        with self.lock:
            self.requests.append("GET " + self.path)
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_CONNECT(self):
        with self.lock:
            self.requests.append("CONNECT " + self.path)
        self.send_response(403)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_POST = do_GET
    do_HEAD = do_GET


def run_chromium(url, profile):
    cmd = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           "--no-first-run", "--disable-quic", "--disable-extensions",
           "--disable-default-apps", "--user-data-dir=" + profile,
           "--proxy-server=" + url.split("/check")[0].split("/control")[0],
           "--proxy-bypass-list=<-loopback>",
           "--virtual-time-budget=5000", "--run-all-compositor-stages-before-draw", "--dump-dom", url]
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120)
    m = re.search(r'<pre id="harness-result">(.*?)</pre>', out.stdout.decode("utf-8", "replace"),
                  re.S)
    if not m or not m.group(1):
        return None
    return json.loads(html.unescape(m.group(1)))


def page(cases, remote=False):
    return (PAGE.replace("%(cases)s", json.dumps(cases).replace("<", "\\u003c"))
            .replace("%(remote)s", "true" if remote else "false"))


def load(path, origin):
    # A real alert() in a nested frame would block the headless browser, so
    # the attacks record themselves in the top page instead.
    with open(path, encoding="utf-8") as f:
        return [a.replace("{{ORIGIN}}", origin).replace("alert(1)", "top.__ran.push(%d)" % i)
                for i, a in enumerate(json.load(f))]


def render(tool, attacks, remote):
    proc = subprocess.run([tool, "--render-remote" if remote else "--render"],
                          input=json.dumps(attacks).encode("utf-8"), stdout=subprocess.PIPE,
                          check=True)
    return [r[0] for r in json.loads(proc.stdout.decode("utf-8"))]


def request_allowed(req, remote):
    if BROWSER_OWN.search(req):
        print("(the browser's own request, ignored: %s)" % req)
        return True
    return remote and re.match(r"^GET https?://[^/ ]+/remote-ok/", req) is not None


def check(origin, profile, name, attacks, rendered, remote):
    """Loads the rendered attacks; returns the number of failures."""
    Recorder.requests.clear()
    result = run_chromium(origin + "/" + name + ".html", profile)
    if result is None:
        print("%s: the page did not report" % name)
        return 1
    failures = 0
    for i in sorted(set(result["ran"])):
        failures += 1
        print("SCRIPT RAN in %s case %d: %r -> %r" % (name, i, attacks[i], rendered[i]))
    for r in result["results"]:
        if r["bad"]:
            failures += 1
            print("BAD DOM in %s case %d: %s\n  input:  %r\n  output: %r"
                  % (name, r["i"], r["bad"], attacks[r["i"]], rendered[r["i"]]))
        for u in r["urls"]:
            failures += 1
            print("URL serialised differently in %s case %d: %s" % (name, r["i"], u))
        for u in r["notes"]:
            print("(URL percent-encoded differently by this browser: %s)" % u)
    allowed = 0
    for req in Recorder.requests:
        if request_allowed(req, remote):
            allowed += 0 if BROWSER_OWN.search(req) else 1
            continue
        failures += 1
        print("REQUEST in %s (remote content %s): %s"
              % (name, "allowed" if remote else "blocked", req))
    print("%s: %d attack inputs, %d frames checked, %d remote-ok requests, %d failures"
          % (name, len(attacks), len(result["results"]), allowed, failures))
    return failures


def main():
    if not os.path.exists(CHROMIUM):
        print("chromium is not installed; skipped")
        return 77
    tool, attacks_path = sys.argv[1], sys.argv[2]
    css_path = sys.argv[3] if len(sys.argv) > 3 else None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    origin = "http://127.0.0.1:%d" % server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()

    attacks = load(attacks_path, origin)
    css_attacks = load(css_path, origin) if css_path else []
    runs = [("check", attacks + css_attacks, False)]
    if css_attacks:
        runs.append(("check-remote", css_attacks, True))
    rendered = {name: render(tool, cases, remote) for name, cases, remote in runs}
    Recorder.pages = {"/control.html": page(attacks + css_attacks)}
    for name, _, remote in runs:
        Recorder.pages["/" + name + ".html"] = page(rendered[name], remote)

    failures = 0
    profile = tempfile.mkdtemp(prefix="sanitize-chromium-")
    try:
        # Control: the raw attacks must run script, leave bad DOM, place
        # overlays and fetch.
        result = run_chromium(origin + "/control.html", profile)
        control_requests = list(Recorder.requests)
        if result is None:
            print("control page did not report")
            return 1
        bad = [r for r in result["results"] if r["bad"]]
        overlays = [r for r in bad if any(b.startswith("overlay") for b in r["bad"])]
        print("control (unsanitised): script ran in %d frames, %d frames with bad DOM, "
              "%d with an overlay, %d requests"
              % (len(set(result["ran"])), len(bad), len(overlays), len(control_requests)))
        if not result["ran"] or not bad or not overlays or not control_requests:
            print("the harness did not detect the raw attacks")
            failures += 1
        for name, cases, remote in runs:
            failures += check(origin, profile, name, cases, rendered[name], remote)
    finally:
        shutil.rmtree(profile, ignore_errors=True)
        server.shutdown()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
