// The real window showing the embedded interface, wired to the services and
// the engine as the program wires them, on the test mail servers: a message
// is shown, and the pointer and the keyboard act inside its frame through
// the X server (testing/in-session gives the test its own).
//
// What runs inside the frame besides the interface's own frame script is a
// probe that the test injects as a user script into every subframe (the
// page's script world, at document start): the frame's document, its
// window and its view of the message handlers, as a script in the mail
// would have them if one could run. It reports through a handler of its own
// ("orvestaTest"), so the page and the window's bridge see nothing of it.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "fixtures/mail_servers.h"
#include "image_server.h"
#include "input.h"
#include "sanitize/policy.h"
#include "services/services.h"
#include "shell/shell.h"
#include "testpage.h"
#include "window_testing.h"

namespace orvesta::app_testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace t = orvesta::shell::testing;

// The services' view of the window, as the program's, but links and files
// are recorded instead of launched.
class RecordingShell final : public services::Shell {
 public:
  explicit RecordingShell(shell::App& app) : app_(app) {}
  Result<std::string> SaveFileDialog(const Context& ctx, const SaveDialogOptions& o) override {
    return app_.SaveFileDialog(ctx, o);
  }
  Result<std::vector<std::string>> OpenFileDialog(const Context& ctx, const OpenDialogOptions& o) override {
    return app_.OpenFileDialog(ctx, o);
  }
  Status OpenPath(const std::string& path) override {
    std::lock_guard lk(mu);
    opened.push_back("file:" + path);
    return {};
  }
  Status OpenURI(const std::string& uri) override {
    std::lock_guard lk(mu);
    opened.push_back(uri);
    return {};
  }
  void Emit(std::string_view name, const model::Json& data) override {
    app_.Emit(name, data.dump(-1, ' ', false, model::Json::error_handler_t::replace));
  }
  std::vector<std::string> Opened() {
    std::lock_guard lk(mu);
    return opened;
  }

 private:
  shell::App& app_;
  std::mutex mu;
  std::vector<std::string> opened;
};

// The probe injected into every subframe. Answers questions the page posts
// to the frame ({orvestaTest: {seq, what, ...}}): where an element is, what
// the frame's URL and document are, and what the message handler does with
// messages sent from here.
const char kProbe[] = R"JS((function () {
  if (window === window.top) return;
  var doc = Math.random().toString(36).slice(2);
  var out = window.webkit.messageHandlers.orvestaTest;
  var report = function (o) { o.href = location.href; o.doc = doc; out.postMessage(JSON.stringify(o)); };
  window.addEventListener("message", function (e) {
    var q = e.data && e.data.orvestaTest;
    if (!q) return;
    if (q.what === "rect") {
      var el = document.querySelector(q.sel);
      var r = el && el.getBoundingClientRect();
      report({ seq: q.seq, rect: r ? { x: r.left, y: r.top, w: r.width, h: r.height } : null });
    } else if (q.what === "size") {
      var d = document.documentElement, t = document.querySelector("[title]");
      report({ seq: q.seq, sw: d.scrollWidth, cw: d.clientWidth, h: d.scrollHeight, title: t ? t.title.length : -1 });
    } else if (q.what === "text") {
      var b = document.body;
      report({ seq: q.seq, len: b ? b.textContent.length : -1, h: b ? b.getBoundingClientRect().height : -1 });
    } else if (q.what === "images") {
      var imgs = document.images, done = 0;
      for (var i = 0; i < imgs.length; i++) if (imgs[i].complete && imgs[i].naturalWidth > 0) done++;
      report({ seq: q.seq, n: imgs.length, done: done });
    } else if (q.what === "call") {
      var h = window.webkit.messageHandlers.orvesta;
      var res = { seq: q.seq, handler: !!h, ownToken: typeof window.__orvestaToken };
      try { res.topToken = typeof window.top.__orvestaToken; } catch (err) { res.topToken = "unreadable"; }
      var tries = [
        { kind: "call", callId: "frame-1", id: q.id, args: [q.url + "no-token"] },
        { token: "0000000000000000000000000000000000000000000000000000000000000000", kind: "call",
          callId: "frame-2", id: q.id, args: [q.url + "guessed-token"] },
        { kind: "events" },
      ];
      Promise.all(tries.map(function (m) {
        return h.postMessage(m).then(function (r) { return "answered " + r; }, function () { return "refused"; });
      })).then(function (list) { res.answers = list; report(res); });
    }
  });
  report({ seq: 0 });
})();)JS";

struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json> reports;

  // The report with this sequence number, waiting for it.
  std::optional<json> Wait(int seq, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu);
    std::optional<json> found;
    cv.wait_for(lk, timeout, [&] {
      for (const auto& r : reports) {
        if (r.value("seq", -1) == seq) found = r;
      }
      return found.has_value();
    });
    return found;
  }
};

gboolean OnProbeMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer p) {
  auto* probe = static_cast<Probe*>(p);
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  json j = text ? json::parse(text, nullptr, false) : json();
  g_free(text);
  {
    std::lock_guard lk(probe->mu);
    probe->reports.push_back(std::move(j));
  }
  probe->cv.notify_all();
  JSCValue* ok = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, ok);
  g_object_unref(ok);
  return TRUE;
}

// The probe's handler; the probe's script goes into every frame made after
// `AddProbeScript` (both on the main thread).
void AddProbeHandler(shell::App& app, Probe& probe) {
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(app.View());
  g_signal_connect(ucm, "script-message-with-reply-received::orvestaTest", G_CALLBACK(OnProbeMessage), &probe);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "orvestaTest", nullptr);
}

void AddProbeScript(WebKitWebView* view) {
  WebKitUserScript* s = webkit_user_script_new(kProbe, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), s);
  webkit_user_script_unref(s);
}

// The probe in every frame of the page from its first document on (the page
// makes a message frame ready at its start, before anything here could look
// into it). The window replaces the scripts of the view for each new page,
// so the probe's goes in again as each load starts. `app` is set once the
// window exists; this runs as it starts.
void ProbeFromStart(shell::Options& o, shell::App* const& app, Probe& probe) {
  o.startup = [base = std::move(o.startup), &app, &probe](const Context& ctx) -> Status {
    AddProbeHandler(*app, probe);
    g_signal_connect(app->View(), "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent e, gpointer) {
                       if (e == WEBKIT_LOAD_STARTED) AddProbeScript(view);
                     }),
                     nullptr);
    return base ? base(ctx) : Status{};
  };
}

// Posts a question to the message frame; the probe's answer, or null.
json AskFrame(shell::App& app, Probe& probe, int& seq, json q) {
  q["seq"] = ++seq;
  std::string r = t::EvalInPage(app,
                                "var f = document.querySelector('iframe.html-body');"
                                "if (!f || !f.contentWindow) return false;"
                                "f.contentWindow.postMessage({orvestaTest: " + q.dump() + "}, '*'); return true;");
  if (r != "true") return json();
  return probe.Wait(seq, 20s).value_or(json());
}

std::string Eml(const std::string& subject, const std::string& contentType, const std::string& body) {
  static int n = 0;
  return "From: Sender Person <sender@example.com>\r\n"
         "To: me@example.com\r\n"
         "Subject: " + subject + "\r\n"
         "Date: Wed, 16 Dec 2026 10:00:00 +0000\r\n"
         "Message-ID: <reader-window." + std::to_string(getpid()) + "." + std::to_string(++n) + "@example.com>\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: " + contentType + "; charset=utf-8\r\n"
         "\r\n" + body + "\r\n";
}

std::string Message(const std::string& subject) {
  std::string html =
      "<p id=\"text\" style=\"font-size:18px\">Some words to click on, well away from any link.</p>"
      "<p><a id=\"web\" href=\"https://example.org/page?from=frame\" "
      "style=\"display:inline-block;padding:12px 24px;font-size:18px\">Open the page</a></p>"
      "<p>More text below the link.</p>";
  return Eml(subject, "text/html", html);
}

int Count(const std::shared_ptr<MemoryLogger>& log, std::string_view prefix, std::string_view uriPart = {}) {
  int n = 0;
  for (const auto& r : log->Records()) {
    if (r.msg.starts_with(prefix) && (uriPart.empty() || r.Attr("uri").find(uriPart) != std::string::npos)) n++;
  }
  return n;
}

// The tooltip the window shows, if it shows one: its text and width. On the
// main thread.
struct Tooltip {
  std::string text;
  int width = 0;
  int screen = 0;  // the width of the monitor it is on
};
void FindLabel(GtkWidget* w, gpointer out) {
  auto* text = static_cast<std::string*>(out);
  if (GTK_IS_LABEL(w) && text->empty()) {
    *text = gtk_label_get_text(GTK_LABEL(w));
  } else if (GTK_IS_CONTAINER(w)) {
    gtk_container_forall(GTK_CONTAINER(w), FindLabel, out);
  }
}
std::optional<Tooltip> ShownTooltip() {
  std::optional<Tooltip> found;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr && !found; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (!gtk_widget_get_mapped(w) || gtk_window_get_type_hint(GTK_WINDOW(w)) != GDK_WINDOW_TYPE_HINT_TOOLTIP) continue;
    Tooltip t;
    FindLabel(w, &t.text);
    t.width = gtk_widget_get_allocated_width(w);
    GdkRectangle area{};
    GdkWindow* window = gtk_widget_get_window(w);
    GdkMonitor* monitor = window != nullptr ? gdk_display_get_monitor_at_window(gdk_window_get_display(window), window) : nullptr;
    if (monitor != nullptr) gdk_monitor_get_geometry(monitor, &area);
    t.screen = area.width;
    found = t;
  }
  g_list_free(all);
  return found;
}

// Characters, not bytes, of a UTF-8 text.
size_t Chars(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

TEST(ReaderWindow, AShownMessageFrameUnderRealPointerAndKeys) {
  gtk_init(nullptr, nullptr);
  const std::string session = Env("ORVESTA_SESSION_DIR");
  ASSERT_FALSE(session.empty()) << "run through testing/in-session";

  // A mailbox of its own with one HTML message.
  fixtures::Login login = fixtures::NewUser("winread");
  const std::string subject = "Frame under real input";
  const std::string eml = session + "/message.eml";
  std::ofstream(eml) << Message(subject);
  fixtures::Mailctl({"append", login.user, "INBOX", eml});

  const Wired wired = WireServices(session);
  ASSERT_EQ(wired.error, "");
  const auto& log = wired.log;

  const uint32_t openURL = MethodId("AccountService.OpenURL");
  std::mutex callsMu;
  std::vector<std::string> calls;  // every call body the page made

  std::string saved;
  shell::Options o = WindowOptions(log, AccountInput(login, "Reader"), &saved, [&](std::string_view body) {
    std::lock_guard lk(callsMu);
    calls.emplace_back(body);
  });
  Probe probe;
  shell::App* window = nullptr;
  ProbeFromStart(o, window, probe);
  shell::App app(std::move(o));
  window = &app;
  auto shellImpl = std::make_shared<RecordingShell>(app);
  services::SetShell(shellImpl);

  auto js = [&](const std::string& body, std::chrono::milliseconds timeout = 20s) {
    return t::EvalInPage(app, body, timeout);
  };
  auto callsTo = [&](uint32_t id) {
    std::lock_guard lk(callsMu);
    int n = 0;
    for (const auto& b : calls) n += json::parse(b).value("id", 0u) == id;
    return n;
  };
  auto callsMentioning = [&](std::string_view text) {
    std::lock_guard lk(callsMu);
    int n = 0;
    for (const auto& b : calls) n += b.find(text) != std::string::npos;
    return n;
  };
  int seq = 0;
  // Posts a question to the message frame; the probe's answer.
  auto ask = [&](json q) { return AskFrame(app, probe, seq, std::move(q)); };

  Status st = t::RunWithBody(app, [&] {
    ASSERT_THAT(saved, ::testing::HasSubstr("\"result\"")) << saved;
    // The interface lists the message once the engine has synced.
    const std::string rowJs = "return " + MessageRow(subject) + ";";
    ASSERT_TRUE(t::WaitUntil([&] { return js("return !!(function () {" + rowJs + "})();") == "true"; }, 90s))
        << "the message never showed in the list";

    // The window comes forward with the focus, as a window manager gives
    // it to a window that opens (this X server has none).
    FocusPage(app);
    // Show it, with a click on its row. The list may still move under the
    // pointer while it fills, so the row gets up to three clicks; the link
    // below gets exactly one.
    bool selected = false;
    for (int attempt = 0; attempt < 3 && !selected; ++attempt) {
      // The row may be re-rendered between two looks at it; a look that
      // finds none counts as an attempt.
      auto row = json::parse(js("var e = (function () {" + rowJs + "})(); if (!e) return null;"
                                "var r = e.getBoundingClientRect();"
                                "return {x: r.left + r.width / 2, y: r.top + r.height / 2};"),
                             nullptr, false);
      if (!row.is_object() || !row["x"].is_number() || !row["y"].is_number()) {
        std::this_thread::sleep_for(200ms);
        continue;
      }
      ASSERT_TRUE(t::ClickInView(app, row["x"].get<double>(), row["y"].get<double>()));
      selected = t::WaitUntil(
          [&] { return js("return (function () {" + rowJs + "})().getAttribute('aria-selected');") == "\"true\""; },
          5s);
    }
    ASSERT_TRUE(selected) << "the row never became selected";
    auto loaded = probe.Wait(0, 30s);
    ASSERT_TRUE(loaded.has_value()) << "the message frame never loaded";
    EXPECT_EQ((*loaded)["href"], "about:srcdoc");
    ASSERT_TRUE(t::WaitUntil(
        [&] { return js("var f = document.querySelector('iframe.html-body'); return !!f && f.offsetHeight > 120;") ==
                     "true"; },
        20s))
        << "the frame never reported its height";

    const std::string pageUri = "orvesta://app/";
    js("window.__readerMarker = 'still-here'; return 1;");
    auto pageState = [&] {
      std::string uri;
      t::OnMainThread([&] { uri = webkit_web_view_get_uri(app.View()); });
      return js("return String(window.__readerMarker);") + " " + uri;
    };
    ASSERT_EQ(pageState(), "\"still-here\" " + pageUri);

    // Where the link is on screen: the frame's content box in the page plus
    // the link's box in the frame.
    auto frameBox = json::parse(js(
        "var f = document.querySelector('iframe.html-body'); f.scrollIntoView({block: 'start'});"
        "var r = f.getBoundingClientRect(), cs = getComputedStyle(f);"
        "return {x: r.left + f.clientLeft + parseFloat(cs.paddingLeft), y: r.top + f.clientTop + parseFloat(cs.paddingTop)};"),
        nullptr, false);
    ASSERT_TRUE(frameBox.is_object() && frameBox["x"].is_number()) << frameBox.dump();
    json link = ask({{"what", "rect"}, {"sel", "#web"}});
    ASSERT_TRUE(link.contains("rect") && link["rect"].is_object()) << link.dump();
    EXPECT_EQ(link["href"], "about:srcdoc");
    // The document shown when the click comes; a navigation or a reload
    // would replace it.
    const std::string firstDoc = link["doc"];
    const double lx = frameBox["x"].get<double>() + link["rect"]["x"].get<double>() + link["rect"]["w"].get<double>() / 2;
    const double ly = frameBox["y"].get<double>() + link["rect"]["y"].get<double>() + link["rect"]["h"].get<double>() / 2;

    // (a) A real click on the link: OpenURL once with the link as written.
    ASSERT_EQ(callsTo(openURL), 0);
    ASSERT_TRUE(t::ClickInView(app, lx, ly));
    ASSERT_TRUE(t::WaitUntil([&] { return !shellImpl->Opened().empty(); }, 20s)) << "the click reached nothing";
    // Anything a second delivery would do is done once the frame has answered
    // again and the page has run a turn after it.
    json after = ask({{"what", "rect"}, {"sel", "#web"}});
    js("await new Promise(function (r) { setTimeout(r, 300); }); return 1;");
    EXPECT_EQ(shellImpl->Opened(), (std::vector<std::string>{"https://example.org/page?from=frame"}));
    EXPECT_EQ(callsTo(openURL), 1);
    // (c) Neither the page nor the frame moved, nor tried to.
    EXPECT_EQ(pageState(), "\"still-here\" " + pageUri);
    EXPECT_EQ(after["href"], "about:srcdoc");
    EXPECT_EQ(after["doc"], firstDoc) << "the frame's document was replaced";
    EXPECT_EQ(Count(log, "shell: navigation refused", "example.org"), 0);
    EXPECT_EQ(Count(log, "shell: new window refused"), 0);

    // (b) The click put the focus in the frame; Escape there hands it to the reader.
    ASSERT_EQ(js("return document.activeElement && document.activeElement.className;"), "\"html-body\"");
    ASSERT_TRUE(t::PressKey("Escape"));
    EXPECT_TRUE(t::WaitUntil(
        [&] { return js("return !!document.activeElement && document.activeElement.classList.contains('reader');") ==
                     "true"; },
        10s))
        << js("return document.activeElement && document.activeElement.className;");

    // (d) The frame sees the message handler but has no token: every message
    // from it is refused and nothing runs.
    const int refusedBefore = Count(log, "shell: bridge message refused");
    json frameCalls = ask({{"what", "call"}, {"id", openURL}, {"url", "https://evil.example/"}});
    ASSERT_TRUE(frameCalls.contains("answers")) << frameCalls.dump();
    EXPECT_EQ(frameCalls["handler"], true);
    EXPECT_EQ(frameCalls["ownToken"], "undefined");
    EXPECT_EQ(frameCalls["topToken"], "unreadable");
    EXPECT_EQ(frameCalls["answers"], json::array({"refused", "refused", "refused"}));
    EXPECT_EQ(Count(log, "shell: bridge message refused") - refusedBefore, 3);
    EXPECT_EQ(callsMentioning("evil.example"), 0);
    EXPECT_EQ(callsTo(openURL), 1);
    EXPECT_EQ(shellImpl->Opened().size(), 1u);

    // (c) And still the same document on about:srcdoc at the end.
    json last = ask({{"what", "rect"}, {"sel", "#text"}});
    EXPECT_EQ(last["href"], "about:srcdoc");
    EXPECT_EQ(last["doc"], firstDoc);
    EXPECT_EQ(pageState(), "\"still-here\" " + pageUri);
  });
  services::SetShell(nullptr);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
}

// A message of one long word (256 KiB without white space, as HTML and as
// plain text) and one whose image has a 1 MiB title: each is laid out
// within a bound (a hang guard; the figures are printed), the page answers
// right after, the word wraps at the width and the title is cut.
TEST(ReaderWindow, ALongWordOrTitleShowsWithinABoundAndWraps) {
  gtk_init(nullptr, nullptr);
  const std::string session = Env("ORVESTA_SESSION_DIR");
  ASSERT_FALSE(session.empty()) << "run through testing/in-session";

  std::string word;
  const std::string abc = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
  uint32_t seed = 7;
  for (int i = 0; i < 256 * 1024; i++) {
    seed = seed * 1103515245u + 12345u;
    word.push_back(abc[(seed >> 16) % abc.size()]);
  }
  fixtures::Login login = fixtures::NewUser("winlong");
  struct Shown {
    std::string subject;
    std::string eml;
    std::string body;      // the element that shows the body
    std::string laidOut;   // true once the body is laid out (wrapped: tall)
  };
  const std::string tall = " && document.querySelector('.reader-body').offsetHeight > 5000";
  const std::vector<Shown> cases = {
      {"Long word in HTML", Eml("Long word in HTML", "text/html", "<p>Before</p><p>" + word + "</p><p>After</p>"),
       "iframe.html-body", "document.querySelector('iframe.html-body').offsetHeight > 0" + tall},
      {"Long word in text", Eml("Long word in text", "text/plain", "Before\r\n" + word + "\r\nAfter"), ".reader-text",
       "document.querySelector('.reader-text').getBoundingClientRect().height > 0" + tall},
      {"Long title",
       Eml("Long title", "text/html",
           "<p>Before <img id=\"dot\" width=\"40\" height=\"40\" alt=\"dot\" title=\"" + std::string(1 << 20, 't') +
               "\" src=\"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==\"> after</p>"),
       "iframe.html-body",
       "document.querySelector('iframe.html-body').offsetHeight >= 120"},
  };
  for (const auto& c : cases) {
    const std::string eml = session + "/message.eml";
    std::ofstream(eml) << c.eml;
    fixtures::Mailctl({"append", login.user, "INBOX", eml});
  }

  const Wired wired = WireServices(session);
  ASSERT_EQ(wired.error, "");
  const auto& log = wired.log;
  std::string saved;
  Probe probe;
  shell::App* window = nullptr;
  shell::Options o = WindowOptions(log, AccountInput(login, "Reader"), &saved);
  ProbeFromStart(o, window, probe);
  shell::App app(std::move(o));
  window = &app;
  auto shellImpl = std::make_shared<RecordingShell>(app);
  services::SetShell(shellImpl);
  int seq = 0;
  auto js = [&](const std::string& body, std::chrono::milliseconds timeout = 20s) {
    return t::EvalInPage(app, body, timeout);
  };
  const auto bound = 10s;

  Status st = t::RunWithBody(app, [&] {
    ASSERT_THAT(saved, ::testing::HasSubstr("\"result\"")) << saved;
    ASSERT_TRUE(t::WaitUntil([&] { return js("return !!" + MessageRow("Long title") + ";") == "true"; }, 90s))
        << "the messages never showed in the list";

    for (const auto& c : cases) {
      SCOPED_TRACE(c.subject);
      // Shown once the reader has its subject; a row sorted in above it may
      // still move it, so it gets up to three clicks.
      const std::string subjectShown = ReaderShows(c.subject);
      bool selected = false;
      auto clicked = std::chrono::steady_clock::now();
      for (int attempt = 0; attempt < 3 && !selected; ++attempt) {
        clicked = std::chrono::steady_clock::now();
        js("var r = " + MessageRow(c.subject) + "; if (r) r.click(); return !!r;");
        selected = t::WaitUntil([&] { return js("return (function () {" + subjectShown + "})();") == "true"; }, 10s);
      }
      ASSERT_TRUE(selected) << "the message was never shown";
      ASSERT_TRUE(t::WaitUntil([&] { return js("return !!document.querySelector('" + c.body + "');") == "true"; }, 30s))
          << "its body never arrived";
      // Each look into the page, and the frame's answer, waits while the
      // web process lays out.
      const bool framed = c.body == "iframe.html-body";
      const auto t0 = std::chrono::steady_clock::now();
      const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
      const bool laidOut = t::WaitUntil([&] { return js("return !!(" + c.laidOut + ");", bound) == "true"; }, bound);
      json size = framed && laidOut ? AskFrame(app, probe, seq, {{"what", "size"}}) : json();
      const auto shown = std::chrono::steady_clock::now() - t0;
      const auto t1 = std::chrono::steady_clock::now();
      EXPECT_EQ(js("return 1;", bound), "1") << "the page stopped answering";
      const auto answered = std::chrono::steady_clock::now() - t1;
      std::cout << c.subject << ": the body arrived " << ms(t0 - clicked) << " ms after the click and was laid out "
                << ms(shown) << " ms later; the page answered in " << ms(answered) << " ms" << std::endl;
      EXPECT_TRUE(laidOut) << "not laid out within the bound (or not wrapped)";
      if (!laidOut) continue;
      EXPECT_LT(shown, bound);

      // Nothing wider than the reader: the page's scroll area and, for
      // HTML, the frame's document.
      EXPECT_EQ(js("var e = document.querySelector('.reader-scroll'); return e.scrollWidth <= e.clientWidth + 1;"),
                "true");
      if (framed) {
        ASSERT_TRUE(size.contains("sw")) << size.dump();
        EXPECT_LE(size["sw"].get<int>(), size["cw"].get<int>() + 1) << size.dump();
        if (c.subject == "Long title") {
          // The characters kept, and a break opportunity after every run of kTitleRunChars.
          EXPECT_EQ(size["title"], sanitize::kMaxTitleChars + (sanitize::kMaxTitleChars - 1) / sanitize::kTitleRunChars)
              << size.dump();
        }
      }
      if (c.subject == "Long title") {
        EXPECT_EQ(js("return document.querySelector('.reader-warnings summary').textContent;"),
                  "\" Message had problems (1)\"");
        // The pointer rests on the image, so the window shows its title as
        // a tooltip, which the toolkit can draw: the window still answers
        // after the tooltip's delay.
        // The pointer comes onto the image from beside it (a press would hide
        // the tooltip the toolkit is about to show). On a loaded machine the
        // frame may still move after its place was read: the pointer then
        // comes onto the image again, up to three times.
        std::optional<Tooltip> tip;
        for (int attempt = 0; attempt < 3 && !tip; ++attempt) {
          auto frameBox = json::parse(js("var f = document.querySelector('iframe.html-body'); f.scrollIntoView({block: 'start'});"
                                         "var r = f.getBoundingClientRect(); return {x: r.left + f.clientLeft, y: r.top + f.clientTop};"),
                                      nullptr, false);
          json dot = AskFrame(app, probe, seq, {{"what", "rect"}, {"sel", "#dot"}});
          ASSERT_TRUE(frameBox.is_object() && dot.contains("rect") && dot["rect"].is_object()) << dot.dump();
          t::OnMainThread([&] { gtk_window_present(GTK_WINDOW(app.Window())); });
          const double x = frameBox["x"].get<double>() + dot["rect"]["x"].get<double>();
          const double y = frameBox["y"].get<double>() + dot["rect"]["y"].get<double>();
          ASSERT_TRUE(t::MoveInView(app, x - 10, y + 20));
          std::this_thread::sleep_for(200ms);
          ASSERT_TRUE(t::MoveInView(app, x + 20, y + 20));
          t::WaitUntil([&] {
            t::OnMainThread([&] { tip = ShownTooltip(); });
            return tip.has_value();
          }, 5s);
        }
        ASSERT_TRUE(tip.has_value()) << "no tooltip shown";
        std::cout << "the tooltip shows " << Chars(tip->text) << " characters, " << tip->width << " px wide on a screen "
                  << tip->screen << " px wide" << std::endl;
        std::string shown = tip->text;
        for (size_t p; (p = shown.find("\xE2\x80\x8B")) != std::string::npos;) shown.erase(p, 3);
        EXPECT_EQ(shown, std::string(sanitize::kMaxTitleChars, 't'));
        // It wraps: the tooltip fits the screen it is on.
        EXPECT_GT(tip->screen, 0);
        EXPECT_LE(tip->width, tip->screen);
        const auto t2 = std::chrono::steady_clock::now();
        EXPECT_EQ(js("return 1;", bound), "1") << "the window stopped answering under the tooltip";
        const auto hovered = std::chrono::steady_clock::now() - t2;
        std::cout << "with the pointer on the image the page answered in " << ms(hovered) << " ms" << std::endl;
        EXPECT_LT(hovered, bound) << "the window stopped answering under the tooltip";
      }
    }
  });
  services::SetShell(nullptr);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
}

// Runs of characters that belong to the one before them, so long that the
// page stopped answering for tens of seconds or minutes while no break could
// go inside them: a letter with 131,072 combining marks, 65,536 skin-tone
// modifiers and 524,288 letters each joined to the next, each as HTML and as
// plain text. Each shows whole and a real click on the page is answered, well
// within a guard against a hang (the figures are printed).
TEST(ReaderWindow, RunsThatRefuseABreakShowAndThePageAnswersAClick) {
  gtk_init(nullptr, nullptr);
  const std::string session = Env("ORVESTA_SESSION_DIR");
  ASSERT_FALSE(session.empty()) << "run through testing/in-session";

  auto repeat = [](const std::string& s, int n) {
    std::string out;
    out.reserve(s.size() * n);
    for (int i = 0; i < n; i++) out += s;
    return out;
  };
  struct Run {
    std::string name;
    std::string text;
    int units;  // its length in UTF-16 code units, as the page counts
  };
  const std::vector<Run> runs = {
      {"marks", "a" + repeat("\xCC\x81", 131072), 1 + 131072},
      {"modifiers", repeat("\xF0\x9F\x8F\xBB", 65536), 2 * 65536},
      {"joined letters", repeat("a\xE2\x80\x8D", 524288), 2 * 524288},
  };
  struct Shown {
    std::string subject;
    bool framed;
    int units;
  };
  std::vector<Shown> cases;
  fixtures::Login login = fixtures::NewUser("winruns");
  for (const auto& r : runs) {
    for (bool html : {true, false}) {
      Shown c{"Run of " + r.name + (html ? " in HTML" : " in text"), html, r.units};
      const std::string eml = session + "/message.eml";
      std::ofstream(eml) << (html ? Eml(c.subject, "text/html", "<p>Before</p><p>" + r.text + "</p><p>After</p>")
                                  : Eml(c.subject, "text/plain", "Before\r\n" + r.text + "\r\nAfter"));
      fixtures::Mailctl({"append", login.user, "INBOX", eml});
      cases.push_back(c);
    }
  }

  const Wired wired = WireServices(session);
  ASSERT_EQ(wired.error, "");
  std::string saved;
  Probe probe;
  shell::App* window = nullptr;
  shell::Options o = WindowOptions(wired.log, AccountInput(login, "Reader"), &saved);
  ProbeFromStart(o, window, probe);
  shell::App app(std::move(o));
  window = &app;
  auto shellImpl = std::make_shared<RecordingShell>(app);
  services::SetShell(shellImpl);
  int seq = 0;
  const auto guard = 20s;
  auto js = [&](const std::string& body, std::chrono::milliseconds timeout = 20s) {
    return t::EvalInPage(app, body, timeout);
  };
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };

  Status st = t::RunWithBody(app, [&] {
    ASSERT_THAT(saved, ::testing::HasSubstr("\"result\"")) << saved;
    ASSERT_TRUE(t::WaitUntil([&] { return js("return !!" + MessageRow(cases.back().subject) + ";") == "true"; }, 90s))
        << "the messages never showed in the list";
    FocusPage(app);

    for (const auto& c : cases) {
      SCOPED_TRACE(c.subject);
      const std::string subjectShown = ReaderShows(c.subject);
      bool selected = false;
      for (int attempt = 0; attempt < 3 && !selected; ++attempt) {
        js("var r = " + MessageRow(c.subject) + "; if (r) r.click(); return !!r;");
        selected = t::WaitUntil([&] { return js("return (function () {" + subjectShown + "})();", guard) == "true"; }, guard);
      }
      ASSERT_TRUE(selected) << "the message was never shown";
      // The body has arrived once the reader shows it instead of its skeleton.
      const std::string body = c.framed ? "iframe.html-body" : ".reader-text";
      ASSERT_TRUE(t::WaitUntil([&] {
        return js("return !document.querySelector('.reader-skeleton') && !!document.querySelector('" + body + "');", guard) ==
               "true";
      }, guard)) << "its body never arrived";
      const auto t0 = std::chrono::steady_clock::now();

      // Shown whole: the body holds all of the run, and its height is read
      // (which waits for its layout).
      int len = -1;
      if (c.framed) {
        t::WaitUntil([&] {
          json a = AskFrame(app, probe, seq, {{"what", "text"}});
          len = a.is_object() ? a.value("len", -1) : -1;
          return len >= c.units;
        }, guard);
      } else {
        t::WaitUntil([&] {
          std::string r = js("var e = document.querySelector('.reader-text');"
                             "return e && e.getBoundingClientRect().height > 0 ? e.textContent.length : -1;", guard);
          len = std::atoi(r.c_str());
          return len >= c.units;
        }, guard);
      }
      const auto shown = std::chrono::steady_clock::now() - t0;
      EXPECT_GE(len, c.units) << "the body never showed whole";

      // A real click on "Details" is answered: the toggle turns.
      const std::string details = "Array.from(document.querySelectorAll('.reader-link-btn')).find(function (b) {"
                                  "return /details/i.test(b.textContent); })";
      auto box = json::parse(js("var b = " + details + "; if (!b) return null; var r = b.getBoundingClientRect();"
                                "return {x: r.left + r.width / 2, y: r.top + r.height / 2};", guard),
                             nullptr, false);
      ASSERT_TRUE(box.is_object() && box["x"].is_number()) << box.dump();
      const auto t1 = std::chrono::steady_clock::now();
      ASSERT_TRUE(t::ClickInView(app, box["x"].get<double>(), box["y"].get<double>()));
      const bool answered = t::WaitUntil(
          [&] { return js("var b = " + details + "; return !!b && b.textContent;", guard) == "\"Hide details\""; }, guard);
      const auto clicked = std::chrono::steady_clock::now() - t1;
      std::cout << c.subject << ": shown whole " << ms(shown) << " ms after its body arrived; a click was answered in "
                << ms(clicked) << " ms" << std::endl;
      EXPECT_TRUE(answered) << "the click was not answered";
      js("var b = " + details + "; if (b) b.click(); return 1;", guard);
    }
  });
  services::SetShell(nullptr);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
}

// Waits for the message's row in the list, clicks it and waits for the
// reader to show it.
void OpenFromList(shell::App& app, const std::string& subject) {
  auto js = [&](const std::string& body) { return t::EvalInPage(app, body, 20s); };
  ASSERT_TRUE(t::WaitUntil([&] { return js("return !!" + MessageRow(subject) + ";") == "true"; }, 90s))
      << "the message never showed in the list";
  js("var r = " + MessageRow(subject) + "; r.click(); return true;");
  ASSERT_TRUE(t::WaitUntil([&] { return js("return (function () {" + ReaderShows(subject) + "})();") == "true"; }, 30s));
}

// Each image was asked of the server once.
void ExpectEachFetchedOnce(ImageServer& images, int count) {
  const std::vector<std::string> got = images.Requests();
  EXPECT_EQ(got.size(), static_cast<size_t>(count)) << ::testing::PrintToString(got);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), static_cast<size_t>(count));
}

// With remote content allowed, a message's remote images are each fetched
// once when it is shown in the frame made ready for it (its body moved into
// that frame from the document it was parsed in).
TEST(ReaderWindow, EachRemoteImageIsFetchedOnce) {
  gtk_init(nullptr, nullptr);
  const std::string session = Env("ORVESTA_SESSION_DIR");
  ASSERT_FALSE(session.empty()) << "run through testing/in-session";
  ImageServer images;
  constexpr int kImages = 12;
  std::string html = "<p>Pictures</p>";
  for (int i = 0; i < kImages; i++) {
    html += "<img width=\"8\" height=\"8\" alt=\"p" + std::to_string(i) + "\" src=\"" + images.URL() + "/p/" +
            std::to_string(i) + ".png\">";
  }
  fixtures::Login login = fixtures::NewUser("winimages");
  const std::string eml = session + "/message.eml";
  std::ofstream(eml) << Eml("Remote pictures", "text/html", html);
  fixtures::Mailctl({"append", login.user, "INBOX", eml});

  const Wired wired = WireServices(session);
  ASSERT_EQ(wired.error, "");
  std::string saved;
  Probe probe;
  shell::App* window = nullptr;
  shell::Options o = WindowOptions(wired.log, AccountInput(login, "Reader"), &saved);
  ProbeFromStart(o, window, probe);
  shell::App app(std::move(o));
  window = &app;
  services::SetShell(std::make_shared<RecordingShell>(app));
  int seq = 0;

  Status st = t::RunWithBody(app, [&] {
    ASSERT_NO_FATAL_FAILURE(OpenFromList(app, "Remote pictures"));
    json seen;
    ASSERT_TRUE(t::WaitUntil([&] {
      seen = AskFrame(app, probe, seq, {{"what", "images"}});
      return seen.is_object() && seen.value("done", 0) == kImages;
    }, 30s)) << "the images never showed: " << seen.dump();
    ExpectEachFetchedOnce(images, kImages);
  });
  services::SetShell(nullptr);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
}

// A long message (a digest of 300 messages, an image in every tenth) goes
// into its frame in pieces: it shows whole, each image fetched once, and the
// frame ends as tall as its content.
TEST(ReaderWindow, ALongMessageShowsWholeInAFrameAsTallAsItsContent) {
  gtk_init(nullptr, nullptr);
  const std::string session = Env("ORVESTA_SESSION_DIR");
  ASSERT_FALSE(session.empty()) << "run through testing/in-session";
  ImageServer images;
  constexpr int kMessages = 300;
  std::string html;
  int pictures = 0;
  for (int i = 0; i < kMessages; i++) {
    html += "<div id=\"m" + std::to_string(i) + "\"><h3>Message " + std::to_string(i) + "</h3><p>";
    for (int l = 0; l < 12; l++) html += "A line of the message, with some words in it.<br>";
    html += "</p>";
    if (i % 10 == 0) {
      html += "<img width=\"8\" height=\"8\" alt=\"p\" src=\"" + images.URL() + "/d/" + std::to_string(i) + ".png\">";
      pictures++;
    }
    html += "</div>";
  }
  fixtures::Login login = fixtures::NewUser("winlong");
  const std::string eml = session + "/message.eml";
  std::ofstream(eml) << Eml("A long digest", "text/html", html);
  fixtures::Mailctl({"append", login.user, "INBOX", eml});

  const Wired wired = WireServices(session);
  ASSERT_EQ(wired.error, "");
  std::string saved;
  Probe probe;
  shell::App* window = nullptr;
  shell::Options o = WindowOptions(wired.log, AccountInput(login, "Reader"), &saved);
  ProbeFromStart(o, window, probe);
  shell::App app(std::move(o));
  window = &app;
  services::SetShell(std::make_shared<RecordingShell>(app));
  int seq = 0;
  auto js = [&](const std::string& body) { return t::EvalInPage(app, body, 20s); };

  Status st = t::RunWithBody(app, [&] {
    ASSERT_NO_FATAL_FAILURE(OpenFromList(app, "A long digest"));
    json last, shown, text;
    std::string frame;
    const bool whole = t::WaitUntil(
        [&] {
          last = AskFrame(app, probe, seq, {{"what", "rect"}, {"sel", "#m" + std::to_string(kMessages - 1)}});
          shown = AskFrame(app, probe, seq, {{"what", "images"}});
          text = AskFrame(app, probe, seq, {{"what", "text"}});
          frame = js("var f = document.querySelector('iframe.html-body'); return f ? f.offsetHeight : -1;");
          if (!last.is_object() || last["rect"].is_null() || !shown.is_object() || shown.value("done", 0) != pictures ||
              !text.is_object()) {
            return false;
          }
          return std::abs(std::strtod(frame.c_str(), nullptr) - (std::ceil(text.value("h", 0.0)) + 2)) <= 1;
        },
        60s);
    ASSERT_TRUE(whole) << "last message " << last.dump() << ", images " << shown.dump() << ", body " << text.dump()
                       << ", frame height " << frame;
    ExpectEachFetchedOnce(images, pictures);
  });
  services::SetShell(nullptr);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
}

}  // namespace
}  // namespace orvesta::app_testing
