/*
 * Supplies the page, its assets, the call handler and the thread handling that window tests run
 * on. The main thread runs the app's loop, while a test body on its own thread reaches GTK or the
 * page by posting closures to that loop and waiting. The frame script is one string used twice,
 * served to the page within test.js and hashed into the page policy, so the two stay in step.
 * Calls from the page reach FakeServices on worker threads, hence its atomic counters and the
 * mutex around its lists.
 */
#include "testpage.h"

#include <condition_variable>
#include <stdexcept>
#include <thread>

#include <glib.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

namespace orvesta::shell::testing {
namespace {

// The frame script: reports to the page what works inside a sandboxed
// about:srcdoc frame under the page's policy.
const char kFrameScript[] = R"JS((function () {
  var report = function (k, v) { parent.postMessage({ frame: true, k: k, v: v }, "*"); };
  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvesta;
  report("handler", !!h);
  if (h) {
    h.postMessage({ kind: "call", callId: "f1", id: 1, args: ["from-frame"] })
      .then(function () { report("noToken", "answered"); }, function () { report("noToken", "refused"); });
    h.postMessage({ token: "0000000000000000000000000000000000000000000000000000000000000000", kind: "call",
                    callId: "f2", id: 1, args: ["from-frame"] })
      .then(function () { report("guess", "answered"); }, function () { report("guess", "refused"); });
  }
  try { eval("1"); report("eval", "ran"); } catch (e) { report("eval", "refused"); }
  var img = document.getElementById("img");
  if (img) {
    var f = function () { report("img", img.naturalWidth); };
    if (img.complete) f(); else { img.addEventListener("load", f); img.addEventListener("error", f); }
  }
  var p = document.getElementById("styled");
  if (p) report("color", getComputedStyle(p).color);
  document.addEventListener("click", function (e) {
    var a = e.target.closest && e.target.closest("a");
    if (a) { e.preventDefault(); report("link", a.href); }
  }, true);
  var auto = document.querySelector("a[data-click]");
  if (auto) auto.click();
  var nav = document.getElementById("navigate");
  if (nav) { try { location.href = nav.getAttribute("data-href"); } catch (e) { report("navThrew", String(e)); } }
  setTimeout(function () { report("alive", location.href); }, 400);
})();)JS";

const char kIndex[] = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="UTF-8"><title>Orvesta test</title>
<script src="/test.js"></script></head>
<body><div id="root">test page</div></body></html>
)HTML";

// In window.t, `call` adds the page's token and parses the reply, while `post` sends a message as
// given and turns a refusal into a value a test can inspect. The bench report waits for two
// animation frames because a callback runs before its own frame is painted.
const char kTestJs[] = R"JS(
(function () {
  var bridge = window.webkit.messageHandlers.orvesta;
  var n = 0;
  var t = {
    events: [],
    frameReports: [],
    post: function (msg) {
      return bridge.postMessage(msg).then(function (r) { return { ok: true, r: r }; },
                                          function (e) { return { ok: false, e: String(e && e.message || e) }; });
    },
    call: function (id, args, callId) {
      return bridge.postMessage({ token: window.__orvestaToken, kind: "call", callId: callId || ("c" + (++n)),
                                  id: id, args: args || [] }).then(JSON.parse);
    },
    cancel: function (callId) {
      return bridge.postMessage({ token: window.__orvestaToken, kind: "cancel", callId: callId });
    },
    listen: function () { return bridge.postMessage({ token: window.__orvestaToken, kind: "events" }); },
    // A sandboxed srcdoc frame with the frame script and `html` before it.
    frame: function (html) {
      var f = document.createElement("iframe");
      f.setAttribute("sandbox", "allow-scripts");
      f.srcdoc = html + "<script>" + window.__frameScript + "</scr" + "ipt>";
      document.body.appendChild(f);
      return f;
    },
    reports: function (k) { return t.frameReports.filter(function (r) { return r.k === k; }).map(function (r) { return r.v; }); },
  };
  window.addEventListener("message", function (e) { if (e.data && e.data.frame) t.frameReports.push(e.data); });
  window.__orvestaReceive = function (batch) {
    var list = JSON.parse(batch);
    for (var i = 0; i < list.length; i++) t.events.push(list[i]);
  };
  window.t = t;
  // The benchmark's page reports its first painted frame.
  if (location.search.indexOf("bench") >= 0) {
    requestAnimationFrame(function () { requestAnimationFrame(function () { t.call(1, ["painted"]); }); });
  }
})();
)JS";

// Gives the form a policy's hash source takes: base64 of the 32 raw digest bytes (44 characters),
// not of their hex text.
std::string Sha256Base64(std::string_view text) {
  GChecksum* c = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(c, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
  guint8 digest[32];
  gsize len = sizeof digest;
  g_checksum_get_digest(c, digest, &len);
  g_checksum_free(c);
  gchar* b64 = g_base64_encode(digest, len);
  std::string out = b64;
  g_free(b64);
  return out;
}

}  // namespace

const std::string& FrameScript() {
  static const std::string s = kFrameScript;
  return s;
}

// A srcdoc frame inherits the policy of the page around it, so this hash is what lets the inline
// script made by t.frame run. A single changed byte in that script's text would block it. Without
// 'unsafe-eval', eval is refused.
std::string TestPolicy() {
  return "default-src 'self'; script-src 'self' 'sha256-" + Sha256Base64(FrameScript()) +
         "'; style-src 'self' 'unsafe-inline'; img-src 'self' data: http: https:; font-src 'self' data:; "
         "connect-src 'self'";
}

AssetLookup TestAssets() {
  // The frame script reaches the page through a file, not inline script.
  static const std::string frameJs =
      "window.__frameScript = " + nlohmann::json(FrameScript()).dump() + ";\n" + std::string(kTestJs);
  // Asset holds only a view of its data, so both texts have static storage and outlive any App
  // that serves them.
  return [](std::string_view path) -> std::optional<Asset> {
    if (path == "/index.html") return Asset{kIndex, "text/html; charset=utf-8"};
    if (path == "/other.html") return Asset{kIndex, "text/html; charset=utf-8"};
    if (path == "/test.js") return Asset{frameJs, "text/javascript"};
    return std::nullopt;
  };
}

// The handler keeps a bare `this`, so the object must outlive every call. Harness declares fake_
// before app_, which destroys the app first.
CallHandler FakeServices::Handler() {
  return [this](const Context& ctx, std::string_view body) -> std::string {
    calls++;
    {
      std::lock_guard lk(mu);
      // An empty list marks the first call; clearing `bodies` would make the next call set the
      // time again.
      if (bodies.empty()) firstCallAt = std::chrono::steady_clock::now();
      bodies.emplace_back(body);
    }
    auto j = nlohmann::json::parse(body);
    uint32_t id = j["id"];
    const auto& args = j["args"];
    switch (id) {
      case kEcho:
        return nlohmann::json{{"result", args}}.dump();
      case kBlock: {
        // `blocking` counts the calls waiting here now, so a test can tell that they have started
        // before it cancels them. `cancelled` grows only when the wait ended early; the reply is
        // the same either way.
        blocking++;
        bool done = ctx.WaitFor(std::chrono::seconds(60));
        blocking--;
        if (done) cancelled++;
        return R"({"error":null,"message":"cancelled"})";
      }
      case kEmit: {
        int n = args.at(0);
        size_t pad = args.size() > 1 ? args.at(1).get<size_t>() : 0;
        std::string padding(pad, 'x');
        // Args [3, 2] emit {"n":0,"pad":"xx"} up to n = 2, then answer {"result":3}.
        for (int i = 0; i < n; ++i) {
          app_->Emit("test:n", nlohmann::json{{"n", i}, {"pad", padding}}.dump());
        }
        return nlohmann::json{{"result", n}}.dump();
      }
      case kThrow:
        throw std::runtime_error("boom");
      case kOpenURL: {
        std::lock_guard lk(mu);
        opened.push_back(args.at(0).get<std::string>());
        return R"({"result":null})";
      }
      default:
        return R"({"error":null,"message":"unknown method"})";
    }
  };
}

Harness::Harness(std::function<void(Options&)> tweak) {
  Options o;
  o.unique = false;
  o.assets = TestAssets();
  o.pagePolicy = TestPolicy();
  o.call = fake_.Handler();
  o.log = log;
  o.consoleToStdout = true;
  // Runs after the defaults, so a test can replace any of them, and before the App takes the
  // options over.
  if (tweak) tweak(o);
  app_ = std::make_unique<App>(std::move(o));
  fake_.SetApp(app_.get());
}

Harness::~Harness() = default;

Status RunWithBody(App& app, const std::function<void()>& body) {
  std::thread th;
  // The body starts once the main loop runs.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>([&] {
        th = std::thread([&app, &body] {
          // An exception that leaves the body ends the process, as it does in any std::thread.
          body();
          app.Quit();
        });
      }),
      [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  Status st = app.Run();
  // The thread was never started if Run ended before the idle callback ran. Otherwise the join
  // keeps `app` and `body`, captured by reference, valid until the thread is done.
  if (th.joinable()) th.join();
  return st;
}

// The closure refers to this function's locals, so it must not return before `done` is set. With
// the main loop running, a call from another thread is queued there, while one from the main
// thread runs at once and the wait below finds `done` already true.
void OnMainThread(const std::function<void()>& fn) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  auto* call = new std::function<void()>([&] {
    fn();
    // Held across the notify, so the waiter cannot wake, return and destroy `cv` while it is still
    // being used.
    std::lock_guard lk(mu);
    done = true;
    cv.notify_one();
  });
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      call, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return done; });
}

std::string EvalInPage(App& app, const std::string& asyncBody, std::chrono::milliseconds timeout) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string out;
  };
  // Shared with the callback, which may answer after the timeout has made this function return;
  // the late result then still has a place to go.
  auto st = std::make_shared<State>();
  OnMainThread([&] {
    WebKitWebView* view = app.View();
    if (!view) {
      std::lock_guard lk(st->mu);
      st->done = true;
      st->out = "error: no view";
      return;
    }
    webkit_web_view_call_async_javascript_function(
        view, asyncBody.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          // Takes back the reference allocated for the callback and frees it on every way out.
          std::unique_ptr<std::shared_ptr<State>> holder(static_cast<std::shared_ptr<State>*>(p));
          auto& s = **holder;
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
          std::string out;
          if (!v) {
            out = std::string("error: ") + (err ? err->message : "no value");
            if (err) g_error_free(err);
          } else {
            // Undefined has no JSON form and comes back as the bare word. A string keeps its JSON
            // quotes, which is why WaitForPage compares with "\"object\"".
            char* json = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
            out = json ? json : "undefined";
            g_free(json);
            g_object_unref(v);
          }
          std::lock_guard lk(s.mu);
          s.done = true;
          s.out = std::move(out);
          s.cv.notify_all();
        },
        new std::shared_ptr<State>(st));
  });
  std::unique_lock lk(st->mu);
  // The timeout counts from here, after the main thread has started the script; waiting for that
  // thread to become free is not included.
  if (!st->cv.wait_for(lk, timeout, [&] { return st->done; })) return "error: timed out";
  return st->out;
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Catches a condition that came true during the last sleep, and gives a zero timeout one check.
  // A slow `pred` can carry the wait past the deadline.
  return pred();
}

Status Harness::Run(const std::function<void()>& body) { return RunWithBody(*app_, body); }

void Harness::OnMain(const std::function<void()>& fn) { OnMainThread(fn); }

std::string Harness::Js(const std::string& asyncBody, std::chrono::milliseconds timeout) {
  return EvalInPage(*app_, asyncBody, timeout);
}

bool Harness::WaitForPage(std::chrono::milliseconds timeout) {
  // Each try has its own 5 s limit, so one evaluation that gets no answer does not use up the
  // whole wait.
  return WaitFor([&] { return Js("return typeof window.t;", std::chrono::seconds(5)) == "\"object\""; }, timeout);
}

bool Harness::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  return WaitUntil(pred, timeout);
}

// Matches the start of the message: "shell: page" also counts "shell: page loaded".
int Harness::CountLog(std::string_view prefix) const {
  int n = 0;
  for (const auto& r : log->Records()) {
    if (r.msg.starts_with(prefix)) n++;
  }
  return n;
}

}  // namespace orvesta::shell::testing
