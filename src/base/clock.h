// An injectable clock: wall time in Unix milliseconds (stored times, wake
// detection) and monotonic time (time-outs). Tests use FakeClock, which
// only moves when told to, and whose Sleep returns once the fake time has
// been advanced far enough.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/sync.h"

namespace orvesta {

class Clock {
 public:
  virtual ~Clock() = default;
  // Unix time in milliseconds.
  virtual int64_t Wall() const = 0;
  virtual MonoTime Mono() const = 0;
  // Sleeps for `d` of this clock's time; the context's error when it is done first.
  virtual Status Sleep(const Context& ctx, Duration d) = 0;
  // Waits until one of `signals` is notified (its index, the notification
  // consumed), this clock's monotonic time reaches `until` (kWaitTimeout;
  // none waits without a time limit) or the context is done (its error).
  // A pending notification wins over a time that has passed. The default
  // suits every clock that runs at the pace of the system's monotonic clock.
  virtual Result<int> WaitUntil(const Context& ctx, std::span<Signal* const> signals,
                                std::optional<MonoTime> until);
};

// The real clock, shared.
std::shared_ptr<Clock> SystemClock();

class FakeClock final : public Clock {
 public:
  // Starts at the given wall time (default 2026-01-01T00:00:00Z).
  explicit FakeClock(int64_t wall_ms = 1767225600000);

  int64_t Wall() const override;
  MonoTime Mono() const override;
  Status Sleep(const Context& ctx, Duration d) override;
  // Ends when a signal is notified or when Advance has moved the clock to
  // `until`.
  Result<int> WaitUntil(const Context& ctx, std::span<Signal* const> signals,
                        std::optional<MonoTime> until) override;

  // Moves both clocks forward and wakes sleepers whose time has come.
  void Advance(Duration d);
  // Moves the wall clock alone (a changed system time).
  void SetWall(int64_t wall_ms);
  // Number of threads currently inside Sleep or WaitUntil (lets a test
  // wait for them).
  int Sleepers() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t wall_ms_;
  MonoTime mono_;
  int sleepers_ = 0;
  std::vector<Signal*> moved_;  // one per WaitUntil in progress, notified by Advance
};

}  // namespace orvesta
