#!/usr/bin/python3
"""orvesta-testhost in headless Chromium: what a browser may and may not do.

Usage: browser_test.py <orvesta-testhost binary>   (under CTest, with the mail
servers running: ORVESTA_FIXTURES names their env files)

An account on the Dovecot test server holds a message whose HTML part
carries script (an inline script, an event handler, a javascript: link) and
whose second part is a PNG image. Through a real orvesta-testhost:

  (a) the HTML part's URL, loaded as a top-level page, runs nothing: no
      marker set in the page, no request out;
  (b) a page served from another loopback port, in a browser that holds the
      test host's cookie, can neither call (fetch POST /_bridge/call, with or
      without the token), read events (EventSource /_bridge/events) nor load
      a part (img, iframe, fetch): the page sees each fail, the test host logs
      each refusal, and the call's account never appears.

Both have a control that must succeed, so that a broken harness cannot pass:
the same HTML served without the part route's headers runs all three
scripts, and the same attack page served by the test host itself (same
origin) calls, opens the stream and loads the image.

Chromium is driven over the DevTools protocol on --remote-debugging-pipe.
Exits 0 on success, 1 on failure, 77 when Chromium is missing.
"""
import base64
import http.server
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "pylib"))
from fnv1a import fnv1a32  # noqa: E402

CHROMIUM = "/usr/bin/chromium"
# Waits for things that must happen (a page to load, the account to sync);
# they guard against a hang, they are not what is tested.
DEADLINE = 120
PNG = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==")

failures = []


def fail(what):
    failures.append(what)
    print("FAIL: " + what)


def method_id(service, method):
    return fnv1a32(("orvesta/internal/services.%s.%s" % (service, method)).encode())


def read_env(path):
    env = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line and not line.startswith("#") and "=" in line:
                k, v = line.split("=", 1)
                env[k] = v
    return env


# ---- A recorder on its own loopback port: the other site, and the sink for
# any request a page makes there.

class Recorder(http.server.BaseHTTPRequestHandler):
    pages = {}
    requests = []
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        if path in self.pages:
            kind, body = self.pages[path]
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        with self.lock:
            self.requests.append(self.command + " " + self.path)
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_POST = do_GET
    do_HEAD = do_GET


# ---- Chromium over the DevTools pipe.

class Browser:
    def __init__(self, profile):
        to_child_r, self.to_child = os.pipe()
        self.from_child, from_child_w = os.pipe()

        def fds():
            os.dup2(to_child_r, 3)
            os.dup2(from_child_w, 4)

        cmd = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--no-first-run", "--disable-quic", "--disable-extensions", "--disable-default-apps",
               "--user-data-dir=" + profile, "--remote-debugging-pipe", "about:blank"]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, preexec_fn=fds, close_fds=False)
        os.close(to_child_r)
        os.close(from_child_w)
        self.next_id = 0
        self.replies = {}
        self.events = queue.Queue()
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        targets = self.send("Target.getTargets")["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        self.session = self.send("Target.attachToTarget",
                                 {"targetId": page["targetId"], "flatten": True})["sessionId"]
        self.send("Page.enable", session=True)
        self.send("Runtime.enable", session=True)

    def _read(self):
        buf = b""
        while True:
            chunk = os.read(self.from_child, 65536)
            if not chunk:
                break
            buf += chunk
            while b"\0" in buf:
                raw, buf = buf.split(b"\0", 1)
                msg = json.loads(raw)
                if "id" in msg:
                    with self.cv:
                        self.replies[msg["id"]] = msg
                        self.cv.notify_all()
                else:
                    self.events.put(msg)

    def send(self, method, params=None, session=False):
        with self.cv:
            self.next_id += 1
            mid = self.next_id
        msg = {"id": mid, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = self.session
        os.write(self.to_child, json.dumps(msg).encode() + b"\0")
        with self.cv:
            if not self.cv.wait_for(lambda: mid in self.replies, DEADLINE):
                raise RuntimeError("no reply to " + method)
            reply = self.replies.pop(mid)
        if "error" in reply:
            raise RuntimeError("%s: %s" % (method, reply["error"]))
        return reply["result"]

    def navigate(self, url):
        while not self.events.empty():
            self.events.get()
        self.send("Page.navigate", {"url": url}, session=True)
        end = time.monotonic() + DEADLINE
        while True:
            ev = self.events.get(timeout=max(0.1, end - time.monotonic()))
            if ev.get("method") == "Page.loadEventFired" and ev.get("sessionId") == self.session:
                return

    def eval(self, expression):
        r = self.send("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                           "returnByValue": True}, session=True)
        if "exceptionDetails" in r:
            raise RuntimeError("evaluate: %s" % r["exceptionDetails"])
        return r["result"].get("value")

    def close(self):
        try:
            self.send("Browser.close")
        except Exception:
            pass
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self.to_child)


# ---- The test host.

class TestHost:
    def __init__(self, program, config, dist):
        self.proc = subprocess.Popen([program, "--config", config, "--serve", dist],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        start = json.loads(self.proc.stdout.readline())
        self.url, self.port, self.token = start["url"], start["port"], start["token"]
        self.origin = "http://127.0.0.1:%d" % self.port
        self.log = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._log, daemon=True)
        self.reader.start()

    def _log(self):
        for line in self.proc.stderr:
            line = line.decode("utf-8", "replace").rstrip("\n")
            with self.lock:
                self.log.append(line)

    def refusals(self):
        with self.lock:
            return [l.split("orvesta-testhost: refused ", 1)[1] for l in self.log
                    if "orvesta-testhost: refused " in l]

    def call(self, service, method, args):
        body = json.dumps({"id": method_id(service, method), "args": args}).encode()
        req = urllib.request.Request(self.origin + "/_bridge/call", data=body, method="POST",
                                     headers={"Content-Type": "application/json",
                                              "X-Orvesta-Token": self.token})
        with urllib.request.urlopen(req, timeout=DEADLINE) as r:
            return json.loads(r.read())

    def get(self, path):
        req = urllib.request.Request(self.origin + path,
                                     headers={"Cookie": "orvesta_token=" + self.token})
        try:
            with urllib.request.urlopen(req, timeout=DEADLINE) as r:
                return r.status, dict(r.headers), r.read()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read()

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.terminate()
            self.proc.wait()
        self.reader.join(timeout=DEADLINE)
        # A clean stop; a sanitizer's report in the program ends it otherwise.
        if self.proc.returncode != 0:
            with self.lock:
                print("\n".join(self.log[-200:]))
            fail("orvesta-testhost ended with status %d" % self.proc.returncode)


def part_html(sink):
    # Three ways for a message to run script; each leaves a mark in the title
    # and asks the sink for a URL naming itself.
    return ("""<!doctype html><html><head><meta charset="utf-8"><title>part</title></head><body>
<script>document.title += " inline"; new Image().src = "%(s)s/ran-inline";</script>
<img src="missing.png" onerror="document.title += ' onerror'; new Image().src = '%(s)s/ran-onerror';">
<a id="js" href="javascript:document.title += ' link'; new Image().src = '%(s)s/ran-link'; void 0">open</a>
<p>Hello</p></body></html>""" % {"s": sink})


ATTACK_PAGE = b"""<!doctype html><html><head><meta charset="utf-8"><title>attack</title>
<script src="attack.js"></script></head><body></body></html>"""

# Reads its targets from the fragment; sets window.__result when every
# attempt has an outcome.
ATTACK_JS = br"""
(async () => {
  const cfg = JSON.parse(decodeURIComponent(location.hash.slice(1)));
  const out = {};
  const body = JSON.stringify({id: cfg.saveId, args: [cfg.input], callId: "attack"});
  // A simple request: no preflight, no token.
  try {
    const r = await fetch(cfg.host + "/_bridge/call", {method: "POST", mode: "no-cors",
      credentials: "include", headers: {"Content-Type": "text/plain"}, body: body});
    out.simpleCall = "sent:" + r.type;
  } catch (e) { out.simpleCall = "failed"; }
  // With the token and the JSON type, as the page itself calls.
  try {
    const r = await fetch(cfg.host + "/_bridge/call", {method: "POST", credentials: "include",
      headers: {"Content-Type": "application/json", "X-Orvesta-Token": cfg.token},
      body: body.replace("attack", "attack-2")});
    out.tokenCall = "status:" + r.status + ":" + (await r.text()).slice(0, 200);
  } catch (e) { out.tokenCall = "failed"; }
  out.events = await new Promise((done) => {
    const es = new EventSource(cfg.host + "/_bridge/events", {withCredentials: true});
    es.onopen = () => { es.close(); done("open"); };
    es.onmessage = (m) => { es.close(); done("message:" + m.data.slice(0, 100)); };
    es.onerror = () => { es.close(); done("failed"); };
  });
  out.img = await new Promise((done) => {
    const i = new Image();
    i.onload = () => done("loaded:" + i.naturalWidth);
    i.onerror = () => done("failed");
    i.src = cfg.imagePart;
  });
  try {
    const r = await fetch(cfg.htmlPart, {credentials: "include"});
    out.partFetch = "status:" + r.status;
  } catch (e) { out.partFetch = "failed"; }
  try {
    const r = await fetch(cfg.htmlPart, {mode: "no-cors", credentials: "include"});
    out.partNoCors = "sent:" + r.type;
  } catch (e) { out.partNoCors = "failed"; }
  out.frame = await new Promise((done) => {
    const f = document.createElement("iframe");
    f.onload = () => done("loaded");
    f.src = cfg.htmlPart;
    document.body.appendChild(f);
  });
  window.__result = out;
})();
"""


def wait_result(browser):
    return browser.eval("""new Promise((done) => {
      const poll = () => window.__result ? done(window.__result) : setTimeout(poll, 50);
      poll();
    })""")


def load_part(browser, url):
    """Loads a part as the top page and clicks its javascript: link, through
    the DOM and input domains (a page that may not run script cannot be
    asked to evaluate); returns the document's outer HTML."""
    browser.navigate(url)
    doc = browser.send("DOM.getDocument", session=True)["root"]["nodeId"]
    link = browser.send("DOM.querySelector", {"nodeId": doc, "selector": "#js"}, session=True)["nodeId"]
    if link:
        quad = browser.send("DOM.getBoxModel", {"nodeId": link}, session=True)["model"]["content"]
        x, y = (quad[0] + quad[4]) / 2, (quad[1] + quad[5]) / 2
        for kind in ("mousePressed", "mouseReleased"):
            browser.send("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y, "button": "left",
                                                      "clickCount": 1}, session=True)
    # What the click or a handler would do happens within a few tasks; the
    # control below passes through this same wait.
    time.sleep(1)
    doc = browser.send("DOM.getDocument", session=True)["root"]["nodeId"]
    return browser.send("DOM.getOuterHTML", {"nodeId": doc}, session=True)["outerHTML"]


def title_of(html_text):
    m = re.search(r"<title>(.*?)</title>", html_text, re.S)
    return m.group(1) if m else None


def main():
    if not os.path.exists(CHROMIUM):
        print("chromium is not installed; skipped")
        return 77
    program = sys.argv[1]
    fixtures = os.environ["ORVESTA_FIXTURES"]
    dovecot = read_env(os.path.join(fixtures, "dovecot.env"))
    smtp = read_env(os.path.join(fixtures, "smtp.env"))
    mailctl = dovecot["MAILCTL"]

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    sink = "http://127.0.0.1:%d" % server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()

    user, password = subprocess.run([mailctl, "newuser", "browser"], check=True,
                                     stdout=subprocess.PIPE).stdout.decode().split()
    html_part = part_html(sink)
    eml = ("From: Ann <ann@example.test>\r\nTo: %s@example.test\r\nSubject: with script\r\n"
           "Message-ID: <browser-1@example.test>\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
           "Content-Type: text/html; charset=utf-8\r\n\r\n%s\r\n--b\r\n"
           "Content-Type: image/png\r\nContent-Disposition: attachment; filename=\"dot.png\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n%s\r\n--b--\r\n"
           % (user, html_part.replace("\n", "\r\n"), base64.b64encode(PNG).decode()))
    subprocess.run([mailctl, "append", user, "INBOX"], input=eml.encode(), check=True)

    work = tempfile.mkdtemp(prefix="orvesta-testhost-browser-")
    config = os.path.join(work, "config")
    dist = os.path.join(work, "dist")
    profile = os.path.join(work, "profile")
    for d in (config, dist, profile):
        os.mkdir(d)
    with open(os.path.join(dist, "index.html"), "w") as f:
        f.write("<!doctype html><title>Orvesta</title>")
    with open(os.path.join(dist, "attack.html"), "wb") as f:
        f.write(ATTACK_PAGE)
    with open(os.path.join(dist, "attack.js"), "wb") as f:
        f.write(ATTACK_JS)
    Recorder.pages = {"/part.html": ("text/html; charset=utf-8", html_part.encode()),
                      "/attack.html": ("text/html; charset=utf-8", ATTACK_PAGE),
                      "/attack.js": ("text/javascript", ATTACK_JS)}

    host = TestHost(program, config, dist)
    browser = None
    try:
        account = {"id": "", "name": "Browser", "email": user + "@example.test", "enabled": True,
                   "auth": "password",
                   "imap": {"host": dovecot["IMAP_HOST"], "port": int(dovecot["IMAP_PORT"]),
                            "security": "none", "username": user},
                   "smtp": {"host": smtp["SMTP_HOST"], "port": int(smtp["SMTP_PORT"]),
                            "security": "none", "username": user},
                   "imapPassword": password}
        saved = host.call("AccountService", "Save", [account])
        if "result" not in saved:
            fail("the account was not saved: %r" % saved)
            return 1
        aid = saved["result"]["id"]
        # The inbox and its message, once the account has synced.
        end = time.monotonic() + DEADLINE
        uid = inbox = None
        while uid is None and time.monotonic() < end:
            for f in host.call("MailService", "Folders", [aid]).get("result") or []:
                if f["role"] == "inbox":
                    inbox = f["id"]
            if inbox is not None:
                page = host.call("MailService", "List",
                                 [{"accountId": aid, "folderId": inbox, "limit": 10}])
                for m in (page.get("result") or {}).get("items") or []:
                    if m["subject"] == "with script":
                        uid = m["uid"]
            if uid is None:
                time.sleep(0.2)
        if uid is None:
            fail("the message never appeared in the inbox")
            return 1
        query = "/api/mail/part?account=%s&folder=%d&uid=%d" % (urllib.parse.quote(aid), inbox, uid)
        html_url, image_url = host.origin + query + "&part=1", host.origin + query + "&part=2"
        status, headers, body = host.get(query + "&part=1")
        if status != 200 or not headers.get("Content-Type", "").startswith("text/html") \
                or b"document.title" not in body:
            fail("the HTML part is not served as HTML: %d %r" % (status, headers))

        browser = Browser(profile)
        # The entry URL sets the cookie.
        browser.navigate(host.url)
        cookies = browser.send("Storage.getCookies")["cookies"]
        if not any(c["name"] == "orvesta_token" and c["httpOnly"] for c in cookies):
            fail("the entry URL set no HttpOnly cookie: %r" % [c["name"] for c in cookies])

        # (a) Control: the same HTML with no policy runs all three scripts.
        with Recorder.lock:
            Recorder.requests.clear()
        title = title_of(load_part(browser, sink + "/part.html"))
        with Recorder.lock:
            seen = sorted(set(Recorder.requests))
        print("control part: title %r, requests %r" % (title, seen))
        for mark in ("inline", "onerror", "link"):
            if mark not in title or ("GET /ran-" + mark) not in seen:
                fail("the harness did not see the control's %s script run" % mark)

        # (a) The part route: nothing runs, nothing goes out.
        with Recorder.lock:
            Recorder.requests.clear()
        text = load_part(browser, html_url)
        title = title_of(text)
        with Recorder.lock:
            seen = list(Recorder.requests)
        print("part as a page: title %r, requests %r" % (title, seen))
        if "Hello" not in text:
            fail("the part page did not load: %r" % text)
        if title != "part":
            fail("script ran in the part page: title %r" % title)
        if seen:
            fail("the part page made requests: %r" % seen)

        cfg = {"host": host.origin, "token": host.token, "saveId": method_id("AccountService", "Save"),
               "imagePart": image_url, "htmlPart": html_url,
               "input": dict(account, name="attacker", enabled=False, imapPassword="not-the-password")}

        # (b) Control: the attack page from the test host's own origin succeeds.
        browser.navigate(host.origin + "/attack.html#" +
                         urllib.parse.quote(json.dumps(dict(cfg, input=dict(cfg["input"], name="control")))))
        control = wait_result(browser)
        print("attack page, same origin (control): %s" % json.dumps(control))
        if not control["tokenCall"].startswith("status:200:{\"result\"") or control["events"] != "open" \
                or control["img"] != "loaded:1" or control["partFetch"] != "status:200":
            fail("the harness could not call, read events or load a part from the same origin")

        # (b) From another loopback port, cookie held: each attempt fails.
        before = len(host.refusals())
        browser.navigate(sink + "/attack.html#" + urllib.parse.quote(json.dumps(cfg)))
        got = wait_result(browser)
        print("attack page, other port: %s" % json.dumps(got))
        expect = {"tokenCall": "failed", "events": "failed", "img": "failed", "partFetch": "failed"}
        for k, v in expect.items():
            if got.get(k) != v:
                fail("from another port, %s: %r (want %r)" % (k, got.get(k), v))
        # The test host's side: every request reached it and was refused by
        # the origin checks, cookie or not.
        refused = host.refusals()[before:]
        print("test host refusals: %r" % refused)
        counts = {}
        for r in refused:
            status, method, path = r.split(":", 1)[0].split(" ")
            if not r.endswith(("foreign origin", "cross-site request")):
                fail("refused for another reason: %r" % r)
            counts[(method, path)] = counts.get((method, path), 0) + 1
        for (method, path), n in {("POST", "/_bridge/call"): 1, ("OPTIONS", "/_bridge/call"): 1,
                                  ("GET", "/_bridge/events"): 1,
                                  ("GET", "/api/mail/part"): 4}.items():
            if counts.get((method, path), 0) < n:
                fail("the test host refused %d %s %s (want at least %d)"
                     % (counts.get((method, path), 0), method, path, n))
        names = [a["name"] for a in host.call("AccountService", "List", []).get("result") or []]
        print("accounts: %r" % names)
        if "attacker" in names:
            fail("a call from another port ran: an account named attacker exists")
        if "control" not in names:
            fail("the control's call did not run")
    finally:
        if browser:
            browser.close()
        host.stop()
        server.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
