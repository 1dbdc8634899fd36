// The window's state, shared by its source files. Not part of the API.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/pool.h"
#include "shell/shell.h"

namespace orvesta::shell {

// Runs `fn` on the main thread (at once when already there).
void RunOnMain(std::function<void()> fn);
// Runs `fn` on the main thread and waits for it.
void RunOnMainSync(const std::function<void()>& fn);
bool OnMainThread();
// Milliseconds since ProcessStart(), for the start's log lines.
long long MsSinceProcessStart();

// The policy the window adds to every page it serves, beside the page's own:
// no frame may show anything but about:srcdoc and about:blank, and no page
// of ours may be shown inside a frame.
inline constexpr std::string_view kFramePolicy =
    "frame-src 'none'; child-src 'none'; object-src 'none'; frame-ancestors 'none'";

class PageRecovery;

struct App::Impl {
  Options o;
  std::shared_ptr<Logger> log;

  GtkApplication* gapp = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  bool registered = false;
  bool ran = false;
  bool sandboxed = false;
  int activations = 0;
  bool mapLogged = false;
  // The window is shown once the page has committed (so that it maps with
  // the page about to paint rather than blank), or after kShowAnywayMs.
  bool shown = false;
  bool committed = false;
  guint showTimer = 0;
  static constexpr guint kShowAnywayMs = 1500;
  void ShowWindow(const char* why);
  void CancelShowTimer();
  void CloseWindow();
  // Started when the application is registered as the first instance.
  std::future<SandboxSupport> sandboxProbe;
  guint signalSources[2] = {0, 0};

  // The whole run's context: cancelled at quit.
  Context runCtx;
  CancelFunc runCancel;

  // Page loads (main thread). The token of the page now shown; a message
  // without it is refused. Every main-frame load gets a new token and a new
  // context that its calls derive from.
  std::string token;
  uint64_t load = 0;
  Context loadCtx;
  CancelFunc loadCancel;
  std::map<std::string, CancelFunc> calls;  // callId -> cancel, this load's
  bool firstAnswerLogged = false;
  int marksLogged = 0;  // the page's timing marks logged for this load

  // Events (any thread). Held until the page asks for them; then sent in
  // batches, one batch in flight at a time, so that order holds.
  std::mutex evMu;
  std::deque<std::string> events;  // each {"name":...,"data":...}
  bool pageListening = false;
  bool flushScheduled = false;
  bool batchInFlight = false;
  uint64_t droppedEvents = 0;

  std::unique_ptr<Pool> pool;
  // Closures posted to the main thread hold a weak reference to this and
  // do nothing once the window is destroyed.
  std::shared_ptr<int> life = std::make_shared<int>(0);
  std::atomic<bool> quitting{false};

  // Closing the window (main thread): the page is asked to finish first;
  // the window goes when it has answered or quitWait has passed.
  enum class Closing { Open, Asking, Ready };
  Closing closing = Closing::Open;
  GCancellable* askCancel = nullptr;
  guint askTimer = 0;
  std::chrono::steady_clock::time_point askStarted;
  // Whether the window must stay for now (the delete-event's answer).
  bool HoldClose();
  // Ends the wait (at most once) and closes the window.
  void CloseNow();

  // Restarts the page when its web process ends (page_recovery.cpp); the
  // next page load is told that it is such a restart.
  std::unique_ptr<PageRecovery> recovery;
  bool restartingPage = false;

  // Sends a menu's event (set by Run).
  std::function<void(const char*)> emitter;
  void EmitFromMenu(const char* name);

  explicit Impl(Options opts);
  ~Impl();

  // Messages of the page that came before the start-up hook had run, held
  // until it has (main thread).
  bool callsOpen = false;
  std::vector<std::pair<JSCValue*, WebKitScriptMessageReply*>> held;
  void OpenCalls();
  void DropHeldMessages();

  // view.cpp: the web context and the view, with the start page loading;
  // no window.
  void BuildView();
  // window.cpp: the window around the view (built first when not yet).
  void BuildWindow();
  // menus.cpp
  void BuildMenus();
  // app.cpp
  void Activate();

  // bridge.cpp
  void InstallBridge();
  void NewToken();
  void PageGone();
  void OnMessage(JSCValue* value, WebKitScriptMessageReply* reply);
  void StartCall(const std::string& callId, uint32_t id, std::string body, WebKitScriptMessageReply* reply,
                 JSCContext* jsc);
  void ScheduleFlush();
  void Flush();
  void StopCalls();

  // scheme.cpp
  void InstallScheme();
  void OnSchemeRequest(WebKitURISchemeRequest* req);
};

}  // namespace orvesta::shell
