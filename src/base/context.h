// Cancellation and deadlines for every blocking operation.
//
// A `Context` is a handle to shared state: a done flag with its error
// (`Canceled()` or `DeadlineExceeded()`), an optional cause, an optional
// deadline and a parent link. Cancelling a context cancels every context
// derived from it. Blocking code waits on `Fd()` (an eventfd that becomes
// readable once the context is done) next to its own descriptors, or
// registers a callback with `OnDone`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace orvesta {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;
using Duration = std::chrono::nanoseconds;

namespace detail {
struct CtxState;
struct DoneEntry;
}  // namespace detail

// Keeps an `OnDone` callback registered. Destroying (or resetting) it
// unregisters the callback and, when the callback is running on another
// thread at that moment, waits until it has returned, so that whatever the
// callback touches may be destroyed right after.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept;
  DoneRegistration& operator=(DoneRegistration&&) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();

  void Reset();

 private:
  friend class Context;
  DoneRegistration(std::weak_ptr<detail::CtxState> state, std::shared_ptr<detail::DoneEntry> entry);
  std::weak_ptr<detail::CtxState> state_;
  std::shared_ptr<detail::DoneEntry> entry_;
};

class Context {
 public:
  // A context that is never cancelled (the background context).
  Context() = default;
  static Context Background() { return Context(); }

  // No error while live; Canceled() or DeadlineExceeded() once done.
  Error Err() const;
  // The cause given to the cancel function, else Err().
  Error Cause() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<MonoTime> Deadline() const;
  // Time left until the deadline (zero or negative once passed), if any.
  std::optional<Duration> Remaining() const;

  // A descriptor that becomes readable (and stays so) once the context is
  // done; -1 for a context that can never be done. Owned by the context.
  int Fd() const;

  // Runs `cb` once when the context is done: at once, on this thread, when
  // it already is; else on the thread that cancels it (or the timer thread).
  // For a context that can never be done the callback never runs.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> cb) const;

  // Blocks until the context is done or `d` has passed; true when done.
  bool WaitFor(Duration d) const;
  void Wait() const;

  // Internal: built by WithCancel and friends.
  explicit Context(std::shared_ptr<detail::CtxState> s) : state_(std::move(s)) {}
  const std::shared_ptr<detail::CtxState>& State() const { return state_; }

 private:
  std::shared_ptr<detail::CtxState> state_;
};

// Cancels the context it came with; calling it again does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  // Cancels with a cause: Err() stays Canceled(), Cause() gives `cause`.
  void operator()(Error cause) const;

  // Internal: built by WithCancel and friends.
  explicit CancelFunc(std::shared_ptr<detail::CtxState> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<detail::CtxState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// A context that is never cancelled by its parent (bookkeeping that must
// survive the caller's cancellation).
Context WithoutCancel(const Context& parent);

// Cancels its context when it goes out of scope.
class ScopedCancel {
 public:
  explicit ScopedCancel(CancelFunc f) : f_(std::move(f)) {}
  ~ScopedCancel() { f_(); }
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;

 private:
  CancelFunc f_;
};

}  // namespace orvesta
