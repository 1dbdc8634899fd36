// The desktop window: one GTK window holding a WebKit web view that shows
// the embedded interface from orvesta://app/, the bridge between the page
// and the program, menus, native file dialogs, opening files and links, and
// the single-instance rule. It knows nothing of the mail services: the
// program hands it a call handler (the page's calls), a route handler
// (/api/mail/*), the page policy and its start-up and shutdown hooks.
// May call: base.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/dialogs.h"
#include "base/error.h"
#include "base/log.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitSettings WebKitSettings;
typedef struct _WebKitWebContext WebKitWebContext;

namespace orvesta::shell {

inline constexpr std::string_view kAppId = "net.halvane.orvesta";
inline constexpr std::string_view kScheme = "orvesta";
inline constexpr std::string_view kOrigin = "orvesta://app";

// One embedded file. `data` must stay valid while the App lives.
struct Asset {
  std::string_view data;
  std::string contentType;
};
// Looks an embedded file up by its path below the origin ("/index.html",
// "/assets/app.js"). None: 404.
using AssetLookup = std::function<std::optional<Asset>(std::string_view path)>;

// The files compiled into the program (frontend/dist, or the placeholder
// page when the interface was not built).
AssetLookup EmbeddedAssets();
// The content type of a file name by its extension.
std::string ContentTypeFor(std::string_view path);

// A request below /api/mail: `path` without that prefix ("/part").
struct RouteRequest {
  std::string method;
  std::string path;
  std::string rawQuery;
};
// write=false: the request was cancelled, nothing is sent.
struct RouteResponse {
  bool write = true;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
using RouteHandler = std::function<RouteResponse(const Context&, const RouteRequest&)>;

// One call from the page. `body` is the JSON text {"id":<uint32>,"args":[...]};
// the result is the JSON text of the reply. Runs on a worker thread; `ctx` is
// cancelled when the page cancels the call, when the page goes, and at quit.
// An exception that escapes is logged as "panic" and answered as "internal".
using CallHandler = std::function<std::string(const Context& ctx, std::string_view body)>;

struct Options {
  std::string appId{kAppId};
  // Without uniqueness the application never looks for another instance
  // (tests that run several windows at once).
  bool unique = true;
  std::string title = "Orvesta";
  // One line on what the application is (the summary of its --help).
  std::string description;
  int width = 1280, height = 800, minWidth = 960, minHeight = 600;
  std::string startPath = "/";

  AssetLookup assets;
  // The content-security policy sent with index.html.
  std::string pagePolicy;
  CallHandler call;
  RouteHandler route;
  // The data the start page (index.html) carries for its first screen: JSON
  // text, empty for none. Read on a worker each time the page is served; the
  // page finds it in an inert data block (first_screen.h).
  std::function<std::string(const Context&)> firstScreen;

  // Run on the main thread before the page can call anything; a failure
  // ends Run with that error. The shutdown hook runs after the last call
  // has returned.
  std::function<Status(const Context&)> startup;
  std::function<void()> shutdown;

  std::shared_ptr<Logger> log;
  // The log file, named in the message the window shows when its page
  // keeps ending; empty: not named.
  std::string logPath;

  // Web storage and cache; empty: $XDG_DATA_HOME/Orvesta/webdata and
  // $XDG_CACHE_HOME/Orvesta/webcache.
  std::string dataDir;
  std::string cacheDir;

  // Workers that run calls, and how many calls may wait for one.
  int workers = 8;
  size_t maxQueuedCalls = 4096;
  // Events held for a page that has not asked for them yet.
  size_t maxHeldEvents = 100000;

  // The page's console messages to standard output (for tests).
  bool consoleToStdout = false;

  // How long a window that is being closed (by the user, Window > Close,
  // Ctrl+W or Quit) waits for the page to finish its work first. The page
  // is asked through window.__orvestaBeforeQuit(ms) when it defines one,
  // given this time less a margin; what it answers (a list of lines, each
  // a piece of work it could not finish) is logged. Calls keep being
  // served meanwhile. Zero: the window closes at once.
  std::chrono::milliseconds quitWait{5000};
};

// Whether the web process can run in its sandbox here, and why not.
struct SandboxSupport {
  bool available = false;
  std::string reason;
};
SandboxSupport ProbeSandbox();

class App {
 public:
  explicit App(Options opts);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Registers the application id on the session bus. True when another
  // instance holds it: that instance has been asked to show its window and
  // this process should end. Without a session bus this is always the first
  // instance. Main thread.
  Result<bool> Register();

  // Starts the web process and the start page's load without a window, so
  // that both go on while the program finishes starting; what the page
  // sends waits for the start-up hook. Only after Register said this is the
  // first instance. Main thread; optional, before Run.
  void LoadPage();

  // Creates the window (when not yet done), runs the start-up hook, loads
  // the page and runs until the application quits; then cancels and joins
  // the running calls and runs the shutdown hook. Main thread, once.
  Status Run();

  // Closes the window and quits, as the user closing it does (the page is
  // asked to finish first, within Options::quitWait). Any thread.
  void Quit();

  // Sends an event to the page; events arrive in the order of Emit calls.
  // `dataJson` is the payload's JSON text. Any thread.
  void Emit(std::string_view name, std::string dataJson);

  // Native dialogs attached to the window. Any thread but the main one;
  // they wait for the user or for ctx.
  Result<std::string> SaveFileDialog(const Context& ctx, const SaveDialogOptions& o);
  Result<std::vector<std::string>> OpenFileDialog(const Context& ctx, const OpenDialogOptions& o);

  // A file with its default application, a link with its default handler
  // (through GIO: the target is one argument, never shell text). Any thread.
  Status OpenPath(const std::string& path);
  Status OpenURI(const std::string& uri);

  // Brings the window forward: restored when minimised, shown and focused.
  // Main thread.
  void Present();

  // For tests: the window and its view (main thread; null before Run
  // created them), and whether the web process runs sandboxed.
  GtkWidget* Window() const;
  WebKitWebView* View() const;
  bool Sandboxed() const;
  // For tests: the token of the page load now current.
  std::string CurrentToken() const;
  // For tests (main thread): whether the window shows, in place of its
  // page, the message that the interface stopped; and that message's
  // button that starts it again.
  bool ShowsStoppedMessage() const;
  GtkWidget* TryAgainButton() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Process start, for the figures of the first paint.
std::chrono::steady_clock::time_point ProcessStart();

// The web view's settings and the web context's set-up (sandbox, cache
// model) as the window makes them; the window's start benchmark gives its
// control page the same. ConfigureWebContext answers whether the web
// process runs sandboxed, from the probe's answer. Main thread.
WebKitSettings* NewViewSettings(bool consoleToStdout);
bool ConfigureWebContext(WebKitWebContext* web, const SandboxSupport& sandbox);
// Whether the page is drawn in software here (no GPU render node).
bool DrawsInSoftware();

// Sets what the web engine reads from the environment. Call it first in
// main, before any thread starts (setenv is not safe beside other threads).
void PrepareEnvironment();

}  // namespace orvesta::shell
