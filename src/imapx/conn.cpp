/*
 * Keeps one IMAP connection for repeated use and dials it only when needed. Do runs callbacks one
 * at a time: it probes a connection that is stale or long idle, redials if there is none, runs the
 * callback and drops the connection if the outcome shows it is dead. mu_ is held for that whole
 * time and guards the client and its capabilities. A second copy of the visible state sits under
 * st_mu_, so Selected, Connected and Close can read it while a callback runs.
 */
#include "imapx/conn.h"

#include <cstdlib>
#include <exception>

#include "base/stack.h"
#include "imapx/classify.h"
#include "imapx/dial.h"
#include "model/errors.h"

namespace orvesta::imapx {

namespace {

Error Internal(std::string msg) {
  // Not retryable: "internal" is not a retryable code.
  return model::NewError(model::CodeInternal, std::move(msg));
}

}  // namespace

// Not recursive: a thread that locks again while holding it waits for itself. m_ is held only to
// test and set the flag, not during the operation.
void Conn::OpLock::lock() {
  std::unique_lock lk(m_);
  cv_.wait(lk, [this] { return !held_; });
  held_ = true;
}

bool Conn::OpLock::try_lock_for(Duration d) {
  std::unique_lock lk(m_);
  if (!cv_.wait_for(lk, d, [this] { return !held_; })) return false;
  held_ = true;
  return true;
}

void Conn::OpLock::unlock() {
  {
    std::lock_guard lk(m_);
    held_ = false;
  }
  cv_.notify_one();
}

Conn::Conn(std::string name, DialFn dial, std::shared_ptr<Logger> log, ConnOptions opts)
    : name_(std::move(name)),
      dial_(std::move(dial)),
      log_(log ? std::move(log) : DiscardLogger()),
      clock_(opts.clock ? std::move(opts.clock) : SystemClock()),
      idle_probe_after_(opts.idle_probe_after),
      probe_timeout_(opts.probe_timeout) {}

Conn::~Conn() {
  std::lock_guard lk(mu_);
  drop();
}

std::shared_ptr<Conn> NewConn(std::string name, DialFn dial, std::shared_ptr<Logger> log, ConnOptions opts) {
  return std::make_shared<Conn>(std::move(name), std::move(dial), std::move(log), std::move(opts));
}

Status Conn::Do(const Context& ctx, const Callback& cb) {
  std::lock_guard lk(mu_);
  if (auto e = ctx.Err()) return Fail(Classify(e));

  // Recently used connections skip the probe and its round trip; the age must exceed
  // idle_probe_after_, not just reach it.
  if (client_ && (stale_.load() || clock_->Mono() - last_used_ > idle_probe_after_)) {
    Status probe;
    {
      auto [pctx, cancel] = WithTimeout(ctx, probe_timeout_);
      CtxWatcher watch = closeOnDone(pctx, *client_);
      probe = client_->Noop(pctx);
      // Stop the watcher before cancelling: cancel ends pctx, the very context it watches in order
      // to close the client.
      watch.Stop();
      cancel();
    }
    if (!probe) {
      log_->Debug("imapx: liveness NOOP failed, redialing", {A("slot", name_), A("err", probe.error())});
      drop();
      // The probe may have failed only because the caller's context ended; dialing would then be
      // pointless.
      if (auto e = ctx.Err()) return Fail(Classify(e));
      if (auto st = redial(ctx); !st) return st;
    }
  }
  if (!client_) {
    if (auto st = redial(ctx); !st) return st;
  }
  stale_.store(false);

  std::shared_ptr<Client> c = client_;
  Status res;
  try {
    res = cb(*c, caps_);
  } catch (const std::exception& e) {
    return panicked(e.what());
  } catch (...) {
    return panicked("unknown exception");
  }
  // Taken after the callback, so a long-running one does not count as idle time.
  last_used_ = clock_->Mono();
  Error err = ErrOf(res);
  if (IsDead(c.get(), err)) {
    log_->Debug("imapx: connection dead, dropping", {A("slot", name_), A("err", err)});
    drop();
  }
  return res;
}

Status Conn::panicked(const std::string& what) {
  log_->Error("imapx: panic in connection callback, dropping connection",
              {A("slot", name_), A("panic", what), A("stack", StackText())});
  // An exception can leave a command half sent or a reply half read, so the connection cannot be
  // reused.
  drop();
  return Fail(Internal("internal error: " + what));
}

Status Conn::redial(const Context& ctx) {
  if (!dial_) return Fail(Internal("imapx: no DialFn"));
  Result<DialResult> r;
  try {
    r = dial_(ctx);
  } catch (const std::exception& e) {
    return Fail(Internal(std::string("internal error: ") + e.what()));
  } catch (...) {
    return Fail(Internal("internal error: unknown exception"));
  }
  if (!r) return Fail(r.error());
  if (!r->client) return Fail(Internal("imapx: DialFn returned no client"));
  CapSet caps;
  // Capabilities supplied by the dialer save a round trip. If asking the server fails, the set
  // stays empty and the dial still succeeds.
  if (r->caps) {
    caps = std::move(*r->caps);
  } else if (auto asked = r->client->Capabilities(ctx)) {
    caps = std::move(*asked);
  }
  client_ = std::move(r->client);
  caps_ = std::move(caps);
  last_used_ = clock_->Mono();
  stale_.store(false);
  setState(client_, "", false, true);
  return {};
}

// The caller must hold mu_. Harmless without a client.
void Conn::drop() {
  if (client_) client_->Close();  // at once, without LOGOUT
  client_.reset();
  caps_ = CapSet();
  setState(nullptr, "", false, false);
}

void Conn::setState(std::shared_ptr<Client> c, std::string selected, bool read_only, bool connected) {
  std::lock_guard lk(st_mu_);
  cur_ = std::move(c);
  selected_ = std::move(selected);
  read_only_ = read_only;
  connected_ = connected;
}

Result<std::shared_ptr<const Mailbox>> Conn::Select(const Context& ctx, Client& client, std::string_view mailbox,
                                                     bool read_only, bool condstore) {
  // Runs without st_mu_, so Close can still reach the client during a slow SELECT. A failure
  // clears the record, because the previous mailbox is no longer selected either.
  auto r = client.Select(ctx, mailbox, read_only, condstore);
  std::lock_guard lk(st_mu_);
  if (r) {
    selected_ = std::string(mailbox);
    read_only_ = read_only;
  } else {
    selected_.clear();
    read_only_ = false;
  }
  return r;
}

std::string Conn::Selected() const {
  std::lock_guard lk(st_mu_);
  return selected_;
}

void Conn::ForgetSelected(const std::function<bool(std::string_view)>& pred) {
  std::lock_guard lk(st_mu_);
  // pred runs under st_mu_, so it must not call back into this Conn. Only the record changes; no
  // command is sent.
  if (!selected_.empty() && pred && pred(selected_)) {
    selected_.clear();
    read_only_ = false;
  }
}

bool Conn::Connected() const {
  std::lock_guard lk(st_mu_);
  return connected_;
}

// The timeout applies separately to the lock and to LOGOUT, so this can take longer than one
// timeout. A later Do dials again.
void Conn::Close(Duration timeout) {
  std::unique_lock lk(mu_, std::defer_lock);
  if (!lk.try_lock_for(timeout)) {
    // A callback is still running: close its connection so that it fails,
    // then wait for it to return.
    std::shared_ptr<Client> busy;
    {
      std::lock_guard st(st_mu_);
      // Taken from cur_ because the running callback's Do holds mu_, which guards client_. The
      // shared pointer keeps the client alive for Abort.
      busy = cur_;
    }
    if (busy) busy->Abort();
    lk.lock();
  }
  if (!client_) return;
  {
    auto [lctx, cancel] = WithTimeout(Context::Background(), timeout);
    auto st = client_->Logout(lctx);
    if (!st && lctx.Err()) log_->Debug("imapx: LOGOUT timed out, closing", {A("slot", name_)});
    cancel();
  }
  drop();
}

}  // namespace orvesta::imapx
