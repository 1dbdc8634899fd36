/*
 * Checks how message rows are written, merged, flagged, listed and deleted, working on a real
 * database file. The fixture tests write batches with put, which hands back the rows as the store
 * returns them, and then look again through the store's reads or through raw SQL with QueryInt.
 * Exec sets states such as hidden or pending straight in the table. Steps inside a test build on
 * the rows that earlier steps left, so their order matters. The column writer is tested apart,
 * without a store.
 */
#include "store/messages.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/errors.h"
#include "store/message_testutil.h"

namespace orvesta::store {
namespace {

using testing::MessageTest;

// Adds an inbox of account "acc" to the shared fixture. GoogleTest builds a new fixture object for
// each test, so the base setup and then folder() run afresh every time.
class MessagesTest : public MessageTest {
 protected:
  void SetUp() override {
    MessageTest::SetUp();
    inbox = folder("acc", "INBOX", model::RoleInbox);
  }
  // The folder ID that the tests pass to the store; it is 0 until SetUp has run.
  int64_t inbox = 0;
};

TEST_F(MessagesTest, UpsertStoresNewRowsAndKeepsEnvelopeOfKnownOnes) {
  SummaryRow a = row(3);
  a.Date = 0;
  a.To = {{"To", "to@example.com"}};
  a.Cc = {{"", "cc@example.com"}};
  a.References = {"<r1@x>", "<r2@x>"};
  a.Snippet = "first preview";
  // A non-empty section, so that the later write of UID 3 without one can show that the stored
  // value is kept.
  a.TextSection = "1";
  auto got = put(inbox, {a, row(1), row(2)});
  ASSERT_EQ(got.size(), 3u);
  // Read back in the given order, with account and key.
  EXPECT_EQ(got[0].UID, 3u);
  EXPECT_EQ(got[1].UID, 1u);
  EXPECT_EQ(got[2].UID, 2u);
  EXPECT_EQ(got[0].AccountID, "acc");
  EXPECT_EQ(got[0].Key, (model::MessageRef{"acc", inbox, 3}.Key()));
  EXPECT_EQ(got[0].Date, a.InternalDate);  // Date 0 stores the internal date
  EXPECT_EQ(got[0].Snippet, "first preview");
  EXPECT_EQ(got[0].To, a.To);

  // What a write of new rows returns is what a read of them gives, field
  // by field: flags from the list, attachments, bad bytes in a text.
  SummaryRow c = row(4);
  // The byte 0xFF cannot occur in valid UTF-8. The row returned by the write must carry this text
  // in the same form as a later read does.
  c.Subject = "bad \xff byte";
  c.Flags = {"\\Seen", "\\Flagged", "$Label"};
  c.Seen = c.Flagged = true;
  c.Attachments = {{"2", "a.pdf", "application/pdf", "", "attachment", "base64", 10}};
  c.Snippet = "line\none";
  c.Size = 77;
  auto more = put(inbox, {c, row(5)});
  auto read = store->Summaries(bg, inbox, {3, 1, 2, 4, 5});
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(read->size(), 5u);
  std::vector<model::MessageSummary> written = got;
  written.insert(written.end(), more.begin(), more.end());
  for (const auto& w : written) {
    // Looks each row up by UID, so the comparison does not depend on the order in which Summaries
    // returns them.
    auto it = std::find_if(read->begin(), read->end(), [&](const auto& x) { return x.UID == w.UID; });
    ASSERT_NE(it, read->end()) << w.UID;
    EXPECT_EQ(w, *it) << w.UID;
  }
  EXPECT_TRUE(more[0].HasAttachments);

  // A later summary of the known message: envelope and preview stay, size
  // and dates change, an empty section keeps the stored one.
  SummaryRow b = row(3, 99000);
  b.Subject = "changed";
  b.From = {"Other", "other@example.com"};
  b.To = {};
  b.Snippet = "second preview";
  b.Size = 1234;
  b.Date = 5;
  auto again = put(inbox, {b});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].Subject, a.Subject);
  EXPECT_EQ(again[0].From, a.From);
  EXPECT_EQ(again[0].To, a.To);
  EXPECT_EQ(again[0].Snippet, "first preview");
  EXPECT_EQ(again[0].Size, 1234);
  EXPECT_EQ(again[0].Date, 5);
  EXPECT_EQ(again[0].InternalDate, 99000);
  // Cc, references and the text section are checked through SummaryRow, which gives the stored row
  // in full.
  auto full = store->SummaryRow(bg, {"acc", inbox, 3});
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(full->Cc, a.Cc);
  EXPECT_EQ(full->References, a.References);
  EXPECT_EQ(full->TextSection, "1");

  // A UID given twice in one batch reads back twice as finally stored.
  SummaryRow d1 = row(7), d2 = row(7);
  d1.Size = 1;
  d2.Size = 2;
  auto dup = put(inbox, {d1, d2});
  ASSERT_EQ(dup.size(), 2u);
  EXPECT_EQ(dup[0], dup[1]);
  EXPECT_EQ(dup[0].Size, 2);
  // Apart and more than twice: each copy reads as the last one.
  SummaryRow e3 = row(7);
  e3.Size = 3;
  // UID 7 is a stored row by now, so this batch covers duplicates on the update path. Positions 0,
  // 2 and 3 all give size 3, while UID 8 stays at position 1.
  dup = put(inbox, {d1, row(8), d2, e3});
  ASSERT_EQ(dup.size(), 4u);
  EXPECT_EQ(dup[1].UID, 8u);
  for (size_t i : {0u, 2u, 3u}) EXPECT_EQ(dup[i].Size, 3) << i;
}

// While a row has a pending count, flags coming from a summary or a flag list are ignored, but
// other fields such as the size are still updated.
TEST_F(MessagesTest, LocalFlagsWinWhilePending) {
  SummaryRow r = row(1);
  r.Seen = true;
  put(inbox, {r});
  // Puts the row in the state a queued local flag change leaves, without queuing one. Flagged is
  // set only here, so finding it later proves that the local flags were kept.
  Exec("UPDATE messages SET pending = 1, flagged = 1, flags = '\\Seen \\Flagged' WHERE uid = 1");
  SummaryRow s = row(1);
  s.Seen = false;
  s.Size = 77;
  auto got = put(inbox, {s});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].Pending);
  EXPECT_TRUE(got[0].Seen);
  EXPECT_TRUE(got[0].Flagged);
  EXPECT_EQ(got[0].Size, 77);

  // ApplyFlags skips it too.
  auto ch = store->ApplyFlags(bg, inbox, {FlagRow{.UID = 1}});
  ASSERT_TRUE(ch);
  EXPECT_TRUE(ch->empty());
  // The sum is 2 only if both columns are still 1, although the given FlagRow has both false.
  EXPECT_EQ(QueryInt("SELECT seen + flagged FROM messages WHERE uid = 1"), 2);
}

// A given flag list is stored with its own spelling and sets the deleted column whatever its
// letter case. With an empty list the text is built from the booleans, so seen and flagged give
// "\Seen \Flagged".
TEST_F(MessagesTest, FlagColumnsFromTheGivenList) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool seen, flagged;
    std::string want_text;
    int64_t want_deleted;
  } cases[] = {
      {"lower-case deleted", {"\\seen", "\\deleted", "$Label"}, false, false, "\\seen \\deleted $Label", 1},
      {"built from booleans", {}, true, true, "\\Seen \\Flagged", 0},
      {"nothing", {}, false, false, "", 0},
  };
  uint32_t uid = 10;
  for (const auto& c : cases) {
    // Each case takes a fresh UID (11, 12, 13), so the flags are those of a new row and not of a
    // merge with an older one.
    SummaryRow r = row(++uid);
    r.Flags = c.flags;
    r.Seen = c.seen;
    r.Flagged = c.flagged;
    put(inbox, {r});
    // An empty account in the reference matches the folder's own account.
    auto text = store->SummaryRow(bg, {"", inbox, uid});
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(joinFlags(text->Flags), c.want_text) << c.name;
    EXPECT_EQ(QueryInt("SELECT deleted FROM messages WHERE uid = ?", uid), c.want_deleted) << c.name;
  }
}

// The sparse mark of a row written twice ends up as the AND of both writes: 1 then 0 gives 0, 0
// then 1 gives 0, and only 1 then 1 stays 1.
TEST_F(MessagesTest, WindowWriteTurnsSparseIntoWindowNeverBack) {
  struct Case {
    const char* name;
    bool first_sparse, second_sparse;
    int64_t want;
  } cases[] = {
      {"sparse then window", true, false, 0},
      {"window then sparse", false, true, 0},
      {"sparse then sparse", true, true, 1},
  };
  uint32_t uid = 0;
  for (const auto& c : cases) {
    ++uid;
    put(inbox, {row(uid)}, c.first_sparse);
    put(inbox, {row(uid)}, c.second_sparse);
    EXPECT_EQ(QueryInt("SELECT sparse FROM messages WHERE uid = ?", uid), c.want) << c.name;
  }
}

// Once a body is stored, its attachment list replaces the one from the summary, and a repeated
// upsert must neither bring the old list back nor drop the body.
TEST_F(MessagesTest, BodySurvivesReUpsertAndKeepsItsAttachments) {
  SummaryRow r = row(1);
  r.Attachments = {{"2", "summary.pdf", "application/pdf", "", "attachment", "BASE64", 10}};
  auto first = put(inbox, {r});
  EXPECT_TRUE(first[0].HasAttachments);
  // The encoding was given as "BASE64" and is stored in lower case.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM attachments WHERE uid = 1 AND encoding = 'base64'"), 1);

  // The body's attachment list: none.
  Body b;
  b.Text = "hello";
  // An explicit empty list says that the body has no attachments, which removes the row the
  // summary had written.
  b.Attachments = std::vector<model::PartInfo>{};
  b.Inline["img1"] = {"image/png", "PNG"};
  ASSERT_TRUE(store->PutBody(bg, {"acc", inbox, 1}, &b));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM attachments WHERE uid = 1"), 0);

  auto again = put(inbox, {r});
  EXPECT_TRUE(again[0].BodyCached);
  EXPECT_FALSE(again[0].HasAttachments);
  // Deleting a message row cascades to its body rows, so an upsert that replaced the row instead
  // of updating it would show 0 here and for the parts.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM bodies WHERE uid = 1"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM parts WHERE uid = 1"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM attachments WHERE uid = 1"), 0);
  auto body = store->GetBody(bg, {"acc", inbox, 1});
  // The first test is for a failed call, the second for a call that succeeded but found no body.
  ASSERT_TRUE(body && *body);
  EXPECT_EQ((*body)->Text, "hello");
}

// With no rows to write, an unknown folder is still an error, while a known one gives an empty
// success.
TEST_F(MessagesTest, EmptyBatchChecksTheFolder) {
  auto missing = store->UpsertSummaries(bg, 999, {}, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(codeOf(missing.error()), model::CodeNotFound);
  EXPECT_EQ(msgOf(missing.error()), "folder not found");
  auto empty = store->UpsertSummaries(bg, inbox, {}, false);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(MessagesTest, ApplyFlags) {
  SummaryRow r1 = row(1), r2 = row(2), r3 = row(3);
  r1.Flags = {"\\Seen"};
  r1.Seen = true;
  r2.Flags = {"\\Seen", "$Work"};
  r2.Seen = true;
  put(inbox, {r1, r2, r3});
  // Only a change of the flags that FlagChange reports is returned. UID 2 loses a keyword and UID
  // 1 becomes deleted; both are written but neither is in the result, which leaves UID 3 alone.
  auto ch = store->ApplyFlags(bg, inbox,
                              {
                                  FlagRow{.UID = 1, .Seen = true, .Flags = {"\\Seen"}},   // unchanged
                                  FlagRow{.UID = 2, .Seen = true, .Flags = {"\\Seen"}},   // keyword gone
                                  FlagRow{.UID = 3, .Seen = true},                        // seen now
                                  FlagRow{.UID = 4, .Seen = true},                        // no row
                                  FlagRow{.UID = 1, .Seen = true, .Deleted = true, .Flags = {"\\Seen", "\\Deleted"}},
                              });
  ASSERT_TRUE(ch) << ch.error().Message();
  ASSERT_EQ(ch->size(), 1u);
  EXPECT_EQ((*ch)[0], (model::FlagChange{3, true, false, false, false, false, false}));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM messages WHERE uid = 2 AND flags = '\\Seen'"), 1);
  // UID 3 came with no flag list, so its text was built from the Seen boolean.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM messages WHERE uid = 3 AND flags = '\\Seen' AND seen = 1"), 1);
  EXPECT_EQ(QueryInt("SELECT deleted FROM messages WHERE uid = 1"), 1);
  // The flags given for UID 4 did not create a row.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM messages"), 3);
}

TEST_F(MessagesTest, WindowSetsAndDeletes) {
  put(inbox, {row(1), row(2), row(3), row(4), row(5)});
  // Sparse rows lie above the window rows on purpose: they must not raise MaxUID or appear in
  // CachedUIDs.
  put(inbox, {row(100), row(200)}, true);
  Exec("UPDATE messages SET hidden = 1 WHERE uid = 4");
  Exec("UPDATE messages SET seen = 1 WHERE uid = 5");

  auto max = store->MaxUID(bg, inbox);
  ASSERT_TRUE(max);
  EXPECT_EQ(*max, 5u);
  auto cached = store->CachedUIDs(bg, inbox, 3);
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, (std::vector<uint32_t>{3, 4, 5}));  // hidden included, sparse not
  auto counts = store->Counts(bg, inbox);
  ASSERT_TRUE(counts);
  // Five window rows less hidden UID 4 make 4; the two sparse rows are not counted. UID 5 is seen,
  // which leaves 1, 2 and 3 as unseen.
  EXPECT_EQ(counts->Total, 4);
  EXPECT_EQ(counts->Unseen, 3);

  // Keep 3 from 2 upward: 2, 4 and 5 go (hidden too), 1 and the sparse rows stay.
  auto del = store->DeleteNotIn(bg, inbox, 2, {3});
  ASSERT_TRUE(del) << del.error().Message();
  EXPECT_EQ(*del, (std::vector<uint32_t>{2, 4, 5}));
  auto left = store->CachedUIDs(bg, inbox, 0);
  EXPECT_EQ(*left, (std::vector<uint32_t>{1, 3}));
  // An empty keep list deletes every window row from the lowest UID.
  del = store->DeleteNotIn(bg, inbox, 1, {});
  EXPECT_EQ(*del, (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(*store->MaxUID(bg, inbox), 0u);  // only sparse rows left
  // The two rows left are the sparse UIDs 100 and 200.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM messages"), 2);

  put(inbox, {row(7)});
  auto all = store->DeleteAllMessages(bg, inbox);
  ASSERT_TRUE(all);
  // Unlike DeleteNotIn, this removes sparse rows as well and lists them among the deleted UIDs.
  EXPECT_EQ(*all, (std::vector<uint32_t>{7, 100, 200}));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM messages"), 0);

  put(inbox, {row(1), row(2)});
  // UID 9 has no row, which is no error, and an empty list is accepted too.
  ASSERT_TRUE(store->DeleteUIDs(bg, inbox, {2, 9}));
  ASSERT_TRUE(store->DeleteUIDs(bg, inbox, {}));
  EXPECT_EQ(*store->CachedUIDs(bg, inbox, 0), (std::vector<uint32_t>{1}));
}

TEST_F(MessagesTest, DeleteCascadesToBodyRows) {
  put(inbox, {row(1)});
  Body b;
  b.Text = "x";
  // One attachment and one inline part give each of the three dependent tables a row to lose.
  b.Attachments = std::vector<model::PartInfo>{{"2", "a.txt", "", "", "attachment", "", 1}};
  b.Inline["c"] = {"image/png", "D"};
  ASSERT_TRUE(store->PutBody(bg, {"", inbox, 1}, &b));
  auto del = store->DeleteNotIn(bg, inbox, 1, {});
  ASSERT_TRUE(del);
  // Counts cannot be negative, so a sum of 0 means that all three tables are empty.
  EXPECT_EQ(QueryInt("SELECT (SELECT COUNT(*) FROM bodies) + (SELECT COUNT(*) FROM attachments) + "
                     "(SELECT COUNT(*) FROM parts)"),
            0);
}

TEST_F(MessagesTest, SetSnippetAndHelpers) {
  put(inbox, {row(1)});
  ASSERT_TRUE(store->SetSnippet(bg, {"other", inbox, 1}, "new"));  // the account is not compared
  EXPECT_EQ(store->Summary(bg, {"acc", inbox, 1})->Snippet, "new");
  auto missing = store->SetSnippet(bg, {"acc", inbox, 2}, "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(msgOf(missing.error()), "message not found");

  EXPECT_EQ(uidsJSON({}), "[]");
  // 4294967295 is the largest 32-bit UID; passed through a signed 32-bit value it would come out
  // as -1.
  EXPECT_EQ(uidsJSON({1, 4294967295u}), "[1,4294967295]");
  // The booleans give the standard names first. "\SEEN" repeats one of them and "$X" repeats "$x"
  // in another case, so both are dropped and the first spelling stays.
  EXPECT_EQ(joinFlags(flagsFromBools(true, true, true, true, true, true, {"\\SEEN", "$x", "$X", "k"})),
            "\\Seen \\Flagged \\Answered \\Draft \\Deleted $Forwarded $x k");
  EXPECT_EQ(splitFlags("  \\Seen \t $x  "), (std::vector<std::string>{"\\Seen", "$x"}));
  EXPECT_TRUE(splitFlags("").empty());
  EXPECT_TRUE(decodeAddrs("").empty());
  // Text that is not JSON, or is JSON of the wrong shape, decodes to an empty list and not to an
  // error.
  EXPECT_TRUE(decodeAddrs("{not json").empty());
  EXPECT_TRUE(decodeStrings("{}").empty());
  EXPECT_EQ(encodeAddrs({}), "[]");
  // A file name without a disposition counts as an attachment, and so does an attachment
  // disposition without a name. An inline part with a content ID does not, even though it has a
  // name.
  EXPECT_TRUE(hasRealAttachment({{"2", "a.pdf", "", "", "", "", 0}}));
  EXPECT_TRUE(hasRealAttachment({{"2", "", "", "", "ATTACHMENT", "", 0}}));
  EXPECT_FALSE(hasRealAttachment({{"2", "logo.png", "", "<cid>", "inline", "", 0}}));
}

// The column writer must give the JSON library's bytes exactly (stored rows
// are compared and read back by it), also for controls, quotes, non-ASCII
// and bad UTF-8 (which the library replaces).
TEST(MessageColumns, AddressAndStringListsAreWrittenAsTheJSONLibraryWrites) {
  // The later entries are invalid UTF-8: cut-off sequences, an overlong form, a surrogate, a code
  // point above U+10FFFF and a stray byte. The explicit length 5 keeps the NUL inside its string.
  const std::vector<std::string> texts = {
      "", "plain", "Quote \" and \\ back", "tab\tnl\ncr\rbs\bff\f", std::string("nul\0x", 5), "\x01\x1f\x7f",
      "slash / ok", "Grüße 日本 😀", "\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "a\xFF" "b",
      "\xF0\x9F\x98\x80\xF0"};
  auto library = [](const nlohmann::json& j) {
    // Compact output, non-ASCII left unescaped, and bad UTF-8 replaced; without the replace
    // handler dump would throw on the invalid texts.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  for (const auto& t : texts) {
    // Puts the text once in the name and once in the address, so both fields go through the
    // escaping.
    std::vector<model::Address> addrs = {{t, "a@example.com"}, {"Name", t}};
    nlohmann::json a = nlohmann::json::array();
    for (const auto& x : addrs) a.push_back(nlohmann::json{{"name", x.Name}, {"address", x.Addr}});
    EXPECT_EQ(encodeAddrs(addrs), library(a)) << t;
    std::vector<std::string> list = {t, "x"};
    EXPECT_EQ(encodeStrings(list), library(nlohmann::json(list))) << t;
  }
  std::vector<model::Address> round = {{"Ann \"A\"", "ann@example.com"}, {"", "b@example.com"}};
  EXPECT_EQ(decodeAddrs(encodeAddrs(round)), round);
}


// The write-ahead log is copied back into the database file while the
// store stays open (the writer leaves that to a thread of its own): after
// several megabytes of writes the file itself holds them, and every row
// reads back.
TEST_F(MessagesTest, WrittenRowsReachTheDatabaseFileWhileTheStoreIsOpen) {
  // 300 rows of 20,000 bytes each come to 6,000,000 bytes, well above the 3 MiB (3,145,728 bytes)
  // that the file must pass below.
  const std::string big(20000, 'x');
  uint32_t uid = 1;
  for (int batch = 0; batch < 3; batch++) {
    std::vector<SummaryRow> rows;
    for (int i = 0; i < 100; i++, uid++) {
      SummaryRow r = row(uid);
      r.References = {big};
      rows.push_back(r);
    }
    put(inbox, rows);
  }
  const auto db = dir.file("cache.db");
  // About 6 MB were written; the file holds them once a checkpoint ran.
  bool copied = false;
  // The copy runs on another thread, so the size is polled: at most 400 waits of 25 ms, about 10
  // seconds, ending as soon as the file is large enough.
  for (int i = 0; i < 400 && !copied; i++) {
    copied = std::filesystem::file_size(db) > 3u << 20;
    if (!copied) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(copied) << "database file has " << std::filesystem::file_size(db) << " bytes";
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM messages WHERE folder_id = ?", inbox), 300);
}

}  // namespace
}  // namespace orvesta::store
