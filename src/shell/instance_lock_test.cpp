/*
 * Runs the lock against real temporary directories. In the first test two acquisitions in one
 * process compete, and a helper thread releases the first while a third call waits. In the second
 * a symbolic link takes the lock file's place.
 */
#include "shell/instance_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/files.h"

namespace orvesta::shell {
namespace {

using namespace std::chrono_literals;

TEST(InstanceLock, OneHolderAtATimeAndTheNextWaitsForItToEnd) {
  testutil::TempDir dir;
  auto first = InstanceLock::Acquire(dir.path(), 0ms);
  ASSERT_TRUE(first.has_value()) << first.error().Message();

  auto t0 = std::chrono::steady_clock::now();
  int told = 0;
  std::chrono::steady_clock::duration toldAfter{};
  auto second = InstanceLock::Acquire(dir.path(), 300ms, [&] {
    ++told;
    toldAfter = std::chrono::steady_clock::now() - t0;
  });
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error().Message(), ::testing::HasSubstr("in use by another running instance (waited 300 ms"));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  // The wait is announced once, before it starts, not when it ends.
  EXPECT_EQ(told, 1);
  EXPECT_LT(toldAfter, 300ms);

  // A closing instance: the next start gets the lock once it is gone.
  std::thread closer([&] {
    // The release comes after 300 ms, well inside the 5 s that the third call may wait.
    std::this_thread::sleep_for(300ms);
    first->Release();
  });
  auto third = InstanceLock::Acquire(dir.path(), 5s);
  // Joined before the assertion, because a failed ASSERT returns at once and destroying a joinable
  // thread would terminate the test program.
  closer.join();
  ASSERT_TRUE(third.has_value()) << third.error().Message();
  EXPECT_TRUE(third->Held());
}

TEST(InstanceLock, ALinkInPlaceOfTheLockFileIsRefused) {
  testutil::TempDir dir;
  std::string target = dir.path() + "/elsewhere";
  // The link dangles, so an open that followed it and created the file would leave a target for
  // lstat to find.
  ASSERT_EQ(symlink(target.c_str(), (dir.path() + "/instance.lock").c_str()), 0);
  auto lock = InstanceLock::Acquire(dir.path(), 0ms);
  EXPECT_FALSE(lock.has_value());
  struct stat st;
  EXPECT_NE(lstat(target.c_str(), &st), 0) << "the link's target was created";
}

}  // namespace
}  // namespace orvesta::shell
