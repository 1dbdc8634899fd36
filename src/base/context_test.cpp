/*
 * Checks how contexts end, by a cancel call, through a parent or at a deadline, and what their
 * users then see: the error, the cause, the descriptor and the callbacks. The trees start from a
 * background context made in the test itself, so nothing carries over. The later tests add
 * threads, where a cancel can meet a running callback or a child being derived.
 */
#include "base/context.h"

#include <poll.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync.h"

namespace orvesta {
namespace {

using namespace std::chrono_literals;

// The default timeout of 0 only samples the present state. A timeout gives 0 and a failed poll -1,
// so both read as not readable.
bool Readable(int fd, int ms = 0) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

TEST(Context, BackgroundIsNeverDone) {
  Context bg;
  EXPECT_FALSE(bg.Err());
  EXPECT_EQ(bg.Fd(), -1);
  EXPECT_FALSE(bg.Deadline());
  bool ran = false;
  auto reg = bg.OnDone([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(Context, CancelPropagatesToDescendantsNotAncestors) {
  auto [root, cancel_root] = WithCancel(Context());
  auto [mid, cancel_mid] = WithCancel(root);
  auto [leaf, cancel_leaf] = WithTimeout(mid, 1h);
  auto [other, cancel_other] = WithCancel(root);

  // Taken before the cancel, so a descriptor already handed out must turn readable.
  int fd = leaf.Fd();
  EXPECT_FALSE(Readable(fd));
  cancel_mid();
  EXPECT_TRUE(mid.Err().Is(Canceled()));
  EXPECT_TRUE(leaf.Err().Is(Canceled()));
  EXPECT_TRUE(Readable(fd));
  EXPECT_TRUE(Readable(fd)) << "the descriptor stays readable";
  EXPECT_FALSE(root.Err());
  EXPECT_FALSE(other.Err());
  cancel_root();
  EXPECT_TRUE(other.Err().Is(Canceled()));
  cancel_root();  // a second call does nothing
}

TEST(Context, ChildOfCancelledParentStartsDone) {
  auto [p, cancel] = WithCancel(Context());
  cancel(NewErr("shutting down"));
  auto [c, cc] = WithCancel(p);
  EXPECT_TRUE(c.Err().Is(Canceled()));
  EXPECT_EQ(c.Cause().Message(), "shutting down");
  EXPECT_TRUE(Readable(c.Fd()));
}

TEST(Context, DeadlineFiresAndIsInherited) {
  auto [p, cp] = WithTimeout(Context(), 50ms);
  // Asks for an hour but gets the parent's 50 ms; the 5 s in the wait below only bounds a failing
  // run.
  auto [c, cc] = WithTimeout(p, 1h);
  ASSERT_TRUE(c.Deadline());
  EXPECT_EQ(*c.Deadline(), *p.Deadline()) << "a child never outlives its parent's deadline";
  EXPECT_TRUE(c.WaitFor(5s));
  EXPECT_TRUE(p.Err().Is(DeadlineExceeded()));
  EXPECT_TRUE(c.Err().Is(DeadlineExceeded()));

  auto [past, cpast] = WithDeadline(Context(), MonoClock::now() - 1s);
  EXPECT_TRUE(past.Err().Is(DeadlineExceeded()));
}

TEST(Context, WithoutCancelIgnoresParent) {
  auto [p, cancel] = WithCancel(Context());
  Context detached = WithoutCancel(p);
  cancel();
  EXPECT_FALSE(detached.Err());
}

TEST(Context, OnDoneRunsOnceAndImmediatelyWhenDone) {
  auto [c, cancel] = WithCancel(Context());
  std::atomic<int> n{0};
  auto reg = c.OnDone([&] { ++n; });
  // Were this one to run despite its reset, the count would be 101 instead of 1.
  auto removed = c.OnDone([&] { n += 100; });
  removed.Reset();
  cancel();
  cancel();
  EXPECT_EQ(n.load(), 1);
  bool now = false;
  auto late = c.OnDone([&] { now = true; });
  EXPECT_TRUE(now);
}

TEST(Context, RegistrationDestroyedWhileCallbackRunsWaitsForIt) {
  // The callback touches `state`, which the registering thread destroys
  // right after dropping its registration. The drop must wait.
  for (int round = 0; round < 50; ++round) {
    auto [c, cancel] = WithCancel(Context());
    auto state = std::make_unique<std::atomic<int>>(0);
    std::atomic<bool> entered{false};
    auto* raw = state.get();
    DoneRegistration reg = c.OnDone([&entered, raw] {
      entered = true;
      std::this_thread::sleep_for(2ms);
      raw->store(42);
    });
    std::thread t([cancel = cancel] { cancel(); });
    while (!entered && round % 2 == 0) std::this_thread::yield();
    reg.Reset();
    // Even rounds wait above until the callback has begun. On odd rounds the reset may win against
    // the cancel; the callback then never runs and the value stays 0.
    if (entered) {
      EXPECT_EQ(state->load(), 42);
    }
    state.reset();
    t.join();
  }
}

TEST(Context, RegistrationDroppedInsideItsOwnCallback) {
  auto [c, cancel] = WithCancel(Context());
  // Declared before the callback so that the callback can capture its own registration by
  // reference.
  DoneRegistration reg;
  bool ran = false;
  reg = c.OnDone([&] {
    ran = true;
    reg.Reset();  // must not deadlock
  });
  cancel();
  EXPECT_TRUE(ran);
}

TEST(Context, ManyChildrenOfLongLivedParent) {
  auto [p, cancel] = WithCancel(Context());
  for (int i = 0; i < 10000; ++i) {
    auto [c, cc] = WithTimeout(p, 1h);
    cc();
  }
  cancel();
  EXPECT_TRUE(p.Err());
}

TEST(Context, ConcurrentCancelAndDerive) {
  for (int round = 0; round < 20; ++round) {
    auto [p, cancel] = WithCancel(Context());
    std::atomic<int> done{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&, p = p] {
        for (int k = 0; k < 200; ++k) {
          bool parent_done = static_cast<bool>(p.Err());
          auto [c, cc] = WithCancel(p);
          // Only a parent seen done before the derivation settles the child's state; a false
          // reading may already be out of date.
          if (parent_done) {
            EXPECT_TRUE(c.Err());
          }
          auto reg = c.OnDone([&] { ++done; });
          cc();
        }
      });
    }
    cancel();
    for (auto& t : ts) t.join();
    // 4 threads times 200 passes, one callback run each, whether the parent's cancel or cc() came
    // first.
    EXPECT_EQ(done.load(), 800);
  }
}

}  // namespace
}  // namespace orvesta
