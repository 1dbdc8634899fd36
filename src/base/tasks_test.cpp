// TaskGroup: tasks run with their Context, a stop joins them or leaves them
// running and logs it, a thrown failure is caught and logged.
#include "base/tasks.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/sync.h"

namespace orvesta {
namespace {

using namespace std::chrono_literals;

// Bounds every wait of these tests; none is reached when they pass.
constexpr auto kGuard = 30s;

TEST(TaskGroup, StopJoinsTasksThatEnd) {
  auto log = std::make_shared<MemoryLogger>();
  TaskGroup g("test", log);
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<int> sawCancel{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(g.Spawn(ctx, [&](const Context& c) {
      c.Wait();  // the context handed to Spawn
      if (c.Err().Is(Canceled())) ++sawCancel;
    }));
  }
  EXPECT_FALSE(g.WaitUntil(MonoClock::now())) << "the tasks ended before their context";
  cancel();
  EXPECT_TRUE(g.Stop(MonoClock::now() + kGuard));
  EXPECT_EQ(sawCancel.load(), 3);
  EXPECT_FALSE(log->Has("test: tasks left running"));
}

TEST(TaskGroup, StopLeavesARunningTaskAndSaysSo) {
  auto log = std::make_shared<MemoryLogger>();
  auto release = std::make_shared<Signal>();
  TaskGroup g("test", log);
  ASSERT_TRUE(g.Spawn(Context(), [release](const Context&) { (void)release->Receive(Context(), kGuard); }));
  EXPECT_FALSE(g.Stop(MonoClock::now()));
  auto recs = log->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, LogLevel::Warn);
  EXPECT_EQ(recs[0].msg, "test: tasks left running");
  EXPECT_EQ(recs[0].Attr("tasks"), "1");
  // The task left running still ends on its own.
  release->Notify();
  EXPECT_TRUE(g.WaitUntil(MonoClock::now() + kGuard));
}

TEST(TaskGroup, AThrownFailureIsCaughtAndLogged) {
  struct Case {
    std::function<void()> fail;
    std::string logged;
  } cases[] = {
      {[] { throw std::runtime_error("boom"); }, "boom"},
      {[] { throw 42; }, "unknown exception"},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<MemoryLogger>();
    TaskGroup g("test", log);
    ASSERT_TRUE(g.Spawn(Context(), [&](const Context&) { c.fail(); }));
    ASSERT_TRUE(g.WaitUntil(MonoClock::now() + kGuard));
    auto recs = log->Records();
    ASSERT_EQ(recs.size(), 1u) << c.logged;
    EXPECT_EQ(recs[0].level, LogLevel::Error);
    EXPECT_EQ(recs[0].msg, "test: task failed");
    EXPECT_EQ(recs[0].Attr("panic"), c.logged);
    EXPECT_FALSE(recs[0].Attr("stack").empty());
    // The group goes on running tasks.
    std::atomic<bool> ran{false};
    ASSERT_TRUE(g.Spawn(Context(), [&](const Context&) { ran = true; }));
    EXPECT_TRUE(g.Stop(MonoClock::now() + kGuard));
    EXPECT_TRUE(ran.load());
  }
  // A report of the owner's own replaces the log line.
  auto log = std::make_shared<MemoryLogger>();
  std::string reported = "none";
  {
    TaskGroup g("test", log, [&](const char* what) { reported = what ? what : "null"; });
    ASSERT_TRUE(g.Spawn(Context(), [](const Context&) { throw std::runtime_error("boom"); }));
  }
  EXPECT_EQ(reported, "boom");
  EXPECT_TRUE(log->Records().empty());
}

}  // namespace
}  // namespace orvesta
