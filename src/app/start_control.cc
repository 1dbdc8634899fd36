// The window start bench's control: the least a window of this toolkit and
// web engine takes from exec to rows on screen. A plain GTK window of the
// program's size holding one web view with the program's web settings,
// sandbox and cache model, which loads a static page drawing the first rows
// of the bench's cached inbox (the same senders, subjects, snippets and
// dates, newest first, in the list's row layout). It logs what the bench
// reads from the program's log, on the same clocks and in the same format:
// "startup: main" (ms since its first static initialiser, clock its
// monotonic time), "shell: window mapped", "shell: page committed" and the
// page's marks ("shell: page mark"; the rows are marked after the first
// frame that shows them, as the interface marks its own). Given the number
// of cached messages; ends on SIGTERM. Built for the bench only.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/shell.h"

namespace {

using Steady = std::chrono::steady_clock;

const Steady::time_point kStart = Steady::now();

long long MsSinceStart() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - kStart).count();
}

void Log(const std::string& msg, const std::string& attrs) {
  std::fprintf(stderr, "level=INFO msg=\"%s\" %s\n", msg.c_str(), attrs.c_str());
  std::fflush(stderr);
}

// Reports the page's marks and paints as the window's bridge does, with the
// page's clock (milliseconds since the epoch).
constexpr char kMarkReporter[] = R"JS(
(() => {
  const handler = window.webkit.messageHandlers.control;
  const report = (e) => {
    if (e.entryType !== "paint" && !e.name.startsWith("orvesta:")) return;
    handler.postMessage({name: e.name, at: performance.timeOrigin + e.startTime}).catch(() => {});
  };
  new PerformanceObserver((list) => list.getEntries().forEach(report)).observe({entryTypes: ["mark", "paint"]});
})();
)JS";

gboolean OnMark(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* name = jsc_value_object_get_property(value, "name");
  JSCValue* at = jsc_value_object_get_property(value, "at");
  char* n = jsc_value_to_string(name);
  double atMs = jsc_value_to_double(at);
  double nowMs =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  long long ms = MsSinceStart() - std::llround(nowMs - atMs);
  Log("shell: page mark", "name=" + std::string(n) + " ms=" + std::to_string(ms));
  g_free(n);
  g_object_unref(name);
  g_object_unref(at);
  JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), "{}");
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
  return TRUE;
}

std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '<') {
      out += "&lt;";
    } else if (c == '&') {
      out += "&amp;";
    } else {
      out += c;
    }
  }
  return out;
}

// The page: a sidebar, the list's first rows of the cached inbox (uids from
// `newest` down, as the bench seeds them) and an empty reader; the rows are
// marked after the first frame that shows them.
std::string Page(long newest) {
  std::string rows;
  for (long uid = newest; uid > 0 && uid > newest - 14; --uid) {
    std::string from = "Sender " + std::to_string(uid % 500);
    std::string lit = uid % 7 != 0 ? "" : " lit";
    rows += "<div class=\"msg-row\"><span class=\"dot" + lit + "\"></span><span class=\"avatar\">" +
            from.substr(0, 1) + "</span><div class=\"face\"><div class=\"top\"><b>" + Escape(from) +
            "</b><time>Nov 14</time></div><div class=\"subject\">Quarterly report number " + std::to_string(uid) +
            "</div><div class=\"snippet\">Hello, here are the figures for this quarter and a few notes on the plan"
            "</div></div></div>";
  }
  return R"(<!doctype html><html><head><meta charset="utf-8"><style>
html, body { margin: 0; height: 100%; font: 13px system-ui, sans-serif; background: #fafafa; color: #1f2937; }
.shell { display: grid; grid-template-columns: 240px 420px 1fr; height: 100%; }
.sidebar { background: #f1f5f9; border-right: 1px solid #e5e7eb; padding: 12px; }
.list { overflow: hidden; border-right: 1px solid #e5e7eb; }
.msg-row { display: flex; gap: 10px; align-items: flex-start; height: 64px; box-sizing: border-box;
           padding: 8px 12px; border-bottom: 1px solid #eef0f3; }
.dot { width: 8px; height: 8px; border-radius: 4px; margin-top: 14px; }
.dot.lit { background: #2563eb; }
.avatar { width: 36px; height: 36px; border-radius: 18px; background: #c7d2fe; display: flex;
          align-items: center; justify-content: center; font-size: 13px; flex: none; }
.face { min-width: 0; flex: 1; }
.top { display: flex; justify-content: space-between; }
.subject, .snippet { white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
.snippet { color: #6b7280; }
</style></head><body><div class="shell"><aside class="sidebar"><b>Bench</b><div>Inbox</div><div>Archive</div></aside>
<section class="list">)" +
         rows + R"(</section><section class="reader"></section></div><script>
requestAnimationFrame(() => {
  const ch = new MessageChannel();
  ch.port1.onmessage = () => performance.mark("orvesta:rows-painted");
  ch.port2.postMessage(null);
});
</script></body></html>)";
}

}  // namespace

int main(int argc, char** argv) {
  const auto inMain = Steady::now();
  orvesta::shell::PrepareEnvironment();
  Log("startup: main",
      "ms=" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(inMain - kStart).count()) +
          " clock=" +
          std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(kStart.time_since_epoch()).count()));
  const long newest = argc > 1 ? std::atol(argv[1]) : 10000;
  gtk_init(&argc, &argv);

  std::string data = std::string(g_get_user_data_dir()) + "/orvesta-control/webdata";
  std::string cache = std::string(g_get_user_cache_dir()) + "/orvesta-control/webcache";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  orvesta::shell::ConfigureWebContext(web, orvesta::shell::ProbeSandbox());

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-with-reply-received::control", G_CALLBACK(OnMark), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "control", nullptr);
  WebKitUserScript* script = webkit_user_script_new(kMarkReporter, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = orvesta::shell::NewViewSettings(false);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", ucm,
                                            "settings", settings, nullptr));
  g_object_unref(settings);
  GdkRGBA bg{250 / 255.0, 250 / 255.0, 250 / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &bg);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer) {
                     if (ev == WEBKIT_LOAD_COMMITTED) Log("shell: page committed", "ms=" + std::to_string(MsSinceStart()));
                   }),
                   nullptr);
  webkit_web_view_load_html(view, Page(newest).c_str(), "about:blank");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Control");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     static bool logged = false;
                     if (!logged) Log("shell: window mapped", "ms=" + std::to_string(MsSinceStart()));
                     logged = true;
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  g_unix_signal_add(SIGTERM, +[](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  return 0;
}
