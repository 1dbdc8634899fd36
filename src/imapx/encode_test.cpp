/*
 * Checks the exact bytes that commands put on the wire. Most cases build a Command through chained
 * calls, encode it under a fixed tag and compare the joined pieces with the full expected text.
 * Malformed input is checked through Err() instead, since a builder call records a problem and
 * does not throw. Mailbox decoding, number sets and date-times are also tested directly, without a
 * Command around them.
 */
#include "imapx/encode.h"

#include <gtest/gtest.h>

#include "imapx/mutf7.h"
#include "imapx/numset.h"

namespace orvesta::imapx {
namespace {

// Joining the pieces loses wait_continuation, so a test of where the client must wait calls Encode
// itself. The default of 0 keeps literals synchronising.
std::string Wire(const Command& c, uint64_t nonsync = 0) {
  std::string s;
  for (const auto& p : c.Encode("T1", nonsync)) s += p.bytes;
  return s;
}

TEST(Encode, StringForms) {
  struct Case {
    std::string in;
    bool atom_ok;
    StrForm form;
  } cases[] = {
      {"alice", true, StrForm::Atom},
      {"alice", false, StrForm::Quoted},
      {"", true, StrForm::Quoted},
      {"two words", true, StrForm::Quoted},
      {"a\"b\\c", true, StrForm::Quoted},
      {"NIL", true, StrForm::Quoted},
      {"x*", true, StrForm::Quoted},
      {"br]ck", true, StrForm::Quoted},
      {"line\r\nbreak", true, StrForm::Literal},
      {"caf\xC3\xA9", true, StrForm::Literal},
      {std::string(2000, 'a'), true, StrForm::Literal},
  };
  // NIL has only atom characters but would be read as the null value, so it must be quoted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 20));
    EXPECT_EQ(ChooseForm(c.in, c.atom_ok), c.form);
  }

  Command login("LOGIN");
  // The last two bytes are 8-bit, which forces a literal. Quotes and backslashes then travel
  // unescaped and the header counts raw bytes: 21 of ASCII plus 2 gives {23}.
  login.Sp().AString("carol").Sp().Secret().String("c4rol \"quoted\" \\back \xC3\xB8").Secret(false);
  auto pieces = login.Encode("A7", 0);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].bytes, "A7 LOGIN carol {23}\r\n");
  EXPECT_TRUE(pieces[0].wait_continuation);
  EXPECT_EQ(pieces[1].bytes, "c4rol \"quoted\" \\back \xC3\xB8\r\n");
  EXPECT_EQ(login.Redacted(), "LOGIN carol <23 secret bytes>");
  EXPECT_EQ(Wire(login, UINT64_MAX), "T1 LOGIN carol {23+}\r\nc4rol \"quoted\" \\back \xC3\xB8\r\n");

  Command q("LOGIN");
  q.Sp().AString("a b").Sp().String("p\"w\\");
  EXPECT_EQ(Wire(q), "T1 LOGIN \"a b\" \"p\\\"w\\\\\"\r\n");

  Command nul("LOGIN");
  // The explicit length keeps the NUL in the view; a bare char pointer would end at "a".
  nul.Sp().AString(std::string_view("a\0b", 3));
  EXPECT_TRUE(nul.Err());
  Command raw("X");
  // A line break in raw text would end the command line early, so even Raw refuses it.
  raw.Raw("a\r\nb");
  EXPECT_TRUE(raw.Err());
  Command flags("STORE");
  flags.Sp().FlagList({"\\Seen", "bad flag"});
  EXPECT_TRUE(flags.Err());
  Command emptyset("FETCH");
  emptyset.Sp().Set(NumSet());
  EXPECT_TRUE(emptyset.Err());
}

TEST(Encode, MailboxNames) {
  struct Case {
    const char* utf8;
    const char* wire;
  } cases[] = {
      {"inbox", "INBOX"},
      {"Sent", "Sent"},
      {"Sent Items", "\"Sent Items\""},
      {"\xC3\x89t\xC3\xA9", "&AMk-t&AOk-"},
      {"A&B", "A&-B"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "&ZeVnLIqe-"},
      {"\xF0\x9F\x98\x80", "&2D3eAA-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    Command cmd("SELECT");
    cmd.Sp().Mailbox(c.utf8);
    EXPECT_EQ(Wire(cmd), std::string("T1 SELECT ") + c.wire + "\r\n");
    // INBOX goes out in upper case, so the lower-case spelling cannot come back from the wire
    // form.
    if (std::string_view(c.utf8) != "inbox") {
      EXPECT_EQ(DecodeMailboxName(EncodeMailboxName(c.utf8)), c.utf8);
    }
  }
  // In order: a shift that never ends, one without its closing "-", a character outside the base64
  // alphabet, an encoded "a" that must be written directly, a raw 8-bit name, and a high surrogate
  // (D83D) without its partner.
  for (const char* bad : {"&", "&AMk", "&Jjo!-", "&AGE-", "\xC3\xA9", "&2D0-"}) {
    EXPECT_FALSE(DecodeMailboxName(bad)) << bad;
  }
}

TEST(Encode, NumberSets) {
  // The 0 is dropped and the second 3 merges, leaving six numbers: 3, 4, 5, 9, 10 and 100.
  std::vector<uint32_t> uids{5, 3, 4, 0, 10, 9, 3, 100};
  NumSet s = NumSet::Of(uids);
  EXPECT_EQ(s.String(), "3:5,9:10,100");
  EXPECT_EQ(s.Count(), 6u);
  EXPECT_TRUE(s.Contains(9));
  EXPECT_FALSE(s.Contains(6));
  EXPECT_EQ(NumSet::Range(0, 0).String(), "1:*");
  EXPECT_EQ(NumSet::Range(7, 3).String(), "3:7");
  // An end of 0 means "*", so the size is unknown and neither Count nor Expand gives a value.
  EXPECT_FALSE(NumSet::Range(1, 0).Count());
  EXPECT_FALSE(NumSet::Range(1, 0).Expand(10));
  EXPECT_EQ(NumSet::Parse("*:4")->String(), "4:*");
  EXPECT_FALSE(NumSet::Parse("1,,2"));
  EXPECT_FALSE(NumSet::Parse("0"));
  EXPECT_FALSE(NumSet::Parse("4294967296"));
  // Parse keeps the written order, unlike Of, which sorts. The limit of 3 just admits the three
  // numbers.
  EXPECT_EQ(*NumSet::Parse("3,1:2")->Expand(3), (std::vector<uint32_t>{3, 1, 2}));

  // Every other UID of 20000: the pieces stay under the byte budget and
  // cover the same UIDs in order.
  std::vector<uint32_t> many;
  // Odd numbers are never adjacent, so nothing folds into a range and the text far exceeds one
  // piece.
  for (uint32_t i = 1; i <= 40000; i += 2) many.push_back(i);
  NumSet big = NumSet::Of(many);
  auto parts = big.Split(4000);
  ASSERT_GT(parts.size(), 1u);
  std::vector<uint32_t> back;
  for (const auto& p : parts) {
    EXPECT_LE(p.String().size(), 4000u);
    auto e = p.Expand(100000);
    back.insert(back.end(), e->begin(), e->end());
  }
  EXPECT_EQ(back, many);
}

TEST(Encode, SearchCriteria) {
  SearchCriteria c;
  c.uid = NumSet::Of(std::vector<uint32_t>{1, 2, 3});
  c.without_flags = {"\\Deleted"};
  Command a("UID SEARCH");
  a.Sp();
  AppendSearchKeys(a, c);
  EXPECT_EQ(Wire(a), "T1 UID SEARCH UID 1:3 UNDELETED\r\n");

  SearchCriteria h;
  h.header = {{"Message-ID", "<a@b>"}};
  Command b("UID SEARCH");
  b.Sp();
  AppendSearchKeys(b, h);
  EXPECT_EQ(Wire(b), "T1 UID SEARCH HEADER Message-ID \"<a@b>\"\r\n");
  EXPECT_FALSE(h.NeedsUTF8());

  SearchCriteria u;
  u.text = {"gr\xC3\xBC\xC3\x9F"};
  u.since = Date{2024, 3, 5};
  u.with_flags = {"$Forwarded"};
  SearchCriteria n1, n2;
  n1.with_flags = {"\\Seen"};
  n2.with_flags = {"\\Flagged"};
  u.or_.push_back({n1, n2});
  EXPECT_TRUE(u.NeedsUTF8());
  Command d("SEARCH");
  d.Sp().Raw("CHARSET UTF-8 ");
  AppendSearchKeys(d, u);
  // Keys come out in the encoder's order, not in the order they were set. The text is 6 bytes
  // because its two non-ASCII letters take 2 each, and each side of OR is bracketed to count as
  // one key.
  EXPECT_EQ(Wire(d, UINT64_MAX),
            "T1 SEARCH CHARSET UTF-8 KEYWORD $Forwarded TEXT {6+}\r\ngr\xC3\xBC\xC3\x9F SINCE 5-Mar-2024 OR (SEEN) (FLAGGED)\r\n");

  Command all("SEARCH");
  all.Sp();
  AppendSearchKeys(all, SearchCriteria{});
  // SEARCH needs at least one key, so empty criteria cannot be sent as nothing.
  EXPECT_EQ(Wire(all), "T1 SEARCH ALL\r\n");
}

TEST(Encode, DateTime) {
  // 09:44:25 UTC less 420 minutes is 02:44:25.
  EXPECT_EQ(FormatDateTime(837596665, -420), "17-Jul-1996 02:44:25 -0700");
  EXPECT_EQ(FormatDateTime(0, 0), "01-Jan-1970 00:00:00 +0000");
  // One second before midnight UTC on 29 February; the added hour moves the date into March.
  EXPECT_EQ(FormatDateTime(1709251199, 60), "01-Mar-2024 00:59:59 +0100");
}

}  // namespace
}  // namespace orvesta::imapx
