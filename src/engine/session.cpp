/*
 * Runs one mail account over three IMAP connections: sync for queued jobs, fetch for callers'
 * requests and idle for change signals. newSession completes the environment and builds the slots;
 * start() queues the first jobs and launches the loops. Slots connect through dialFn, which admits
 * one attempt at a time and may queue reconnect work. The account settings, viewed folder and sync
 * times are shared between threads under mu_. Stop() cancels the session context, waits for the
 * loops, then closes the slots. Threads hold a shared pointer to the session, so it must be owned
 * by one before start().
 */
#include "engine/session.h"

#include <exception>
#include <tuple>

#include "base/scope.h"
#include "base/stack.h"
#include "imapx/classify.h"
#include "imapx/login.h"
#include "model/enums.h"

namespace orvesta::engine {

using namespace std::chrono_literals;

namespace {

// A context derived from the caller's that also ends when the session's
// context ends; the link goes when this goes.
struct Linked {
  Context ctx;
  CancelFunc cancel;
  DoneRegistration reg;
  // The callback holds its own copy of the cancel function, so it does not refer back to this
  // object.
  Linked(const Context& caller, const Context& session) {
    std::tie(ctx, cancel) = WithCancel(caller);
    reg = session.OnDone([c = cancel] { c(); });
  }
  ~Linked() {
    // Unregistering first keeps finished calls from piling up callbacks on the long-lived session
    // context.
    reg.Reset();
    cancel();
  }
};

// Runs each task on a thread of its own, holding `keep`, and waits for all
// of them up to `bound`; threads still running then are left to finish.
void runBounded(std::vector<std::function<void()>> tasks, Duration bound, std::shared_ptr<void> keep,
                std::shared_ptr<Logger> log) {
  TaskGroup group("engine: session close", std::move(log));
  for (auto& t : tasks) {
    // If no thread can be started, the task runs on the calling thread, so no close is left out.
    if (!group.Spawn(Context(), [keep, t](const Context&) { t(); })) t();
  }
  (void)group.Stop(MonoClock::now() + bound);
}

}  // namespace

// Returns a completed copy and leaves the original as it was. Null members and non-positive
// intervals get defaults. The connection clock is overwritten last, after the clock itself has its
// default, so both use the same one.
SessionEnv SessionEnv::filled() const {
  SessionEnv e = *this;
  if (!e.log) e.log = DiscardLogger();
  if (!e.clock) e.clock = SystemClock();
  if (!e.backoff) e.backoff = defaultBackoff;
  if (e.tick <= Duration::zero()) e.tick = 30s;
  if (e.idleRestart <= Duration::zero()) e.idleRestart = 25min;
  if (e.idleCheck <= Duration::zero()) e.idleCheck = 60s;
  e.conn.clock = e.clock;
  return e;
}

// The pointer is not owned by the caller and lives as long as the environment's map entry. Null
// means the account has no token source.
model::TokenSource* SessionEnv::token(const std::string& accountID) const {
  auto it = tokens.find(accountID);
  return it == tokens.end() ? nullptr : it->second.get();
}

// A null environment yields one made wholly of defaults. The constructor reads the log and clock
// without checking them, so it relies on filled() having run.
std::shared_ptr<Session> Session::newSession(std::shared_ptr<const SessionEnv> env, model::AccountConfig acct) {
  auto filled = std::make_shared<const SessionEnv>(env ? env->filled() : SessionEnv().filled());
  return std::shared_ptr<Session>(new Session(std::move(filled), std::move(acct)));
}

// acct is moved into acct_ after id_ and acctLog_ have read it, and log_ needs env_ first. Members
// are initialised in their declaration order, so the class must keep that order.
Session::Session(std::shared_ptr<const SessionEnv> env, model::AccountConfig acct)
    : env_(std::move(env)),
      id_(acct.ID),
      log_(env_->log),
      acctLog_(WithAttrs(env_->log, {A("account", acct.ID)})),
      clock_(env_->clock),
      acct_(std::move(acct)) {
  status_.AccountID = id_;
  status_.State = model::StateOffline;
  std::tie(ctx_, cancel_) = WithCancel(env_->ctx);

  imapx::DialOptions plain = env_->dial;
  plain.client.log = acctLog_;
  // Copied before the handlers are set, so the sync and fetch connections carry none of them.
  imapx::DialOptions idle = plain;
  // Unsolicited data on the idle connection ends the IDLE; the handlers run
  // on the connection's reader and only signal.
  idle.client.on_exists = [this](uint32_t) { inboxKick_.Notify(); };
  idle.client.on_expunge = [this](uint32_t) { inboxKick_.Notify(); };
  idle.client.on_fetch = [this](const imapx::FetchData&) { inboxKick_.Notify(); };
  // The slots live no longer than the session, so their dial functions may
  // refer to it directly.
  sync_ = imapx::NewConn("sync", [this, plain](const Context& c) { return dialFn(c, plain); }, acctLog_,
                         env_->conn);
  fetch_ = imapx::NewConn("fetch", [this, plain](const Context& c) { return dialFn(c, plain); }, acctLog_,
                          env_->conn);
  idle_ = imapx::NewConn("idle", [this, idle](const Context& c) { return dialFn(c, idle); }, acctLog_, env_->conn);
}

Session::~Session() {
  cancel_();
  // The last reference may go on one of the session's own threads: the
  // group leaves that one to end.
  tasks_.Join();
}

// The captured shared pointer keeps the session alive until the body returns, even if its owner
// lets go earlier.
void Session::spawn(std::function<void()> body) {
  if (auto st = tasks_.Spawn(ctx_, [self = shared_from_this(), body = std::move(body)](const Context&) { body(); });
      !st) {
    log_->Error("engine: cannot start a session thread", {A("account", id_), A("err", st.error())});
  }
}

void Session::start() {
  const int64_t now = clock_->Wall();
  {
    std::lock_guard lk(mu_);
    // Sets all the times to now, so intervals measured from them begin at the start of the
    // session.
    lastTick_ = lastSweep_ = lastFolders_ = lastViewedSync_ = now;
  }
  update(true, [&] { status_.State = model::StateConnecting; });
  enqueueReconnect();
  goLoop("scheduler", [this](const Context& c) { runJobs(c); });
  goLoop("housekeeping", [this](const Context& c) { loop(c); });
  goLoop("idle", [this](const Context& c) { idleLoop(c); });
  wg_.Add(1);
  // Counts pending operations on its own thread, so start() does not wait for the store.
  spawn([this] {
    auto done = Defer([this] { wg_.Done(); });
    try {
      auto [c, cancel] = WithTimeout(ctx_, 10s);
      refreshPending(c);
      cancel();
    } catch (const std::exception& e) {
      recover("pending", e.what());
    } catch (...) {
      recover("pending", "unknown exception");
    }
  });
}

// Runs fn until it returns normally or the session ends. An exception is logged and shown as an
// error state, then fn starts again after a back-off. The failure count is not reset, so
// successive failures pass 0, 1, 2 and so on to backoff.
void Session::goLoop(const std::string& name, std::function<void(const Context&)> fn) {
  // Added before the thread exists, so a waiting Stop() cannot see zero while a loop is still
  // starting.
  wg_.Add(1);
  spawn([this, name, fn = std::move(fn)] {
    auto done = Defer([this] { wg_.Done(); });
    int failures = 0;
    while (!ctx_.Done()) {
      std::string what;
      try {
        fn(ctx_);
        return;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "unknown exception";
      }
      log_->Error("engine: panic in session loop",
                  {A("account", id_), A("loop", name), A("panic", what), A("stack", StackText())});
      update(false, [&] {
        status_.State = model::StateError;
        status_.ErrorCode = model::CodeInternal;
        status_.Error = "internal error in the " + name + " loop; restarting";
      });
      (void)clock_->Sleep(ctx_, env_->backoff(failures++));
    }
  });
}

// For one-off tasks: it logs the exception, without a restart or a change of the account's status.
void Session::recover(const std::string& where, const std::string& what) {
  log_->Error("engine: panic", {A("account", id_), A("where", where), A("panic", what), A("stack", StackText())});
}

void Session::Stop() {
  // A second caller blocks until the first has finished, so the session is stopped for whoever
  // returns.
  std::call_once(once_, [this] { stopOnce(); });
}

// Waits in stages: 10 s for the loops, then, if they hang, 1 s for a forced close and 1 s more for
// the loops, and finally up to 3.5 s for the orderly close. That adds up to 15.5 s of bounded
// waiting.
void Session::stopOnce() {
  cancel_();
  auto self = shared_from_this();
  auto closeAll = [&](Duration limit, Duration bound) {
    std::vector<std::function<void()>> tasks;
    // Each task owns its slot pointer, so a close that outlasts the bound still has a valid
    // connection.
    for (auto slot : {sync_, fetch_, idle_}) tasks.push_back([slot, limit] { slot->Close(limit); });
    runBounded(std::move(tasks), bound, self, log_);
  };
  bool ended = wg_.WaitFor(10s);
  if (!ended) {
    log_->Warn("engine: session loops did not stop in time, closing sockets", {A("account", id_)});
    // A close waits up to 200 ms for the running operation, cuts its socket
    // and bounds LOGOUT by the same limit.
    closeAll(200ms, 1s);
    ended = wg_.WaitFor(1s);
  }
  // Normally the slots are idle now: LOGOUT is sent and awaited up to 3 s.
  closeAll(3s, 3500ms);
  // Threads still running are abandoned (each holds the session).
  if (ended) {
    // This wait has no limit, so it is used only once the loops have reported their end.
    tasks_.Join();
  } else {
    (void)tasks_.Stop(MonoClock::now());
  }
  update(false, [&] {
    status_.IdleActive = false;
    const auto& s = status_.State;
    // Other states, such as an error, are left in place, so the last failure remains visible after
    // the stop.
    if (s == model::StateOnline || s == model::StateSyncing || s == model::StateConnecting) {
      status_.State = model::StateOffline;
    }
  });
}

// Returns a copy, since setBackend may change the account from another thread.
model::AccountConfig Session::account() const {
  std::lock_guard lk(mu_);
  return acct_;
}

void Session::setBackend(const model::SecretBackend& backend) {
  std::lock_guard lk(mu_);
  acct_.SecretBackend = backend;
}

Result<syncer::ReleaseFunc> Session::lockFolderList(const Context& ctx) {
  Linked l(ctx, ctx_);
  auto st = listSem_.Acquire(l.ctx);
  if (!st) {
    // A stopped session takes precedence over the caller's own cancellation, which in turn
    // precedes the semaphore's error.
    if (ctx_.Done()) return Fail(notRunning());
    if (Error e = ctx.Err()) return Fail(e);
    return Fail(st.error());
  }
  if (ctx_.Done()) {
    // Stopped while the lock was handed over.
    listSem_.Release();
    return Fail(notRunning());
  }
  // Copies of the release function share this flag, so calling it twice frees the lock once. The
  // function also holds the session, and with it the semaphore.
  auto released = std::make_shared<std::atomic<bool>>(false);
  return syncer::ReleaseFunc([self = shared_from_this(), released] {
    if (!released->exchange(true)) self->listSem_.Release();
  });
}

syncer::Deps Session::deps() {
  syncer::Deps d;
  d.Store = env_->store;
  d.Emitter = env_->emitter;
  d.Log = log_;
  d.Now = clock_;
  // Holds the session, so the returned value may outlive the caller's own reference.
  d.LockFolderList = [self = shared_from_this()](const Context& c) { return self->lockFolderList(c); };
  return d;
}

syncer::SyncAccount Session::syncAcct() const {
  // One copy supplies the fields below, so they belong to the same state of the account.
  model::AccountConfig a = account();
  syncer::SyncAccount s;
  s.ID = a.ID;
  s.Email = a.Email;
  s.Aliases = a.Aliases;
  s.InitialWindow = a.InitialWindow;
  s.Roles = a.Roles;
  return s;
}

// The callback gets the linked context and so stops with either the caller or the session.
Status Session::doFetch(const Context& ctx, const FetchCallback& cb) {
  Linked l(ctx, ctx_);
  std::optional<imapx::CapSet> caps;
  auto st = fetch_->Do(l.ctx, [&](imapx::Client& c, const imapx::CapSet& cs) -> Status {
    caps = cs;
    return cb(l.ctx, c, cs);
  });
  if (!st) {
    Error err = errOf(imapx::classifyCtx(l.ctx, st.error()));
    // Filled capabilities mean the connection was up when the callback ran. A failed dial leaves
    // them empty and starts no immediate redial.
    if (caps) redialLost(fetch_, err, false);
    return Fail(err);
  }
  if (caps) markUp(*caps);
  return {};
}

// Acts only on a network error that left the slot disconnected while the session is live. Do with
// an empty callback is enough to make the slot connect. It uses the session's context, so the end
// of the failed request does not stop it.
void Session::redialLost(const std::shared_ptr<imapx::Conn>& slot, const Error& err, bool wait) {
  auto me = model::AsMailError(err);
  if (!me || me->Code != model::CodeNetwork || slot->Connected() || ctx_.Done()) return;
  auto dial = [this, slot] {
    std::optional<imapx::CapSet> caps;
    auto st = slot->Do(ctx_, [&](imapx::Client&, const imapx::CapSet& cs) -> Status {
      caps = cs;
      return {};
    });
    if (st && caps) markUp(*caps);
  };
  if (wait) return dial();
  // The flag is already true while a redial runs, so further failures return here without starting
  // another thread.
  if (redialingFetch_.exchange(true)) return;
  // One redial at a time (the flag); the one before has ended its work,
  // so the group joins it at this start.
  wg_.Add(1);
  spawn([this, dial] {
    auto done = Defer([this] {
      redialingFetch_ = false;
      wg_.Done();
    });
    try {
      dial();
    } catch (const std::exception& e) {
      recover("redial", e.what());
    } catch (...) {
      recover("redial", "unknown exception");
    }
  });
}

// Choosing the same folder again changes nothing, and 0 clears the choice without queuing a sync.
// The enqueue comes after the locked block because it calls viewed(), which takes mu_ itself.
void Session::setViewed(int64_t folderID) {
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    changed = viewed_ != folderID;
    viewed_ = folderID;
    if (changed) lastViewedSync_ = clock_->Wall();
  }
  if (changed && folderID != 0) enqueueViewed(false);
}

int64_t Session::viewed() const {
  std::lock_guard lk(mu_);
  return viewed_;
}

Result<imapx::DialResult> Session::dialFn(const Context& ctx, const imapx::DialOptions& opts) {
  if (Error e = gate()) return Fail(e);

  // One connection attempt of the account at a time; the other slots wait.
  Linked l(ctx, ctx_);
  // Declared at function scope so that the permit is held through login and freed on every return.
  SemaphoreGuard held;
  if (auto g = AcquireGuard(dialSem_, l.ctx); !g) {
    if (ctx_.Done()) return Fail(notRunning());
    return Fail(errOf(ctx.Err() ? ctx.Err() : g.error()));
  } else {
    held = std::move(*g);
  }
  // Another slot's attempt may have failed meanwhile; its back-off holds.
  if (Error e = gate()) return Fail(e);

  // The budget starts once the permit is held, so waiting behind another slot costs none of it.
  // Dial and login share it.
  auto [actx, acancel] = WithTimeout(l.ctx, dialBudget_);
  ScopedCancel endAttempt(acancel);

  // Read anew for each attempt, so a secret backend set since the last one is used.
  model::AccountConfig acct = account();
  std::string password;
  // OAuth logins skip the secret store and pass an empty password beside the token source. For the
  // others, a missing secret ends the attempt before any connection is opened.
  if (acct.Auth != model::AuthXOAuth2) {
    Result<std::string> pw = env_->secrets ? env_->secrets->Get(acct.ID, "imap", acct.SecretBackend)
                                           : Result<std::string>(Fail(secrets::ErrSecretNotFound()));
    if (!pw) return Fail(secretFailure(pw.error()));
    password = std::move(*pw);
  }

  connecting();

  auto client = imapx::Dial(actx, acct.IMAP, &opts);
  if (!client) return Fail(fail(client.error()));
  auto caps = imapx::Auth(actx, **client, acct.Auth, acct.IMAP.Username, password, env_->token(acct.ID));
  if (!caps) {
    (*client)->Close();
    return Fail(fail(caps.error()));
  }
  // The session may have stopped during login; closing here keeps a live connection from reaching
  // a stopped slot.
  if (ctx_.Done()) {
    (*client)->Close();
    return Fail(notRunning());
  }
  // Must come before the capabilities are moved into the result below.
  if (online(imapx::CapList(*caps))) enqueueReconnect();
  imapx::DialResult r;
  r.client = std::shared_ptr<imapx::Client>(std::move(*client));
  r.caps = std::move(*caps);
  return r;
}

}  // namespace orvesta::engine
