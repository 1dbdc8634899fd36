/*
 * Pins the exact text of message keys and of the references' JSON, and the results of NonNil. The
 * records are built by hand and compared with literal strings, so a changed separator, JSON key or
 * field order fails here.
 */
#include "model/refs.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "model/json.h"
#include "model/records.h"

namespace orvesta::model {
namespace {

TEST(MessageRef, Key) {
  struct Case {
    MessageRef ref;
    const char* key;
  };
  const Case cases[] = {
      {{"a1", 7, 42}, "a1/7/42"},
      {{"x", 1, 4294967295u}, "x/1/4294967295"},
      {{"", 0, 0}, "/0/0"},
      {{"a/b", -3, 1}, "a/b/-3/1"},  // nothing is escaped
  };
  for (const auto& c : cases) EXPECT_EQ(c.ref.Key(), c.key);
}

TEST(PartRef, KeyIsTheMessageKeyAndJSONIsFlat) {
  PartRef a{{"acc", 5, 9}, "1"};
  PartRef b{{"acc", 5, 9}, "2.1"};
  EXPECT_EQ(a.Key(), b.Key());
  EXPECT_EQ(a.Key(), "acc/5/9");
  // Equal keys do not make equal parts: the comparison also covers Part.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.Ref(), (MessageRef{"acc", 5, 9}));
  EXPECT_EQ(ToJSON(b), R"({"accountId":"acc","folderId":5,"uid":9,"part":"2.1"})");
  EXPECT_EQ(ToJSON(MessageRef{"x", 1, 4294967295u}),
            R"({"accountId":"x","folderId":1,"uid":4294967295})");
}

TEST(MessageSummary, RefAnswersThroughEmbedding) {
  MessageDetail d;
  d.AccountID = "a";
  d.FolderID = 3;
  d.UID = 8;
  EXPECT_EQ(d.Ref(), (MessageRef{"a", 3, 8}));
  EXPECT_EQ(d.Ref().Key(), "a/3/8");
}

TEST(NonNil, AbsentEmptyAndFull) {
  EXPECT_TRUE(NonNil(std::optional<std::vector<int>>()).empty());
  EXPECT_TRUE(NonNil(std::optional<std::vector<int>>(std::vector<int>{})).empty());
  // The cast gives the template its element type, which a bare nullptr could not.
  EXPECT_TRUE(NonNil(static_cast<const std::vector<Folder>*>(nullptr)).empty());
  // Out of order on purpose, so that a sorted result would fail the three comparisons below.
  std::vector<uint32_t> uids{3, 1, 2};
  EXPECT_EQ(NonNil(uids), uids);
  EXPECT_EQ(NonNil(&uids), uids);
  EXPECT_EQ(NonNil(std::optional<std::vector<uint32_t>>(uids)), uids);
  // An empty list goes out as [], never as null.
  EXPECT_EQ(ToJSON(NonNil(std::optional<std::vector<Folder>>())), "[]");
}

}  // namespace
}  // namespace orvesta::model
