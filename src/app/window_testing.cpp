/*
 * Builds the pieces a window test needs to run the real shell on the service layer, and drives the
 * page once it is up. WireServices makes the configuration folder and the log, and WindowOptions
 * then ties the window's callbacks to the services, which it reaches through free functions, so no
 * service object is passed along. MessageRow and ReaderShows only return script text for the
 * caller to evaluate, while FocusPage and TypeIntoNewSheet act on a running window.
 */
#include "window_testing.h"

#include <cstdlib>
#include <filesystem>

#include <gtk/gtk.h>

#include "base/text.h"
#include "input.h"
#include "services/methods.h"
#include "services/services.h"
#include "testpage.h"

namespace orvesta::app_testing {

using namespace std::chrono_literals;
using nlohmann::json;
namespace t = orvesta::shell::testing;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

uint32_t MethodId(std::string_view serviceAndMethod) {
  // The hash of the prefix is the starting state for the name, so the id covers both without
  // joining them into one string.
  return Fnv1a32(serviceAndMethod, Fnv1a32(services::kMethodPrefix));
}

json AccountInput(const fixtures::Login& login, const std::string& name) {
  return {
      {"id", ""},
      {"name", name},
      {"email", login.user + "@example.com"},
      {"displayName", name},
      {"aliases", json::array()},
      {"color", ""},
      {"preset", "custom"},
      {"imap",
       {{"host", fixtures::Dovecot().Get("IMAP_HOST")},
        {"port", fixtures::Dovecot().Port("IMAP_PORT")},
        {"security", "starttls"},
        {"username", login.user}}},
      {"smtp",
       {{"host", fixtures::Smtp().Get("SMTP_HOST")},
        {"port", fixtures::Smtp().Port("SMTP_STARTTLS_PORT")},
        {"security", "starttls"},
        {"username", login.user}}},
      {"auth", "password"},
      {"secretBackend", ""},
      {"roles", {{"sent", ""}, {"drafts", ""}, {"trash", ""}, {"junk", ""}, {"archive", ""}}},
      {"skipSentAppend", false},
      {"initialWindow", 0},
      {"pollIntervalSec", 0},
      {"enabled", true},
      {"position", 0},
      {"createdAt", 0},
      {"imapPassword", login.password},
      {"smtpPassword", ""},
  };
}

Wired WireServices(const std::string& session) {
  Wired w{session + "/config", std::make_shared<MemoryLogger>(), ""};
  std::filesystem::create_directories(w.config);
  auto wired = services::Wire({.configDir = w.config, .log = w.log});
  // A failure is reported as "step: message" in `error`; the folder and the log are still
  // returned, so a test can look into them.
  if (!wired) w.error = wired.error().step + ": " + wired.error().err.Message();
  return w;
}

shell::Options WindowOptions(const std::shared_ptr<MemoryLogger>& log, json input, std::string* saved,
                             std::function<void(std::string_view)> onCall) {
  shell::Options o;
  o.unique = false;
  o.assets = shell::EmbeddedAssets();
  o.pagePolicy = services::PagePolicy();
  o.log = log;
  o.consoleToStdout = true;
  o.call = [onCall = std::move(onCall)](const Context& ctx, std::string_view body) {
    // The observer runs before the service does, so it sees a call's body even when that call then
    // fails.
    if (onCall) onCall(body);
    return services::Call(ctx, body);
  };
  o.route = [](const Context& ctx, const shell::RouteRequest& r) {
    services::HttpResponse resp = services::ServeHTTP(ctx, {r.method, r.path, r.rawQuery});
    return shell::RouteResponse{resp.write, resp.status, std::move(resp.headers), std::move(resp.body)};
  };
  // `saved` is kept as a bare pointer, so the string must outlive the start-up callback.
  o.startup = [input = std::move(input), saved](const Context& ctx) -> Status {
    // When the services do not start, the account is not saved and `*saved` keeps its old value.
    if (Status st = services::ServiceStartup(ctx); !st) return st;
    *saved = services::Call(ctx, json{{"id", MethodId("AccountService.Save")}, {"args", {input}}}.dump());
    return {};
  };
  o.shutdown = [] { (void)services::ServiceShutdown(); };
  return o;
}

Result<std::string> QuietShell::SaveFileDialog(const Context&, const SaveDialogOptions&) {
  return Fail(NewErr("no dialogs here"));
}

Result<std::vector<std::string>> QuietShell::OpenFileDialog(const Context&, const OpenDialogOptions&) {
  return Fail(NewErr("no dialogs here"));
}

void QuietShell::Emit(std::string_view name, const model::Json& data) {
  // Without the replace handler, dump would throw on text that is not valid UTF-8.
  app_.Emit(name, data.dump(-1, ' ', false, model::Json::error_handler_t::replace));
}

void FocusPage(shell::App& app) {
  t::OnMainThread([&] {
    gtk_window_present(GTK_WINDOW(app.Window()));
    gtk_widget_grab_focus(GTK_WIDGET(app.View()));
  });
}

std::string MessageRow(const std::string& subject) {
  // Dumping the subject as JSON gives a quoted and escaped script literal. The match is by
  // substring, so "Report 1" also finds "Report 10"; with no match the expression is undefined.
  return "Array.from(document.querySelectorAll('.msg-row')).find(function (r) { return r.textContent.indexOf(" +
         json(subject).dump() + ") >= 0; })";
}

std::string ReaderShows(const std::string& subject) {
  return "var h = document.querySelector('.reader-subject'); return !!h && h.textContent === " + json(subject).dump() +
         ";";
}

std::string TypeIntoNewSheet(shell::App& app, const std::string& text) {
  auto js = [&](const std::string& body) { return t::EvalInPage(app, body, 20s); };
  js("document.querySelector('.new-message').click(); return 1;");
  // The sheet takes the account once the accounts are known.
  if (!t::WaitUntil(
          [&] { return js("var s = document.querySelector('.compose-sheet select'); return !!s && s.value !== '';") ==
                       "true"; },
          30s)) {
    return "no sheet with an account";
  }
  // Typed keys go to the focused window, so the window needs the focus before the body takes it
  // inside the page.
  FocusPage(app);
  if (js("var b = document.querySelector('.compose-body'); b.focus(); return document.activeElement === b;") !=
      "true") {
    return "the sheet's body took no focus";
  }
  if (!t::TypeText(text)) return "the text was not typed";
  return "";
}

}  // namespace orvesta::app_testing
