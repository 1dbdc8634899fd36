// The bridge between the page and the program.
//
// Page -> program: the script message handler "orvesta" with reply. Every
// message carries the token that the window injected into the top frame of
// this page load (and only there); a message without it (from a frame, or
// from a page that has gone) is refused before anything runs.
// A load that restarts the page after its web process ended also finds
// window.__orvestaRestarted set.
//
//   {"token":T,"kind":"call","callId":"c1","id":<uint32>,"args":[...]}
//        -> the call handler's reply (JSON text)
//   {"token":T,"kind":"cancel","callId":"c1"}   -> "{}" (cancels that call)
//   {"token":T,"kind":"events"}                 -> "{}" (start delivering events)
//   {"token":T,"kind":"mark","name":N,"at":ms}  -> "{}" (logs a start-up mark of the page)
//
// Program -> page: window.__orvestaReceive(batch) through
// call_async_javascript_function, the batch (JSON text of an array of
// {"name":...,"data":...} in emit order) passed as an argument, never as
// script text.
#include <sys/random.h>

#include <cmath>
#include <cstring>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/stack.h"
#include "shell/impl.h"

namespace orvesta::shell {
namespace {

constexpr size_t kMaxArgsBytes = 64u << 20;
constexpr size_t kMaxCallIdBytes = 128;
constexpr size_t kBatchEvents = 1000;
constexpr size_t kBatchBytes = 4u << 20;
// The page's timing marks that are logged, and how many per page load.
constexpr std::string_view kMarkPrefix = "orvesta:";
constexpr size_t kMaxMarkName = 64;
constexpr int kMaxMarksPerLoad = 32;

// Set before the page's first script (top frame only, with the token): it
// reports the page's own "orvesta:" marks and the engine's first paint, so
// that the log shows where the start's time goes.
constexpr std::string_view kMarkReporter = R"JS(
(() => {
  const token = window.__orvestaToken;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvesta;
  if (!handler || typeof PerformanceObserver !== "function") return;
  const report = (e) => {
    if (e.entryType !== "paint" && !e.name.startsWith("orvesta:")) return;
    try {
      const sent = handler.postMessage({token, kind: "mark", name: e.name, at: performance.timeOrigin + e.startTime});
      if (sent && typeof sent.catch === "function") sent.catch(() => {});
    } catch (_) {}
  };
  try {
    new PerformanceObserver((list) => list.getEntries().forEach(report)).observe({entryTypes: ["mark", "paint"]});
  } catch (_) {}
})();
)JS";

constexpr std::string_view kInternalReply =
    R"({"error":{"code":"internal","message":"internal","retryable":false},"message":"internal"})";
constexpr std::string_view kCancelledReply =
    R"({"error":{"code":"cancelled","message":"cancelled","retryable":false},"message":"cancelled"})";

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// A property of a JS object as text; none when absent or not a string.
std::optional<std::string> StringProp(JSCValue* obj, const char* name) {
  JSCValue* v = jsc_value_object_get_property(obj, name);
  std::optional<std::string> out;
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s ? s : "";
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

long long MsSinceStart() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ProcessStart())
      .count();
}

gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                         gpointer self) {
  static_cast<App::Impl*>(self)->OnMessage(value, reply);
  return TRUE;
}

}  // namespace

void App::Impl::InstallBridge() {
  g_signal_connect(ucm, "script-message-with-reply-received::orvesta", G_CALLBACK(OnScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "orvesta", nullptr);
  NewToken();
}

void App::Impl::NewToken() {
  token = RandomHex(32);
  // Only the top frame gets it, before any of the page's own script runs;
  // non-writable and non-configurable so the page cannot be talked into
  // replacing it.
  std::string src = "Object.defineProperty(window, \"__orvestaToken\", {value: \"" + token +
                    "\", writable: false, configurable: false, enumerable: false});";
  // A load that restarts the page after its web process ended says so: the
  // page then takes back what it kept in the program.
  if (std::exchange(restartingPage, false)) {
    src += "Object.defineProperty(window, \"__orvestaRestarted\", {value: true, writable: false, "
           "configurable: false, enumerable: false});";
  }
  src += kMarkReporter;
  webkit_user_content_manager_remove_all_scripts(ucm);
  WebKitUserScript* script =
      webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
}

void App::Impl::PageGone() {
  ++load;
  // What a page that has gone sent before the start finished is refused.
  DropHeldMessages();
  loadCancel(NewErr("page unloaded"));
  std::tie(loadCtx, loadCancel) = WithCancel(runCtx);
  calls.clear();
  firstAnswerLogged = false;
  marksLogged = 0;
  std::lock_guard lk(evMu);
  pageListening = false;
}

void App::Impl::OpenCalls() {
  callsOpen = true;
  auto waiting = std::move(held);
  held.clear();
  for (auto& [value, reply] : waiting) {
    OnMessage(value, reply);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
  }
}

void App::Impl::DropHeldMessages() {
  for (auto& [value, reply] : held) {
    webkit_script_message_reply_return_error_message(reply, "refused");
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
  }
  held.clear();
}

void App::Impl::OnMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto refuse = [&](std::string_view why, std::string_view kind) {
    log->Warn("shell: bridge message refused", {A("reason", why), A("kind", kind)});
    webkit_script_message_reply_return_error_message(reply, "refused");
  };
  if (!value || !jsc_value_is_object(value)) return refuse("not an object", "");
  // The token first: nothing else of a message from a stranger is read.
  auto tok = StringProp(value, "token");
  if (!tok) return refuse("no token", "");
  if (!SameSecret(*tok, token)) return refuse("wrong token", "");
  auto kind = StringProp(value, "kind").value_or("");
  if (quitting.load()) return refuse("quitting", kind);

  if (!callsOpen && kind != "mark") {
    // The page loads while the program still starts; what it asks waits
    // for the start-up hook (its timing marks do not).
    if (held.size() >= o.maxQueuedCalls) {
      log->Warn("shell: call refused, too many waiting for the start", {A("held", static_cast<long long>(held.size()))});
      webkit_script_message_reply_return_error_message(reply, "busy");
      return;
    }
    g_object_ref(value);
    webkit_script_message_reply_ref(reply);
    held.emplace_back(value, reply);
    return;
  }

  if (kind == "events") {
    {
      std::lock_guard lk(evMu);
      pageListening = true;
    }
    log->Info("shell: page listening for events", {A("ms", MsSinceStart())});
    JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), "{}");
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    ScheduleFlush();
    return;
  }
  if (kind == "mark") {
    // A mark's time is the page's clock (milliseconds since the epoch); the
    // log counts from the program's start.
    auto name = StringProp(value, "name").value_or("");
    JSCValue* at = jsc_value_object_get_property(value, "at");
    double atMs = at && jsc_value_is_number(at) ? jsc_value_to_double(at) : -1;
    if (at) g_object_unref(at);
    bool known = (name.starts_with(kMarkPrefix) || name == "first-paint" || name == "first-contentful-paint") &&
                 name.size() <= kMaxMarkName;
    if (known && atMs > 0 && marksLogged < kMaxMarksPerLoad) {
      ++marksLogged;
      double nowMs = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
                         .count();
      long long ms = MsSinceStart() - std::llround(nowMs - atMs);
      log->Info("shell: page mark", {A("name", name), A("ms", ms)});
    }
    JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), "{}");
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return;
  }
  auto callId = StringProp(value, "callId");
  if (!callId || callId->empty() || callId->size() > kMaxCallIdBytes) return refuse("bad callId", kind);

  if (kind == "cancel") {
    if (auto it = calls.find(*callId); it != calls.end()) it->second();
    JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), "{}");
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return;
  }
  if (kind != "call") return refuse("unknown kind", kind);

  JSCValue* idv = jsc_value_object_get_property(value, "id");
  double idd = idv && jsc_value_is_number(idv) ? jsc_value_to_double(idv) : -1;
  if (idv) g_object_unref(idv);
  if (!(idd >= 0 && idd <= 4294967295.0) || idd != static_cast<double>(static_cast<uint32_t>(idd))) {
    return refuse("bad id", kind);
  }
  uint32_t id = static_cast<uint32_t>(idd);

  std::string args = "[]";
  JSCValue* argv = jsc_value_object_get_property(value, "args");
  if (argv && !jsc_value_is_undefined(argv)) {
    if (!jsc_value_is_array(argv)) {
      g_object_unref(argv);
      return refuse("args not an array", kind);
    }
    char* json = jsc_value_to_json(argv, 0);
    if (!json) {
      g_object_unref(argv);
      return refuse("args not JSON", kind);
    }
    args = json;
    g_free(json);
  }
  if (argv) g_object_unref(argv);
  if (args.size() > kMaxArgsBytes) return refuse("args too large", kind);
  if (calls.contains(*callId)) return refuse("duplicate callId", kind);

  std::string body = "{\"id\":" + std::to_string(id) + ",\"args\":" + args + "}";
  StartCall(*callId, id, std::move(body), reply, jsc_value_get_context(value));
}

void App::Impl::StartCall(const std::string& callId, uint32_t id, std::string body, WebKitScriptMessageReply* reply,
                          JSCContext* jsc) {
  auto [ctx, cancel] = WithCancel(loadCtx);
  calls[callId] = cancel;
  webkit_script_message_reply_ref(reply);
  g_object_ref(jsc);
  const uint64_t myLoad = load;
  const auto started = std::chrono::steady_clock::now();
  std::weak_ptr<int> alive = life;
  auto job = [this, alive, ctx, callId, id, body = std::move(body), reply, jsc, myLoad, started]() mutable {
    std::string out;
    if (ctx.Done()) {
      out = kCancelledReply;
    } else {
      try {
        out = o.call ? o.call(ctx, body) : std::string(kInternalReply);
      } catch (const std::exception& e) {
        log->Error("panic", {A("err", e.what()), A("stack", StackText()), A("method", id)});
        out = kInternalReply;
      } catch (...) {
        log->Error("panic", {A("err", "unknown exception"), A("stack", StackText()), A("method", id)});
        out = kInternalReply;
      }
    }
    RunOnMain([this, alive, callId, id, out = std::move(out), reply, jsc, myLoad, started] {
      if (alive.expired()) return;  // the window is gone; nobody to answer
      if (myLoad == load) {
        calls.erase(callId);
        if (!firstAnswerLogged) {
          firstAnswerLogged = true;
          auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
          log->Info("shell: first call answered",
                    {A("method", id), A("us", static_cast<long long>(took.count())), A("ms", MsSinceStart())});
        }
      }
      // A page that has gone still gets its answer; WebKit drops it.
      JSCValue* v = jsc_value_new_string(jsc, out.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(jsc);
    });
  };
  if (!pool->Submit(std::move(job))) {
    calls.erase(callId);
    log->Warn("shell: call refused, too many waiting", {A("method", id)});
    webkit_script_message_reply_return_error_message(reply, "busy");
    webkit_script_message_reply_unref(reply);
    g_object_unref(jsc);
  }
}

void App::Impl::ScheduleFlush() {
  {
    std::lock_guard lk(evMu);
    if (!pageListening || batchInFlight || flushScheduled || events.empty()) return;
    flushScheduled = true;
  }
  std::weak_ptr<int> alive = life;
  RunOnMain([this, alive] {
    if (!alive.expired()) Flush();
  });
}

void App::Impl::Flush() {
  std::string batch = "[";
  {
    std::lock_guard lk(evMu);
    flushScheduled = false;
    if (!pageListening || batchInFlight || events.empty() || !view) return;
    size_t n = 0;
    while (!events.empty() && n < kBatchEvents && batch.size() < kBatchBytes) {
      if (n++) batch.push_back(',');
      batch += events.front();
      events.pop_front();
    }
    batchInFlight = true;
  }
  batch.push_back(']');

  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "batch", g_variant_new_string(batch.c_str()));
  GVariant* args = g_variant_builder_end(&b);

  struct Done {
    App::Impl* self;
    std::weak_ptr<int> alive;
  };
  auto* done = new Done{this, life};
  static constexpr char kBody[] = "window.__orvestaReceive(batch);";
  webkit_web_view_call_async_javascript_function(
      view, kBody, -1, args, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Done> d(static_cast<Done*>(data));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (v) g_object_unref(v);
        if (d->alive.expired()) {
          if (err) g_error_free(err);
          return;
        }
        if (err) {
          d->self->log->Warn("shell: events not delivered", {A("err", err->message)});
          g_error_free(err);
        }
        {
          std::lock_guard lk(d->self->evMu);
          d->self->batchInFlight = false;
        }
        d->self->ScheduleFlush();
      },
      done);
}

void App::Impl::StopCalls() {
  quitting = true;
  runCancel(NewErr("quitting"));
  if (pool) pool->Stop();
}

void App::Emit(std::string_view name, std::string dataJson) {
  std::string ev = "{\"name\":";
  ev += nlohmann::json(std::string(name)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  ev += ",\"data\":";
  ev += dataJson.empty() ? "null" : dataJson;
  ev += "}";
  bool dropped = false;
  {
    std::lock_guard lk(impl_->evMu);
    if (!impl_->pageListening && impl_->events.size() >= impl_->o.maxHeldEvents) {
      impl_->events.pop_front();
      dropped = impl_->droppedEvents++ == 0;
    }
    impl_->events.push_back(std::move(ev));
  }
  if (dropped) {
    impl_->log->Warn("shell: events dropped while no page listens",
                     {A("held", static_cast<long long>(impl_->o.maxHeldEvents))});
  }
  impl_->ScheduleFlush();
}

std::string App::CurrentToken() const { return impl_->token; }

}  // namespace orvesta::shell
