// The housekeeping tick on its own: marks, poll intervals, wake detection
// and a wall clock set back, with ticks given at chosen wall times.
#include <gtest/gtest.h>

#include "engine/test_util.h"
#include "model/enums.h"

namespace orvesta::engine {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr int64_t kT0 = 1'700'000'000'000;  // a wall time in ms
constexpr int64_t kSec = 1000;

std::vector<Job> drain(Session& s) {
  std::vector<Job> out;
  while (auto j = s.jobs().pop()) out.push_back(std::move(*j));
  return out;
}

bool has(const std::vector<Job>& jobs, const std::string& key) {
  for (const auto& j : jobs)
    if (j.key == key) return true;
  return false;
}

// An online session whose marks were all set at kT0, with nothing queued.
std::shared_ptr<Session> onlineSession(Rig& rig, int64_t poll, bool idle) {
  auto a = Account("hk");
  a.PollIntervalSec = poll;
  auto s = rig.session(a);
  s->online({"IMAP4rev1", "IDLE"});
  s->setIdleActive(idle);
  s->tick(kT0);
  drain(*s);
  return s;
}

TEST(Housekeeping, SweepFollowsThePollInterval) {
  struct Case {
    int64_t poll;
    bool idle;
    std::vector<int> sweepTicks;  // ticks (30 s apart) that queue "sweep", of the first 21
  };
  const Case cases[] = {
      {600, true, {20}},         {600, false, {2, 4, 6, 8, 10, 12, 14, 16, 18, 20}},
      {0, true, {10, 20}},       {0, false, {2, 4, 6, 8, 10, 12, 14, 16, 18, 20}},
      {45, true, {2, 4, 6, 8, 10, 12, 14, 16, 18, 20}},
      {45, false, {2, 4, 6, 8, 10, 12, 14, 16, 18, 20}},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto s = onlineSession(rig, c.poll, c.idle);
    std::vector<int> got;
    for (int i = 1; i <= 21; ++i) {
      s->tick(kT0 + i * 30 * kSec);
      auto jobs = drain(*s);
      if (has(jobs, kJobSweep)) got.push_back(i);
      EXPECT_EQ(has(jobs, kJobFolders), false) << i;  // 15 minutes not reached
      EXPECT_FALSE(has(jobs, kJobInbox)) << i;
    }
    EXPECT_EQ(got, c.sweepTicks) << "poll " << c.poll << " idle " << c.idle;
  }
}

TEST(Housekeeping, FolderListEveryFifteenMinutesAndViewedFolderEveryMinute) {
  Rig rig;
  auto s = onlineSession(rig, 0, true);
  s->setViewed(-1);  // the inboxes of all accounts: queued at once, unforced
  auto first = drain(*s);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].key, kJobInbox);
  EXPECT_EQ(first[0].prio, 2);
  EXPECT_FALSE(first[0].force);
  std::vector<int> folders, viewed;
  // setViewed stamped the viewed mark at the fake clock's wall time; move
  // the ticks' time base onto it.
  const int64_t base = rig.clock->Wall();
  s->tick(base);
  drain(*s);
  for (int i = 1; i <= 31; ++i) {
    s->tick(base + i * 30 * kSec);
    for (const auto& j : drain(*s)) {
      if (j.key == kJobFolders) folders.push_back(i);
      if (j.key == kJobInbox) {
        viewed.push_back(i);
        EXPECT_TRUE(j.force);
        EXPECT_FALSE(j.kicked);
        EXPECT_EQ(j.prio, 2);
      }
    }
  }
  EXPECT_EQ(viewed.size(), 15u);
  EXPECT_EQ(viewed.front(), 2);
  ASSERT_FALSE(folders.empty());
  EXPECT_EQ(folders.front() * 30 * kSec + base - kT0 >= 900 * kSec, true);
}

TEST(Housekeeping, WakeAfterAGapOfMoreThanTwoMinutes) {
  for (int64_t gap : {125, 115}) {
    Rig rig;
    auto s = onlineSession(rig, 0, true);
    s->tick(kT0 + gap * kSec);
    auto jobs = drain(*s);
    bool woke = gap > 120;
    EXPECT_EQ(rig.log->Has("engine: wall-clock jump (sleep/wake?), marking connections stale"), woke) << gap;
    ASSERT_EQ(has(jobs, kJobInbox), woke) << gap;
    EXPECT_EQ(has(jobs, kJobOps), woke) << gap;
    for (const auto& j : jobs) {
      if (j.key == kJobInbox) {
        EXPECT_TRUE(j.kicked);
        EXPECT_EQ(j.prio, 1);
      }
      if (j.key == kJobOps) {
        EXPECT_EQ(j.prio, 0);
      }
    }
  }
}

TEST(Housekeeping, OfflineTickRepublishesAndAdvancesMarks) {
  Rig rig;
  auto a = Account("hk");
  auto s = rig.session(a);
  s->tick(kT0);
  size_t before = rig.statuses().size();
  s->tick(kT0 + 61 * kSec);  // the sweep (60 s without IDLE) falls due
  EXPECT_EQ(rig.statuses().size(), before + 1);
  EXPECT_EQ(rig.statuses().back().State, model::StateOffline);
  EXPECT_TRUE(drain(*s).empty());
  // Online now: the sweep mark moved on while offline, so nothing is owed.
  s->online({"IMAP4rev1"});
  drain(*s);
  s->tick(kT0 + 91 * kSec);
  EXPECT_FALSE(has(drain(*s), kJobSweep));
  s->tick(kT0 + 121 * kSec);
  EXPECT_TRUE(has(drain(*s), kJobSweep));
}

TEST(Housekeeping, WallClockSetBackResetsTheMarks) {
  Rig rig;
  auto s = onlineSession(rig, 0, false);
  // The clock goes back an hour: no wake, and the marks restart from the
  // new time instead of waiting an hour for it to catch up.
  const int64_t back = kT0 - 3600 * kSec;
  s->tick(back);
  auto jobs = drain(*s);
  EXPECT_FALSE(has(jobs, kJobInbox));
  EXPECT_FALSE(has(jobs, kJobSweep));
  s->tick(back + 30 * kSec);
  EXPECT_FALSE(has(drain(*s), kJobSweep));
  s->tick(back + 60 * kSec);
  EXPECT_TRUE(has(drain(*s), kJobSweep));
}


// The ways of queuing a folder sync: by role for the inbox, by stored name
// otherwise, nothing for another account's folder or an unknown id.
TEST(Housekeeping, FolderSyncsAreKeyedByRoleOrName) {
  Rig rig;
  ASSERT_TRUE(rig.store);
  auto s = rig.session(Account("mine"));
  // The store mirrors a whole list per account.
  ASSERT_TRUE(rig.store->UpsertFolders(Context(), "mine",
                                       {{"Posteingang", "/", model::RoleInbox, true, ""}, {"Work", "/", {}, true, ""}}));
  ASSERT_TRUE(rig.store->UpsertFolders(Context(), "other", {{"Work", "/", {}, true, ""}}));
  auto id = [&](const std::string& acct, const std::string& name) {
    auto f = rig.store->FolderByName(Context(), acct, name);
    EXPECT_TRUE(f);
    return f ? f->ID : 0;
  };
  int64_t inbox = id("mine", "Posteingang"), work = id("mine", "Work"), theirs = id("other", "Work");
  s->enqueueFolderSync(Context(), theirs, 2, true, false);
  s->enqueueFolderSync(Context(), 999999, 2, true, false);
  EXPECT_TRUE(drain(*s).empty());
  s->enqueueFolderSync(Context(), work, 2, true, false);
  s->setViewed(inbox);
  auto jobs = drain(*s);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].key, "sync:Work");
  EXPECT_TRUE(jobs[0].force);
  EXPECT_EQ(jobs[1].key, kJobInbox);
  EXPECT_EQ(jobs[1].prio, 2);
  EXPECT_FALSE(jobs[1].force);
}

}  // namespace
}  // namespace orvesta::engine
