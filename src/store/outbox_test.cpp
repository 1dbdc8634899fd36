/*
 * Puts outbox rows in with PutOutbox, moves them on with SetOutboxPhase and reads them back by
 * request id or as a list. The tests start from the fixture's sample row and change only the
 * fields under test. A lookup has two layers: the outer result tells whether the call worked, the
 * inner one whether a row was found, hence the double dereferences.
 */
#include <gtest/gtest.h>

#include "model/errors.h"
#include "store/store.h"
#include "store/testutil.h"

namespace orvesta::store {
namespace {

using testing::StoreTest;

class OutboxTest : public StoreTest {
 protected:
  // Send and request ids come from the caller because both columns are UNIQUE. Raw stays unset, so
  // a test that wants a stored message must assign it.
  OutboxRow Row(std::string send, std::string request, std::string account = "a") {
    OutboxRow r;
    r.SendID = std::move(send);
    r.RequestID = std::move(request);
    r.AccountID = std::move(account);
    r.Phase = "queued";
    r.Subject = "Hello";
    r.Request = R"({"requestId":"x"})";
    r.MessageID = "<m@x>";
    r.CreatedAt = 100;
    return r;
  }
};

TEST_F(OutboxTest, RowsNeedTheirThreeIds) {
  for (auto r : {Row("", "r"), Row("s", ""), Row("s", "r", "")}) {
    auto id = store->PutOutbox(bg, r);
    ASSERT_FALSE(id);
    auto me = model::AsMailError(id.error());
    ASSERT_TRUE(me);
    EXPECT_EQ(me->Code, model::CodeInvalidInput);
    EXPECT_EQ(me->Message, "store: outbox row needs sendId, requestId and accountId");
    // The field is sendId whichever of the three ids is empty.
    EXPECT_EQ(me->Field, "sendId");
  }
}

TEST_F(OutboxTest, PutWithTheSameRequestOverwritesThatRow) {
  auto id = store->PutOutbox(bg, Row("s1", "r1"));
  ASSERT_TRUE(id);
  // The new send id does not make a new row: r1 already names one, so that row keeps its id and
  // takes s2.
  auto again = Row("s2", "r1");
  again.CreatedAt = 200;
  again.Raw = "raw";
  auto id2 = store->PutOutbox(bg, again);
  ASSERT_TRUE(id2);
  EXPECT_EQ(*id2, *id);
  auto rows = store->ListOutbox(bg);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  again.ID = *id;
  EXPECT_EQ((*rows)[0], again);

  // An update by id with an absent message clears the stored one.
  again.Raw.reset();
  ASSERT_TRUE(store->PutOutbox(bg, again));
  EXPECT_FALSE((*store->OutboxByRequest(bg, "r1"))->Raw);

  auto missing = Row("s9", "r9");
  // An id that is set asks for an update of that row; when it does not exist the put fails instead
  // of inserting.
  missing.ID = 999;
  auto nf = store->PutOutbox(bg, missing);
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error().Message(), "outbox row not found");
}

TEST_F(OutboxTest, DefaultsForRequestRawAndCreationTime) {
  auto r = Row("s1", "r1");
  r.Request.reset();
  r.CreatedAt = 0;
  auto id = store->PutOutbox(bg, r);
  ASSERT_TRUE(id);
  auto got = store->OutboxByRequest(bg, "r1");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Request, std::optional<model::Bytes>("{}"));
  EXPECT_FALSE((*got)->Raw);
  EXPECT_EQ((*got)->CreatedAt, clock->Wall());
  // Read straight from the table to show that the absent message is stored as NULL.
  EXPECT_EQ(QueryInt("SELECT raw IS NULL FROM outbox"), 1);

  // An empty message is kept as zero bytes, not as absent.
  auto e = Row("s2", "r2");
  e.Raw = "";
  ASSERT_TRUE(store->PutOutbox(bg, e));
  EXPECT_EQ((*store->OutboxByRequest(bg, "r2"))->Raw, std::optional<model::Bytes>(""));
}

TEST_F(OutboxTest, PhasesKeepTheMessageUnlessGiven) {
  auto id = *store->PutOutbox(bg, Row("s1", "r1"));
  ASSERT_TRUE(store->SetOutboxPhase(bg, id, "building", "", model::Bytes("built"), "<built@x>"));
  // An absent message and an empty message id leave the stored ones alone, but the error is
  // written each time: "oops" is gone after the next call.
  ASSERT_TRUE(store->SetOutboxPhase(bg, id, "sending", "oops", std::nullopt, ""));
  ASSERT_TRUE(store->SetOutboxPhase(bg, id, "connecting", "", std::nullopt, ""));
  auto row = **store->OutboxByRequest(bg, "r1");
  EXPECT_EQ(row.Phase, "connecting");
  EXPECT_EQ(row.Raw, std::optional<model::Bytes>("built"));
  EXPECT_EQ(row.MessageID, "<built@x>");
  EXPECT_EQ(row.Error, "");
  ASSERT_TRUE(store->SetOutboxPhase(bg, id, "failed", "550 no such user", std::nullopt, ""));
  EXPECT_EQ((**store->OutboxByRequest(bg, "r1")).Error, "550 no such user");

  auto nf = store->SetOutboxPhase(bg, 999, "failed", "", std::nullopt, "");
  ASSERT_FALSE(nf);
  auto me = model::AsMailError(nf.error());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->Code, model::CodeNotFound);
  EXPECT_EQ(me->Message, "outbox row not found");
}

TEST_F(OutboxTest, DeleteListAndLookups) {
  EXPECT_TRUE(store->ListOutbox(bg)->empty());
  EXPECT_FALSE(*store->OutboxByRequest(bg, "nothing"));
  int64_t a = *store->PutOutbox(bg, Row("s1", "r1", "a"));
  int64_t b = *store->PutOutbox(bg, Row("s2", "r2", "b"));
  int64_t c = *store->PutOutbox(bg, Row("s3", "r3", "a"));
  auto rows = *store->ListOutbox(bg);
  ASSERT_EQ(rows.size(), 3u);
  // The list runs in id order and spans accounts: b belongs to another account than a and c.
  EXPECT_EQ(rows[0].ID, a);
  EXPECT_EQ(rows[1].ID, b);
  EXPECT_EQ(rows[2].ID, c);
  ASSERT_TRUE(store->DeleteOutbox(bg, b));
  ASSERT_TRUE(store->DeleteOutbox(bg, b));  // already gone: no error
  EXPECT_EQ(store->ListOutbox(bg)->size(), 2u);

  // A send id that another row holds is refused and changes nothing.
  auto dup = store->PutOutbox(bg, Row("s1", "r4"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Message().starts_with("store: put outbox: UNIQUE constraint failed")) << dup.error().Message();
  // The constraint failure stays a plain store error, unlike the missing ids and the unknown row.
  EXPECT_FALSE(model::AsMailError(dup.error()));
  EXPECT_EQ(store->ListOutbox(bg)->size(), 2u);
}

}  // namespace
}  // namespace orvesta::store
