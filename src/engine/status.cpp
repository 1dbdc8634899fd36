// The account status and the reconnect back-off of a session. Every change
// of the status goes through update, which publishes it only when it
// changed; the emitter is always called outside the session lock, and the
// statuses go out in the order their edits were made (the last edit's
// status is the last one published), whichever threads made them.
//
// Times: nextDial lies on the monotonic clock, so a wall clock that is set
// back or forward neither stalls nor hurries reconnection; the status's
// next-retry time (Unix ms) is the wall clock now plus the monotonic time
// left.
#include <chrono>

#include "engine/session.h"
#include "base/scope.h"
#include "imapx/classify.h"
#include "imapx/login.h"
#include "model/enums.h"

namespace orvesta::engine {

namespace {

bool isUp(const model::ConnState& s) { return s == model::StateOnline || s == model::StateSyncing; }

int64_t toMs(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

model::AccountStatus Session::snapshot() const {
  std::lock_guard lk(mu_);
  return status_;
}

void Session::update(bool force, const std::function<void()>& edit) {
  {
    std::lock_guard lk(mu_);
    model::AccountStatus before = status_;
    edit();
    if (!force && statusEqual(before, status_)) return;
    // Queued in edit order under the lock; one thread at a time sends the
    // queue, so a thread that edited first cannot publish its status after
    // a later one (which would leave the interface with the older status).
    outbox_.push_back(status_);
    if (publishing_) return;  // the thread sending now sends this one after the ones before it
    publishing_ = true;
  }
  publishQueued();
}

void Session::publishQueued() {
  bool done = false;
  auto reset = Defer([&] {
    if (done) return;
    std::lock_guard lk(mu_);
    publishing_ = false;
  });
  for (;;) {
    model::AccountStatus next;
    {
      std::lock_guard lk(mu_);
      if (outbox_.empty()) {
        publishing_ = false;
        done = true;
        return;
      }
      next = std::move(outbox_.front());
      outbox_.pop_front();
    }
    if (env_->emitter) env_->emitter->Emit(model::EvAccountStatus, model::Payload(std::move(next)));
  }
}

Error Session::notRunning() const {
  return imapx::WithAccount(model::NewError(model::CodeOffline, kNotRunningText), id_);
}

Error Session::gate() const {
  if (ctx_.Done()) return notRunning();
  std::lock_guard lk(mu_);
  if (authFailed_) {
    std::string msg = lastErr_ && lastErr_->Code == model::CodeAuthFailed ? lastErr_->Message : kLoginFailedText;
    auto e = model::NewError(model::CodeAuthFailed, std::move(msg));
    model::AsMailError(e)->Retryable = false;
    return imapx::WithAccount(e, id_);
  }
  if (nextDial_) {
    MonoTime now = clock_->Mono();
    if (now < *nextDial_) {
      return imapx::WithAccount(model::NewError(model::CodeOffline, retryText(*nextDial_ - now)), id_);
    }
  }
  return {};
}

void Session::connecting() {
  update(false, [&] {
    const auto& s = status_.State;
    if (!isUp(s) && s != model::StateAuthFailed) status_.State = model::StateConnecting;
  });
}

bool Session::online(std::vector<std::string> caps) {
  bool cameUp = false;
  update(false, [&] {
    attempt_ = 0;
    nextDial_.reset();
    lastErr_.reset();
    if (!isUp(status_.State)) {
      status_.State = model::StateOnline;
      cameUp = true;
    }
    status_.Error.clear();
    status_.ErrorCode.clear();
    status_.NextRetryAt = 0;
    status_.Capabilities = std::move(caps);
  });
  return cameUp;
}

void Session::markUp(const imapx::CapSet& caps) {
  {
    std::lock_guard lk(mu_);
    if (authFailed_ || isUp(status_.State) || ctx_.Done()) return;
  }
  if (online(imapx::CapList(caps))) enqueueReconnect();
}

Error Session::errOf(const Error& err) const {
  if (!err) return {};
  auto found = model::AsMailError(imapx::Classify(err));
  auto copy = std::make_shared<model::MailError>(*found);
  if (copy->AccountID.empty()) copy->AccountID = id_;
  return Error(copy);
}

Error Session::fail(const Error& err) {
  Error classified = errOf(err);
  auto copy = model::AsMailError(classified);
  if (copy->Code == model::CodeCancelled || ctx_.Done()) return classified;
  const MonoTime mono = clock_->Mono();
  const int64_t wall = clock_->Wall();
  update(false, [&] {
    lastErr_ = copy;
    status_.Error = copy->Message;
    status_.ErrorCode = copy->Code;
    if (copy->Code == model::CodeAuthFailed) {
      authFailed_ = true;
      nextDial_.reset();
      status_.State = model::StateAuthFailed;
      status_.NextRetryAt = 0;
      status_.IdleActive = false;
      return;
    }
    Duration delay = env_->backoff(attempt_);
    ++attempt_;
    nextDial_ = mono + delay;
    status_.NextRetryAt = wall + toMs(delay);
    const auto& c = copy->Code;
    bool connClass = c == model::CodeNetwork || c == model::CodeOffline || c == model::CodeTemporary;
    status_.State = connClass ? model::StateOffline : model::StateError;
  });
  retryCh_.Notify();
  return classified;
}

Error Session::secretFailure(const Error& err) {
  if (err.Is(secrets::ErrSecretNotFound())) {
    auto me = std::make_shared<model::MailError>(model::CodeAuthFailed, kNoPasswordText);
    me->Retryable = false;
    me->Cause = err;
    return fail(Error(me));
  }
  if (model::AsMailError(err)) return fail(err);
  return fail(model::Wrap(err, model::CodeKeyring, "cannot read the password from the keychain: " + err.Message()));
}

int64_t Session::refreshPending(const Context& ctx) {
  if (!env_->store) return -1;
  // Reads are numbered before they start: a count whose read began before
  // another's is not applied once the other's was (the later read saw every
  // change the earlier one did).
  uint64_t ticket = 0;
  {
    std::lock_guard lk(mu_);
    ticket = ++pendingReads_;
  }
  auto n = env_->store->PendingOps(ctx, id_);
  if (!n) return -1;
  update(false, [&] {
    if (ticket < pendingApplied_) return;
    pendingApplied_ = ticket;
    status_.PendingOps = *n;
  });
  return *n;
}

void Session::clearAuth() {
  update(false, [&] {
    authFailed_ = false;
    attempt_ = 0;
    nextDial_.reset();
    lastErr_.reset();
    if (!isUp(status_.State)) status_.State = model::StateConnecting;
    status_.Error.clear();
    status_.ErrorCode.clear();
    status_.NextRetryAt = 0;
  });
  reconnectCh_.Notify();
  idleWake_.Notify();
}

void Session::setSyncing(bool syncing) {
  update(false, [&] {
    if (syncing && status_.State == model::StateOnline) status_.State = model::StateSyncing;
    if (!syncing && status_.State == model::StateSyncing) status_.State = model::StateOnline;
  });
}

void Session::setIdleActive(bool active) {
  update(false, [&] { status_.IdleActive = active; });
}

void Session::noteSynced(int64_t wallMs, std::optional<int64_t> unreadInbox) {
  update(false, [&] {
    status_.LastSyncAt = wallMs;
    if (unreadInbox) status_.UnreadInbox = *unreadInbox;
  });
}

}  // namespace orvesta::engine
