// The window under a private X server and session bus (testing/in-session):
// the bridge, the scheme, the navigation policy, menus, storage, opening
// files and links, and the single-instance rule.
#include <atomic>
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/platform_font.h"
#include "shell/shell.h"
#include "testpage.h"

namespace orvesta::shell {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using ::testing::HasSubstr;
namespace t = ::orvesta::shell::testing;

class Window : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }
};

// Runs `body` against a window with the test page loaded.
void WithPage(Harness& h, const std::function<void()>& body) {
  Status st = h.Run([&] {
    ASSERT_TRUE(h.WaitForPage()) << "the test page did not load";
    body();
  });
  EXPECT_TRUE(st.has_value()) << st.error().Message();
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

TEST_F(Window, CallsAnswerAndAnEscapingExceptionIsInternal) {
  Harness h;
  WithPage(h, [&] {
    EXPECT_EQ(h.Js("return await t.call(1, ['a', 2, {b: null}]);"), R"({"result":["a",2,{"b":null}]})");
    std::string reply = h.Js("return await t.call(4, []);");
    EXPECT_THAT(reply, HasSubstr(R"("code":"internal")"));
    EXPECT_THAT(reply, HasSubstr(R"("message":"internal")"));
  });
  auto recs = h.log->Records();
  auto panic = std::find_if(recs.begin(), recs.end(), [](auto& r) { return r.msg == "panic"; });
  ASSERT_NE(panic, recs.end());
  EXPECT_EQ(panic->Attr("err"), "boom");
  EXPECT_FALSE(panic->Attr("stack").empty());
  EXPECT_EQ(h.CountLog("shell: first call answered"), 1);
}

TEST_F(Window, EventsArriveInEmitOrderAndWaitForThePage) {
  constexpr int kCount = 10000;
  Harness h;
  WithPage(h, [&] {
    // Half before the page listens (held), half from a call after.
    for (int i = 0; i < kCount / 2; ++i) h.app().Emit("test:n", "{\"n\":" + std::to_string(i) + "}");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(h.Js("return t.events.length;"), "0");
    EXPECT_EQ(h.Js("await t.listen(); return 1;"), "1");
    std::thread late([&] {
      for (int i = kCount / 2; i < kCount; ++i) h.app().Emit("test:n", "{\"n\":" + std::to_string(i) + "}");
    });
    late.join();
    ASSERT_TRUE(Harness::WaitFor([&] { return h.Js("return t.events.length;") == std::to_string(kCount); }, 60s))
        << h.Js("return t.events.length;");
    EXPECT_EQ(h.Js("return t.events.every(function (e, i) { return e.name === 'test:n' && e.data.n === i; });"),
              "true");
  });
}

TEST_F(Window, CancellingACallCancelsItsContextAndLeavingThePageCancelsTheRest) {
  Harness h;
  WithPage(h, [&] {
    h.Js("t.call(2, [], 'slow-1'); t.call(2, [], 'slow-2'); return 1;");
    ASSERT_TRUE(Harness::WaitFor([&] { return h.fake().blocking == 2; }, 10s));
    EXPECT_EQ(h.Js("return await t.cancel('slow-1');"), "\"{}\"");
    ASSERT_TRUE(Harness::WaitFor([&] { return h.fake().cancelled == 1; }, 10s));
    EXPECT_EQ(h.fake().blocking, 1);
    // A reload takes the other call with it.
    h.Js("location.reload(); return 1;");
    ASSERT_TRUE(Harness::WaitFor([&] { return h.fake().cancelled == 2; }, 10s));
    ASSERT_TRUE(h.WaitForPage());
  });
}

TEST_F(Window, OnlyTheTopFrameOfTheCurrentPageReachesTheServices) {
  Harness h;
  WithPage(h, [&] {
    // A sandboxed srcdoc frame sees the handler but not the token.
    h.Js("t.frame('<p>frame</p>'); return 1;");
    ASSERT_TRUE(Harness::WaitFor(
        [&] { return h.Js("return t.reports('noToken').length + t.reports('guess').length;") == "2"; }, 10s));
    EXPECT_EQ(h.Js("return t.reports('handler')[0];"), "true");
    EXPECT_EQ(h.Js("return t.reports('noToken')[0];"), "\"refused\"");
    EXPECT_EQ(h.Js("return t.reports('guess')[0];"), "\"refused\"");

    // Messages without a token, with a wrong or an old one, are refused.
    std::string oldToken = h.Js("return window.__orvestaToken;");
    ASSERT_EQ(oldToken.size(), 66u);  // 64 hex digits in quotes
    EXPECT_EQ(h.Js("return (await t.post({kind: 'call', callId: 'x', id: 1, args: []})).ok;"), "false");
    EXPECT_EQ(h.Js("return (await t.post('text')).ok;"), "false");
    // The page cannot swap the token.
    EXPECT_EQ(h.Js("try { window.__orvestaToken = 'x'; } catch (e) {} return window.__orvestaToken;"), oldToken);
    h.Js("location.reload(); return 1;");
    // The new page, not the old one on its way out: its token differs.
    ASSERT_TRUE(Harness::WaitFor(
        [&] {
          std::string tok = h.Js("return typeof window.t === 'object' ? window.__orvestaToken : null;");
          return tok != "null" && tok != oldToken && !tok.starts_with("error");
        },
        30s));
    std::string newToken = h.Js("return window.__orvestaToken;");
    EXPECT_NE(newToken, oldToken);
    EXPECT_EQ(h.Js("return (await t.post({token: " + oldToken +
                   ", kind: 'call', callId: 'y', id: 1, args: []})).ok;"),
              "false");
    EXPECT_EQ(h.Js("return (await t.post({token: " + oldToken + ", kind: 'events'})).ok;"), "false");
  });
  EXPECT_EQ(h.fake().calls, 0) << "a refused message ran a method";
  EXPECT_GE(h.CountLog("shell: bridge message refused"), 6);
}

// A page loaded before the program has finished starting waits for the
// start-up hook: what it asks meanwhile runs only after the hook. The hook
// lets the main loop run, so the page really loads and calls while it waits.
TEST_F(Window, APageLoadedEarlyWaitsForTheStartUpHook) {
  std::chrono::steady_clock::time_point hookDone;
  int callsDuringHook = -1;
  bool loadedDuringHook = false;
  Harness* self = nullptr;
  Harness h([&](Options& o) {
    o.startPath = "/?bench=1";  // the page calls once it has painted
    o.startup = [&](const Context&) -> Status {
      // Until the page has loaded, and long enough for it to paint and call.
      auto until = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < until) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(5ms);
        if (!loadedDuringHook && self->CountLog("shell: page loaded") > 0) {
          loadedDuringHook = true;
          until = std::chrono::steady_clock::now() + 1500ms;
        }
      }
      callsDuringHook = self->fake().calls.load();
      hookDone = std::chrono::steady_clock::now();
      return {};
    };
  });
  self = &h;
  h.app().LoadPage();
  Status st = h.Run([&] { ASSERT_TRUE(Harness::WaitFor([&] { return h.fake().calls.load() >= 1; }, 30s)); });
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(loadedDuringHook) << "the page did not load while the hook ran";
  EXPECT_EQ(callsDuringHook, 0) << "a call ran before the start-up hook had finished";
  EXPECT_GE(h.fake().firstCallAt, hookDone);
}

// The page's "orvesta:" timing marks reach the log, counted from the
// program's start as the window's own steps are; other marks, overlong
// names, messages without the token and more than a load's share do not.
TEST_F(Window, ThePagesStartMarksAreLoggedOnTheProgramsClock) {
  Harness h;
  auto sinceStart = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ProcessStart())
        .count();
  };
  long long before = 0, after = 0;
  WithPage(h, [&] {
    before = sinceStart();
    h.Js("performance.mark('orvesta:first-paint'); performance.mark('not-ours');"
         "performance.mark('orvesta:' + 'x'.repeat(100)); return 1;");
    after = sinceStart();
    ASSERT_TRUE(Harness::WaitFor([&] { return h.CountLog("shell: page mark") >= 1; }, 10s));
    // Without the token (as a message's frame would send it): refused.
    EXPECT_EQ(h.Js("return (await t.post({kind: 'mark', name: 'orvesta:forged', at: Date.now()})).ok;"), "false");
    // A page that marks without end is logged a bounded number of times.
    h.Js("for (let i = 0; i < 100; i++) performance.mark('orvesta:n' + i); return 1;");
    ASSERT_TRUE(Harness::WaitFor([&] { return h.CountLog("shell: page mark") >= 32; }, 10s));
    std::this_thread::sleep_for(300ms);
  });
  auto recs = h.log->Records();
  int marks = 0;
  bool first = false;
  for (const auto& r : recs) {
    if (r.msg != "shell: page mark") continue;
    ++marks;
    std::string name = r.Attr("name");
    EXPECT_TRUE(name.starts_with("orvesta:") || name.ends_with("paint")) << name;
    EXPECT_NE(name, "orvesta:forged");
    EXPECT_LE(name.size(), 64u) << name;
    if (name == "orvesta:first-paint") {
      first = true;
      long long ms = std::atoll(r.Attr("ms").c_str());
      // The mark was made between the two readings of the program's clock
      // (a few milliseconds of slack for the two clocks' rounding).
      EXPECT_GE(ms, before - 5);
      EXPECT_LE(ms, after + 5);
    }
  }
  EXPECT_TRUE(first) << "the page's mark was not logged";
  EXPECT_EQ(marks, 32);
}

TEST_F(Window, TheMainFrameStaysOnTheAppAndFramesShowOnlyWhatThePageWrites) {
  Harness h([](Options& o) {
    o.route = [](const Context&, const RouteRequest&) { return RouteResponse{true, 200, {}, "<p>part</p>"}; };
  });
  WithPage(h, [&] {
    h.Js("t.marker = 'still-here'; return 1;");
    const char* attempts[] = {
        "location.href = 'https://example.org/';",
        "location.href = 'file:///etc/passwd';",
        "location.href = 'orvesta://app/api/mail/part?account=a';",
        "location.href = 'data:text/html,<p>x</p>';",
        "window.open('orvesta://app/');",
        "window.open('https://example.org/');",
        "var a = document.createElement('a'); a.href = 'https://example.org/'; a.target = '_blank';"
        " document.body.appendChild(a); a.click();",
    };
    auto refusals = [&] { return h.CountLog("shell: navigation refused") + h.CountLog("shell: new window refused"); };
    for (const char* js : attempts) {
      const int before = refusals();
      h.Js(std::string(js) + " return 1;");
      // Once the window has refused it, nothing more happens; what WebKit
      // refuses by itself (a data: URL in the main frame) gets the time a
      // navigation would take to start.
      Harness::WaitFor([&] { return refusals() > before; }, 300ms);
      EXPECT_EQ(h.Js("return t.marker + ' ' + location.href;"), "\"still-here orvesta://app/\"") << js;
    }
    // Frames to any URL, the app's own pages included, stay empty.
    std::string framed = h.Js(
        "var out = [];"
        "for (var src of ['orvesta://app/index.html', 'orvesta://app/other.html', 'https://example.org/']) {"
        "  var f = document.createElement('iframe'); f.src = src; document.body.appendChild(f);"
        "  await new Promise(function (r) { setTimeout(r, 300); });"
        "  var w = f.contentWindow; out.push(String(w && w.t === undefined && w.location.href.indexOf('orvesta:') !== 0));"
        "}"
        "return out.join(',');");
    EXPECT_EQ(framed, "\"true,true,true\"");
    EXPECT_EQ(h.Js("return t.marker;"), "\"still-here\"");

    // A frame that navigates itself stays; a link clicked in a frame goes to
    // the page, which hands it to OpenURL.
    h.Js("t.frame('<p id=\"navigate\" data-href=\"https://example.org/away\">x</p>'); return 1;");
    ASSERT_TRUE(Harness::WaitFor([&] { return h.Js("return t.reports('alive').length;") == "1"; }, 10s));
    EXPECT_EQ(h.Js("return t.reports('alive')[0];"), "\"about:srcdoc\"");
    h.Js("window.addEventListener('message', function (e) {"
         "  if (e.data && e.data.k === 'link') t.call(5, [e.data.v]); });"
         "t.frame('<a data-click=\"1\" href=\"https://example.org/a?b=1\">link</a>'); return 1;");
    ASSERT_TRUE(Harness::WaitFor(
        [&] {
          std::lock_guard lk(h.fake().mu);
          return !h.fake().opened.empty();
        },
        20s));
    std::lock_guard lk(h.fake().mu);
    EXPECT_EQ(h.fake().opened, (std::vector<std::string>{"https://example.org/a?b=1"}));
  });
  EXPECT_GE(h.CountLog("shell: navigation refused"), 3);
}

TEST_F(Window, EvalAndInlineScriptAreRefusedWhileInlineStylesAndDataImagesShow) {
  Harness h;
  WithPage(h, [&] {
    EXPECT_EQ(h.Js("try { eval('1'); return 'ran'; } catch (e) { return 'refused'; }"), "\"refused\"");
    EXPECT_EQ(h.Js("try { new Function('return 1')(); return 'ran'; } catch (e) { return 'refused'; }"),
              "\"refused\"");
    EXPECT_EQ(h.Js("var s = document.createElement('script'); s.textContent = 'window.inlineRan = 1;';"
                   "document.body.appendChild(s);"
                   "var i = document.createElement('img'); i.setAttribute('onerror', 'window.inlineRan = 2;');"
                   "i.src = 'data:,broken'; document.body.appendChild(i);"
                   "await new Promise(function (r) { setTimeout(r, 300); });"
                   "return String(window.inlineRan);"),
              "\"undefined\"");

    // A 2x1 PNG.
    const std::string png =
        "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAYAAAD0In+KAAAAEUlEQVR42mP8z8DwnwEImBgAHgMD/4d6uWwAAAAASUVORK5CYII=";
    h.Js("t.frame('<p id=\"styled\" style=\"color: rgb(255, 0, 0)\">red</p><img id=\"img\" src=\"" + png +
         "\"><script>parent.postMessage({frame: true, k: \"inline\", v: 1}, \"*\")</script>"
         "<img src=\"data:,x\" onerror=\"parent.postMessage({frame: true, k: &quot;inline&quot;, v: 2}, &quot;*&quot;)\">');"
         "return 1;");
    ASSERT_TRUE(Harness::WaitFor([&] { return h.Js("return t.reports('alive').length;") == "1"; }, 10s));
    EXPECT_EQ(h.Js("return t.reports('eval')[0];"), "\"refused\"");
    EXPECT_EQ(h.Js("return t.reports('color')[0];"), "\"rgb(255, 0, 0)\"");
    EXPECT_EQ(h.Js("return t.reports('img')[0];"), "2");
    EXPECT_EQ(h.Js("return t.reports('inline').length;"), "0");
  });
}

TEST_F(Window, TheSchemeServesFilesRoutesTheMailPathsAndRefusesTheRest) {
  std::mutex mu;
  std::vector<RouteRequest> seen;
  Harness h([&](Options& o) {
    o.route = [&](const Context&, const RouteRequest& r) {
      std::lock_guard lk(mu);
      seen.push_back(r);
      return RouteResponse{true, 200, {{"Content-Type", "text/plain"}, {"X-Part", "yes"}}, "part body"};
    };
  });
  WithPage(h, [&] {
    auto fetch = [&](const std::string& url, const std::string& method = "GET") {
      return h.Js("var r = await fetch('" + url + "', {method: '" + method +
                  "'}); return r.status + ' ' + (r.headers.get('x-part') || '') + ' ' + (await r.text());");
    };
    EXPECT_EQ(fetch("/nope.js"), "\"404  not found\"");
    EXPECT_EQ(fetch("/api/other"), "\"404  not found\"");
    EXPECT_EQ(fetch("/index.html", "POST"), "\"405  method not allowed\"");
    EXPECT_EQ(fetch("/api/mail/part?account=a&uid=3"), "\"200 yes part body\"");
    EXPECT_EQ(fetch("/api/mail/part?x=1", "HEAD"), "\"200 yes \"");
    std::string csp = h.Js("var r = await fetch('/'); return r.headers.get('content-security-policy');");
    EXPECT_THAT(csp, HasSubstr("script-src 'self' 'sha256-"));
    EXPECT_THAT(csp, HasSubstr("frame-ancestors 'none'"));
  });
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/part");
  EXPECT_EQ(seen[0].rawQuery, "account=a&uid=3");
  EXPECT_EQ(seen[1].method, "HEAD");
}

// The start page carries the first screen's data as an inert JSON block:
// nothing in it becomes markup or runs, and the page reads the same value.
TEST_F(Window, TheStartPageCarriesItsFirstScreenAsInertData) {
  const std::string hostile = "</script><script>window.pwned = 1</script><b id=\"injected\">\u2028&amp;";
  std::atomic<int> reads{0};
  Harness h([&](Options& o) {
    o.firstScreen = [&](const Context&) {
      ++reads;
      return nlohmann::json{{"subject", hostile}}.dump();
    };
  });
  WithPage(h, [&] {
    EXPECT_EQ(h.Js("return JSON.parse(document.getElementById('first-screen').textContent).subject;"),
              nlohmann::json(hostile).dump());
    EXPECT_EQ(h.Js("return [typeof window.pwned, !!document.getElementById('injected'), "
                   "document.querySelectorAll('script[type=\"application/json\"]').length];"),
              R"(["undefined",false,1])");
    // Every time the start page is served, the data is read again.
    EXPECT_EQ(h.Js("var r = await fetch('/'); var t = await r.text(); "
                   "return [t.split('id=\"first-screen\"').length - 1, t.indexOf('</script><script>window')];"),
              "[1,-1]");
  });
  EXPECT_GE(reads.load(), 2);
}

// The start page names the toolkit's interface font, which a font stack
// that starts with var(--platform-font,) tries first; an odd name stays a
// name.
TEST_F(Window, TheStartPageNamesTheDesktopsInterfaceFont) {
  GtkSettings* settings = gtk_settings_get_default();
  gchar* was = nullptr;
  g_object_get(settings, "gtk-font-name", &was, nullptr);
  g_object_set(settings, "gtk-font-name", "Odd\"Face\" </style><b id=\"injected\">x 11", nullptr);
  const std::string family = PlatformFontFamily();
  EXPECT_EQ(family, "Odd\"Face\" </style><b id=\"injected\">x");
  // The same family written by the page itself, as a JSON string (which
  // CSS reads the same), to compare with.
  const std::string same = nlohmann::json(nlohmann::json(family).dump() + ", serif").dump();
  Harness h;
  WithPage(h, [&] {
    const std::string script =
        "const a = document.createElement('p'), b = document.createElement('p');"
        "a.style.fontFamily = 'var(--platform-font,) serif'; b.style.fontFamily = " +
        same +
        "; document.body.append(a, b);"
        "const fa = getComputedStyle(a).fontFamily, fb = getComputedStyle(b).fontFamily;"
        "return [fa === fb, fa.includes('Odd'), !!document.getElementById('injected')];";
    EXPECT_EQ(h.Js(script), "[true,true,false]");
  });
  g_object_set(settings, "gtk-font-name", was, nullptr);
  g_free(was);
}

// A key with Ctrl as the X server delivers it to the focused window.
void CtrlKeyToWindow(Harness& h, guint keyval) {
  Harness::OnMain([&] {
    GdkWindow* w = gtk_widget_get_window(h.app().Window());
    GdkDisplay* display = gdk_window_get_display(w);
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
      GdkEvent* ev = gdk_event_new(type);
      ev->key.window = GDK_WINDOW(g_object_ref(w));
      ev->key.send_event = TRUE;
      ev->key.time = GDK_CURRENT_TIME;
      ev->key.state = GDK_CONTROL_MASK;
      ev->key.keyval = keyval;
      ev->key.hardware_keycode = n > 0 ? keys[0].keycode : 0;
      gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
      gtk_main_do_event(ev);
      gdk_event_free(ev);
    }
    g_free(keys);
  });
}

TEST_F(Window, NewMessageFromTheMenuAndCtrlN) {
  Harness h;
  WithPage(h, [&] {
    h.Js("await t.listen(); return 1;");
    Harness::OnMain([&] {
      GApplication* app = g_application_get_default();
      ASSERT_NE(app, nullptr);
      g_action_group_activate_action(G_ACTION_GROUP(app), "new-message", nullptr);
    });
    ASSERT_TRUE(Harness::WaitFor([&] { return h.Js("return t.events.length;") == "1"; }, 10s));
    EXPECT_EQ(h.Js("return [t.events[0].name, t.events[0].data];"), R"(["ui:new-message",null])");

    // The key itself, through the X server.
    Harness::OnMain([&] {
      gtk_window_present(GTK_WINDOW(h.app().Window()));
      gtk_widget_grab_focus(GTK_WIDGET(h.app().View()));
    });
    std::this_thread::sleep_for(300ms);
    CtrlKeyToWindow(h, GDK_KEY_n);
    ASSERT_TRUE(Harness::WaitFor([&] { return h.Js("return t.events.length;") == "2"; }, 10s));
    EXPECT_EQ(h.Js("return [t.events[1].name, t.events[1].data];"), R"(["ui:new-message",null])");

    // The menu bar lists it under File with its accelerator.
    Harness::OnMain([&] {
      GMenuModel* bar = gtk_application_get_menubar(GTK_APPLICATION(g_application_get_default()));
      ASSERT_EQ(g_menu_model_get_n_items(bar), 3);
      std::vector<std::string> labels;
      for (int i = 0; i < 3; ++i) {
        char* label = nullptr;
        g_menu_model_get_item_attribute(bar, i, "label", "s", &label);
        labels.emplace_back(label ? label : "");
        g_free(label);
      }
      EXPECT_EQ(labels, (std::vector<std::string>{"File", "Edit", "Window"}));
      char** accels = gtk_application_get_accels_for_action(GTK_APPLICATION(g_application_get_default()),
                                                            "app.new-message");
      ASSERT_NE(accels[0], nullptr);
      EXPECT_STREQ(accels[0], "<Primary>n");
      g_strfreev(accels);
    });
  });
}

// Closing the window asks the page to finish first. Window > Close, Ctrl+W,
// SIGTERM and a second request while it waits all wait for the page's
// answer, with calls served meanwhile, and log what it could not finish; a
// page that never answers is left once the wait's bound has passed.
TEST_F(Window, ClosingWaitsForThePageWithinABound) {
  const std::string answering =
      "window.__orvestaBeforeQuit = async function (ms) {"
      "  await new Promise(function (r) { setTimeout(r, 300); });"
      "  await t.call(1, ['saved', ms]);"
      "  return ['New message: the server refused it'];"
      "}; return 1;";
  const std::string silent = "window.__orvestaBeforeQuit = function () { return new Promise(function () {}); }; return 1;";
  auto menuClose = [](Harness&) {
    Harness::OnMain([] { g_action_group_activate_action(G_ACTION_GROUP(g_application_get_default()), "close", nullptr); });
  };
  auto ctrlW = [](Harness& h) {
    Harness::OnMain([&] {
      gtk_window_present(GTK_WINDOW(h.app().Window()));
      gtk_widget_grab_focus(GTK_WIDGET(h.app().View()));
    });
    CtrlKeyToWindow(h, GDK_KEY_w);
  };
  auto sigterm = [](Harness&) { kill(getpid(), SIGTERM); };
  struct Case {
    std::string name;
    std::string hook;
    std::chrono::milliseconds wait;
    std::function<void(Harness&)> close;
  };
  const std::vector<Case> cases = {
      {"Window > Close", answering, 20s, menuClose},
      {"Ctrl+W", answering, 20s, ctrlW},
      {"SIGTERM", answering, 20s, sigterm},
      {"a page that never answers", silent, 1500ms, menuClose},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h([&](Options& o) { o.quitWait = c.wait; });
    std::chrono::steady_clock::time_point asked;
    WithPage(h, [&] {
      ASSERT_EQ(h.Js(c.hook), "1");
      c.close(h);
      ASSERT_TRUE(Harness::WaitFor([&] { return h.CountLog("shell: closing; the page finishes") == 1; }, 20s))
          << "the window was not asked to close";
      asked = std::chrono::steady_clock::now();
      // A second request while the page works changes nothing.
      h.app().Quit();
    });
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(h.CountLog("shell: closing; the page finishes"), 1);
    if (c.hook == silent) {
      EXPECT_EQ(h.CountLog("shell: the page did not finish in time"), 1);
      EXPECT_GE(waited, c.wait - 100ms);
      continue;
    }
    {
      std::lock_guard lk(h.fake().mu);
      EXPECT_THAT(h.fake().bodies, ::testing::Contains(HasSubstr(R"(["saved",19500])")));
    }
    EXPECT_EQ(h.CountLog("shell: the page finished"), 1);
    EXPECT_EQ(h.CountLog("shell: the page did not finish in time"), 0);
    auto recs = h.log->Records();
    auto note = std::find_if(recs.begin(), recs.end(), [](auto& r) { return r.msg == "shell: not saved before closing"; });
    ASSERT_NE(note, recs.end());
    EXPECT_EQ(note->Attr("what"), "New message: the server refused it");
  }
}

TEST_F(Window, TheWindowAsConfigured) {
  Harness h;
  WithPage(h, [&] {
    Harness::OnMain([&] {
      GtkWindow* w = GTK_WINDOW(h.app().Window());
      EXPECT_STREQ(gtk_window_get_title(w), "Orvesta");
      int width = 0, height = 0;
      gtk_window_get_default_size(w, &width, &height);
      EXPECT_EQ(width, 1280);
      EXPECT_EQ(height, 800);
      GdkRGBA bg;
      webkit_web_view_get_background_color(h.app().View(), &bg);
      EXPECT_NEAR(bg.red * 255, 250, 0.5);
      EXPECT_NEAR(bg.alpha, 1.0, 1e-9);
      // No drop target: a dropped file reaches nothing.
      EXPECT_EQ(gtk_drag_dest_get_target_list(GTK_WIDGET(h.app().View())), nullptr);
    });
    EXPECT_EQ(h.Js("return document.title;"), "\"Orvesta test\"");
  });
  // The web process runs in its sandbox where bubblewrap works.
  if (ProbeSandbox().available) {
    EXPECT_TRUE(h.app().Sandboxed());
  }
}

// Answers every file chooser on screen as its buttons would; with a folder,
// an accepted save goes to "report.pdf" there.
void AnswerShownChoosers(const std::string& dir, int response) {
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
    if (!dir.empty()) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(l->data), dir.c_str());
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(l->data), "report.pdf");
    }
    gtk_dialog_response(GTK_DIALOG(l->data), response);
  }
  g_list_free(tops);
}

TEST_F(Window, DialogsWaitForTheUserOrTheCall) {
  std::string dir = Env("ORVESTA_SESSION_DIR") + "/dialogs";
  g_mkdir_with_parents(dir.c_str(), 0700);
  Harness h;
  WithPage(h, [&] {
    // Cancelling the call closes the dialog.
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller([&, c = cancel] {
      std::this_thread::sleep_for(500ms);
      c();
    });
    auto r = h.app().SaveFileDialog(ctx, {"Save", "a.txt", true});
    canceller.join();
    ASSERT_FALSE(r.has_value());

    // The user picks a name: answer the dialog as its buttons do. The chooser
    // appears when the main loop gets to it, which under load can take a
    // while, so the "user" keeps looking until the call has returned; only a
    // shown chooser is answered (a closed one may still be listed).
    std::atomic<bool> answered{false};
    std::thread user([&] {
      while (!answered.load()) {
        std::this_thread::sleep_for(200ms);
        Harness::OnMain([&] { AnswerShownChoosers(dir, GTK_RESPONSE_ACCEPT); });
      }
    });
    // Bounded, so that a dialog nobody answered fails the test instead of hanging it.
    auto [limited, stop] = WithTimeout(Context::Background(), 90s);
    ScopedCancel stopLater(stop);
    auto picked = h.app().SaveFileDialog(limited, {"Save attachment", "report.pdf", true});
    answered = true;
    user.join();
    ASSERT_TRUE(picked.has_value()) << picked.error().Message();
    EXPECT_EQ(*picked, dir + "/report.pdf");

    std::atomic<bool> dismissed{false};
    std::thread dismiss([&] {
      while (!dismissed.load()) {
        std::this_thread::sleep_for(200ms);
        Harness::OnMain([&] { AnswerShownChoosers("", GTK_RESPONSE_CANCEL); });
      }
    });
    auto none = h.app().OpenFileDialog(limited, {"Attach files", true, true});
    dismissed = true;
    dismiss.join();
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(none.error().Is(DialogCancelled())) << none.error().Message();
  });
}

// A default handler that records its arguments, one file per launch.
void InstallRecordingHandler(const std::string& outDir) {
  std::string data = Env("XDG_DATA_HOME"), config = Env("XDG_CONFIG_HOME");
  ASSERT_FALSE(data.empty());
  std::string apps = data + "/applications";
  g_mkdir_with_parents(apps.c_str(), 0700);
  g_mkdir_with_parents(outDir.c_str(), 0700);
  std::string script = outDir + "/record.sh";
  {
    std::ofstream s(script);
    s << "#!/bin/sh\n"
      << "out=\"" << outDir << "/launch.$$\"\n"
      << "printf '%s\\n' \"$#\" > \"$out.tmp\"\n"
      << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out.tmp\"; done\n"
      << "mv \"$out.tmp\" \"$out\"\n";
  }
  chmod(script.c_str(), 0755);
  {
    std::ofstream d(apps + "/orvesta-test-recorder.desktop");
    d << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script
      << " %u\nMimeType=text/plain;application/octet-stream;x-scheme-handler/https;\nNoDisplay=true\n";
  }
  std::ofstream m(config + "/mimeapps.list");
  m << "[Default Applications]\n"
    << "x-scheme-handler/https=orvesta-test-recorder.desktop\n"
    << "text/plain=orvesta-test-recorder.desktop\n"
    << "application/octet-stream=orvesta-test-recorder.desktop\n";
}

std::vector<std::vector<std::string>> Launches(const std::string& outDir) {
  std::vector<std::vector<std::string>> out;
  GDir* d = g_dir_open(outDir.c_str(), 0, nullptr);
  if (!d) return out;
  while (const char* name = g_dir_read_name(d)) {
    std::string n = name;
    if (!n.starts_with("launch.") || n.ends_with(".tmp")) continue;
    std::ifstream f(outDir + "/" + n);
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    out.push_back(lines);
  }
  g_dir_close(d);
  return out;
}

TEST_F(Window, FilesAndLinksGoToTheDefaultHandlerAsOneArgument) {
  std::string outDir = Env("ORVESTA_SESSION_DIR") + "/launched";
  InstallRecordingHandler(outDir);
  // Run by a shell, either would create "pwned" in the handler's directory.
  std::string marker = "pwned";
  std::string file = Env("ORVESTA_SESSION_DIR") + "/notes; $(touch pwned) `touch pwned`.txt";
  ASSERT_TRUE(static_cast<bool>(std::ofstream(file) << "hello"));
  std::string link = "https://example.org/a;b?q=$(touch%20pwned)&r=`touch pwned`";
  Harness h;
  WithPage(h, [&] {
    Status a = h.app().OpenURI(link);
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    Status b = h.app().OpenPath(file);
    ASSERT_TRUE(b.has_value()) << b.error().Message();
    ASSERT_TRUE(Harness::WaitFor([&] { return Launches(outDir).size() == 2; }, 15s));
  });
  auto launches = Launches(outDir);
  ASSERT_EQ(launches.size(), 2u);
  std::vector<std::string> args;
  for (auto& l : launches) {
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], "1");
    args.push_back(l[1]);
  }
  std::sort(args.begin(), args.end());
  GFile* f = g_file_new_for_path(file.c_str());
  char* fileUri = g_file_get_uri(f);
  g_object_unref(f);
  // %u gives a file as its path or its URI, depending on GIO's view of the
  // handler; either way one argument holding the whole name.
  std::vector<std::string> expected = {link, fileUri};
  std::vector<std::string> expectedPath = {link, file};
  g_free(fileUri);
  std::sort(expected.begin(), expected.end());
  std::sort(expectedPath.begin(), expectedPath.end());
  EXPECT_TRUE(args == expected || args == expectedPath) << args[0] << " | " << args[1];
  EXPECT_FALSE(g_file_test(marker.c_str(), G_FILE_TEST_EXISTS)) << "a shell ran the target";
}

// Two runs of a child process on one web-data directory.
int RunChild(const std::string& filter, const std::vector<std::string>& env) {
  pid_t pid = fork();
  if (pid == 0) {
    for (const auto& e : env) putenv(const_cast<char*>(strdup(e.c_str())));
    std::string f = "--gtest_filter=" + filter;
    execl("/proc/self/exe", "child", f.c_str(), "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST_F(Window, DISABLED_StorageChild) {
  std::string phase = Env("ORVESTA_STORAGE_PHASE");
  Harness h;
  WithPage(h, [&] {
    if (phase == "write") {
      EXPECT_EQ(h.Js("localStorage.setItem('orvesta.theme.v1', 'dark'); return localStorage.getItem('orvesta.theme.v1');"),
                "\"dark\"");
    } else {
      EXPECT_EQ(h.Js("return localStorage.getItem('orvesta.theme.v1');"), "\"dark\"");
    }
  });
}

TEST_F(Window, AStoredKeySurvivesARestart) {
  EXPECT_EQ(RunChild("Window.DISABLED_StorageChild", {"ORVESTA_STORAGE_PHASE=write"}), 0);
  std::string dir = Env("XDG_DATA_HOME") + "/Orvesta/webdata";
  EXPECT_TRUE(g_file_test(dir.c_str(), G_FILE_TEST_IS_DIR));
  EXPECT_EQ(RunChild("Window.DISABLED_StorageChild", {"ORVESTA_STORAGE_PHASE=read"}), 0);
}

TEST_F(Window, DISABLED_SecondStartChild) {
  Options o;
  o.appId = "net.halvane.orvesta.test";
  o.assets = t::TestAssets();
  App app(std::move(o));
  auto r = app.Register();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(*r) << "the second start did not find the first";
}

TEST_F(Window, ASecondStartHandsOverToTheFirst) {
  Harness h([](Options& o) {
    o.unique = true;
    o.appId = "net.halvane.orvesta.test";
  });
  int child = -1;
  WithPage(h, [&] {
    Harness::OnMain([&] { gtk_window_iconify(GTK_WINDOW(h.app().Window())); });
    child = RunChild("Window.DISABLED_SecondStartChild", {});
    ASSERT_TRUE(Harness::WaitFor([&] { return h.CountLog("shell: another start handed over") == 1; }, 10s));
  });
  EXPECT_EQ(child, 0);
}

}  // namespace
}  // namespace orvesta::shell
