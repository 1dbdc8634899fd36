/*
 * Provides time behind one interface in two ways: the real clock reads the system clocks, while
 * the fake one holds both times as fields that move only through Advance and SetWall. A thread
 * waiting on the fake clock counts itself as a sleeper under the mutex, and Advance wakes it to
 * compare times again. A test can so wait for Sleepers to rise before it advances.
 */
#include "base/clock.h"

#include <algorithm>
#include <chrono>

#include "base/scope.h"
#include "base/sync.h"

namespace orvesta {

namespace {

class RealClock final : public Clock {
 public:
  int64_t Wall() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  MonoTime Mono() const override { return MonoClock::now(); }
  Status Sleep(const Context& ctx, Duration d) override { return SleepFor(ctx, d); }
};

}  // namespace

Result<int> Clock::WaitUntil(const Context& ctx, std::span<Signal* const> signals, std::optional<MonoTime> until) {
  std::optional<Duration> timeout;
  // A time already past becomes a zero time-out, not a negative one.
  if (until) timeout = std::max(Duration::zero(), *until - Mono());
  return WaitAny(ctx, signals, timeout);
}

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> c = std::make_shared<RealClock>();
  return c;
}

FakeClock::FakeClock(int64_t wall_ms) : wall_ms_(wall_ms), mono_(MonoTime() + std::chrono::hours(1)) {}

int64_t FakeClock::Wall() const {
  std::lock_guard lk(mu_);
  return wall_ms_;
}

MonoTime FakeClock::Mono() const {
  std::lock_guard lk(mu_);
  return mono_;
}

Status FakeClock::Sleep(const Context& ctx, Duration d) {
  // Registered before mu_ is taken and reset after it is released: OnDone may run the callback at
  // once, and Reset may wait for it to finish, so holding mu_ at either point would deadlock.
  DoneRegistration reg = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  Error err;
  {
    std::unique_lock lk(mu_);
    MonoTime until = mono_ + d;
    ++sleepers_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return mono_ >= until || ctx.Done(); });
    --sleepers_;
    // Reaching the time wins over a context that is done as well.
    if (mono_ < until) err = ctx.Err();
  }
  reg.Reset();
  if (err) return Fail(err);
  return {};
}

Result<int> FakeClock::WaitUntil(const Context& ctx, std::span<Signal* const> signals,
                                 std::optional<MonoTime> until) {
  Signal moved;
  {
    std::lock_guard lk(mu_);
    moved_.push_back(&moved);
    ++sleepers_;
    cv_.notify_all();
  }
  // Declared after `moved`, so it runs first on return and takes the pointer out of the list
  // before the signal dies.
  auto leave = Defer([&] {
    std::lock_guard lk(mu_);
    std::erase(moved_, &moved);
    --sleepers_;
  });
  std::vector<Signal*> all(signals.begin(), signals.end());
  all.push_back(&moved);
  const int n = static_cast<int>(signals.size());
  for (;;) {
    // Polling before the time check lets a pending notification win; among several, the lowest
    // index is returned.
    for (int i = 0; i < n; ++i) {
      if (signals[i]->TryReceive()) return i;
    }
    if (until && Mono() >= *until) return kWaitTimeout;
    // Advance notifies `moved`, also when it runs between the check above
    // and this wait.
    auto r = WaitAny(ctx, std::span<Signal* const>(all));
    if (!r) return r;
    // Index n is `moved`: the clock advanced, perhaps not far enough, so check again.
    if (*r < n) return *r;
  }
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lk(mu_);
  mono_ += d;
  wall_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  for (Signal* s : moved_) s->Notify();
  cv_.notify_all();
}

void FakeClock::SetWall(int64_t wall_ms) {
  std::lock_guard lk(mu_);
  wall_ms_ = wall_ms;
}

int FakeClock::Sleepers() const {
  std::lock_guard lk(mu_);
  return sleepers_;
}

}  // namespace orvesta
