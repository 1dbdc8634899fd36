// The application, its window and web view, the menus, the navigation and
// permission policy, the dialogs and opening files and links.
#include <EGL/egl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "shell/impl.h"
#include "shell/page_recovery.h"

namespace orvesta::shell {

std::chrono::steady_clock::time_point ProcessStart() {
  static const auto start = std::chrono::steady_clock::now();
  return start;
}
namespace {
// Reads the clock as early as static initialisation allows.
[[maybe_unused]] const auto kTouchStart = ProcessStart();

struct Closure {
  std::function<void()> fn;
};
gboolean RunClosure(gpointer p) {
  static_cast<Closure*>(p)->fn();
  return G_SOURCE_REMOVE;
}
void FreeClosure(gpointer p) { delete static_cast<Closure*>(p); }

std::string JoinPath(const char* base, std::initializer_list<const char*> parts) {
  std::string out = base ? base : "";
  for (const char* p : parts) {
    out += "/";
    out += p;
  }
  return out;
}

// The page's own pages: "/" and HTML files of the origin, never the route.
bool IsAppPage(const std::string& uri) {
  constexpr std::string_view prefix = "orvesta://app/";
  if (!uri.starts_with(prefix)) return false;
  GUri* u = g_uri_parse(uri.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!u) return false;
  std::string path = g_uri_get_path(u) ? g_uri_get_path(u) : "";
  bool hasUser = g_uri_get_userinfo(u) != nullptr;
  int port = g_uri_get_port(u);
  g_uri_unref(u);
  if (hasUser || port != -1) return false;
  if (path.starts_with("/api/") || path == "/api") return false;
  return path == "/" || path.ends_with(".html");
}

// Whether a GPU render node is usable. Without one (a virtual X server,
// a remote session) WebKit's accelerated renderer shows an empty window, so
// the view then draws in software.
bool HaveRenderNode() {
  GDir* d = g_dir_open("/dev/dri", 0, nullptr);
  if (!d) return false;
  bool found = false;
  while (const char* name = g_dir_read_name(d)) {
    if (g_str_has_prefix(name, "renderD") && access((std::string("/dev/dri/") + name).c_str(), R_OK | W_OK) == 0) {
      found = true;
      break;
    }
  }
  g_dir_close(d);
  return found;
}

// Keeps OpenGL out of this process. Without a GPU, Mesa's driver is its
// software renderer, and loading it maps LLVM (about 50 MB resident per
// process). The window needs none of it when the page is drawn in software:
// the web process paints into shared memory and the toolkit shows that with
// cairo. The toolkit's GLX set-up is turned off, and the EGL loader is made
// to find no driver for this process. It reads its list once, so the list is
// read here with an empty one and the variable restored: the web process,
// which cannot start without EGL, is started with the user's environment.
void KeepGLOutOfThisProcess() {
  setenv("GDK_GL", "disable", 0);
  constexpr const char* kVendors = "__EGL_VENDOR_LIBRARY_FILENAMES";
  const char* was = getenv(kVendors);
  std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  setenv(kVendors, "/nonexistent/orvesta-no-egl-vendor.json", 1);
  eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (saved) {
    setenv(kVendors, saved->c_str(), 1);
  } else {
    unsetenv(kVendors);
  }
}

}  // namespace

void PrepareEnvironment() {
  if (HaveRenderNode()) return;
  // Without a GPU render node the page is drawn in software (see the
  // settings below), and WebKit's DMA-BUF renderer only adds start-up work:
  // the page commits and paints 150-200 ms later with it. A value the user
  // set stays.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  KeepGLOutOfThisProcess();
}

namespace {

bool IsFrameDocument(const std::string& uri) { return uri == "about:srcdoc" || uri == "about:blank"; }

std::string WithoutFragment(const std::string& uri) {
  auto hash = uri.find('#');
  return hash == std::string::npos ? uri : uri.substr(0, hash);
}

}  // namespace

bool OnMainThread() { return g_main_context_is_owner(g_main_context_default()); }

void RunOnMain(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, RunClosure, new Closure{std::move(fn)}, FreeClosure);
}

void RunOnMainSync(const std::function<void()>& fn) {
  if (OnMainThread()) {
    fn();
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  RunOnMain([&] {
    fn();
    std::lock_guard lk(mu);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return done; });
}

SandboxSupport ProbeSandbox() {
  gchar* bwrap = g_find_program_in_path("bwrap");
  if (!bwrap) return {false, "bubblewrap (bwrap) is not installed"};
  const gchar* argv[] = {bwrap, "--ro-bind", "/", "/", "--unshare-all", "--die-with-parent", "true", nullptr};
  gint status = 0;
  GError* err = nullptr;
  gboolean ok = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                             static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                             nullptr, nullptr, nullptr, &status, &err);
  g_free(bwrap);
  if (!ok) {
    std::string why = err ? err->message : "bwrap failed to start";
    if (err) g_error_free(err);
    return {false, why};
  }
  if (!g_spawn_check_wait_status(status, nullptr)) {
    return {false, "bwrap cannot create namespaces here (unprivileged user namespaces off?)"};
  }
  return {true, ""};
}

App::Impl::Impl(Options opts) : o(std::move(opts)) {
  log = o.log ? o.log : DiscardLogger();
  std::tie(runCtx, runCancel) = WithCancel(Context::Background());
  std::tie(loadCtx, loadCancel) = WithCancel(runCtx);
  pool = std::make_unique<Pool>(o.workers, o.maxQueuedCalls);
  recovery = std::make_unique<PageRecovery>(*this);
}

App::Impl::~Impl() = default;

App::App(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {
  auto* d = impl_.get();
  GApplicationFlags flags = d->o.unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE;
  d->gapp = gtk_application_new(d->o.appId.c_str(), flags);
  if (!d->o.description.empty()) {
    g_application_set_option_context_summary(G_APPLICATION(d->gapp), d->o.description.c_str());
  }
  static std::once_flag named;
  std::call_once(named, [&] { g_set_application_name(d->o.title.c_str()); });
  g_signal_connect_swapped(d->gapp, "activate", G_CALLBACK(+[](App::Impl* self) { self->Activate(); }), d);
  // SIGTERM and SIGINT close the window as the user does. Caught from here
  // on; they act once the window runs.
  auto onSignal = +[](gpointer p) -> gboolean {
    static_cast<App*>(p)->Quit();
    return G_SOURCE_CONTINUE;
  };
  d->signalSources[0] = g_unix_signal_add(SIGTERM, onSignal, this);
  d->signalSources[1] = g_unix_signal_add(SIGINT, onSignal, this);
}

App::~App() {
  auto* d = impl_.get();
  for (guint id : d->signalSources) {
    if (id) g_source_remove(id);
  }
  if (d->askTimer) g_source_remove(d->askTimer);
  if (d->askCancel) {
    g_cancellable_cancel(d->askCancel);
    g_object_unref(d->askCancel);
  }
  d->life.reset();
  d->StopCalls();
  d->DropHeldMessages();
  if (d->window) {
    gtk_widget_destroy(d->window);
  } else if (d->view) {
    // Loaded but never shown.
    g_signal_handlers_disconnect_by_data(d->view, d);
    g_signal_handlers_disconnect_by_data(d->ucm, d);
    gtk_widget_destroy(GTK_WIDGET(d->view));
    g_object_unref(d->view);
  }
  if (d->web) g_object_unref(d->web);
  if (d->gapp) {
    g_signal_handlers_disconnect_by_data(d->gapp, d);
    g_object_unref(d->gapp);
  }
}

Result<bool> App::Register() {
  auto* d = impl_.get();
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(d->gapp), nullptr, &err)) {
    std::string msg = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return Fail(Errf("register {}: {}", d->o.appId, msg));
  }
  d->registered = true;
  if (!g_application_get_is_remote(G_APPLICATION(d->gapp))) {
    // The first instance: whether the sandbox works here is asked now, so
    // that the answer is ready when the web process starts.
    d->sandboxProbe = std::async(std::launch::async, ProbeSandbox);
  }
  if (g_application_get_is_remote(G_APPLICATION(d->gapp))) {
    // The running instance shows its window; this one ends.
    g_application_activate(G_APPLICATION(d->gapp));
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(d->gapp));
    if (bus) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    return true;
  }
  return false;
}

void App::Impl::Activate() {
  ++activations;
  if (!window) return;  // a start that arrived before the window exists
  // The program's own start shows the window when its page has committed.
  if (activations == 1 && !shown) return;
  if (activations > 1) log->Info("shell: another start handed over; showing the window");
  shown = true;
  CancelShowTimer();
  gtk_window_deiconify(GTK_WINDOW(window));
  gtk_window_present(GTK_WINDOW(window));
}

void App::Present() { impl_->Activate(); }

void App::Impl::BuildMenus() {
  struct Act {
    const char* name;
    void (*fn)(App::Impl*);
  };
  static const Act acts[] = {
      {"new-message", [](App::Impl* s) { s->EmitFromMenu("ui:new-message"); }},
      {"undo", [](App::Impl* s) { webkit_web_view_execute_editing_command(s->view, WEBKIT_EDITING_COMMAND_UNDO); }},
      {"redo", [](App::Impl* s) { webkit_web_view_execute_editing_command(s->view, WEBKIT_EDITING_COMMAND_REDO); }},
      {"cut", [](App::Impl* s) { webkit_web_view_execute_editing_command(s->view, WEBKIT_EDITING_COMMAND_CUT); }},
      {"copy", [](App::Impl* s) { webkit_web_view_execute_editing_command(s->view, WEBKIT_EDITING_COMMAND_COPY); }},
      {"paste", [](App::Impl* s) { webkit_web_view_execute_editing_command(s->view, WEBKIT_EDITING_COMMAND_PASTE); }},
      {"select-all",
       [](App::Impl* s) { webkit_web_view_execute_editing_command(s->view, WEBKIT_EDITING_COMMAND_SELECT_ALL); }},
      {"minimize", [](App::Impl* s) { gtk_window_iconify(GTK_WINDOW(s->window)); }},
      {"zoom",
       [](App::Impl* s) {
         if (gtk_window_is_maximized(GTK_WINDOW(s->window))) {
           gtk_window_unmaximize(GTK_WINDOW(s->window));
         } else {
           gtk_window_maximize(GTK_WINDOW(s->window));
         }
       }},
      {"close", [](App::Impl* s) { s->CloseWindow(); }},
  };
  using Holder = std::pair<const Act*, App::Impl*>;
  for (const Act& a : acts) {
    GSimpleAction* action = g_simple_action_new(a.name, nullptr);
    auto* holder = new Holder(&a, this);
    auto onActivate = +[](GSimpleAction*, GVariant*, gpointer p) {
      auto* h = static_cast<Holder*>(p);
      if (h->second->window) h->first->fn(h->second);
    };
    g_signal_connect_data(action, "activate", G_CALLBACK(onActivate), holder,
                          [](gpointer p, GClosure*) { delete static_cast<Holder*>(p); }, GConnectFlags(0));
    g_action_map_add_action(G_ACTION_MAP(gapp), G_ACTION(action));
    g_object_unref(action);
  }

  auto accel = [this](const char* action, const char* key) {
    const char* accels[] = {key, nullptr};
    gtk_application_set_accels_for_action(gapp, action, accels);
  };
  accel("app.new-message", "<Primary>n");
  accel("app.minimize", "<Primary>m");
  accel("app.close", "<Primary>w");

  GMenu* bar = g_menu_new();
  GMenu* file = g_menu_new();
  g_menu_append(file, "New Message", "app.new-message");
  g_menu_append_submenu(bar, "File", G_MENU_MODEL(file));

  // The editing keys stay the web view's own (so text fields behave as
  // everywhere); the menu shows them and runs the same commands.
  GMenu* edit = g_menu_new();
  GMenu* undo = g_menu_new();
  auto item = [](GMenu* m, const char* label, const char* action, const char* shownAccel) {
    GMenuItem* it = g_menu_item_new(label, action);
    if (shownAccel) g_menu_item_set_attribute(it, "accel", "s", shownAccel);
    g_menu_append_item(m, it);
    g_object_unref(it);
  };
  item(undo, "Undo", "app.undo", "<Primary>z");
  item(undo, "Redo", "app.redo", "<Primary><Shift>z");
  GMenu* clip = g_menu_new();
  item(clip, "Cut", "app.cut", "<Primary>x");
  item(clip, "Copy", "app.copy", "<Primary>c");
  item(clip, "Paste", "app.paste", "<Primary>v");
  item(clip, "Select All", "app.select-all", "<Primary>a");
  g_menu_append_section(edit, nullptr, G_MENU_MODEL(undo));
  g_menu_append_section(edit, nullptr, G_MENU_MODEL(clip));
  g_menu_append_submenu(bar, "Edit", G_MENU_MODEL(edit));

  GMenu* win = g_menu_new();
  g_menu_append(win, "Minimise", "app.minimize");
  g_menu_append(win, "Zoom", "app.zoom");
  g_menu_append(win, "Close", "app.close");
  g_menu_append_submenu(bar, "Window", G_MENU_MODEL(win));

  gtk_application_set_menubar(gapp, G_MENU_MODEL(bar));
  for (GMenu* m : {bar, file, edit, undo, clip, win}) g_object_unref(m);
}

void App::Impl::EmitFromMenu(const char* name) {
  if (emitter) emitter(name);
}

namespace {

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer self) {
  auto* d = static_cast<App::Impl*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(r)) {
      // Nothing is ever downloaded.
      WebKitURIResponse* resp = webkit_response_policy_decision_get_response(r);
      d->log->Warn("shell: download refused", {A("uri", webkit_uri_response_get_uri(resp))});
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    d->log->Warn("shell: new window refused", {A("uri", uri)});
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Frames may show only what the page writes into them. Frames to any
  // URL are refused by the frame policy the window adds to every page.
  if (IsFrameDocument(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (IsAppPage(uri)) {
    const char* current = webkit_web_view_get_uri(d->view);
    bool sameDocument = current && WithoutFragment(current) == WithoutFragment(uri) &&
                        uri.find('#') != std::string::npos &&
                        webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_RELOAD;
    // A new document gets a new token, injected before its first script.
    if (!sameDocument) d->NewToken();
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  d->log->Warn("shell: navigation refused", {A("uri", uri)});
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

long long MsSinceProcessStart() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ProcessStart())
      .count();
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
  auto* d = static_cast<App::Impl*>(self);
  if (ev == WEBKIT_LOAD_STARTED) {
    d->PageGone();
  } else if (ev == WEBKIT_LOAD_COMMITTED) {
    d->log->Info("shell: page committed", {A("ms", MsSinceProcessStart())});
    d->committed = true;
    d->recovery->OnCommitted();
    d->ShowWindow("page committed");
  } else if (ev == WEBKIT_LOAD_FINISHED) {
    d->log->Info("shell: page loaded", {A("uri", webkit_web_view_get_uri(d->view)), A("ms", MsSinceProcessStart())});
  }
}

gboolean OnPermission(WebKitWebView*, WebKitPermissionRequest* req, gpointer self) {
  auto* d = static_cast<App::Impl*>(self);
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(req)) {
    webkit_permission_request_allow(req);
  } else {
    d->log->Info("shell: permission refused", {A("kind", G_OBJECT_TYPE_NAME(req))});
    webkit_permission_request_deny(req);
  }
  return TRUE;
}

GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  auto* d = static_cast<App::Impl*>(self);
  d->log->Warn("shell: new window refused",
               {A("uri", webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)))});
  return nullptr;
}

gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // Keep the editing and copying items; drop navigation, downloads,
  // opening in new windows and the inspector.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* l = items; l; l = l->next) {
    auto* it = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    switch (webkit_context_menu_item_get_stock_action(it)) {
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
      case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
      case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
      case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
      case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
      case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
      case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
      case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
        break;
      default:
        webkit_context_menu_remove(menu, it);
    }
  }
  g_list_free(items);
  return webkit_context_menu_get_n_items(menu) == 0;  // nothing left: no menu
}

void OnWebProcessGone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* d = static_cast<App::Impl*>(self);
  d->ShowWindow("web process ended");
  d->recovery->OnEnded(reason);
}

}  // namespace

bool DrawsInSoftware() { return !HaveRenderNode(); }

WebKitSettings* NewViewSettings(bool consoleToStdout) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_modal_dialogs(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, consoleToStdout);
  if (DrawsInSoftware()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  return settings;
}

bool ConfigureWebContext(WebKitWebContext* web, const SandboxSupport& sandbox) {
  if (sandbox.available) webkit_web_context_set_sandbox_enabled(web, TRUE);
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return sandbox.available;
}

void App::Impl::BuildView() {
  std::string dataDir =
      o.dataDir.empty() ? JoinPath(g_get_user_data_dir(), {"Orvesta", "webdata"}) : o.dataDir;
  std::string cacheDir =
      o.cacheDir.empty() ? JoinPath(g_get_user_cache_dir(), {"Orvesta", "webcache"}) : o.cacheDir;
  g_mkdir_with_parents(dataDir.c_str(), 0700);
  g_mkdir_with_parents(cacheDir.c_str(), 0700);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", dataDir.c_str(), "base-cache-directory", cacheDir.c_str(), nullptr);
  web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  const auto probing = std::chrono::steady_clock::now();
  SandboxSupport sb = sandboxProbe.valid() ? sandboxProbe.get() : ProbeSandbox();
  log->Info("shell: sandbox probed",
            {A("available", sb.available),
             A("took_ms", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - probing)
                                                .count()))});
  sandboxed = ConfigureWebContext(web, sb);
  if (!sandboxed) log->Warn("shell: web process runs without its sandbox", {A("reason", sb.reason)});
  g_signal_connect(web, "initialize-web-extensions", G_CALLBACK(+[](WebKitWebContext*, gpointer self) {
                     static_cast<App::Impl*>(self)->log->Info("shell: web process starting",
                                                              {A("ms", MsSinceProcessStart())});
                   }),
                   this);
  InstallScheme();

  ucm = webkit_user_content_manager_new();
  InstallBridge();

  WebKitSettings* settings = NewViewSettings(o.consoleToStdout);
  if (DrawsInSoftware()) log->Info("shell: no GPU render node; the page is drawn in software");

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", ucm,
                                      "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(ucm);  // the view holds it
  GdkRGBA bg{250 / 255.0, 250 / 255.0, 250 / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &bg);
  // Dropped files do nothing: the view takes no drops at all.
  gtk_drag_dest_unset(GTK_WIDGET(view));

  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(OnPermission), this);
  g_signal_connect(view, "create", G_CALLBACK(OnCreate), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(OnContextMenu), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(OnWebProcessGone), this);
  g_signal_connect(web, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* dl, gpointer) {
                     webkit_download_cancel(dl);
                   }),
                   nullptr);
  // The view holds a reference of its own until the window takes it.
  g_object_ref_sink(view);

  std::string start = std::string(kOrigin) + (o.startPath.empty() ? "/" : o.startPath);
  webkit_web_view_load_uri(view, start.c_str());
}

void App::Impl::BuildWindow() {
  if (!view) BuildView();
  window = gtk_application_window_new(gapp);
  gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), o.width, o.height);
  GdkGeometry geo{};
  geo.min_width = o.minWidth;
  geo.min_height = o.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geo, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window), recovery->Wrap(GTK_WIDGET(view)));
  g_object_unref(view);  // the window holds it now
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     return static_cast<App::Impl*>(self)->HoldClose();
                   }),
                   this);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* d = static_cast<App::Impl*>(self);
                     // The view and its content manager may live on for a
                     // moment (pending operations); they must not call us.
                     g_signal_handlers_disconnect_by_data(d->view, d);
                     g_signal_handlers_disconnect_by_data(d->ucm, d);
                     d->CancelShowTimer();
                     d->window = nullptr;
                     d->view = nullptr;
                   }),
                   this);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* d = static_cast<App::Impl*>(self);
                     if (!d->mapLogged) d->log->Info("shell: window mapped", {A("ms", MsSinceProcessStart())});
                     d->mapLogged = true;
                     return FALSE;
                   }),
                   this);
  BuildMenus();
  gtk_widget_show_all(GTK_WIDGET(view));
  if (committed) {
    ShowWindow("page committed");
    return;
  }
  showTimer = g_timeout_add(kShowAnywayMs, +[](gpointer self) -> gboolean {
    auto* d = static_cast<App::Impl*>(self);
    d->showTimer = 0;
    d->ShowWindow("page slow to commit");
    return G_SOURCE_REMOVE;
  }, this);
}

void App::Impl::CancelShowTimer() {
  if (showTimer) g_source_remove(showTimer);
  showTimer = 0;
}

void App::Impl::ShowWindow(const char* why) {
  if (shown || !window) return;
  shown = true;
  CancelShowTimer();
  log->Info("shell: showing the window", {A("why", why), A("ms", MsSinceProcessStart())});
  gtk_widget_show(window);
}

Status App::Run() {
  auto* d = impl_.get();
  if (d->ran) return Fail(NewErr("shell: Run called twice"));
  d->ran = true;
  if (!d->registered) {
    auto r = Register();
    if (!r) return Fail(r.error());
    if (*r) return {};
  }
  d->emitter = [this](const char* name) { Emit(name, "null"); };
  d->BuildWindow();

  if (d->o.startup) {
    Status st = d->o.startup(d->runCtx);
    if (!st) {
      d->StopCalls();
      d->DropHeldMessages();
      if (d->window) gtk_widget_destroy(d->window);
      return st;
    }
  }
  d->OpenCalls();

  int rc = g_application_run(G_APPLICATION(d->gapp), 0, nullptr);

  d->StopCalls();
  if (d->window) gtk_widget_destroy(d->window);
  if (d->o.shutdown) d->o.shutdown();
  if (rc != 0) return Fail(Errf("shell: the application ended with status {}", rc));
  return {};
}

void App::LoadPage() {
  auto* d = impl_.get();
  if (d->ran || d->view) return;
  d->BuildView();
}

void App::Quit() {
  auto* d = impl_.get();
  std::weak_ptr<int> alive = d->life;
  RunOnMain([d, alive] {
    if (alive.expired()) return;
    if (d->window) {
      d->CloseWindow();
    } else {
      g_application_quit(G_APPLICATION(d->gapp));
    }
  });
}

// Closes the window as its close button would. A window not yet shown gets no
// delete event from the toolkit, so the close is held or done here.
void App::Impl::CloseWindow() {
  if (gtk_widget_get_realized(window)) {
    gtk_window_close(GTK_WINDOW(window));
  } else if (!HoldClose()) {
    gtk_widget_destroy(window);
  }
}

// Closing -------------------------------------------------------------------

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

GtkWidget* App::Window() const { return impl_->window; }
WebKitWebView* App::View() const { return impl_->view; }
bool App::Sandboxed() const { return impl_->sandboxed; }
bool App::ShowsStoppedMessage() const { return impl_->recovery->Stopped(); }
GtkWidget* App::TryAgainButton() const { return impl_->recovery->TryAgainButton(); }

// Dialogs ------------------------------------------------------------------

namespace {

struct DialogWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool accepted = false;
  std::vector<std::string> files;
  GtkFileChooserNative* dialog = nullptr;  // main thread only
};

void OnDialogResponse(GtkNativeDialog* dlg, gint response, gpointer p) {
  auto* holder = static_cast<std::shared_ptr<DialogWait>*>(p);
  auto w = *holder;
  std::vector<std::string> files;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* list = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dlg));
    for (GSList* l = list; l; l = l->next) {
      files.emplace_back(static_cast<char*>(l->data));
      g_free(l->data);
    }
    g_slist_free(list);
  }
  w->dialog = nullptr;
  g_object_unref(dlg);
  std::lock_guard lk(w->mu);
  w->done = true;
  w->accepted = response == GTK_RESPONSE_ACCEPT;
  w->files = std::move(files);
  w->cv.notify_all();
}

}  // namespace

static Result<std::vector<std::string>> RunDialog(App::Impl* d, const Context& ctx, GtkFileChooserAction action,
                                                  const std::string& title, const std::string& suggested,
                                                  bool multiple, bool createFolders) {
  if (OnMainThread()) return Fail(NewErr("shell: a dialog must not be opened on the window's thread"));
  auto w = std::make_shared<DialogWait>();
  std::weak_ptr<int> alive = d->life;
  RunOnMain([=] {
    if (alive.expired() || d->quitting.load()) {
      std::lock_guard lk(w->mu);
      w->done = true;
      w->cv.notify_all();
      return;
    }
    const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open";
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
        title.c_str(), d->window ? GTK_WINDOW(d->window) : nullptr, action, accept, "_Cancel");
    auto* chooser = GTK_FILE_CHOOSER(dlg);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    gtk_file_chooser_set_create_folders(chooser, createFolders);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!suggested.empty()) gtk_file_chooser_set_current_name(chooser, suggested.c_str());
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
    w->dialog = dlg;
    g_signal_connect_data(dlg, "response", G_CALLBACK(OnDialogResponse), new std::shared_ptr<DialogWait>(w),
                          [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<DialogWait>*>(p); },
                          GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
  });

  // Wait for the user or for the call to be cancelled.
  std::unique_lock lk(w->mu);
  auto reg = ctx.OnDone([w] {
    std::lock_guard l(w->mu);
    w->cv.notify_all();
  });
  w->cv.wait(lk, [&] { return w->done || ctx.Done(); });
  if (!w->done) {
    lk.unlock();
    RunOnMain([w] {
      // Closing it answers with a cancel, which releases the dialog.
      if (w->dialog) gtk_native_dialog_hide(GTK_NATIVE_DIALOG(w->dialog));
      if (w->dialog) gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(w->dialog));
    });
    return Fail(ctx.Err());
  }
  if (!w->accepted || w->files.empty()) return Fail(DialogCancelled());
  return w->files;
}

Result<std::string> App::SaveFileDialog(const Context& ctx, const SaveDialogOptions& o) {
  auto r = RunDialog(impl_.get(), ctx, GTK_FILE_CHOOSER_ACTION_SAVE, o.title, o.suggestedName, false,
                     o.canCreateFolders);
  if (!r) return Fail(r.error());
  return r->front();
}

Result<std::vector<std::string>> App::OpenFileDialog(const Context& ctx, const OpenDialogOptions& o) {
  return RunDialog(impl_.get(), ctx, GTK_FILE_CHOOSER_ACTION_OPEN, o.title, "", o.multiple, o.canCreateFolders);
}

// Opening files and links ----------------------------------------------------

static Status LaunchDefault(const std::string& uri) {
  Status out;
  RunOnMainSync([&] {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
      out = Fail(NewErr(err ? err->message : "no application"));
      if (err) g_error_free(err);
    }
  });
  return out;
}

Status App::OpenPath(const std::string& path) {
  GFile* f = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(f);
  std::string u = uri ? uri : "";
  g_free(uri);
  g_object_unref(f);
  return LaunchDefault(u);
}

Status App::OpenURI(const std::string& uri) { return LaunchDefault(uri); }

}  // namespace orvesta::shell
