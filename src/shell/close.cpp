// Closing the window: the page is asked to finish its work first, and the
// window goes when it has answered or the wait's bound has passed.
#include <algorithm>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "shell/impl.h"
#include "shell/page_recovery.h"

namespace orvesta::shell {

// Closes the window as its close button would. A window not yet shown gets no
// delete event from the toolkit, so the close is held or done here.
void App::Impl::CloseWindow() {
  if (gtk_widget_get_realized(window)) {
    gtk_window_close(GTK_WINDOW(window));
  } else if (!HoldClose()) {
    gtk_widget_destroy(window);
  }
}

namespace {

// The page's share of the wait: its answer must still reach us in time.
constexpr auto kAnswerMargin = std::chrono::milliseconds(500);

// Run in the page: its hook's answer as JSON text, null without a hook.
constexpr char kBeforeQuit[] =
    "const f = window.__orvestaBeforeQuit;"
    "if (typeof f !== 'function') return null;"
    "return JSON.stringify(await f(ms));";

long long MsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

bool App::Impl::HoldClose() {
  if (closing == Closing::Ready || !view || o.quitWait.count() <= 0) return false;
  // No page to ask: asking would start a web process only to close it.
  if (recovery->PageDown()) {
    log->Info("shell: closing; no page to ask");
    return false;
  }
  if (closing == Closing::Asking) return true;  // already waiting, and the wait is bounded
  closing = Closing::Asking;
  askStarted = std::chrono::steady_clock::now();
  log->Info("shell: closing; the page finishes its work first");

  const auto pageMs = std::max<long long>(0, (o.quitWait - kAnswerMargin).count());
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "ms", g_variant_new_double(static_cast<double>(pageMs)));
  GVariant* args = g_variant_builder_end(&b);

  // What the answer's and the timer's callbacks hold: the shell, and
  // whether it still lives.
  struct Held {
    App::Impl* self;
    std::weak_ptr<int> alive;
  };
  askCancel = g_cancellable_new();
  webkit_web_view_call_async_javascript_function(
      view, kBeforeQuit, -1, args, nullptr, nullptr, askCancel,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Held> a(static_cast<Held*>(data));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        std::string answer;
        if (v && jsc_value_is_string(v)) {
          char* text = jsc_value_to_string(v);
          answer = text ? text : "";
          g_free(text);
        }
        if (v) g_object_unref(v);
        const std::string why = err ? err->message : "";
        if (err) g_error_free(err);
        if (a->alive.expired()) return;
        App::Impl* d = a->self;
        if (d->closing != Closing::Asking) return;  // the wait ended first
        if (!why.empty()) {
          d->log->Warn("shell: the page could not be asked to finish", {A("err", why)});
        } else {
          auto notes = nlohmann::json::parse(answer, nullptr, false);
          if (notes.is_array()) {
            for (const auto& n : notes) {
              if (n.is_string()) d->log->Warn("shell: not saved before closing", {A("what", n.get<std::string>())});
            }
          }
          d->log->Info("shell: the page finished", {A("ms", MsSince(d->askStarted))});
        }
        d->CloseNow();
      },
      new Held{this, life});

  askTimer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(o.quitWait.count()),
      [](gpointer data) -> gboolean {
        auto* t = static_cast<Held*>(data);
        if (t->alive.expired()) return G_SOURCE_REMOVE;
        App::Impl* d = t->self;
        d->askTimer = 0;
        if (d->closing == Closing::Asking) {
          d->log->Warn("shell: the page did not finish in time; closing", {A("ms", MsSince(d->askStarted))});
          d->CloseNow();
        }
        return G_SOURCE_REMOVE;
      },
      new Held{this, life}, [](gpointer data) { delete static_cast<Held*>(data); });
  return true;
}

void App::Impl::CloseNow() {
  if (closing == Closing::Ready) return;
  closing = Closing::Ready;
  if (askTimer) {
    g_source_remove(askTimer);
    askTimer = 0;
  }
  if (askCancel) {
    g_cancellable_cancel(askCancel);
    g_object_unref(askCancel);
    askCancel = nullptr;
  }
  if (window) {
    CloseWindow();
  } else {
    g_application_quit(G_APPLICATION(gapp));
  }
}

}  // namespace orvesta::shell
