/*
 * Blocks threads on eventfds or condition variables, in most cases while watching a Context too. A
 * wait on signals runs one poll loop that looks at the context first, then at the signals in index
 * order, and sleeps only when neither has anything. The semaphore keeps its waiters in a queue
 * under its mutex, and a release passes the permit to the front waiter instead of raising the
 * count. The wait group is a plain counter that takes no context.
 */
#include "base/sync.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace orvesta {

namespace {

// Gives poll's timeout: -1 waits without end, 0 does not wait. With 2.7 ms left the cast truncates
// to 2 and the result is 3. The cap keeps the value within an int, and the loop in WaitAny polls
// again when a capped wait ends early.
int PollTimeoutMs(std::optional<MonoTime> until) {
  if (!until) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - MonoClock::now()).count();
  if (left <= 0) return 0;
  // Round up so that a wait never ends just before its time.
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left) + 1;
}

// Reading an eventfd returns its whole counter and resets it to zero, so one read takes many
// notifications. On a zero counter the non-blocking read fails, giving false.
bool Consume(int fd) {
  uint64_t v = 0;
  return read(fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v);
}

}  // namespace

Signal::Signal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) std::abort();  // out of descriptors: nothing sensible to do
}

Signal::~Signal() { close(fd_); }

void Signal::Notify() {
  uint64_t one = 1;
  // The write can be refused when the counter is full, but then a notification is already pending,
  // so the result is ignored.
  [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
}

bool Signal::TryReceive() { return Consume(fd_); }

Result<bool> Signal::Receive(const Context& ctx, std::optional<Duration> timeout) {
  auto r = WaitAny(ctx, {this}, timeout);
  if (!r) return Fail(r.error());
  return *r == 0;
}

Result<int> WaitAny(const Context& ctx, std::initializer_list<Signal*> signals,
                    std::optional<Duration> timeout) {
  return WaitAny(ctx, std::span<Signal* const>(signals.begin(), signals.size()), timeout);
}

Result<int> WaitAny(const Context& ctx, std::span<Signal* const> signals, std::optional<Duration> timeout) {
  std::optional<MonoTime> until;
  if (timeout) until = MonoClock::now() + *timeout;
  std::vector<pollfd> fds;
  fds.reserve(signals.size() + 1);
  for (Signal* s : signals) fds.push_back({s->Fd(), POLLIN, 0});
  fds.push_back({ctx.Fd(), POLLIN, 0});
  for (;;) {
    // Checked before the signals, so a wait on a finished context consumes no notification.
    if (Error e = ctx.Err()) return Fail(e);
    int i = 0;
    for (Signal* s : signals) {
      if (s->TryReceive()) return i;
      ++i;
    }
    int ms = PollTimeoutMs(until);
    if (ms == 0) return kWaitTimeout;
    int n = poll(fds.data(), fds.size(), ms);
    if (n < 0 && errno != EINTR) return Fail(ErrnoErr("poll", errno));
    if (n == 0 && until && MonoClock::now() >= *until) {
      // A signal may have arrived in the same instant; prefer it.
      i = 0;
      for (Signal* s : signals) {
        if (s->TryReceive()) return i;
        ++i;
      }
      if (Error e = ctx.Err()) return Fail(e);
      return kWaitTimeout;
    }
  }
}

Status SleepFor(const Context& ctx, Duration d) {
  if (ctx.WaitFor(d)) return Fail(ctx.Err());
  return {};
}

Semaphore::Semaphore(int64_t permits) : permits_(permits) {}

Status Semaphore::Acquire(const Context& ctx) {
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard lk(mu_);
    if (Error e = ctx.Err()) return Fail(e);
    if (waiters_.empty() && permits_ > 0) {
      --permits_;
      return {};
    }
    waiters_.push_back(w);
  }
  // The registration must be released without holding mu_: its destructor
  // waits for a running callback, which takes mu_.
  DoneRegistration reg = ctx.OnDone([this] {
    // Taking mu_ keeps the wake-up from falling between a waiter's check of ctx.Done() and its
    // sleep, where it would be lost.
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  Error err;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return w->granted || ctx.Done(); });
    // When a grant and a cancellation coincide, the grant wins and Acquire succeeds, so the permit
    // handed over is not lost.
    if (!w->granted) {
      // Cancelled while waiting: leave the queue.
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (*it == w) {
          waiters_.erase(it);
          break;
        }
      }
      err = ctx.Err();
    }
  }
  reg.Reset();
  if (err) return Fail(err);
  return {};
}

bool Semaphore::TryAcquire() {
  std::lock_guard lk(mu_);
  if (waiters_.empty() && permits_ > 0) {
    --permits_;
    return true;
  }
  return false;
}

void Semaphore::Release() {
  std::lock_guard lk(mu_);
  if (!waiters_.empty()) {
    // Hand the permit straight to the first waiter, keeping FIFO order.
    auto w = waiters_.front();
    waiters_.pop_front();
    w->granted = true;
    // All waiters share one condition variable, so waking just one could pick a thread that was
    // not granted.
    cv_.notify_all();
    return;
  }
  ++permits_;
}

size_t Semaphore::Waiting() {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

Result<SemaphoreGuard> AcquireGuard(Semaphore& s, const Context& ctx) {
  TRY(s.Acquire(ctx));
  return SemaphoreGuard(s);
}

void WaitGroup::Add(int64_t n) {
  std::lock_guard lk(mu_);
  count_ += n;
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

bool WaitGroup::WaitUntil(MonoTime deadline) {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, deadline, [this] { return count_ <= 0; });
}

void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return count_ <= 0; });
}

}  // namespace orvesta
