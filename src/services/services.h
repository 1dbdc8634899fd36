// The three services bound to the window (AccountService, MailService,
// ComposeService), transport-neutral: a bound call is a JSON text in and a
// JSON text out, the part route a plain request and response, so the
// window's bridge and the loopback test host adapt the same functions.
//
// The services reach the window only through `Shell` (dialogs, opening files
// and links, the event sink); "is there a shell" means one is set. They hold
// no state of their own beyond the runtime that `Wire` sets and the list of
// temporary attachment folders made in this run.
//
// Depends on engine, store, config, secrets, siteconfig, logos, compose,
// applog, mime (the part route's character sets, decoded parts), sanitize
// (link checks), model (records, events and their JSON), base and OpenSSL
// (the page policy's hash); never on GTK, WebKit or libsoup. Methods and
// their arguments are the table in methods.def (methods.h).
#pragma once

#include <expected>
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
#include "model/json.h"
#include "siteconfig/siteconfig.h"

namespace orvesta::engine {
class Engine;
struct Options;
}  // namespace orvesta::engine
namespace orvesta::store {
class Store;
}  // namespace orvesta::store

namespace orvesta::services {

// ---- Window access ----

// The only way the services reach the window. Every function may be called
// from any thread (bound calls run on their own threads).
class Shell {
 public:
  virtual ~Shell() = default;
  // The chosen path; DialogCancelled() when the user cancels.
  virtual Result<std::string> SaveFileDialog(const Context& ctx, const SaveDialogOptions&) = 0;
  virtual Result<std::vector<std::string>> OpenFileDialog(const Context& ctx, const OpenDialogOptions&) = 0;
  virtual Status OpenPath(const std::string& path) = 0;  // a file with its default application
  virtual Status OpenURI(const std::string& uri) = 0;    // a link with its default handler
  // An event to the page; called in emit order.
  virtual void Emit(std::string_view name, const model::Json& data) = 0;
};
// Null: no shell (dialogs and opening fail "not wired", events are dropped).
void SetShell(std::shared_ptr<Shell> shell);

// ---- Start-up and shutdown ----

struct WireOptions {
  std::string configDir;  // accounts.json, cache.db, the secrets file
  // The site configuration loaded by the caller; none: the built-in copy is
  // loaded here (an unreadable built-in copy gives an empty configuration).
  std::optional<siteconfig::Config> site;
  std::shared_ptr<Logger> log;  // none: applog's default logger
  // Lets tests shorten the engine's timings before it is made.
  std::function<void(engine::Options&)> tuneEngine;
};
struct WireError {
  std::string step;  // "accounts" or "cache"
  Error err;
};
// Loads the accounts file, opens the store, makes the credential store, the
// logo resolver and the engine (events to the shell), then sets the runtime.
// Starts nothing.
std::expected<void, WireError> Wire(const WireOptions&);
// Sweeps old temporary attachments, then starts the engine
// ("services: startup"); "not wired" when Wire has not run.
Status ServiceStartup(const Context& ctx);
// Removes this run's temporary attachments, stops the engine and closes the
// store ("services: shutdown").
Status ServiceShutdown();

// ---- Calls ----

// One bound call. `body` is the JSON text {"id":<uint32>,"args":[...]}.
// Returns the JSON text {"result":<value>} or
// {"error":<MailError JSON>|null,"message":"<text>"} (error null when the
// failure carries no MailError; message always the error's text). Runs on
// the caller's thread; ctx is the call's own cancellable context.
std::string Call(const Context& ctx, std::string_view body);

// The start page's first screen: for each account its inbox's id and first
// rows, as JSON text ({"accounts":[{"id","enabled","folderId","rows"}]};
// an account without an inbox has neither of the last two); empty when the
// cache cannot be read in time.
std::string FirstScreen(const Context& ctx);

// ---- The part route ----

// path is below "/api/mail", e.g. "/part"; rawQuery without the "?".
struct HttpRequest {
  std::string method;
  std::string path;
  std::string rawQuery;
};
struct HttpResponse {
  bool write = true;  // false: the request was cancelled, send nothing
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;  // empty for HEAD
};
HttpResponse ServeHTTP(const Context& ctx, const HttpRequest& req);

// The content-security policy of index.html, for the window and the test
// host: script-src 'self' plus the hash of the reader's frame script, no
// other inline script, no eval; inline styles, data: images and fonts and
// http(s) images (which the reader's about:srcdoc frame inherits).
std::string PagePolicy();

}  // namespace orvesta::services
