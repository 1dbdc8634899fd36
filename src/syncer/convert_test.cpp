// Fetched summaries into store rows.
#include <gtest/gtest.h>

#include "syncer/convert.h"

namespace orvesta::syncer {
namespace {

// Keeps an absent field (nullopt) apart from an empty one, as toAddresses treats a missing host as
// a group marker.
imapx::Address Addr(std::optional<std::string> name, std::optional<std::string> mbox,
                    std::optional<std::string> host) {
  imapx::Address a;
  a.name = std::move(name);
  a.mailbox = std::move(mbox);
  a.host = std::move(host);
  return a;
}

// Runs one full envelope through ToSummaryRow; the fields left unset, such as Cc and the body
// structure, must come out empty.
TEST(Convert, SummaryRowFromEnvelope) {
  imapx::Summary s;
  s.UID = 42;
  s.Size = 1234;
  s.InternalDate.unix_seconds = 1700000000;
  // Spelled in lower case to show that the marks ignore case while the list keeps the server's
  // spelling.
  s.Flags = {"\\seen", "$forwarded", "$Label1"};
  imapx::Envelope e;
  e.subject = "Hello";
  e.date = "Tue, 14 Nov 2023 22:13:20 +0000";
  e.message_id = "  <abc@example.com> ";
  e.in_reply_to = "<p1@x> <p2@x>";
  e.sender = {Addr("Boss", "boss", "corp.example")};  // From empty: sender used
  // Group syntax: a start marker without host, one member, an end marker.
  e.to = {Addr(std::nullopt, "team", std::nullopt), Addr("Ann", "ann", "x.example"),
          Addr(std::nullopt, std::nullopt, std::nullopt), Addr("Only Name", std::nullopt, "x.example"),
          Addr(std::nullopt, std::nullopt, "x.example")};
  s.Envelope = e;
  store::SummaryRow r = ToSummaryRow("a1", 7, s);
  EXPECT_EQ(r.Key, "a1/7/42");
  EXPECT_EQ(r.Size, 1234);
  EXPECT_EQ(r.InternalDate, 1700000000000);
  EXPECT_EQ(r.Date, 1700000000000);
  EXPECT_EQ(r.Subject, "Hello");
  EXPECT_EQ(r.MessageID, "abc@example.com");
  // Of the two ids in the header the first is kept, without its brackets.
  EXPECT_EQ(r.InReplyTo, "p1@x");
  EXPECT_EQ(r.From, (model::Address{"Boss", "boss@corp.example"}));
  // Five entries go in and two come out: the two markers have no host, and the last entry has a
  // host but neither name nor mailbox.
  ASSERT_EQ(r.To.size(), 2u);
  EXPECT_EQ(r.To[0], (model::Address{"Ann", "ann@x.example"}));
  EXPECT_EQ(r.To[1], (model::Address{"Only Name", ""}));
  EXPECT_TRUE(r.Seen);
  EXPECT_TRUE(r.Forwarded);
  EXPECT_FALSE(r.Flagged);
  EXPECT_EQ(r.Flags, (std::vector<std::string>{"\\seen", "$forwarded", "$Label1"}));
  EXPECT_TRUE(r.Cc.empty());
  EXPECT_TRUE(r.References.empty());
  EXPECT_TRUE(r.Attachments.empty());
}

// Covers both ways to the date fallback: no envelope at all, and an envelope without a date.
TEST(Convert, MissingPartsStayEmpty) {
  imapx::Summary s;
  s.UID = 3;
  s.InternalDate.unix_seconds = 1600000000;
  store::SummaryRow r = ToSummaryRow("a1", 7, s);  // no envelope
  EXPECT_EQ(r.Date, 1600000000000);               // lists under its internal date
  EXPECT_TRUE(r.From.Addr.empty());
  imapx::Envelope e;  // an envelope without a date
  s.Envelope = e;
  EXPECT_EQ(ToSummaryRow("a1", 7, s).Date, 1600000000000);
  // An internal date of 0 seconds stays 0.
  s.InternalDate.unix_seconds = 0;
  EXPECT_EQ(ToSummaryRow("a1", 7, s).InternalDate, 0);
}

// Checks the small helpers directly, with mixed case and stray blanks in their input.
TEST(Convert, FlagsMessageIDsAndOwnAddresses) {
  store::FlagRow f = FlagsOf({"\\SEEN", "\\flagged", "\\Answered", "\\Draft", "\\DELETED", "Junk"});
  EXPECT_TRUE(f.Seen && f.Flagged && f.Answered && f.Draft && f.Deleted);
  EXPECT_FALSE(f.Forwarded);
  // "Junk" sets no mark but still counts in the list.
  EXPECT_EQ(f.Flags.size(), 6u);
  EXPECT_EQ(trimMsgID(" <<id@x>> "), "id@x");
  EXPECT_EQ(trimMsgID("plain"), "plain");

  SyncAccount acct;
  acct.Email = " Me@Example.com";
  acct.Aliases = {"  Alias@Example.COM ", "", "   "};
  auto own = ownAddresses(acct);
  // Four inputs leave two entries: the empty alias and the blank one are both empty after
  // trimming.
  EXPECT_EQ(own, (std::set<std::string>{"me@example.com", "alias@example.com"}));
  EXPECT_TRUE(own.count(lowerAddr("alias@example.com")));
}

}  // namespace
}  // namespace orvesta::syncer
