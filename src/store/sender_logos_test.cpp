/*
 * Checks the sender-logo cache against a clock the tests control: when a row stops being readable,
 * when eviction removes it, and how writes replace and preserve data. Rows go in through
 * PutSenderLogo and come back through GetSenderLogo, while direct queries show what the table
 * really holds.
 */
#include <gtest/gtest.h>

#include "store/store.h"
#include "store/testutil.h"

namespace orvesta::store {
namespace {

using testing::StoreTest;

class SenderLogosTest : public StoreTest {};

TEST_F(SenderLogosTest, ExpiryIsExclusiveForReadsAndInclusiveForEviction) {
  int64_t now = clock->Wall();
  // Expires at this very moment, the boundary between the live row and the past one.
  ASSERT_TRUE(store->PutSenderLogo(bg, {"now.example", "bimi", "image/svg+xml", "<svg/>", 1, now}));
  ASSERT_TRUE(store->PutSenderLogo(bg, {"later.example", "icon", "image/png", "png", 1, now + 1}));
  ASSERT_TRUE(store->PutSenderLogo(bg, {"past.example", "icon", "image/png", "png", 1, now - 1000}));
  auto expired = store->GetSenderLogo(bg, "now.example");
  ASSERT_TRUE(expired);
  EXPECT_FALSE(*expired);
  auto live = store->GetSenderLogo(bg, "later.example");
  ASSERT_TRUE(live && *live);
  EXPECT_EQ(**live, (SenderLogoRow{"later.example", "icon", "image/png", "png", 1, now + 1}));
  // Reading an expired row does not delete it; eviction does.
  EXPECT_EQ(QueryInt("SELECT count(*) FROM sender_logos"), 3);
  auto n = store->EvictSenderLogos(bg);
  ASSERT_TRUE(n);
  // The rows expiring at now and at now - 1000 go; the one at now + 1 stays.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(*store->EvictSenderLogos(bg), 0);
  // The clock now equals the last row's expiry, so it stops being returned without another
  // eviction.
  clock->Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(*store->GetSenderLogo(bg, "later.example"));
}

TEST_F(SenderLogosTest, ANegativeResultIsStoredWithEmptyData) {
  ASSERT_TRUE(store->PutSenderLogo(bg, {"none.example", "", "", "", 0, clock->Wall() + 5000}));
  // Checks the stored type too, since an empty text would also have length zero.
  EXPECT_EQ(QueryInt("SELECT typeof(data) = 'blob' AND length(data) = 0 FROM sender_logos"), 1);
  auto row = store->GetSenderLogo(bg, "none.example");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Data, "");
  EXPECT_EQ((*row)->Source, "");
  EXPECT_EQ((*row)->FetchedAt, clock->Wall());  // 0 became the store's time
}

TEST_F(SenderLogosTest, ASecondWriteReplacesAndDomainsCompareExactly) {
  int64_t exp = clock->Wall() + 5000;
  ASSERT_TRUE(store->PutSenderLogo(bg, {"x.example", "icon", "image/png", "one", 5, exp}));
  ASSERT_TRUE(store->PutSenderLogo(bg, {"x.example", "bimi", "image/svg+xml", "two", 6, exp + 1}));
  EXPECT_EQ(QueryInt("SELECT count(*) FROM sender_logos"), 1);
  EXPECT_EQ(**store->GetSenderLogo(bg, "x.example"),
            (SenderLogoRow{"x.example", "bimi", "image/svg+xml", "two", 6, exp + 1}));
  // The lookup does not fold case, so callers must use one spelling of a domain.
  EXPECT_FALSE(*store->GetSenderLogo(bg, "X.example"));
  // The explicit length keeps the zero byte and what follows; without it the string would end
  // after four bytes.
  std::string binary("\x89PNG\0\r\n", 7);
  ASSERT_TRUE(store->PutSenderLogo(bg, {"bin.example", "icon", "image/png", binary, 1, exp}));
  EXPECT_EQ((*store->GetSenderLogo(bg, "bin.example"))->Data, binary);
}

}  // namespace
}  // namespace orvesta::store
