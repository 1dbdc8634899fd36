// The housekeeping loop (reconnect timer, periodic republication of the
// status while not connected) and the IDLE loop on the idle slot, which
// also checks that its connection is alive while the server is silent.
//
// Every wait runs on the session's clock, so tests drive the timers with a
// fake clock; a wait that ends before its time only goes round again.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/scope.h"
#include "base/text.h"
#include "engine/session.h"
#include "imapx/classify.h"
#include "imapx/login.h"
#include "model/enums.h"

namespace orvesta::engine {

using namespace std::chrono_literals;

namespace {

bool isUp(const model::ConnState& s) { return s == model::StateOnline || s == model::StateSyncing; }

// How long DONE may wait for the IDLE command to complete.
constexpr Duration kDoneBound = std::chrono::seconds(90);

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

namespace {

constexpr int64_t kViewedEveryMs = 60'000;
constexpr int64_t kFoldersEveryMs = 900'000;
constexpr int64_t kNoIdlePollMs = 60'000;
constexpr int64_t kDefaultPollMs = 300'000;
constexpr int64_t kWakeSlackMs = 90'000;

// True when `every` passed since `mark` (then the mark moves to now). A
// mark in the future (the wall clock was set back) is reset to now, so that
// the periodic work resumes at its normal pace instead of stalling until
// the clock catches up.
bool due(int64_t& mark, int64_t now, int64_t every) {
  const int64_t elapsed = now - mark;
  if (elapsed < 0) {
    mark = now;
    return false;
  }
  if (elapsed < every) return false;
  mark = now;
  return true;
}

}  // namespace

void Session::tick(int64_t now) {
  model::AccountStatus st;
  int64_t prev = 0;
  bool viewedDue = false, sweepDue = false, foldersDue = false;
  {
    std::lock_guard lk(mu_);
    prev = lastTick_;
    lastTick_ = now;
    st = status_;
    if (viewed_ != 0) {
      viewedDue = due(lastViewedSync_, now, kViewedEveryMs);
    } else if (lastViewedSync_ > now) {
      lastViewedSync_ = now;
    }
    int64_t poll = acct_.PollIntervalSec > 0 ? acct_.PollIntervalSec * 1000 : kDefaultPollMs;
    if (!st.IdleActive && poll > kNoIdlePollMs) poll = kNoIdlePollMs;
    sweepDue = due(lastSweep_, now, poll);
    foldersDue = due(lastFolders_, now, kFoldersEveryMs);
  }
  const int64_t tickMs = std::chrono::duration_cast<std::chrono::milliseconds>(env_->tick).count();
  if (prev != 0 && now - prev > tickMs + kWakeSlackMs) {
    log_->Info("engine: wall-clock jump (sleep/wake?), marking connections stale",
               {A("account", id_), A("drift", FormatDuration(std::chrono::seconds((now - prev) / 1000)))});
    wake();
  }
  // While not connected the interface gets the status (with its next retry)
  // on every tick, and the due work is skipped.
  if (!isUp(st.State)) {
    update(true, [] {});
    return;
  }
  if (st.PendingOps > 0) enqueue(jobOps());
  if (viewedDue) enqueueViewed(true);
  if (sweepDue) enqueue(jobSweep());
  if (foldersDue) enqueue(jobFolders());
}

void Session::wake() {
  for (auto* slot : {sync_.get(), fetch_.get(), idle_.get()}) slot->MarkStale();
  enqueue(jobSyncInbox(kPrioInbox, false, true));
  enqueue(jobOps());
}

void Session::idleLoop(const Context& ctx) {
  int failures = 0;
  // The last IDLE went deaf before it was found dead: news may have come
  // meanwhile that nothing else fetches while the account stays up.
  bool missed = false;
  while (!ctx.Done()) {
    bool established = false;
    auto st = idle_->Do(ctx, [&](imapx::Client& c, const imapx::CapSet& caps) {
      return idleCycle(ctx, c, caps, missed, established);
    });
    setIdleActive(false);
    Error err = ErrOf(st);
    if (err && err.Is(errNoIdle())) {
      idle_->Close(3s);
      return;
    }
    if (ctx.Done()) return;
    if (established) {
      failures = 0;
      // The connection under the IDLE ended: dial once at once, so that a
      // server gone shows in the status now rather than after the pause.
      if (err) redialLost(idle_, imapx::Classify(err), true);
    }
    sleepBackoff(ctx, failures, err);
    ++failures;
  }
}

Status Session::idleCycle(const Context& ctx, imapx::Client& client, const imapx::CapSet& caps, bool& missed,
                          bool& established) {
  auto st = idleRounds(ctx, client, caps, missed, established);
  if (established) missed = false;
  if (!st && established && !ctx.Done() && imapx::EndedInSilence(&client, st.error())) {
    missed = true;
    // Where the IDLE connection went silent the link may be gone for the
    // other connections too: each is probed before its next use instead of
    // sending a command into the silence.
    sync_->MarkStale();
    fetch_->MarkStale();
  }
  return st;
}

Status Session::idleRounds(const Context& ctx, imapx::Client& client, const imapx::CapSet& caps, bool catchUp,
                           bool& established) {
  if (!imapx::HasCap(caps, "IDLE")) return Fail(errNoIdle());
  TRY(idle_->Select(ctx, client, "INBOX", true, false));
  setIdleActive(true);
  established = true;
  (void)idleWake_.TryReceive();
  // What came while no IDLE listened is fetched now.
  if (catchUp) enqueue(jobSyncInbox(kPrioInbox, false, true));
  MonoTime refreshAt = clock_->Mono() + env_->idleRestart;
  while (!ctx.Done()) {
    if (auto st = client.IdleStart(ctx); !st) return st;
    // A silent server is asked every idleCheck whether it is still there:
    // the IDLE ends and starts again. A link gone silent or a connection a
    // NAT forgot answers nothing (TCP keep-alive finds them as well, where
    // nothing on the way answers its probes).
    auto ev = TRY(idleWait(ctx, client, std::min(refreshAt, clock_->Mono() + env_->idleCheck)));
    (void)inboxKick_.TryReceive();
    const bool check = ev == imapx::IdleEvent::Timeout && clock_->Mono() < refreshAt;
    // A half-open connection is found here: DONE gets no answer within the
    // liveness probe's bound on a check (else the stall watchdog or the
    // longer bound ends the wait), and the connection is given up as dead.
    auto [dctx, dcancel] = WithTimeout(ctx, check ? env_->conn.probe_timeout : kDoneBound);
    ScopedCancel endDone(dcancel);
    if (auto st = client.IdleDone(dctx); !st) {
      if (!ctx.Done()) client.Abort();
      return st;
    }
    if (ctx.Done()) break;
    if (check) continue;
    enqueue(jobSyncInbox(kPrioInbox, false, true));
    refreshAt = clock_->Mono() + env_->idleRestart;
  }
  return Fail(ctx.Err());
}

Result<imapx::IdleEvent> Session::idleWait(const Context& ctx, imapx::Client& client, MonoTime deadline) {
  // The wait's end runs on the session's clock: a helper waits for it and
  // cuts the read, which the client resumes cleanly on the next call.
  auto [wctx, wcancel] = WithCancel(ctx);
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  std::thread timer([clock = clock_, wctx = wctx, wcancel = wcancel, deadline, timedOut] {
    auto r = clock->WaitUntil(wctx, {}, deadline);
    if (r) {
      timedOut->store(true);
      wcancel();
    }
  });
  auto ev = client.IdleWait(wctx, env_->idleRestart);
  wcancel();
  timer.join();
  if (!ev && timedOut->load() && !ctx.Done()) return imapx::IdleEvent::Timeout;
  return ev;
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
