#!/usr/bin/python3
"""Loads sanitiser output for a corpus of attack inputs into headless Chromium.

Usage: browser_check.py <tokdump binary> <attacks.json>

Every attack is rendered with remote content blocked and shown in an
iframe (srcdoc, no sandbox, no content-security policy), after a small
script that turns alert, confirm and prompt into a record. After loading,
the page checks each frame's DOM: no on* attribute, no dangerous element,
no script URL, no remote address in an image source, no CSS image. Chromium
runs with this script's HTTP server as its proxy for every address
(loopback included), so every request the page makes is seen here: apart
from the page itself there must be none. A control run with the raw,
unsanitised attacks must trip every one of these checks, so that a broken
harness cannot pass. Exits 0 on success, 1 on failure, 77 when Chromium is
missing.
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
    if (tag === "style" && /[<]|url\\(/i.test(el.textContent)) bad.push("style text " + el.textContent);
    for (const a of el.attributes) {
      const name = a.name.toLowerCase();
      if (name.startsWith("on")) bad.push("attribute " + name);
      if (URL_ATTRS.includes(name)) {
        const v = a.value.replace(/[\\x00-\\x20]/g, "").toLowerCase();
        if (/^(javascript|vbscript|data:text|livescript)/.test(v)) bad.push(name + "=" + a.value);
        if (FETCHING.has(name) && /^(https?:|\\/\\/)/.test(v)) bad.push("remote " + name + "=" + a.value);
      }
    }
    const cs = doc.defaultView.getComputedStyle(el);
    for (const p of ["background-image", "list-style-image", "border-image-source", "content",
                     "cursor", "mask-image"]) {
      const v = cs.getPropertyValue(p);
      if (v && v.includes("url(")) bad.push("css " + p + ": " + v);
    }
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


def page(cases):
    return PAGE.replace("%(cases)s", json.dumps(cases).replace("<", "\\u003c"))


def main():
    if not os.path.exists(CHROMIUM):
        print("chromium is not installed; skipped")
        return 77
    tool, attacks_path = sys.argv[1], sys.argv[2]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    origin = "http://127.0.0.1:%d" % server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()

    # A real alert() in a nested frame would block the headless browser, so
    # the attacks record themselves in the top page instead.
    with open(attacks_path, encoding="utf-8") as f:
        attacks = [a.replace("{{ORIGIN}}", origin).replace("alert(1)", "top.__ran.push(%d)" % i)
                   for i, a in enumerate(json.load(f))]
    proc = subprocess.run([tool, "--render"], input=json.dumps(attacks).encode("utf-8"),
                          stdout=subprocess.PIPE, check=True)
    rendered = [r[0] for r in json.loads(proc.stdout.decode("utf-8"))]
    Recorder.pages = {"/check.html": page(rendered), "/control.html": page(attacks)}

    failures = 0
    profile = tempfile.mkdtemp(prefix="sanitize-chromium-")
    try:
        # Control: the raw attacks must run script, leave bad DOM and fetch.
        result = run_chromium(origin + "/control.html", profile)
        control_requests = list(Recorder.requests)
        Recorder.requests.clear()
        if result is None:
            print("control page did not report")
            return 1
        control_bad = sum(1 for r in result["results"] if r["bad"])
        print("control (unsanitised): script ran in %d frames, %d frames with bad DOM, %d requests"
              % (len(set(result["ran"])), control_bad, len(control_requests)))
        if not result["ran"] or not control_bad or not control_requests:
            print("the harness did not detect the raw attacks")
            failures += 1

        result = run_chromium(origin + "/check.html", profile)
        if result is None:
            print("check page did not report")
            return 1
        for i in sorted(set(result["ran"])):
            failures += 1
            print("SCRIPT RAN in case %d: %r -> %r" % (i, attacks[i], rendered[i]))
        for r in result["results"]:
            if r["bad"]:
                failures += 1
                print("BAD DOM in case %d: %s\n  input:  %r\n  output: %r"
                      % (r["i"], r["bad"], attacks[r["i"]], rendered[r["i"]]))
            for u in r["urls"]:
                failures += 1
                print("URL serialised differently in case %d: %s" % (r["i"], u))
            for u in r["notes"]:
                print("(URL percent-encoded differently by this browser: %s)" % u)
        for req in Recorder.requests:
            if BROWSER_OWN.search(req):
                print("(the browser's own request, ignored: %s)" % req)
                continue
            failures += 1
            print("REQUEST with remote content blocked: %s" % req)
        print("%d attack inputs, %d frames checked, %d failures"
              % (len(attacks), len(result["results"]), failures))
    finally:
        shutil.rmtree(profile, ignore_errors=True)
        server.shutdown()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
