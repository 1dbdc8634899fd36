/*
 * Implements cancellation as a shared state for each context, holding a done flag, an error with
 * its cause and a list of callbacks. Cancel marks the state done; it is reached from a CancelFunc,
 * from the timer thread when a deadline passes, or from the callback a child registers with its
 * parent, which carries cancellation down the tree. Waiters learn of it through the condition
 * variable, the eventfd or a callback. Callbacks run after the state's mutex is released, and
 * dropping a registration may block until its callback ends.
 */
#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace orvesta {
namespace detail {

// One callback, shared by the context's list and its DoneRegistration. Setting `removed` before
// the run makes RunEntry skip it, `finished` is set whether or not it ran, and `runner` lets a
// callback drop its own registration without waiting for itself.
struct DoneEntry {
  std::function<void()> cb;
  std::mutex mu;
  std::condition_variable cv;
  bool removed = false;
  bool running = false;
  bool finished = false;
  std::thread::id runner;
};

struct CtxState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  Error cause;
  std::optional<MonoTime> deadline;
  int fd = -1;
  std::thread::id canceller;
  std::vector<std::shared_ptr<DoneEntry>> entries;
  DoneRegistration parent_reg;

  // Guarded by the timer's mutex.
  bool in_timer = false;
  std::multimap<MonoTime, std::pair<CtxState*, std::weak_ptr<CtxState>>>::iterator timer_it;

  ~CtxState();
};

namespace {

void Cancel(const std::shared_ptr<CtxState>& s, Error err, Error cause);

// One process-wide thread fires deadlines. It is never stopped: contexts
// may be used until the process exits.
class Timer {
 public:
  static Timer& Get() {
    static Timer* t = new Timer();
    return *t;
  }

  void Add(const std::shared_ptr<CtxState>& s, MonoTime at) {
    std::lock_guard lk(mu_);
    s->timer_it = q_.emplace(at, std::make_pair(s.get(), std::weak_ptr<CtxState>(s)));
    s->in_timer = true;
    // The new deadline may be earlier than the one Run is waiting for, so wake it to look again.
    cv_.notify_one();
  }

  void Remove(CtxState* s) {
    std::lock_guard lk(mu_);
    if (s->in_timer) {
      q_.erase(s->timer_it);
      s->in_timer = false;
    }
  }

 private:
  Timer() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = q_.begin();
      if (first->first > MonoClock::now()) {
        MonoTime at = first->first;  // the node may go while we wait
        cv_.wait_until(lk, at);
        continue;
      }
      // The raw pointer is valid even if the weak one has expired: ~CtxState must take mu_ in
      // Remove before the state is freed, and the entry is still in the map. Clearing the flag
      // tells that Remove not to erase the iterator a second time.
      first->second.first->in_timer = false;
      std::shared_ptr<CtxState> s = first->second.second.lock();
      q_.erase(first);
      if (!s) continue;
      // Cancel takes mu_ through Remove and runs callbacks, so the lock must be free. The
      // reference is dropped before locking again, because the last one runs ~CtxState, which
      // needs mu_ too.
      lk.unlock();
      Cancel(s, DeadlineExceeded(), DeadlineExceeded());
      s.reset();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<MonoTime, std::pair<CtxState*, std::weak_ptr<CtxState>>> q_;
};

void RunEntry(const std::shared_ptr<DoneEntry>& e) {
  std::function<void()> cb;
  {
    std::lock_guard lk(e->mu);
    if (e->removed) {
      e->finished = true;
      return;
    }
    e->running = true;
    e->runner = std::this_thread::get_id();
    cb = std::move(e->cb);
  }
  try {
    if (cb) cb();
  } catch (...) {
    // A done-callback must not take the cancelling thread down.
  }
  // Destroys what the callback captured before `finished` is reported, so a thread waiting in
  // Reset returns only after that.
  cb = nullptr;
  {
    std::lock_guard lk(e->mu);
    e->running = false;
    e->removed = true;
    e->finished = true;
  }
  e->cv.notify_all();
}

void Cancel(const std::shared_ptr<CtxState>& s, Error err, Error cause) {
  std::vector<std::shared_ptr<DoneEntry>> todo;
  DoneRegistration parent_reg;
  {
    std::lock_guard lk(s->mu);
    // The first cancellation wins; later ones leave the error and cause as they are.
    if (s->done) return;
    s->done = true;
    s->canceller = std::this_thread::get_id();
    s->err = std::move(err);
    // An empty cause falls back to the error, which must therefore be stored first.
    s->cause = cause ? std::move(cause) : s->err;
    if (s->fd >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(s->fd, &one, sizeof one);
    }
    todo.swap(s->entries);
    // Moved out so that its Reset runs without s->mu: it may wait for the parent's callback, which
    // itself needs s->mu to cancel this context.
    parent_reg = std::move(s->parent_reg);
  }
  s->cv.notify_all();
  Timer::Get().Remove(s.get());
  for (auto& e : todo) RunEntry(e);
  // parent_reg is released here: the parent no longer needs to reach us.
}

}  // namespace

CtxState::~CtxState() {
  Timer::Get().Remove(this);
  if (fd >= 0) close(fd);
}

}  // namespace detail

using detail::CtxState;
using detail::DoneEntry;

DoneRegistration::DoneRegistration(std::weak_ptr<CtxState> state, std::shared_ptr<DoneEntry> entry)
    : state_(std::move(state)), entry_(std::move(entry)) {}

DoneRegistration::DoneRegistration(DoneRegistration&& o) noexcept
    : state_(std::move(o.state_)), entry_(std::move(o.entry_)) {}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    entry_ = std::move(o.entry_);
  }
  return *this;
}

DoneRegistration::~DoneRegistration() { Reset(); }

// An entry still in the list is erased and will not run. One taken by a canceller on another
// thread is waited for, so the caller must not hold a lock the callback needs. On the cancelling
// thread itself waiting would deadlock, so the entry is only marked removed, and RunEntry skips it
// if it has not started.
void DoneRegistration::Reset() {
  if (!entry_) return;
  // Once a canceller has taken the entry from the list, the callback is
  // promised to run: wait for it rather than skip it, unless this thread is
  // the canceller (it will get to the entry after we return).
  bool claimed = false;
  std::thread::id canceller;
  if (auto s = state_.lock()) {
    std::lock_guard lk(s->mu);
    auto& v = s->entries;
    auto it = std::find(v.begin(), v.end(), entry_);
    if (it != v.end()) {
      v.erase(it);
    } else if (s->done) {
      claimed = true;
      canceller = s->canceller;
    }
  }
  {
    std::unique_lock lk(entry_->mu);
    const auto self = std::this_thread::get_id();
    if (claimed && canceller != self && !(entry_->running && entry_->runner == self)) {
      entry_->cv.wait(lk, [this] { return entry_->finished; });
    } else {
      entry_->removed = true;
      if (entry_->running && entry_->runner != self) {
        entry_->cv.wait(lk, [this] { return !entry_->running; });
      }
    }
    entry_->cb = nullptr;
  }
  entry_.reset();
  state_.reset();
}

Error Context::Err() const {
  if (!state_) return Error();
  std::lock_guard lk(state_->mu);
  return state_->err;
}

Error Context::Cause() const {
  if (!state_) return Error();
  std::lock_guard lk(state_->mu);
  return state_->cause;
}

std::optional<MonoTime> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;  // fixed at creation
}

std::optional<Duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  return std::chrono::duration_cast<Duration>(*d - MonoClock::now());
}

int Context::Fd() const {
  if (!state_) return -1;
  std::lock_guard lk(state_->mu);
  if (state_->fd < 0) {
    // Made on first use. After cancellation it starts at 1 and is readable at once; otherwise
    // Cancel writes to it later. Both happen under the mutex, so neither order loses the event.
    // The state owns the descriptor and closes it.
    state_->fd = eventfd(state_->done ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return state_->fd;
}

DoneRegistration Context::OnDone(std::function<void()> cb) const {
  if (!state_) return DoneRegistration();
  {
    // Testing `done` and adding the entry under one lock leaves no gap in which Cancel could take
    // the list and miss this callback.
    std::unique_lock lk(state_->mu);
    if (!state_->done) {
      auto e = std::make_shared<DoneEntry>();
      e->cb = std::move(cb);
      state_->entries.push_back(e);
      return DoneRegistration(state_, e);
    }
  }
  // Already done: the callback runs on the calling thread before this returns, and the
  // registration is empty.
  try {
    cb();
  } catch (...) {
  }
  return DoneRegistration();
}

bool Context::WaitFor(Duration d) const {
  // Without a state nothing can cancel the wait, so it lasts the full time.
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, d, [this] { return state_->done; });
}

void Context::Wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [this] { return state_->done; });
}

void CancelFunc::operator()() const {
  if (state_) detail::Cancel(state_, Canceled(), Canceled());
}

void CancelFunc::operator()(Error cause) const {
  // Err still reports Canceled; only Cause tells the given reason.
  if (state_) detail::Cancel(state_, Canceled(), std::move(cause));
}

namespace {

std::pair<Context, CancelFunc> NewChild(const Context& parent, std::optional<MonoTime> deadline) {
  auto s = std::make_shared<CtxState>();
  std::optional<MonoTime> pd = parent.Deadline();
  // A deadline at or after the parent's is the parent's: the child then ends
  // through its parent, never before it.
  bool own_deadline = deadline && (!pd || *deadline < *pd);
  // With a parent at 10 s, a child asked for 15 s reports 10 s and gets no timer entry, while one
  // asked for 5 s keeps its own.
  if (!own_deadline) deadline = pd;
  s->deadline = deadline;
  Context child(s);
  CancelFunc cancel(s);

  if (parent.State()) {
    // Weak on both sides: the callback sits in the parent's list, and a strong pointer there would
    // keep a dropped child alive until the parent ends.
    std::weak_ptr<CtxState> weak_child = s;
    std::weak_ptr<CtxState> weak_parent = parent.State();
    DoneRegistration reg = parent.OnDone([weak_child, weak_parent] {
      auto c = weak_child.lock();
      auto p = weak_parent.lock();
      if (!c || !p) return;
      Error err, cause;
      {
        std::lock_guard lk(p->mu);
        err = p->err;
        cause = p->cause;
      }
      detail::Cancel(c, err, cause);
    });
    // The parent may have cancelled the child already, and then `reg` is not stored. It is
    // declared before the lock, so it is released after s->mu is, as its Reset may wait for a
    // callback that needs that mutex.
    std::lock_guard lk(s->mu);
    if (!s->done) s->parent_reg = std::move(reg);
  }

  if (own_deadline && !child.Done()) {
    // A deadline already past cancels here, so the caller receives a context that is done.
    if (*deadline <= MonoClock::now()) {
      detail::Cancel(s, DeadlineExceeded(), DeadlineExceeded());
    } else {
      detail::Timer::Get().Add(s, *deadline);
    }
  }
  return {std::move(child), std::move(cancel)};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) { return NewChild(parent, std::nullopt); }

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline) {
  return NewChild(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return NewChild(parent, MonoClock::now() + timeout);
}

// A context without state also has no deadline and no error, so the parent's are dropped along
// with its cancellation.
Context WithoutCancel(const Context&) { return Context(); }

}  // namespace orvesta
