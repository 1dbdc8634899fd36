// The web view: its web context, settings and start page, and its signals
// (the navigation and permission policy, load progress, new windows, the
// context menu, the web process ending).
#include <string>

#include "base/log.h"
#include "shell/impl.h"
#include "shell/page_recovery.h"

namespace orvesta::shell {

namespace {

// Builds the embedded web view and decides what it may load. BuildView prepares the data
// directories, the web context with its sandbox, the scheme, the bridge and the settings, creates
// the view, connects the handlers and only then starts the first load. From there the handlers get
// the App::Impl as their user data: OnDecidePolicy sorts each navigation and renews the page
// token, while OnLoadChanged and OnWebProcessGone drive the window and the page recovery.
// BuildView may run before a window exists, so the committed flag carries a finished commit over
// to BuildWindow.
std::string JoinPath(const char* base, std::initializer_list<const char*> parts) {
  // A null base counts as empty, so the result then begins with the slash of the first part.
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
  // Copied out because the strings belong to the GUri, which is released before the checks below.
  std::string path = g_uri_get_path(u) ? g_uri_get_path(u) : "";
  bool hasUser = g_uri_get_userinfo(u) != nullptr;
  int port = g_uri_get_port(u);
  g_uri_unref(u);
  // GLib reports -1 when the URI names no port.
  if (hasUser || port != -1) return false;
  // This has to come before the suffix test: "/api/x.html" is refused although it ends in .html,
  // while "/apidocs.html" goes on and is accepted.
  if (path.starts_with("/api/") || path == "/api") return false;
  return path == "/" || path.ends_with(".html");
}

bool IsFrameDocument(const std::string& uri) { return uri == "about:srcdoc" || uri == "about:blank"; }

std::string WithoutFragment(const std::string& uri) {
  auto hash = uri.find('#');
  return hash == std::string::npos ? uri : uri.substr(0, hash);
}

// Every path settles the decision with use or ignore and returns TRUE, which tells WebKit that it
// is handled and keeps the default handler from deciding again.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer self) {
  auto* d = static_cast<App::Impl*>(self);
  // Response decisions must leave here, since the cast to a navigation decision further down holds
  // only for the other two types.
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
  // Tested before the address is looked at, so even one of the app's own pages cannot open in a
  // second window.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    d->log->Warn("shell: new window refused", {A("uri", uri)});
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Frames may show only what the page writes into them. Frames to any
  // URL are refused by the frame policy the window adds to every page.
  if (IsFrameDocument(uri)) {
    // Accepted without NewToken: the main document stays, and so does its token.
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (IsAppPage(uri)) {
    // Null before the first load, which then counts as a new document and gets its token.
    const char* current = webkit_web_view_get_uri(d->view);
    bool sameDocument = current && WithoutFragment(current) == WithoutFragment(uri) &&
                        uri.find('#') != std::string::npos &&
                        webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_RELOAD;
    // A new document gets a new token, injected before its first script.
    if (!sameDocument) d->NewToken();
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Whatever matched none of the cases above ends here, other schemes and web addresses included.
  d->log->Warn("shell: navigation refused", {A("uri", uri)});
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
  auto* d = static_cast<App::Impl*>(self);
  if (ev == WEBKIT_LOAD_STARTED) {
    // Runs at the start of a load, before the commit, so the state of the old page is dropped
    // before the new one takes over.
    d->PageGone();
  } else if (ev == WEBKIT_LOAD_COMMITTED) {
    d->log->Info("shell: page committed", {A("ms", MsSinceProcessStart())});
    // Set even when there is no window yet. ShowWindow then returns without effect, and
    // BuildWindow reads this flag to show the window at once instead of starting its timer.
    d->committed = true;
    d->recovery->OnCommitted();
    d->ShowWindow("page committed");
  } else if (ev == WEBKIT_LOAD_FINISHED) {
    d->log->Info("shell: page loaded", {A("uri", webkit_web_view_get_uri(d->view)), A("ms", MsSinceProcessStart())});
  }
}

// Notifications are granted without asking the user; every other kind is denied. TRUE marks the
// request as answered.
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

// Returning null tells WebKit that no view was made, so the page's request for a window comes to
// nothing. OnDecidePolicy refuses the same wish at the policy stage.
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
  // The walk goes over a copy of the list because webkit_context_menu_remove changes the menu's
  // own list, which would break the iteration.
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
      // Separators and custom items land here too, as their action is none of the listed ones. An
      // action added by a newer WebKit is likewise removed until it is listed.
      default:
        webkit_context_menu_remove(menu, it);
    }
  }
  // Frees only the copied list cells; the items still belong to the menu.
  g_list_free(items);
  return webkit_context_menu_get_n_items(menu) == 0;  // nothing left: no menu
}

void OnWebProcessGone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* d = static_cast<App::Impl*>(self);
  // If the process ends before the first commit, the window is still hidden, and this shows it
  // without waiting for the timer. Once the window is shown the call does nothing.
  d->ShowWindow("web process ended");
  d->recovery->OnEnded(reason);
}

}  // namespace

// Returns a new reference that the caller must release; BuildView does so once the view holds the
// settings.
WebKitSettings* NewViewSettings(bool consoleToStdout) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_modal_dialogs(settings, FALSE);
  // Without the page cache, going back loads the page again instead of reviving a suspended copy.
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

// Must run before the context starts its first web process, because WebKit does not apply the
// sandbox to a running one. The result says whether the sandbox was switched on, and BuildView
// logs a warning if not.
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
  // Mode 0700 keeps other users out of the directories created here; one that already exists keeps
  // its mode.
  g_mkdir_with_parents(dataDir.c_str(), 0700);
  g_mkdir_with_parents(cacheDir.c_str(), 0700);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", dataDir.c_str(), "base-cache-directory", cacheDir.c_str(), nullptr);
  // The context takes its own reference to the data manager, so the local one can be dropped right
  // after.
  web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  const auto probing = std::chrono::steady_clock::now();
  // Takes the result of a probe started earlier, waiting if it is still running, or else probes
  // here. The logged took_ms is therefore the time spent at this point, not always the length of
  // the probe.
  SandboxSupport sb = sandboxProbe.valid() ? sandboxProbe.get() : ProbeSandbox();
  log->Info("shell: sandbox probed",
            {A("available", sb.available),
             A("took_ms", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - probing)
                                                .count()))});
  sandboxed = ConfigureWebContext(web, sb);
  if (!sandboxed) log->Warn("shell: web process runs without its sandbox", {A("reason", sb.reason)});
  // Connected before the view exists so that the first web process is logged too. The signal comes
  // again for each later process, such as one started after a crash.
  g_signal_connect(web, "initialize-web-extensions", G_CALLBACK(+[](WebKitWebContext*, gpointer self) {
                     static_cast<App::Impl*>(self)->log->Info("shell: web process starting",
                                                              {A("ms", MsSinceProcessStart())});
                   }),
                   this);
  InstallScheme();

  // The content manager has to exist before InstallBridge and before the view, which accepts it
  // and the context only at construction.
  ucm = webkit_user_content_manager_new();
  InstallBridge();

  WebKitSettings* settings = NewViewSettings(o.consoleToStdout);
  if (DrawsInSoftware()) log->Info("shell: no GPU render node; the page is drawn in software");

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", ucm,
                                      "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(ucm);  // the view holds it
  // A near-white of 250 out of 255 per channel, visible until the page paints itself.
  GdkRGBA bg{250 / 255.0, 250 / 255.0, 250 / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &bg);
  // Dropped files do nothing: the view takes no drops at all.
  gtk_drag_dest_unset(GTK_WIDGET(view));

  // The handlers are connected before the load below, so the first navigation already passes
  // OnDecidePolicy and gets its token. They carry this as data, by which the window's destroy
  // handler disconnects them.
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(OnPermission), this);
  g_signal_connect(view, "create", G_CALLBACK(OnCreate), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(OnContextMenu), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(OnWebProcessGone), this);
  // Works on the context rather than the view, so it cancels a download however it was started,
  // including one that never came up as a policy decision.
  g_signal_connect(web, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* dl, gpointer) {
                     webkit_download_cancel(dl);
                   }),
                   nullptr);
  // The view holds a reference of its own until the window takes it.
  g_object_ref_sink(view);

  // The start address is subject to OnDecidePolicy like any other: a startPath that IsAppPage
  // rejects, such as one under "/api/", would leave the view without a page.
  std::string start = std::string(kOrigin) + (o.startPath.empty() ? "/" : o.startPath);
  webkit_web_view_load_uri(view, start.c_str());
}

}  // namespace orvesta::shell
