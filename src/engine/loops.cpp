// The housekeeping loop (reconnect timer, periodic republication of the
// status while not connected) and the IDLE loop on the idle slot.
//
// Every wait runs on the session's clock, so tests drive the timers with a
// fake clock; a wait that ends before its time only goes round again.
#include <algorithm>
#include <chrono>

#include "engine/session.h"
#include "imapx/login.h"
#include "model/enums.h"

namespace orvesta::engine {

using namespace std::chrono_literals;

namespace {

bool isUp(const model::ConnState& s) { return s == model::StateOnline || s == model::StateSyncing; }

const Error& errNoIdle() {
  static const Error e = NewSentinel("engine: server has no IDLE");
  return e;
}

bool isAuthFailed(const Error& e) {
  auto me = model::AsMailError(e);
  return me && me->Code == model::CodeAuthFailed;
}

}  // namespace

void Session::loop(const Context& ctx) {
  const Duration period = env_->tick;
  MonoTime nextTick = clock_->Mono() + period;
  std::optional<MonoTime> timer;  // the reconnect timer, when armed
  Signal* sigs[] = {&retryCh_, &reconnectCh_};
  for (;;) {
    MonoTime until = timer ? std::min(*timer, nextTick) : nextTick;
    auto r = clock_->WaitUntil(ctx, sigs, until);
    if (!r) return;
    if (*r == 0) {
      // A connection attempt failed: arm the timer for the next attempt.
      std::optional<MonoTime> nd;
      bool auth = false;
      {
        std::lock_guard lk(mu_);
        nd = nextDial_;
        auth = authFailed_;
      }
      if (!auth && nd) timer = std::max(*nd, clock_->Mono() + 1ms);
      continue;
    }
    if (*r == 1) {
      enqueueReconnect();
      continue;
    }
    const MonoTime now = clock_->Mono();
    if (timer && now >= *timer) {
      timer.reset();
      bool due = false;
      {
        std::lock_guard lk(mu_);
        due = !authFailed_ && !isUp(status_.State);
      }
      if (due) enqueueReconnect();
    }
    if (now >= nextTick) {
      nextTick += period;
      if (nextTick <= now) nextTick = now + period;  // ticks missed while busy are dropped
      tick(clock_->Wall());
    }
  }
}

void Session::tick(int64_t wallMs) {
  model::ConnState state;
  {
    std::lock_guard lk(mu_);
    lastTick_ = wallMs;
    state = status_.State;
  }
  // While not connected the interface gets the status (with its next retry)
  // on every tick.
  if (!isUp(state)) update(true, [] {});
}

void Session::idleLoop(const Context& ctx) {
  int failures = 0;
  while (!ctx.Done()) {
    bool established = false;
    auto st = idle_->Do(ctx, [&](imapx::Client& c, const imapx::CapSet& caps) {
      return idleCycle(ctx, c, caps, established);
    });
    setIdleActive(false);
    Error err = ErrOf(st);
    if (err && err.Is(errNoIdle())) {
      idle_->Close(3s);
      return;
    }
    if (ctx.Done()) return;
    if (established) failures = 0;
    sleepBackoff(ctx, failures, err);
    ++failures;
  }
}

Status Session::idleCycle(const Context& ctx, imapx::Client& client, const imapx::CapSet& caps, bool& established) {
  if (!imapx::HasCap(caps, "IDLE")) return Fail(errNoIdle());
  if (auto mb = idle_->Select(ctx, client, "INBOX", true, false); !mb) return Fail(mb.error());
  setIdleActive(true);
  established = true;
  (void)idleWake_.TryReceive();
  while (!ctx.Done()) {
    if (auto st = client.IdleStart(ctx); !st) return st;
    auto ev = client.IdleWait(ctx, env_->idleRestart);
    if (!ev) return Fail(ev.error());
    (void)inboxKick_.TryReceive();
    if (auto st = client.IdleDone(ctx); !st) return st;
    if (ctx.Done()) break;
    enqueue(jobSyncInbox(kPrioInbox, false, true));
  }
  return Fail(ctx.Err());
}

void Session::sleepBackoff(const Context& ctx, int failures, const Error& last) {
  bool auth = false;
  std::optional<MonoTime> nd;
  {
    std::lock_guard lk(mu_);
    auth = authFailed_;
    nd = nextDial_;
  }
  Signal* wake[] = {&idleWake_};
  if (auth || isAuthFailed(last)) {
    // No timer after a failed login: only the user's reconnect wakes it.
    (void)clock_->WaitUntil(ctx, wake, std::nullopt);
    return;
  }
  MonoTime until = clock_->Mono() + env_->backoff(failures);
  if (nd && *nd > until) until = *nd;
  (void)clock_->WaitUntil(ctx, wake, until);
}

}  // namespace orvesta::engine
