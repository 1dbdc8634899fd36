/*
 * Checks the reconnect delays, the retry message and the status comparison against tables of
 * cases. The delays are random, so they are sampled and held to bounds, while the other two have
 * exact expected results. The three tests share no state.
 */
#include "engine/backoff.h"

#include <gtest/gtest.h>

namespace orvesta::engine {
namespace {

using namespace std::chrono_literals;

TEST(DefaultBackoff, BasesAndJitterBounds) {
  // n = 7 gives the last uncapped base, 256 s; n = 8 would double to 512 s and is held at 300 s.
  // The larger n check that the cap still holds far beyond that point.
  struct Case {
    int n;
    Duration base;
  } cases[] = {{-3, 2s},  {0, 2s},   {1, 4s},   {2, 8s},   {3, 16s},  {4, 32s},  {5, 64s},
               {6, 128s}, {7, 256s}, {8, 300s}, {9, 300s}, {15, 300s}, {16, 300s}, {20, 300s}, {1000, 300s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    // For a 2 s base the range is 1.6 s to 2.4 s.
    Duration lo = Duration(c.base.count() * 8 / 10), hi = Duration(c.base.count() * 12 / 10);
    // Each extreme starts at the opposite bound, so the first draw replaces both.
    Duration min = hi, max = lo;
    for (int i = 0; i < 200; ++i) {
      Duration d = defaultBackoff(c.n);
      ASSERT_GE(d, lo);
      ASSERT_LT(d, hi);
      min = std::min(min, d);
      max = std::max(max, d);
    }
    // The factor really varies over its range.
    EXPECT_LT(min, Duration(c.base.count() * 9 / 10));
    EXPECT_GT(max, Duration(c.base.count() * 11 / 10));
  }
}

TEST(RetryText, RoundsToWholeSecondsInGoStyle) {
  struct Case {
    Duration left;
    const char* want;
  } cases[] = {
      {0s, "offline, retrying shortly"},
      {400ms, "offline, retrying shortly"},
      {499ms, "offline, retrying shortly"},
      {500ms, "offline, retrying in 1s"},
      {600ms, "offline, retrying in 1s"},
      {9s, "offline, retrying in 9s"},
      {9499ms, "offline, retrying in 9s"},
      {64s, "offline, retrying in 1m4s"},
      {61600ms, "offline, retrying in 1m2s"},
      {300s, "offline, retrying in 5m0s"},
      {3600s, "offline, retrying in 1h0m0s"},
      {-2s, "offline, retrying shortly"},
  };
  for (const auto& c : cases) EXPECT_EQ(retryText(c.left), c.want) << c.left.count();
}

TEST(StatusEqual, EveryFieldCounts) {
  model::AccountStatus a;
  a.AccountID = "a";
  a.State = "online";
  a.Capabilities = {"IDLE", "MOVE"};
  EXPECT_TRUE(statusEqual(a, a));
  std::vector<std::function<void(model::AccountStatus&)>> edits = {
      [](auto& s) { s.AccountID = "b"; },      [](auto& s) { s.State = "offline"; },
      [](auto& s) { s.Error = "x"; },          [](auto& s) { s.ErrorCode = "network"; },
      [](auto& s) { s.LastSyncAt = 1; },       [](auto& s) { s.NextRetryAt = 1; },
      [](auto& s) { s.PendingOps = 1; },       [](auto& s) { s.IdleActive = true; },
      [](auto& s) { s.UnreadInbox = 1; },      [](auto& s) { s.Capabilities = {"MOVE", "IDLE"}; },
      [](auto& s) { s.Capabilities.pop_back(); },
  };
  for (size_t i = 0; i < edits.size(); ++i) {
    // Each edit is made to a fresh copy, so one field alone causes the difference. The last two
    // edits cover a reordered and a shortened capability list.
    model::AccountStatus b = a;
    edits[i](b);
    EXPECT_FALSE(statusEqual(a, b)) << i;
  }
}

}  // namespace
}  // namespace orvesta::engine
