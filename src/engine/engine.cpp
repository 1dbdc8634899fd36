// The engine's construction, start and stop, the registry of running
// sessions and the helpers that every engine operation uses.
#include "engine/engine.h"

#include <chrono>

#include "applog/applog.h"
#include "base/scope.h"
#include "engine/session.h"
#include "imapx/classify.h"
#include "logos/logos.h"
#include "mime/rfc2047.h"
#include "model/errors.h"
#include "smtpx/classify.h"
#include "smtpx/smtpx.h"
#include "syncer/events.h"

namespace orvesta::engine {

using namespace std::chrono_literals;

namespace {

// How long Stop gives the sends, and the sessions beyond that.
constexpr Duration kStopDeadline = 10s;
constexpr Duration kSessionStopGrace = 3s;
// The least time Stop waits for the sends, even when the sessions have already used up the
// deadline.
constexpr Duration kMinSendWait = 100ms;
// Bodies kept per folder, and the age after which a body goes.
constexpr int64_t kEvictKeep = 2000;
constexpr int64_t kEvictMaxAgeMs = 2'592'000'000;  // 30 days
constexpr Duration kEvictPeriod = 24h;
constexpr Duration kHousekeepingLimit = 60s;

// Takes the place of a missing emitter, so that emit can call emitter_ without a null check.
class discardEmitter final : public Emitter {
 public:
  void Emit(std::string_view, const model::Payload&) override {}
};

// Answers each lookup with an empty logo and never runs the callback.
class noLogoResolver final : public LogoResolver {
 public:
  void Close() override {}
  model::SenderLogo Resolve(const Context&, std::string_view, Callback) override { return {}; }
};

class logosAdapter final : public LogoResolver {
 public:
  explicit logosAdapter(std::shared_ptr<logos::Resolver> r) : r_(std::move(r)) {}
  void Close() override { r_->Close(); }
  model::SenderLogo Resolve(const Context& ctx, std::string_view sender, Callback cb) override {
    return r_->Resolve(ctx, sender, std::move(cb));
  }

 private:
  std::shared_ptr<logos::Resolver> r_;
};

}  // namespace

std::shared_ptr<LogoResolver> noLogos() { return std::make_shared<noLogoResolver>(); }

// A null resolver becomes the one that finds nothing, so the result can be used without a null
// check.
std::shared_ptr<LogoResolver> LogosOf(std::shared_ptr<logos::Resolver> r) {
  if (!r) return noLogos();
  return std::make_shared<logosAdapter>(std::move(r));
}

std::shared_ptr<Engine> Engine::New(Options opts) { return std::shared_ptr<Engine>(new Engine(std::move(opts))); }

// Fills the defaults first, then builds the composer, then the environment shared by the sessions.
// The order matters: both take copies of the log, clock and other members set above them, and the
// environment also keeps a weak reference to the composer. No session or thread is started here.
Engine::Engine(Options opts) : opts_(std::move(opts)) {
  log_ = opts_.Logger ? opts_.Logger : applog::DefaultLogger();
  emitter_ = opts_.Emitter ? opts_.Emitter : std::make_shared<discardEmitter>();
  now_ = opts_.Now ? opts_.Now : SystemClock();
  backoff_ = opts_.Backoff ? opts_.Backoff : BackoffFunc(defaultBackoff);
  // Zero or a negative value counts as unset and gives 25 minutes.
  idleRestart_ = opts_.IdleRestart > Duration::zero() ? opts_.IdleRestart : Duration(std::chrono::minutes(25));
  logos_ = opts_.Logos ? opts_.Logos : noLogos();
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  tasks_ = std::make_unique<TaskGroup>("engine", log_);

  // The composer's collaborators call back into this engine; the engine
  // outlives every composer task (the destructor waits for them).
  compose::Deps d;
  d.Store = opts_.Store;
  d.Secrets = opts_.Secrets;
  d.Emit = [this](const model::SendProgress& p) { emit(model::EvSendProgress, p); };
  d.Log = log_;
  d.Now = now_;
  d.Account = [this](std::string_view id) { return accountConfig(id); };
  d.Token = [this](std::string_view id) { return token(std::string(id)); };
  // The composer's hooks expect an optional inside the result, while Part returns the part itself.
  // An error passes through unchanged; a success is wrapped and is never empty. The Body hook
  // below does the same for Open.
  d.OpenPart = [this](const Context& c, const model::PartRef& ref) -> Result<std::optional<mime::DecodedPart>> {
    auto p = TRY(Part(c, ref));
    return std::optional<mime::DecodedPart>(std::move(p));
  };
  d.Body = [this](const Context& c, const model::MessageRef& ref,
                  bool allowRemote) -> Result<std::optional<model::MessageDetail>> {
    auto det = TRY(Open(c, ref, allowRemote));
    return std::optional<model::MessageDetail>(std::move(det));
  };
  d.EnqueueAppend = [this](const Context& c, std::string_view id, std::string_view kind, const model::Bytes& raw,
                           const store::OpPayload& payload) { return enqueueAppend(c, id, kind, raw, payload); };
  d.EnqueueFlag = [this](const Context& c, const model::MessageRef& ref, std::string_view flag) {
    return enqueueComposeFlag(c, ref, flag);
  };
  d.EnqueueExpunge = [this](const Context& c, const model::MessageRef& ref) {
    return enqueueExpunge(c, ref, model::ActionExpunge);
  };
  d.SendMail = [this](const Context& c, const model::AccountConfig& acct, std::string_view from,
                      const std::vector<std::string>& to, const model::Bytes& raw) {
    return sendMail(c, acct, from, to, raw);
  };
  d.BackgroundWork = [this] { return backgroundWork(); };
  composer_ = compose::Composer::New(std::move(d));

  auto env = std::make_shared<SessionEnv>();
  env->store = opts_.Store;
  env->secrets = opts_.Secrets;
  env->emitter = emitter_;
  env->log = log_;
  env->clock = now_;
  env->backoff = backoff_;
  env->tick = tick_;
  env->idleRestart = idleRestart_;
  env->tokens = opts_.Tokens;
  // The hook itself, not a call into this engine: a session thread that
  // was abandoned at Stop may still run a replay pass after the engine is
  // gone.
  env->backgroundWork = opts_.BackgroundWork;
  // The same context that Stop cancels, so cancelling it reaches the sessions through their
  // environment.
  env->ctx = ctx_;
  env->dial = opts_.Dial;
  env->conn = opts_.Conn;
  // Held weakly, as backgroundWork: a session thread abandoned at Stop may
  // still finish a sync after the engine is gone.
  env->folderSynced = [composer = std::weak_ptr<compose::Composer>(composer_)](
                          const Context& c, const std::string& account, int64_t folder) {
    if (auto live = composer.lock()) live->FolderSynced(c, account, folder);
  };
  // One const copy is shared by every session made in newSession, so later changes to the engine's
  // members do not reach it.
  env_ = std::make_shared<const SessionEnv>(env->filled());
}

// Stop returns at once if it was called before, so the two waits after it are what guarantee that
// no send or task still uses this engine's members.
Engine::~Engine() {
  Stop();
  // Sends outlive Stop's deadline; they call back into this engine, so it
  // waits for them here.
  composer_->Wait();
  // The last reference may be dropped on one of the engine's own threads;
  // the group leaves that one to end, which it does right after this.
  tasks_->Join();
}

// A thread that cannot be started is reported only in the log. The context given to the task is
// not handed on, so the body must watch ctx_ itself if it has to end early.
void Engine::spawn(std::function<void()> body) {
  if (auto st = tasks_->Spawn(ctx_, [body = std::move(body)](const Context&) { body(); }); !st) {
    log_->Error("engine: cannot start a thread", {A("err", st.error())});
  }
}

// Only builds the session; Start puts it in sessions_ and starts it.
std::shared_ptr<Session> Engine::newSession(const model::AccountConfig& acct) const {
  return Session::newSession(env_, acct);
}

bool Engine::running() {
  std::lock_guard lk(mu_);
  return started_ && !stopped_;
}

// Works in two locked steps, with the slow decoding between them and outside the lock. A second
// Start, or one after Stop, does nothing and still reports success, so a stopped engine cannot be
// started again.
Status Engine::Start(const Context&) {
  std::vector<std::shared_ptr<Session>> started;
  {
    std::lock_guard lk(mu_);
    if (started_ || stopped_) return {};
  }
  // Before any session lists or syncs: rows of earlier versions read
  // decoded from the first page on.
  decodeStoredWords();
  {
    std::lock_guard lk(mu_);
    // Checked again because another Start or a Stop may have run while the lock was free during
    // decoding.
    if (started_ || stopped_) return {};
    started_ = true;
    // Counted before the lock goes, so that a Stop that runs meanwhile
    // waits for the task.
    wg_.Add(1);
    // Sessions are registered under the same lock that sets started_, so a Stop that follows finds
    // all of them. Disabled accounts get no session.
    for (const auto& acct : opts_.Config->Accounts()) {
      if (!acct.Enabled) continue;
      auto s = newSession(acct);
      sessions_[acct.ID] = s;
      started.push_back(s);
    }
  }
  for (auto& s : started) s->start();
  spawn([this] {
    auto done = Defer([this] { wg_.Done(); });
    (void)recoverPanic(*log_, "startup", [this] { background(); });
  });
  return {};
}

// Failure is only logged and Start goes on. The time limit derives from ctx_, so a Stop can also
// cut the work short.
void Engine::decodeStoredWords() {
  auto [c, cancel] = WithTimeout(ctx_, kHousekeepingLimit);
  auto done = Defer([&cancel] { cancel(); });
  auto n = opts_.Store->DecodeStoredWords(c, [](std::string_view t) { return mime::DecodeDisplayText(t); });
  if (!n) {
    log_->Warn("engine: decoding stored subjects and names failed", {A("err", n.error())});
  } else if (*n > 0) {
    log_->Info("engine: stored subjects and names decoded", {A("messages", *n)});
  }
}

// Runs on its own thread after Start: it recovers the outbox once, has each session queue its
// operations job, then evicts at once and again every 24 hours until the engine stops.
void Engine::background() {
  {
    auto [c, cancel] = WithTimeout(ctx_, kHousekeepingLimit);
    auto st = composer_->Recover(c);
    cancel();
    if (!st) log_->Warn("engine: outbox recovery failed", {A("err", st.error())});
  }
  for (auto& s : allSessions()) s->enqueue(s->jobOps());
  while (!ctx_.Done()) {
    evict(ctx_);
    // Sleep returns false when the context ends, which lets Stop finish without waiting out the 24
    // hours.
    if (!now_->Sleep(ctx_, kEvictPeriod)) return;
  }
}

// Bodies go first, and a failure there skips the logos until the next round. Both steps share one
// 60 s limit.
void Engine::evict(const Context& parent) {
  auto [c, cancel] = WithTimeout(parent, kHousekeepingLimit);
  auto done = Defer([&cancel] { cancel(); });
  auto bodies = opts_.Store->EvictBodies(c, kEvictKeep, kEvictMaxAgeMs);
  if (!bodies) {
    log_->Debug("engine: body eviction failed", {A("err", bodies.error())});
    return;
  }
  if (*bodies > 0) log_->Info("engine: evicted cached bodies", {A("count", *bodies)});
  auto logos = opts_.Store->EvictSenderLogos(c);
  if (!logos) {
    log_->Debug("engine: sender logo eviction failed", {A("err", logos.error())});
  } else if (*logos > 0) {
    log_->Info("engine: evicted expired sender logos", {A("count", *logos)});
  }
}

// Only the first call does the work; a later one returns at once, even while the first is still
// waiting. The first waits at most about 13.1 s: 10 s plus 3 s of grace for the sessions, then at
// least 100 ms for the sends.
void Engine::Stop() {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    // The sessions are moved out under the lock and stopped without it, so lookups are not held up
    // and find no session from here on.
    for (auto& [id, s] : sessions_) sessions.push_back(s);
    sessions_.clear();
  }
  const MonoTime began = MonoClock::now();
  cancel_();
  const MonoTime deadline = began + kStopDeadline;

  // The sessions stop in parallel; one that takes longer than the deadline
  // plus the grace is left to finish on its own thread.
  auto stopped = std::make_shared<WaitGroup>();
  for (auto& s : sessions) {
    stopped->Add(1);
    // The session and the wait group are captured by value, because the thread may outlast this
    // function when the wait times out.
    spawn([s, stopped] {
      s->Stop();
      stopped->Done();
    });
  }
  (void)stopped->WaitUntil(deadline + kSessionStopGrace);

  // The logo lookups end, then the sends and the background task are
  // waited for, as long as the deadline allows.
  auto finished = std::make_shared<WaitGroup>();
  finished->Add(1);
  // Uses this engine's members and may still be running when Stop returns; the destructor joins
  // the task group before they go.
  spawn([this, finished] {
    logos_->Close();
    composer_->Wait();
    wg_.Wait();
    finished->Done();
  });
  // If the sessions end after 2 s, the sends have until the 10 s deadline. If the sessions take
  // the full 13 s, that deadline has passed and the sends get 100 ms more.
  MonoTime until = std::max(deadline, MonoClock::now() + kMinSendWait);
  if (!finished->WaitUntil(until)) log_->Warn("engine: sends still in flight at shutdown");
}

// ---- Forwarding ----

Result<model::ComposeRequest> Engine::Prepare(const Context& ctx, std::string_view mode, const model::MessageRef& ref) {
  return composer_->Prepare(ctx, mode, ref);
}

Result<model::SendHandle> Engine::Send(const Context& ctx, const model::ComposeRequest& req) {
  return composer_->Send(ctx, req);
}

Status Engine::SaveDraft(const Context& ctx, const model::ComposeRequest& req) {
  return composer_->SaveDraft(ctx, req);
}

Status Engine::DiscardCompose(const Context& ctx, const model::ComposeRequest& req) {
  return composer_->Discard(ctx, req);
}

Result<std::vector<model::ComposeState>> Engine::ComposeStates(const Context& ctx,
                                                               const std::vector<std::string>& ids) {
  return composer_->States(ctx, ids);
}

// The order of accounts is part of the configuration, so neither the composer nor the sessions are
// involved.
Status Engine::Reorder(const Context&, const std::vector<std::string>& ids) { return opts_.Config->Reorder(ids); }

// ---- Helpers ----

void Engine::emit(std::string_view name, const model::Payload& payload) { emitter_->Emit(name, payload); }

// Always returns something callable, so the caller can run the result when its work ends whether
// or not a hook was set.
std::function<void()> Engine::backgroundWork() {
  if (!opts_.BackgroundWork) return [] {};
  auto end = opts_.BackgroundWork();
  if (!end) return [] {};
  return end;
}

// Null means that the account has no token source.
std::shared_ptr<model::TokenSource> Engine::token(const std::string& accountID) const {
  auto it = opts_.Tokens.find(accountID);
  return it == opts_.Tokens.end() ? nullptr : it->second;
}

std::shared_ptr<Session> Engine::session(const std::string& accountID) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(accountID);
  return it == sessions_.end() ? nullptr : it->second;
}

// Returns a copy so that callers can work through the sessions without holding mu_. The shared
// pointers keep each one alive even if Stop clears the registry meanwhile.
std::vector<std::shared_ptr<Session>> Engine::allSessions() {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<Session>> out;
  out.reserve(sessions_.size());
  for (auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

// Tells three refusals apart: an account that is not configured, one that is disabled, and one
// that is enabled but has no session, as before Start or after Stop.
Result<std::shared_ptr<Session>> Engine::requireSession(const std::string& accountID) {
  auto acct = accountConfig(accountID);
  if (!acct) return Fail(unknownAccount(accountID));
  if (!acct->Enabled) return Fail(accountError(accountID, model::CodeOffline, "the account is disabled"));
  if (auto s = session(accountID)) return s;
  return Fail(accountError(accountID, model::CodeOffline, "the account is not connected"));
}

// Read from the configuration and not from the running sessions, so the answer does not depend on
// Start.
std::vector<std::string> Engine::enabledIDs() {
  std::vector<std::string> ids;
  for (const auto& a : opts_.Config->Accounts()) {
    if (a.Enabled) ids.push_back(a.ID);
  }
  return ids;
}

std::optional<model::AccountConfig> Engine::accountConfig(std::string_view accountID) const {
  if (accountID.empty()) return std::nullopt;
  return opts_.Config->Get(accountID);
}

AccountDeps Engine::accountDeps() const {
  AccountDeps d;
  d.config = opts_.Config;
  d.secrets = opts_.Secrets;
  d.clock = now_;
  d.log = log_;
  d.tokens = opts_.Tokens;
  d.deviceAuth = opts_.DeviceAuth;
  d.deviceAuthProbe = opts_.DeviceAuthProbe;
  return d.filled();
}

// An empty account id skips the ownership check and accepts the folder of any account; otherwise a
// folder of another account is answered as not found.
Result<store::FolderRow> Engine::folderOf(const Context& ctx, const std::string& accountID, int64_t folderID) {
  auto row = opts_.Store->Folder(ctx, folderID);
  if (!row) return Fail(WithAccount(row.error(), accountID));
  if (!accountID.empty() && row->AccountID != accountID) {
    return Fail(accountError(accountID, model::CodeNotFound, "the folder does not belong to this account"));
  }
  return row;
}

// Gives back the server's reply. Unless the account uses XOAUTH2, the SMTP password is read anew
// for each message, so a changed one takes effect with the next send.
Result<std::string> Engine::sendMail(const Context& ctx, const model::AccountConfig& acct, std::string_view from,
                                     const std::vector<std::string>& to, const model::Bytes& raw) {
  smtpx::Submission sub;
  sub.Auth = acct.Auth;
  sub.Username = acct.SMTP.Username;
  if (acct.Auth != model::AuthXOAuth2) {
    // Without a credential store no password is stored.
    Result<std::string> pw = Fail(secrets::ErrSecretNotFound());
    if (opts_.Secrets) pw = opts_.Secrets->Get(acct.ID, "smtp", acct.SecretBackend);
    if (!pw) {
      // A MailError from the store keeps its own code and only gains the account. Any other error
      // becomes an authentication failure.
      if (model::AsMailError(pw.error())) return Fail(WithAccount(pw.error(), acct.ID));
      Error e = model::Wrap(pw.error(), model::CodeAuthFailed,
                            "no SMTP password is stored for this account \xE2\x80\x94 enter it in the account settings");
      auto me = model::AsMailError(e);
      // Trying again cannot help until the user has entered a password.
      me->Retryable = false;
      me->AccountID = acct.ID;
      return Fail(e);
    }
    sub.Password = std::move(*pw);
  }
  sub.Tokens = token(acct.ID);
  sub.From = std::string(from);
  sub.To = to;
  sub.Data = raw;
  auto reply = smtpx::Send(ctx, acct.SMTP, sub, opts_.Smtp);
  if (!reply) return Fail(WithAccount(smtpx::Classify(reply.error()), acct.ID));
  return reply;
}

// ---- The part URL ----

namespace {

// Letters, digits and - _ . ~ stay as they are, a space becomes a plus sign, and each other byte
// becomes a percent sign with two upper-case hex digits. So "a b/c" gives "a+b%2Fc".
void formEncode(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The bytes must be unsigned: 0xC3 then splits into 12 and 3, giving "%C3", whereas a negative
  // char would index outside kHex.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace

// Only the account and the part are encoded, as the numbers need no escaping. Account "a b",
// folder 7, uid 42 and part "1.2" give "/api/mail/part?account=a+b&folder=7&part=1.2&uid=42".
std::string partURL(const std::string& accountID, int64_t folderID, uint32_t uid, const std::string& part) {
  std::string out = "/api/mail/part?account=";
  formEncode(out, accountID);
  out += "&folder=" + std::to_string(folderID) + "&part=";
  formEncode(out, part);
  out += "&uid=" + std::to_string(uid);
  return out;
}

}  // namespace orvesta::engine
