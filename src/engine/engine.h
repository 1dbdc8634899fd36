// The engine: the one object through which the application reaches mail.
// It owns one session per enabled account, the composer, the sender-logo
// resolver, the account-deletion confirmation state, a lifetime context
// and one background task (outbox recovery at start, then daily cache
// eviction). Every operation the interface calls is a method here.
//
// Files: engine.cpp (construction, Start/Stop, the registry of sessions,
// the helpers every operation uses, SMTP delivery), reading.cpp (folders,
// pages, opening messages, parts, raw source, logos), actions.cpp (flags,
// delete, move, archive, empty trash, discard draft, role folders and the
// composer's queuing callbacks), search.cpp, accounts.cpp (listing,
// saving, enabling, deleting accounts, connection test, deletion
// confirmation), folder_admin.cpp (creating, deleting, ordering and
// renaming folders).
//
// Errors are MailError records carrying the account id. Operations run on
// the calling thread; server work goes through the account session's fetch
// connection. Events are emitted from the calling thread, so the emitter
// must take calls from several threads at once.
//
// May call: everything below the engine (store, config, secrets, imapx,
// smtpx, syncer, compose, sanitize, mime, devauth) and the logo resolver
// through LogoResolver.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/tasks.h"
#include "compose/compose.h"
#include "config/accounts.h"
#include "devauth/devauth.h"
#include "engine/account_deps.h"
#include "engine/backoff.h"
#include "engine/conntest.h"
#include "engine/delete_auth.h"
#include "imapx/conn.h"
#include "imapx/dial.h"
#include "mime/part.h"
#include "model/events.h"
#include "model/records.h"
#include "model/refs.h"
#include "secrets/secrets.h"
#include "smtpx/smtpx.h"
#include "store/store.h"

namespace orvesta::logos {
class Resolver;
}
namespace orvesta::imapx {
class CapSet;
class Client;
}  // namespace orvesta::imapx

namespace orvesta::engine {

// One running account (session.h); the engine holds them by pointer only.
class Session;
struct SessionEnv;

// Sender-logo lookups as the engine sees them.
class LogoResolver {
 public:
  using Callback = std::function<void(const model::SenderLogo&)>;
  virtual ~LogoResolver() = default;
  // Ends every lookup; later calls answer without looking anything up.
  virtual void Close() = 0;
  // What is known now (never nothing); `cb` gets the final logo when a
  // background lookup ends.
  virtual model::SenderLogo Resolve(const Context& ctx, std::string_view sender, Callback cb) = 0;
};

// A resolver that knows nothing: an empty logo, no callback.
std::shared_ptr<LogoResolver> noLogos();
// The logo resolver of the logos component behind the engine's interface.
std::shared_ptr<LogoResolver> LogosOf(std::shared_ptr<logos::Resolver> r);

// The construction record; an unset field takes the default noted.
struct Options {
  std::shared_ptr<config::Config> Config;   // required
  std::shared_ptr<store::Store> Store;      // required
  std::shared_ptr<secrets::Store> Secrets;  // none: no password can be read
  std::shared_ptr<model::Emitter> Emitter;  // none: events are dropped
  std::shared_ptr<orvesta::Logger> Logger;  // none: applog's default logger
  std::shared_ptr<Clock> Now;               // none: the system clock
  // Access tokens of XOAUTH2 accounts, by account id.
  std::map<std::string, std::shared_ptr<model::TokenSource>> Tokens;
  // Marks the start of a piece of background work; returns its end.
  std::function<std::function<void()>()> BackgroundWork;
  // Confirms the user; none: devauth::Authenticate.
  std::function<Status(const Context&, std::string_view reason)> DeviceAuth;
  // Whether that confirmation exists here; none: devauth::Probe.
  std::function<devauth::Info()> DeviceAuthProbe;
  std::shared_ptr<LogoResolver> Logos;  // none: noLogos()
  BackoffFunc Backoff;                  // none: defaultBackoff
  Duration IdleRestart{};               // 0 or less: 25 minutes

  // Connection timing of the sessions (tests shorten it); the defaults are
  // the production ones.
  imapx::DialOptions Dial;
  imapx::ConnOptions Conn;
  // Limits of SMTP delivery (tests shorten them).
  smtpx::Options Smtp;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Fills the defaults and builds the composer; starts nothing, never fails.
  static std::shared_ptr<Engine> New(Options opts);
  // Stops the engine when it was not stopped, then joins what it owns.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts a session per enabled account and the background task. Once;
  // after Stop it starts nothing. Always none.
  Status Start(const Context& ctx);
  // Stops the sessions (13 s at most) and waits for sends to end until 10 s
  // after the call (at least 100 ms); a send still running then is left to
  // finish and one warn line says so. A second call returns at once.
  void Stop();

  // ---- Composing (forwarded to the composer) ----
  Result<model::ComposeRequest> Prepare(const Context& ctx, std::string_view mode, const model::MessageRef& ref);
  Result<model::SendHandle> Send(const Context& ctx, const model::ComposeRequest& req);
  Status SaveDraft(const Context& ctx, const model::ComposeRequest& req);
  // The user discarded the request: its reopened draft and its saved copies go.
  Status DiscardCompose(const Context& ctx, const model::ComposeRequest& req);
  // What the composer knows of each request id, in the order given.
  Result<std::vector<model::ComposeState>> ComposeStates(const Context& ctx, const std::vector<std::string>& ids);
  // The accounts in this order (an absent list is an empty one).
  Status Reorder(const Context& ctx, const std::vector<std::string>& ids);

  // ---- Reading (reading.cpp) ----
  Result<std::vector<model::Folder>> Folders(const Context& ctx, const std::string& accountID);
  Status RefreshFolders(const std::string& accountID);
  Result<model::ListPage> List(const Context& ctx, const model::ListRequest& req);
  Status SyncFolder(const std::string& accountID, int64_t folderID);
  void SetViewedFolder(const std::string& accountID, int64_t folderID);
  Result<int64_t> LoadOlder(const Context& ctx, const std::string& accountID, int64_t folderID, int64_t count);
  Result<model::MessageDetail> Open(const Context& ctx, const model::MessageRef& ref, bool allowRemote);
  Result<model::Bytes> RawSource(const Context& ctx, const model::MessageRef& ref);
  Result<mime::DecodedPart> Part(const Context& ctx, const model::PartRef& ref);
  model::SenderLogo SenderLogo(const Context& ctx, const std::string& sender);

  // ---- Message actions (actions.cpp) ----
  Status MarkRead(const Context& ctx, const std::vector<model::MessageRef>& refs, bool seen);
  Status SetFlagged(const Context& ctx, const std::vector<model::MessageRef>& refs, bool flagged);
  Status Delete(const Context& ctx, const std::vector<model::MessageRef>& refs);
  Status Archive(const Context& ctx, const std::vector<model::MessageRef>& refs);
  Status Move(const Context& ctx, const std::vector<model::MessageRef>& refs, int64_t destFolderID);
  Status EmptyTrash(const Context& ctx, const std::string& accountID, int64_t folderID);
  Status DiscardDraft(const Context& ctx, const model::MessageRef& ref);

  // ---- Search (search.cpp) ----
  Result<model::SearchResult> Search(const Context& ctx, const model::SearchRequest& req);

  // ---- Accounts (accounts.cpp) ----
  std::vector<model::Account> Accounts();
  Result<model::Account> Account(const std::string& accountID);
  std::vector<model::AccountStatus> Statuses();
  Result<model::Account> SaveAccount(const Context& ctx, const model::AccountInput& input);
  Status DeleteAccount(const Context& ctx, const std::string& accountID);
  Status SetEnabled(const Context& ctx, const std::string& accountID, bool enabled);
  Status Reconnect(const std::string& accountID);
  // The resulting back end ("keyring" or "file") and the error, if any.
  std::pair<model::SecretBackend, Error> MigrateSecrets(const std::string& accountID);
  Result<model::TestResult> TestConnection(const Context& ctx, const model::AccountInput& input);
  model::DeviceAuthInfo DeviceAuthInfo();
  Result<model::DeleteAuth> AuthorizeDelete(const Context& ctx, const std::string& accountID,
                                            const std::string& password);
  Status ConsumeDeleteToken(const std::string& accountID, const std::string& token);

  // ---- Folder management (folder_admin.cpp) ----
  // The folder-list refresh after a folder change, with its sync-progress end.
  Result<std::vector<model::Folder>> syncFolderList(const Context& ctx, Session& s, imapx::Client& c,
                                                    const imapx::CapSet& caps);
  // The folder CREATE made, by the name sent, else the name asked for.
  Result<model::Folder> createdFolder(const Context& ctx, const std::string& accountID,
                                      const std::string& createdName, const std::string& fullName);
  Result<model::Folder> CreateFolder(const Context& ctx, const std::string& accountID, int64_t parentID,
                                     const std::string& name);
  Status DeleteFolder(const Context& ctx, const std::string& accountID, int64_t folderID);
  Status ReorderFolders(const Context& ctx, const std::string& accountID, const std::vector<int64_t>& folderIDs);
  Status ResetFolderOrder(const Context& ctx, const std::string& accountID);
  Result<model::Folder> RenameFolder(const Context& ctx, const std::string& accountID, int64_t folderID,
                                     const std::string& newName);

  // ---- Helpers the engine's operations share (and tests use) ----

  void emit(std::string_view name, const model::Payload& payload);
  // The function that marks the end of a piece of background work.
  std::function<void()> backgroundWork();
  std::shared_ptr<model::TokenSource> token(const std::string& accountID) const;
  // The running session, or null.
  std::shared_ptr<Session> session(const std::string& accountID);
  // A snapshot of the running sessions (no fixed order).
  std::vector<std::shared_ptr<Session>> allSessions();
  // The running session, or "notFound" "unknown account", "offline" "the
  // account is disabled" or "offline" "the account is not connected".
  Result<std::shared_ptr<Session>> requireSession(const std::string& accountID);
  // The ids of the enabled accounts in the accounts file's order.
  std::vector<std::string> enabledIDs();
  // The cached folder row; with an account id it must belong to it.
  Result<store::FolderRow> folderOf(const Context& ctx, const std::string& accountID, int64_t folderID);
  // Delivers the message over SMTP; the server's reply text.
  Result<std::string> sendMail(const Context& ctx, const model::AccountConfig& acct, std::string_view from,
                               const std::vector<std::string>& to, const model::Bytes& raw);
  // The account's settings, when the accounts file has it.
  std::optional<model::AccountConfig> accountConfig(std::string_view accountID) const;
  // What the connection test and the deletion confirmation read.
  AccountDeps accountDeps() const;

  // Queuing callbacks of the composer and the replay kick (actions.cpp).
  Status enqueueAppend(const Context& ctx, std::string_view accountID, std::string_view kind, const model::Bytes& raw,
                       const store::OpPayload& payload);
  Status enqueueComposeFlag(const Context& ctx, const model::MessageRef& ref, std::string_view flag);
  Status enqueueExpunge(const Context& ctx, const model::MessageRef& ref, std::string_view action);
  Result<store::FolderRow> resolveRole(const Context& ctx, const std::string& accountID, const std::string& role);
  void kickOps(const std::string& accountID);

  // Session registry changes of the account operations (accounts.cpp):
  // stops any running session of the account and, when the engine runs
  // and the account is enabled, starts a new one; otherwise emits the
  // account's status ("disabled", or "offline" while the engine does not
  // run). Neither holds mu_ while a session starts or stops.
  void restartSession(const model::AccountConfig& acct);
  // Stops the account's running session, if any; emits nothing itself
  // (the stopped session publishes its last status).
  void stopSession(const std::string& accountID);

  // ---- Read-only views for the operations' files and tests ----
  const Options& opts() const { return opts_; }
  const std::shared_ptr<Logger>& log() const { return log_; }
  const std::shared_ptr<Clock>& now() const { return now_; }
  const std::shared_ptr<compose::Composer>& composer() const { return composer_; }
  const std::shared_ptr<LogoResolver>& logos() const { return logos_; }
  deleteAuth& delAuth() { return delAuth_; }
  // The lifetime context: ends at Stop.
  const Context& context() const { return ctx_; }
  // The environment every session of this engine shares.
  const std::shared_ptr<const SessionEnv>& sessionEnv() const { return env_; }
  // A new session of the account over the engine's environment.
  std::shared_ptr<Session> newSession(const model::AccountConfig& acct) const;
  bool running();  // started and not stopped

 private:
  explicit Engine(Options opts);

  void background();
  // Decodes the encoded words that earlier versions stored raw in
  // subjects and names (once per store file); failures are logged.
  void decodeStoredWords();
  void evict(const Context& ctx);
  // Runs `body` on a thread the engine owns.
  void spawn(std::function<void()> body);

  const Options opts_;
  std::shared_ptr<Logger> log_;
  std::shared_ptr<model::Emitter> emitter_;
  std::shared_ptr<Clock> now_;
  BackoffFunc backoff_;
  Duration idleRestart_;
  const Duration tick_ = std::chrono::seconds(30);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  bool started_ = false, stopped_ = false;

  std::shared_ptr<compose::Composer> composer_;
  std::shared_ptr<LogoResolver> logos_;
  deleteAuth delAuth_;
  Context ctx_;
  CancelFunc cancel_;
  WaitGroup wg_;
  std::shared_ptr<const SessionEnv> env_;

  // The threads the engine owns.
  std::unique_ptr<TaskGroup> tasks_;
};

// The part URL of an attachment: /api/mail/part?account=…&folder=…&part=…&uid=…
// with every key and value form-encoded.
std::string partURL(const std::string& accountID, int64_t folderID, uint32_t uid, const std::string& part);

}  // namespace orvesta::engine
