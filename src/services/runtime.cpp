/*
 * Keeps one process-wide runtime record and one shell pointer, both guarded by the same mutex.
 * Setters build a new record and swap it in, while readers copy the pointer under the lock and
 * then work without it. Wire builds the store, secrets, logos and engine and publishes them;
 * ServiceStartup needs that to have happened, and ServiceShutdown takes the same parts down. The
 * error functions at the end turn an error chain into a MailError and its JSON.
 */
#include "services/runtime.h"

#include <mutex>

#include "applog/applog.h"
#include "config/accounts.h"
#include "config/dir.h"
#include "engine/engine.h"
#include "logos/logos.h"
#include "model/errors.h"
#include "secrets/secrets.h"
#include "services/attachments.h"
#include "store/store.h"

namespace orvesta::services {
namespace {

// Guards both pointers below. It is not recursive, so code holding it must not call runtime(),
// shell() or a setter.
std::mutex& mu() {
  static std::mutex m;
  return m;
}
// Returns a reference to the pointer itself, so reading it needs the lock just as writing does.
std::shared_ptr<const Runtime>& current() {
  static std::shared_ptr<const Runtime> r;
  return r;
}
std::shared_ptr<Shell>& currentShell() {
  static std::shared_ptr<Shell> s;
  return s;
}

}  // namespace

void Use(std::shared_ptr<engine::Engine> e, std::shared_ptr<store::Store> st, std::shared_ptr<Logger> log) {
  std::lock_guard lk(mu());
  auto next = std::make_shared<Runtime>();
  // Only Site carries over. Engine and Store are replaced even by null.
  if (current()) next->Site = current()->Site;
  next->Engine = std::move(e);
  next->Store = std::move(st);
  next->Log = log ? std::move(log) : applog::DefaultLogger();
  current() = std::move(next);
}

void UseSite(siteconfig::Config s) {
  std::lock_guard lk(mu());
  // Changes a copy, because readers may still hold the current record.
  auto next = current() ? std::make_shared<Runtime>(*current()) : std::make_shared<Runtime>();
  next->Site = std::move(s);
  current() = std::move(next);
}

void Unwire() {
  std::lock_guard lk(mu());
  // Drops only this reference: a call that already copied the pointer keeps its engine and store
  // alive. The shell stays set.
  current().reset();
}

std::shared_ptr<const Runtime> runtime() {
  std::lock_guard lk(mu());
  return current();
}

Result<std::shared_ptr<engine::Engine>> eng() {
  auto r = runtime();
  // A record without an engine exists when only UseSite has run.
  if (!r || !r->Engine) return Fail(notWired());
  return r->Engine;
}

std::optional<siteconfig::Config> site() {
  auto r = runtime();
  if (!r) return std::nullopt;
  return r->Site;
}

std::shared_ptr<Logger> logger() {
  auto r = runtime();
  if (r && r->Log) return r->Log;
  return applog::DefaultLogger();
}

void SetShell(std::shared_ptr<Shell> s) {
  std::lock_guard lk(mu());
  currentShell() = std::move(s);
}

std::shared_ptr<Shell> shell() {
  std::lock_guard lk(mu());
  return currentShell();
}

void ShellEmitter::Emit(std::string_view name, const model::Payload& payload) {
  // The lock is already released when the shell is called, so its Emit may use these accessors,
  // and the copied pointer keeps it alive if SetShell replaces it meanwhile.
  auto s = shell();
  if (!s) return;
  s->Emit(name, model::PayloadJSON(payload));
}

std::expected<void, WireError> Wire(const WireOptions& o) {
  auto log = o.log ? o.log : applog::DefaultLogger();
  siteconfig::Config siteCfg;
  if (o.site) {
    siteCfg = *o.site;
  } else if (auto loaded = siteconfig::Load(siteconfig::EmbeddedDefault(), o.configDir)) {
    siteCfg = std::move(*loaded);
  } else {
    // A failed load does not stop the wiring; its text is kept in the configuration.
    siteCfg.Source = siteconfig::kSourceEmbedded;
    siteCfg.LoadError = loaded.error().Message();
  }

  auto cfg = config::Load(o.configDir);
  if (!cfg) return std::unexpected(WireError{"accounts", cfg.error()});
  auto st = store::Store::Open(config::DBPath(o.configDir));
  if (!st) return std::unexpected(WireError{"cache", st.error()});

  engine::Options opts;
  opts.Config = *cfg;
  opts.Store = *st;
  opts.Secrets = secrets::Store::New(o.configDir, {.log = log});
  opts.Emitter = std::make_shared<ShellEmitter>();
  opts.Logger = log;
  // Sender logos load remote images, so blocking remote images turns them off.
  const bool logosOn = siteCfg.SenderLogosEnabled() && !siteCfg.Sync.BlockRemoteImages;
  log->Info("sender logos", {A("enabled", logosOn)});
  opts.Logos = engine::LogosOf(logos::Resolver::New({
      .Cache = logos::StoreCache(*st),
      .Enabled = logosOn,
      .Logger = log,
  }));
  // Runs after every option is set, so it can override each of them, and before the options are
  // moved into the engine.
  if (o.tuneEngine) o.tuneEngine(opts);
  auto e = engine::Engine::New(std::move(opts));
  Use(std::move(e), *st, log);
  UseSite(std::move(siteCfg));
  return {};
}

Status ServiceStartup(const Context& ctx) {
  // Comes before the engine check, so old folders are swept even when nothing is wired.
  sweepTempAttachments(std::chrono::hours(24));
  auto e = TRY(eng());
  logger()->Info("services: startup");
  return e->Start(ctx);
}

Status ServiceShutdown() {
  removeRunTemp();
  auto r = runtime();
  if (!r) return {};
  logger()->Info("services: shutdown");
  // The engine was given this store, so it stops before the store closes.
  if (r->Engine) r->Engine->Stop();
  if (r->Store) return r->Store->Close();
  return {};
}

// ---- Errors ----

Error notWired() {
  static const Error e = [] {
    auto me = std::make_shared<model::MailError>(model::CodeInternal, "not wired");
    return Error(me);
  }();
  return e;
}

bool isNotWired(const Error& err) { return err == notWired(); }

Error toMailError(const Error& err, const std::string& accountID) {
  if (!err) return {};
  model::MailErrorPtr found = model::AsMailError(err);
  if (found) {
    // The first account id wins: a record with "a1" stays "a1" when called with "a2". Text wrapped
    // around the record is left out.
    if (!found->AccountID.empty() || accountID.empty()) return Error(found);
    // The record may be shared by other calls (a cached error, a session's
    // last error): stamp a copy, never the record itself.
    auto copy = std::make_shared<model::MailError>(*found);
    copy->AccountID = accountID;
    return Error(copy);
  }
  Error wrapped;
  // Reached only without a MailError in the chain, so a record's own code is never replaced by
  // these.
  if (err.Is(Canceled())) {
    wrapped = model::Wrap(err, model::CodeCancelled, "cancelled");
  } else if (err.Is(DeadlineExceeded())) {
    wrapped = model::Wrap(err, model::CodeNetwork, "timed out");
  } else {
    wrapped = model::Wrap(err, model::CodeInternal, err.Message());
  }
  // A fresh record, owned by this call alone.
  model::AsMailError(wrapped)->AccountID = accountID;
  return wrapped;
}

std::optional<model::Json> MarshalError(const Error& err) {
  auto me = model::AsMailError(err);
  if (!me) return std::nullopt;
  return model::Json(*me);
}

}  // namespace orvesta::services
