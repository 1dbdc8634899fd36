// Backfill's writer: the batches that queued while a write ran are written
// together, in order, with the size of each; after a failure nothing more
// is written.
#include "syncer/batch_writer.h"

#include <gtest/gtest.h>

#include <future>

namespace orvesta::syncer {
namespace {

BatchWriter::Rows rowsOf(std::initializer_list<uint32_t> uids) {
  BatchWriter::Rows out;
  for (uint32_t u : uids) {
    store::SummaryRow r;
    r.UID = u;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<uint32_t> uidsOf(const BatchWriter::Rows& rows) {
  std::vector<uint32_t> out;
  for (const auto& r : rows) out.push_back(r.UID);
  return out;
}

// The first write is held until the test has queued the rest behind it.
struct HeldWriter {
  std::promise<void> entered, release;
  std::vector<std::vector<uint32_t>> calls;  // the UIDs of each call of the work
  std::vector<std::vector<size_t>> sizes;    // and the sizes of its batches
  Status failWith;                           // what the first call answers

  BatchWriter::Work work() {
    return [this](const BatchWriter::Rows& rows, const std::vector<size_t>& batches) -> Status {
      calls.push_back(uidsOf(rows));
      sizes.push_back(batches);
      if (calls.size() == 1) {
        entered.set_value();
        EXPECT_EQ(release.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return failWith;
      }
      return {};
    };
  }
};

TEST(BatchWriter, WritesTheBatchesQueuedDuringAWriteTogetherInOrder) {
  HeldWriter held;
  BatchWriter w(held.work());
  ASSERT_TRUE(w.Push(rowsOf({90, 91})));
  ASSERT_EQ(held.entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Queued beside the held write without waiting for it (pushed from a
  // thread of their own, so that a writer that made them wait fails the
  // test instead of holding it).
  auto pushed = std::async(std::launch::async, [&] {
    for (uint32_t u : {80u, 70u, 60u}) EXPECT_TRUE(w.Push(rowsOf({u, u + 1})));
  });
  const bool queued = pushed.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  held.release.set_value();
  pushed.get();
  EXPECT_TRUE(queued) << "a push waited for the write before it";
  ASSERT_TRUE(w.Finish());
  const std::vector<std::vector<uint32_t>> want = {{90, 91}, {80, 81, 70, 71, 60, 61}};
  EXPECT_EQ(held.calls, want);
  const std::vector<std::vector<size_t>> want_sizes = {{2}, {2, 2, 2}};
  EXPECT_EQ(held.sizes, want_sizes);
}

TEST(BatchWriter, AfterAFailureDropsWhatQueued) {
  HeldWriter held;
  held.failWith = Fail(NewErr("disk full"));
  BatchWriter w(held.work());
  ASSERT_TRUE(w.Push(rowsOf({90})));
  ASSERT_EQ(held.entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_TRUE(w.Push(rowsOf({80})));
  held.release.set_value();
  auto st = w.Finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk full");
  EXPECT_EQ(held.calls.size(), 1u);
}

}  // namespace
}  // namespace orvesta::syncer
