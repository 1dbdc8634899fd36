/*
 * Tests signals, the semaphore, the wait group, both clocks and scope guards, often by blocking a
 * second thread and then waking or cancelling it. Sleeps of real time only give a thread the
 * chance to block or to go wrong. The fake-clock tests instead spin until Sleepers() shows the
 * thread waiting, and only then advance time, notify or cancel. Threads are joined before the
 * locals they refer to go away.
 */
#include "base/sync.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/scope.h"

namespace orvesta {
namespace {

using namespace std::chrono_literals;

TEST(Signal, CoalescesAndNeverBlocks) {
  Signal s;
  EXPECT_FALSE(s.TryReceive());
  for (int i = 0; i < 1000; ++i) s.Notify();
  EXPECT_TRUE(s.TryReceive());
  EXPECT_FALSE(s.TryReceive()) << "many notifications before a receive count once";
}

TEST(Signal, WaitAnyPicksNotifiedSignal) {
  Signal a, b;
  b.Notify();
  auto r = WaitAny(Context(), {&a, &b}, 1s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1);
  EXPECT_FALSE(b.TryReceive()) << "the notification was consumed";

  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    a.Notify();
  });
  // Nothing is pending at first unless the thread is quick, so this normally blocks until the
  // notification arrives and returns index 0.
  r = WaitAny(Context(), {&a, &b}, 10s);
  t.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0);
}

TEST(Signal, WaitAnyTimeoutAndCancellation) {
  Signal a;
  auto r = WaitAny(Context(), {&a}, 10ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, kWaitTimeout);

  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  // Both the cancellation and a notification are now pending, which shows that the context is
  // looked at first.
  a.Notify();
  auto start = MonoClock::now();
  r = WaitAny(ctx, {&a}, 10s);
  ASSERT_FALSE(r) << "a wait on a cancelled context returns at once";
  EXPECT_TRUE(r.error().Is(Canceled()));
  EXPECT_LT(MonoClock::now() - start, 1s);

  EXPECT_TRUE(a.TryReceive()) << "a cancelled wait leaves the notification pending";
  auto [c2, cancel2] = WithCancel(Context());
  std::thread t([cancel2 = cancel2] {
    std::this_thread::sleep_for(20ms);
    cancel2();
  });
  r = WaitAny(c2, {&a}, std::nullopt);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(SleepFor(Context(), 1ms));
  auto [c3, cancel3] = WithTimeout(Context(), 10ms);
  auto st = SleepFor(c3, 10s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(DeadlineExceeded()));
}

// One permit is held while five threads queue in a known order, so the order in which they record
// themselves is the order of the hand-overs.
TEST(Semaphore, FifoHandOver) {
  Semaphore sem(1);
  ASSERT_TRUE(sem.Acquire(Context()));
  std::vector<int> order;
  std::mutex mu;
  std::vector<std::thread> ts;
  for (int i = 0; i < 5; ++i) {
    ts.emplace_back([&, i] {
      ASSERT_TRUE(sem.Acquire(Context()));
      {
        std::lock_guard lk(mu);
        order.push_back(i);
      }
      sem.Release();
    });
    // Let thread i queue before thread i+1.
    while (sem.Waiting() < size_t(i + 1)) std::this_thread::sleep_for(1ms);
  }
  // Two conditions refuse this call: five waiters are queued and no permit is free.
  EXPECT_FALSE(sem.TryAcquire()) << "a newcomer does not jump the queue";
  // Starts a chain: each thread appends its number before releasing, and that release grants the
  // next in the queue.
  sem.Release();
  for (auto& t : ts) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Semaphore, CancelledWaiterLeavesAtOnce) {
  Semaphore sem(1);
  ASSERT_TRUE(sem.Acquire(Context()));
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<bool> failed{false};
  std::thread t([&, ctx = ctx] {
    auto st = sem.Acquire(ctx);
    failed = !st && st.error().Is(Canceled());
  });
  // Gives the thread time to queue. Should it start later than the cancellation, Acquire fails on
  // its first context check with the same error.
  std::this_thread::sleep_for(20ms);
  cancel();
  t.join();
  EXPECT_TRUE(failed);
  // The cancelled waiter is gone: the permit goes to the next one.
  sem.Release();
  // Also takes the permit, which leaves the timed Acquire below with nothing to get.
  EXPECT_TRUE(sem.TryAcquire());

  auto [timed, c2] = WithTimeout(Context(), 10ms);
  auto st = sem.Acquire(timed);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(DeadlineExceeded()));
  sem.Release();
  auto g = AcquireGuard(sem, Context());
  ASSERT_TRUE(g);
  EXPECT_FALSE(sem.TryAcquire());
  // An early release clears the guard's pointer, so its destructor does not return the permit a
  // second time.
  g->Release();
  EXPECT_TRUE(sem.TryAcquire());
}

TEST(Semaphore, StressAcquireCancelRelease) {
  Semaphore sem(2);
  std::atomic<int> inside{0}, max_inside{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < 300; ++k) {
        // Timeouts run from 0 to 199 microseconds, as with i = 5 and k = 20, where 205 % 200 gives
        // 5. The spread makes cancellations race with grants.
        auto [ctx, cancel] = WithTimeout(Context(), std::chrono::microseconds((i * 37 + k) % 200));
        if (!sem.Acquire(ctx)) continue;
        int now = ++inside;
        int prev = max_inside.load();
        // Raises the recorded maximum to `now`. A failed exchange reloads prev, and the loop ends
        // once another thread has stored a value at least as high.
        while (now > prev && !max_inside.compare_exchange_weak(prev, now)) {
        }
        --inside;
        sem.Release();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(max_inside.load(), 2);
  // Exactly two permits must remain: a third would mean one was made up in a race, fewer that one
  // was lost.
  EXPECT_TRUE(sem.TryAcquire());
  EXPECT_TRUE(sem.TryAcquire());
  EXPECT_FALSE(sem.TryAcquire());
}

TEST(WaitGroup, WaitsWithDeadline) {
  WaitGroup wg;
  // The count starts at zero, so even a wait of no length succeeds.
  EXPECT_TRUE(wg.WaitFor(0ms));
  wg.Add(2);
  EXPECT_FALSE(wg.WaitFor(10ms));
  std::thread t([&] {
    wg.Done();
    wg.Done();
  });
  EXPECT_TRUE(wg.WaitFor(10s));
  t.join();
}

TEST(FakeClock, SleepEndsWhenAdvanced) {
  FakeClock clock;
  int64_t wall = clock.Wall();
  MonoTime mono = clock.Mono();
  std::atomic<bool> woke{false};
  std::thread t([&] {
    EXPECT_TRUE(clock.Sleep(Context(), 30s));
    woke = true;
  });
  while (clock.Sleepers() == 0) std::this_thread::yield();
  // Advances 10 of the 30 seconds, which must not wake the sleeper. The 20 seconds added later
  // reach its deadline exactly.
  clock.Advance(10s);
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(woke);
  clock.Advance(20s);
  t.join();
  EXPECT_TRUE(woke);
  // Wall time is compared in milliseconds: 10 s and 20 s make 30000.
  EXPECT_EQ(clock.Wall() - wall, 30000);
  EXPECT_EQ(clock.Mono() - mono, 30s);

  auto [ctx, cancel] = WithCancel(Context());
  std::thread t2([&, ctx = ctx] {
    auto st = clock.Sleep(ctx, 1h);
    EXPECT_FALSE(st);
  });
  while (clock.Sleepers() == 0) std::this_thread::yield();
  cancel();
  t2.join();
}

TEST(FakeClock, WaitUntilEndsOnSignalOrFakeTime) {
  FakeClock clock;
  Signal a, b;
  Signal* both[] = {&a, &b};
  // A pending signal wins over a time that has already passed.
  b.Notify();
  // The deadline equals the current fake time and is already due, yet b's notification gives index
  // 1. The same call then times out, since the first one consumed it.
  auto r = clock.WaitUntil(Context(), both, clock.Mono());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1);
  r = clock.WaitUntil(Context(), both, clock.Mono());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, kWaitTimeout);

  // Only fake time ends the wait: real time passing does nothing.
  std::atomic<int> got{-2};
  MonoTime until = clock.Mono() + 30s;
  std::thread t([&] {
    auto w = clock.WaitUntil(Context(), both, until);
    // The values tell the outcomes apart: -2 means the wait has not returned, -3 that it failed,
    // -1 is kWaitTimeout, and 0 or more is a signal's index.
    got = w ? *w : -3;
  });
  while (clock.Sleepers() == 0) std::this_thread::yield();
  clock.Advance(29s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(got, -2);
  clock.Advance(1s);
  t.join();
  EXPECT_EQ(got, kWaitTimeout);

  // A signal ends it early; the context ends it with its error.
  std::thread t2([&] {
    // Without a deadline only a signal or the context can end the wait.
    auto w = clock.WaitUntil(Context(), both, std::nullopt);
    got = w ? *w : -3;
  });
  while (clock.Sleepers() == 0) std::this_thread::yield();
  a.Notify();
  t2.join();
  EXPECT_EQ(got, 0);
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t3([&, ctx = ctx] {
    auto w = clock.WaitUntil(ctx, both, clock.Mono() + 1h);
    got = w ? *w : -3;
  });
  while (clock.Sleepers() == 0) std::this_thread::yield();
  cancel();
  t3.join();
  EXPECT_EQ(got, -3);
}

TEST(SystemClock, WaitUntilUsesRealTime) {
  auto clock = SystemClock();
  Signal s;
  Signal* one[] = {&s};
  auto r = clock->WaitUntil(Context(), one, clock->Mono() + 5ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, kWaitTimeout);
  s.Notify();
  // With the notification pending, the hour's deadline is never waited for.
  r = clock->WaitUntil(Context(), one, clock->Mono() + 1h);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0);
}

TEST(ScopeGuard, RunsUnlessDismissed) {
  int n = 0;
  {
    auto g = Defer([&] { ++n; });
  }
  {
    auto g = Defer([&] { ++n; });
    g.Dismiss();
  }
  // Only the first guard ran its function, as the second was dismissed before its scope ended.
  EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace orvesta
