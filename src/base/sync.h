// Waiting primitives that respect a Context: a one-slot signal, a wait on
// several signals at once, a FIFO semaphore whose waiters leave at once when
// their context is done, and a wait group with a deadline.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/context.h"

namespace orvesta {

// A one-slot signal: `Notify` never blocks, and several notifications before
// a receive count once. Backed by an eventfd, so it can be polled.
class Signal {
 public:
  Signal();
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void Notify();
  // Consumes a pending notification; false when none was pending.
  bool TryReceive();
  // Waits for a notification (consuming it). Returns the context's error
  // when it is done first; on time-out returns false.
  Result<bool> Receive(const Context& ctx, std::optional<Duration> timeout = std::nullopt);
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// What WaitAny returns on time-out.
inline constexpr int kWaitTimeout = -1;

// Waits until one of `signals` is notified (returning its index, the
// notification consumed), the timeout passes (kWaitTimeout) or the context
// is done (its error). When several are pending, the lowest index wins.
Result<int> WaitAny(const Context& ctx, std::initializer_list<Signal*> signals,
                    std::optional<Duration> timeout = std::nullopt);
Result<int> WaitAny(const Context& ctx, std::span<Signal* const> signals,
                    std::optional<Duration> timeout = std::nullopt);

// Sleeps for `d` unless the context is done first (then its error).
Status SleepFor(const Context& ctx, Duration d);

// A counting semaphore with first-come, first-served hand-over. A waiter
// whose context is done leaves the queue at once with the context's error.
// With a count of one it is the cancellable lock of the store's writer, the
// dial gate and similar.
class Semaphore {
 public:
  explicit Semaphore(int64_t permits = 1);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  Status Acquire(const Context& ctx);
  bool TryAcquire();
  void Release();
  // Number of callers blocked in Acquire right now.
  size_t Waiting();

 private:
  struct Waiter {
    bool granted = false;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t permits_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Holds one permit of a Semaphore until destroyed.
class SemaphoreGuard {
 public:
  SemaphoreGuard() = default;
  explicit SemaphoreGuard(Semaphore& s) : s_(&s) {}
  SemaphoreGuard(SemaphoreGuard&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  SemaphoreGuard& operator=(SemaphoreGuard&& o) noexcept {
    if (this != &o) {
      Release();
      s_ = o.s_;
      o.s_ = nullptr;
    }
    return *this;
  }
  ~SemaphoreGuard() { Release(); }
  void Release() {
    if (s_) s_->Release();
    s_ = nullptr;
  }

 private:
  Semaphore* s_ = nullptr;
};

// Acquires a permit and returns a guard that releases it.
Result<SemaphoreGuard> AcquireGuard(Semaphore& s, const Context& ctx);

// Counts running tasks; `Wait` blocks until the count is zero.
class WaitGroup {
 public:
  void Add(int64_t n = 1);
  void Done();
  // True when the count reached zero before the deadline.
  bool WaitUntil(MonoTime deadline);
  bool WaitFor(Duration d) { return WaitUntil(MonoClock::now() + d); }
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

}  // namespace orvesta
