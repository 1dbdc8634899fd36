/*
 * Checks the reply functions on literal texts, then the message data encoder and the size
 * formatter that the client's error texts and DATA step lean on. Most tests run a table of cases,
 * with SCOPED_TRACE naming the row that fails. Replies are built through ParseReply, so the error
 * and extension tests also depend on the line reader being right.
 */
#include "smtpx/reply.h"

#include <gtest/gtest.h>

#include "smtpx/client.h"
#include "smtpx/smtpx.h"

namespace orvesta::smtpx {
namespace {

// One text for ParseReply. `code` is compared just for rows with `ok` set; a failing row needs
// only a part of its error text in `joined`.
struct ReplyCase {
  const char* name;
  std::string text;
  bool ok;
  int code;
  std::string joined;  // Reply::Text(), or a part of the error text
};

TEST(Reply, Parse) {
  const ReplyCase cases[] = {
      {"single", "250 OK\r\n", true, 250, "OK"},
      {"multi", "250-mail.example\r\n250-SIZE 10\r\n250 AUTH PLAIN\r\n", true, 250,
       "mail.example\nSIZE 10\nAUTH PLAIN"},
      {"bare code", "354\r\n", true, 354, ""},
      {"bare LF", "220-a\n220 b\n", true, 220, "a\nb"},
      {"no line end", "221 bye", true, 221, "bye"},
      {"keeps inner blanks", "550  5.1.1  x \r\n", true, 550, " 5.1.1  x "},
      {"code changes", "250-a\r\n251 b\r\n", false, 0, "does not continue reply 250"},
      {"bad separator", "250+x\r\n", false, 0, "malformed reply line"},
      {"short", "25\r\n", false, 0, "malformed reply line"},
      {"letters", "2x0 x\r\n", false, 0, "malformed reply line"},
      {"empty", "", false, 0, "incomplete reply"},
      {"unfinished", "250-a\r\n", false, 0, "incomplete reply"},
      {"trailing", "250 a\r\n250 b\r\n", false, 0, "data after the end"},
      {"too long", "250 " + std::string(kMaxReplyLineLength, 'x') + "\r\n", false, 0, "longer than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseReply(c.text);
    // Stops the test on a mismatch, because the branches below read either the value or the error,
    // and the wrong one is not there.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Message());
    if (c.ok) {
      EXPECT_EQ(r->code, c.code);
      EXPECT_EQ(r->Text(), c.joined);
    } else {
      EXPECT_NE(r.error().Message().find(c.joined), std::string::npos) << r.error().Message();
    }
  }
}

TEST(Reply, LineCountIsCapped) {
  std::string text;
  // 128 continued lines fill the reader to its cap, so the closing "250 end" is the 129th and is
  // refused.
  for (size_t i = 0; i < kMaxReplyLines; i++) text += "250-x\r\n";
  EXPECT_TRUE(ParseReply(text + "250 end\r\n").error().Message().find("more than") != std::string::npos);
  std::string ok;
  // `i + 1 <` gives 127 continued lines; with the closing line that makes 128, the largest reply
  // accepted.
  for (size_t i = 0; i + 1 < kMaxReplyLines; i++) ok += "250-x\r\n";
  EXPECT_TRUE(ParseReply(ok + "250 end\r\n").has_value());
}

// Covers both ends of the digit range: "5.123.456" is a code, "5.1234.1" has one digit too many. A
// code must also be followed by a blank or the end, so "5.7.8x" is plain text.
TEST(Reply, EnhancedCode) {
  struct Case {
    std::string line;
    bool found;
    EnhancedCode code;
    std::string rest;
  } cases[] = {
      {"5.7.8 Authentication failed", true, {5, 7, 8}, "Authentication failed"},
      {"2.0.0", true, {2, 0, 0}, ""},
      {"4.3.2   ", true, {4, 3, 2}, ""},
      {"5.123.456 x", true, {5, 123, 456}, "x"},
      {"5.1234.1 x", false, {}, "5.1234.1 x"},
      {"3.0.0 x", false, {}, "3.0.0 x"},
      {"5.7 x", false, {}, "5.7 x"},
      {"5.7.8x", false, {}, "5.7.8x"},
      {"5..8 x", false, {}, "5..8 x"},
      {"Ok", false, {}, "Ok"},
      {"", false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string_view rest;
    auto got = SplitEnhancedCode(c.line, rest);
    ASSERT_EQ(got.has_value(), c.found);
    if (got) {
      EXPECT_EQ(*got, c.code);
    }
    // Checked for rows without a code too: `rest` must then be the whole line, not what was left
    // where parsing stopped.
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(Reply, ReplyErrorTakesTheEnhancedCodeOffEveryLine) {
  // The third line has no enhanced code and must come through unchanged among lines that lose
  // theirs.
  auto r = ParseReply("550-5.1.1 No such user\r\n550-5.1.1 here\r\n550 other text\r\n");
  ASSERT_TRUE(r);
  auto e = ReplyError::FromReply(*r).Find<ReplyError>();
  EXPECT_EQ(e->Code(), 550);
  EXPECT_EQ(e->Enhanced(), (EnhancedCode{5, 1, 1}));
  EXPECT_EQ(e->Text(), "No such user\nhere\nother text");
  EXPECT_EQ(e->Message(), "SMTP error 550: No such user\nhere\nother text");

  // Only blanks follow the code here; they are skipped with it, the message ends up empty, and so
  // the error text has no ": ".
  auto only = ReplyError::FromReply(*ParseReply("451 4.3.0  \r\n")).Find<ReplyError>();
  EXPECT_EQ(only->Text(), "");
  EXPECT_EQ(only->Message(), "SMTP error 451");

  auto plain = ReplyError::FromReply(*ParseReply("552 too big\r\n")).Find<ReplyError>();
  EXPECT_FALSE(plain->Enhanced().Present());
  EXPECT_EQ(plain->Message(), "SMTP error 552: too big");
}

TEST(Reply, Extensions) {
  auto r = ParseReply(
      "250-smtp.example Hello\r\n250-size 10485760\r\n250-AUTH login PLAIN XOAUTH2\r\n250-8BITMIME\r\n250 "
      "STARTTLS\r\n");
  ASSERT_TRUE(r);
  auto ext = ParseExtensions(*r);
  // Five lines came in, but the first is the server's name and is not counted. "size" was sent in
  // lower case and is found as "SIZE", while the AUTH parameter keeps its case.
  EXPECT_EQ(ext.size(), 4u);
  EXPECT_EQ(ext["SIZE"], "10485760");
  EXPECT_EQ(ext["AUTH"], "login PLAIN XOAUTH2");
  EXPECT_EQ(ext.count("8BITMIME"), 1u);
  EXPECT_EQ(ext.count("STARTTLS"), 1u);
  EXPECT_EQ(ext.count("SMTP.EXAMPLE"), 0u);
}

// The wire form ends each line with CRLF, doubles a dot at the start of a line and closes with
// ".\r\n". The rows with a bare CR or LF before a dot matter most: once that line end becomes
// CRLF, an undoubled lone dot would end the data early.
TEST(Data, EncodingNormalisesLineEndsAndStuffsDots) {
  struct Case {
    const char* name;
    std::string in;
    std::string wire;
  } cases[] = {
      {"empty", "", ".\r\n"},
      {"crlf kept", "a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"bare lf", "a\nb\n", "a\r\nb\r\n.\r\n"},
      {"bare cr", "a\rb\r", "a\r\nb\r\n.\r\n"},
      {"no final line end", "a\r\nb", "a\r\nb\r\n.\r\n"},
      {"lone dot line", "a\r\n.\r\nb\r\n", "a\r\n..\r\nb\r\n.\r\n"},
      {"dot lines", ".\r\n..x\r\n.hidden", "..\r\n...x\r\n..hidden\r\n.\r\n"},
      {"dot after bare lf", "a\n.\nb", "a\r\n..\r\nb\r\n.\r\n"},
      {"dot after bare cr", "a\r.\rb", "a\r\n..\r\nb\r\n.\r\n"},
      {"inner dots", "a.b\r\n", "a.b\r\n.\r\n"},
      {"blank lines", "\n\n", "\r\n\r\n.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeData(c.in), c.wire);
  }
}

// The unit is picked before rounding: 1048575 is one byte short of a MiB and shows as "1024 KiB",
// not "1.0 MiB". 1536 is 1.5 KiB and rounds up to "2 KiB".
TEST(Data, HumanSize) {
  struct Case {
    int64_t n;
    const char* text;
  } cases[] = {{0, "0 B"},           {1023, "1023 B"},         {1024, "1 KiB"},
               {1536, "2 KiB"},      {1048575, "1024 KiB"},    {1048576, "1.0 MiB"},
               {10485760, "10.0 MiB"}, {10485761, "10.0 MiB"}, {5 * 1048576 + 524288, "5.5 MiB"}};
  for (const auto& c : cases) EXPECT_EQ(humanSize(c.n), c.text) << c.n;
}

}  // namespace
}  // namespace orvesta::smtpx
