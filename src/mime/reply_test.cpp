// Reply and forward texts: subject prefixes, reply recipients, quoting with
// the attribution line, the forwarded header block and References.
#include "mime/reply.h"

#include <stdlib.h>
#include <time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvesta::mime {
namespace {

using ::testing::ElementsAre;
using A = model::Address;

// Runs the test body in a fixed local zone without tz data (CET, UTC+1 in
// winter, no DST rule), so the texts never depend on the machine.
class LocalZone : public ::testing::Test {
 protected:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // no longer hold it afterwards.
  void SetUp() override {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    // POSIX zone strings count west of UTC as positive, so "-1" means one hour ahead.
    setenv("TZ", "CET-1", 1);
    // Makes the C library read TZ again; localtime_r is not required to do so itself.
    tzset();
  }
  // Puts back the earlier state for later tests in the same process, then has the library read it
  // again.
  void TearDown() override {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Tells a TZ that was set to an empty string from one that was not set, which old_ alone cannot.
  bool had_ = false;
  std::string old_;
};

// Covers both sides of each pattern: spellings that count as a prefix and come back merely
// trimmed, and near misses such as "Regarding:" that get a new one. The last two rows show that
// other modes do not even trim.
TEST(SubjectPrefix, Modes) {
  struct {
    const char* mode;
    const char* subject;
    const char* want;
  } cases[] = {
      {"reply", "  Re: hello ", "Re: hello"},
      {"reply", "RE: hello", "RE: hello"},
      {"replyAll", "AW: hallo", "AW: hallo"},
      {"reply", "sv:hej", "sv:hej"},
      {"reply", "Re[2]: x", "Re[2]: x"},
      {"reply", " re[3] : x", "re[3] : x"},
      {"reply", "re [3]: x", "Re: re [3]: x"},
      {"reply", "ſv: x", "ſv: x"},  // simple case folding: long s is s
      {"reply", "hello", "Re: hello"},
      {"reply", "", "Re: "},
      {"reply", "Fwd: hello", "Re: Fwd: hello"},
      {"reply", "Regarding: x", "Re: Regarding: x"},
      {"forward", "Re: hello", "Fwd: Re: hello"},
      {"forward", "Fw: a", "Fw: a"},
      {"forward", "WG: a", "WG: a"},
      {"forward", "tr : a", "tr : a"},
      {"forward", "FWD[12]: a", "FWD[12]: a"},
      {"forward", "hello ", "Fwd: hello"},
      {"new", "  Re: x  ", "  Re: x  "},
      {"draft", " x ", " x "},
  };
  for (const auto& c : cases) EXPECT_EQ(SubjectPrefix(c.mode, c.subject), c.want) << c.mode << " " << c.subject;
}

// One message mixes the cases that the address key must settle: differing case, stray spaces,
// duplicates between lists and blank addresses.
TEST(ReplyRecipients, Rules) {
  model::MessageDetail d;
  d.From = {"Sender", "sender@example.com"};
  // With Reply-To set, the sender's address appears in none of the results from this message.
  d.ReplyTo = {{"List", "list@example.com"}, {" Other ", " other@example.com "}};
  d.To = {{"Me", "ME@example.com "}, {"Tom", "tom@example.com"}, {"dup", "LIST@example.com"}};
  // Tom is already in To under the same key, so he is not repeated in Cc; the entry with a blank
  // address is dropped.
  d.Cc = {{"Tom again", "Tom@Example.com"}, {"Cc", "cc@example.com"}, {"", " "}};
  const std::vector<std::string> own = {" me@example.com", ""};

  auto r = ReplyRecipients("reply", &d, own);
  EXPECT_THAT(r.To, ElementsAre(A{"List", "list@example.com"}, A{"Other", "other@example.com"}));
  EXPECT_THAT(r.Cc, ElementsAre());

  r = ReplyRecipients("replyAll", &d, own);
  EXPECT_THAT(r.To, ElementsAre(A{"List", "list@example.com"}, A{"Other", "other@example.com"},
                                A{"Tom", "tom@example.com"}));
  EXPECT_THAT(r.Cc, ElementsAre(A{"Cc", "cc@example.com"}));

  // These modes return before the message is looked at.
  for (const char* mode : {"forward", "new", "draft"}) {
    r = ReplyRecipients(mode, &d, own);
    EXPECT_TRUE(r.To.empty() && r.Cc.empty()) << mode;
  }
  r = ReplyRecipients("reply", nullptr, own);
  EXPECT_TRUE(r.To.empty() && r.Cc.empty());

  // A message the user sent: the reply goes to its own recipients, as they were.
  model::MessageDetail sent;
  // From is the user and there is no Reply-To, so the first pass finds nobody and the fallback to
  // To runs.
  sent.From = {"Me", "me@example.com"};
  sent.To = {{"Friend", "friend@example.com"}, {"Me", "me@example.com"}};
  r = ReplyRecipients("reply", &sent, own);
  EXPECT_THAT(r.To, ElementsAre(A{"Friend", "friend@example.com"}, A{"Me", "me@example.com"}));
  // ...and when those were only the user, to the user.
  sent.To = {{"Me", "Me@Example.com"}};
  r = ReplyRecipients("replyAll", &sent, own);
  EXPECT_THAT(r.To, ElementsAre(A{"Me", "Me@Example.com"}));
  // With To empty as well, the last fallback takes From although it is the user.
  sent.To.clear();
  r = ReplyRecipients("reply", &sent, own);
  EXPECT_THAT(r.To, ElementsAre(A{"Me", "me@example.com"}));
}

TEST_F(LocalZone, QuoteText) {
  model::MessageDetail d;
  d.From = {"Ann", "ann@example.com"};
  d.Date = 1709625600000 + 7 * 60 * 1000;  // 2024-03-05 08:07 UTC, 09:07 CET
  // The input has CR LF, an empty line, a line already quoted and three trailing newlines, which
  // must leave no ">" lines behind.
  EXPECT_EQ(QuoteText(&d, "Hello\r\n\r\n> earlier\nBye\n\n\n"),
            "\n\nOn Tue, 5 Mar 2024 at 09:07, Ann <ann@example.com> wrote:\n> Hello\n>\n> > earlier\n> Bye");
  EXPECT_EQ(QuoteText(&d, ""), "\n\nOn Tue, 5 Mar 2024 at 09:07, Ann <ann@example.com> wrote:\n>");

  // A zero Date falls back to InternalDate; midnight UTC then shows as 01:00 in the fixed zone.
  d.Date = 0;
  d.InternalDate = 1704067200000;  // 2024-01-01 00:00 UTC
  d.From = {"", "ann@example.com"};
  EXPECT_EQ(QuoteText(&d, "x"), "\n\nOn Mon, 1 Jan 2024 at 01:00, ann@example.com wrote:\n> x");
  // Date and sender both vanish, and the space after "On" meets the one before "wrote:", hence two
  // in a row.
  d.InternalDate = 0;
  d.From = {};
  EXPECT_EQ(QuoteText(&d, "x"), "\n\nOn  wrote:\n> x");
  // Without a message the attribution goes, but the two leading newlines stay.
  EXPECT_EQ(QuoteText(nullptr, "a\nb"), "\n\n> a\n> b");
}

TEST_F(LocalZone, ForwardText) {
  model::MessageDetail d;
  d.From = {"Ann", "ann@example.com"};
  d.Date = 1709625600000 + 7 * 60 * 1000;
  d.Subject = "Plans";
  // The blank entry in the middle must not leave an extra comma.
  d.To = {{"Bob", "bob@example.com"}, {"", ""}, {"", "carol@example.com"}};
  d.Cc = {{"Dan", ""}};
  // The CR LF becomes LF while the lone CR at the end survives, and the date has no "at".
  EXPECT_EQ(ForwardText(&d, "Body\r\nline\r"),
            "\n\n---------- Forwarded message ----------\n"
            "From: Ann <ann@example.com>\n"
            "Date: Tue, 5 Mar 2024 09:07\n"
            "Subject: Plans\n"
            "To: Bob <bob@example.com>, carol@example.com\n"
            "Cc: Dan\n"
            "\n"
            "Body\nline\r");
  d.Date = 0;
  d.To.clear();
  d.Cc.clear();
  // The Date and Cc lines disappear, whereas "To: " stays with nothing after it.
  EXPECT_EQ(ForwardText(&d, ""),
            "\n\n---------- Forwarded message ----------\nFrom: Ann <ann@example.com>\nSubject: Plans\nTo: \n\n");
  EXPECT_EQ(ForwardText(nullptr, "x"), "\n\n---------- Forwarded message ----------\n\nx");
}

TEST(MergeReferences, DedupesAndKeepsTheFirstAndLast19) {
  model::MessageDetail d;
  // The first two entries are the same id once brackets and spaces are trimmed, and the empty one
  // is skipped.
  d.References = {"<a@x>", " a@x ", "", "b@x"};
  d.MessageID = "<c@x>";
  EXPECT_THAT(MergeReferences(&d), ElementsAre("a@x", "b@x", "c@x"));
  d.References.clear();
  // 25 references and the own id make 26, so r1 and the last 19, r8 to r25 and the own id, remain.
  for (int i = 1; i <= 25; ++i) d.References.push_back("r" + std::to_string(i) + "@x");
  d.MessageID = "own@x";
  auto refs = MergeReferences(&d);
  // An assertion that stops the test, since the lines below index into the list.
  ASSERT_EQ(refs.size(), 20u);
  EXPECT_EQ(refs.front(), "r1@x");
  EXPECT_EQ(refs[1], "r8@x");
  EXPECT_EQ(refs.back(), "own@x");
  EXPECT_THAT(MergeReferences(nullptr), ElementsAre());
}

TEST(ReplyHelpers, DisplayForms) {
  EXPECT_EQ(displayAddr(" Ann ", " a@x "), "Ann <a@x>");
  EXPECT_EQ(displayAddr("Ann", ""), "Ann");
  EXPECT_EQ(displayAddr("", "a@x"), "a@x");
  EXPECT_EQ(displayAddr(" ", " "), "");
  // The no-break space at the end is trimmed like an ordinary one.
  EXPECT_EQ(normAddr(" A@X.Example\u00a0"), "a@x.example");
  EXPECT_EQ(displayList({{"", ""}, {"A", "a@x"}, {"", "b@x"}}), "A <a@x>, b@x");
}

}  // namespace
}  // namespace orvesta::mime
