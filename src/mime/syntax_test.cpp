// Table tests of the syntax layer: addresses, message ids, dates, encoded
// words, parameters, transfer encodings and charsets.
#include <gtest/gtest.h>

#include "base/addr_spec.h"
#include "mime/address.h"
#include "mime/charset.h"
#include "mime/dates.h"
#include "mime/encodings.h"
#include "mime/header.h"
#include "mime/msgid.h"
#include "mime/rfc2047.h"
#include "mime/rfc2231.h"

namespace orvesta::mime {
namespace {

using MB = std::vector<Mailbox>;

// Strict parsing reads whole lists and yields name and address pairs. A trailing comment becomes
// the name just when there is no display name, so "John (the man)" stays John. Empty items between
// commas are skipped, group members join the flat list, a source route is dropped, and adjacent
// encoded words join without the space between them: "a" and "b" give "ab", while the plain "c"
// keeps its space.
TEST(AddressList, StrictCases) {
  struct Case {
    const char* in;
    MB want;
  } cases[] = {
      {"john@x.example", {{"", "john@x.example"}}},
      {"John Smith <john@x.example>", {{"John Smith", "john@x.example"}}},
      {"\"Smith, John\" <john@x.example>", {{"Smith, John", "john@x.example"}}},
      {"John Q. Public <jqp@x.example>", {{"John Q. Public", "jqp@x.example"}}},
      {"john@x.example (John Smith)", {{"John Smith", "john@x.example"}}},
      {"John (the man) <john@x.example> (home)", {{"John", "john@x.example"}}},
      {"\"john doe\"@x.example", {{"", "john doe@x.example"}}},
      {"a@x.example, , b@y.example,", {{"", "a@x.example"}, {"", "b@y.example"}}},
      {"Team: a@x.example, B <b@y.example>;, c@z.example",
       {{"", "a@x.example"}, {"B", "b@y.example"}, {"", "c@z.example"}}},
      {"undisclosed-recipients:;", {}},
      {"Jörg Müller <joerg@x.example>", {{"Jörg Müller", "joerg@x.example"}}},
      {"=?iso-8859-1?q?J=F6rg?= <j@x.example>", {{"Jörg", "j@x.example"}}},
      {"=?utf-8?q?a?= =?utf-8?q?b?= c <j@x.example>", {{"ab c", "j@x.example"}}},
      {"\"=?utf-8?B?SsO2cmc=?=\" <j@x.example>", {{"Jörg", "j@x.example"}}},
      {"<@relay.example:j@x.example>", {{"", "j@x.example"}}},
      {"j@[192.0.2.1]", {{"", "j@[192.0.2.1]"}}},
      {"j (a (nested) comment) @ x.example", {{"", "j@x.example"}}},
  };
  for (const auto& c : cases) {
    auto got = ParseAddressList(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(AddressList, StrictFailures) {
  for (const char* in : {"Smith, John <john@x.example>", "John Smith", "", "   ",
                         "john@", "<john@x.example", "a@x.example b@y.example",
                         "j (unclosed <j@x.example>", "\"unclosed <j@x.example>",
                         "=?x-unknown?q?a?= <j@x.example>", "G: a@x.example",
                         "\xff\xfe <j@x.example>", "john..doe@x.example"}) {
    EXPECT_FALSE(ParseAddressList(in).has_value()) << in;
  }
}

TEST(AddressList, LenientSplitsAtEveryComma) {
  struct Case {
    const char* in;
    MB want;
  } cases[] = {
      {"Smith, John <john@x.example>", {{"Smith", ""}, {"John", "john@x.example"}}},
      {"John Smith", {{"John Smith", ""}}},
      {"\"Broken <b@x.example", {{"Broken <b@x.example", ""}}},
      {"=?iso-8859-1?q?J=F6rg?= <j@x.example> junk", {{"Jörg", "j@x.example"}}},
      {"<@> , a@b", {{"@", ""}, {"", "a@b"}}},
      // Quoted strings and comments are never split nor searched for an
      // address: the address of a display name is not the sender's.
      {"\"Bank, <security@bank.example>\" <attacker@evil.example",
       {{"Bank, <security@bank.example>", "attacker@evil.example"}}},
      {"\"Bank, <security@bank.example> <attacker@evil.example>", {{"Bank, <security@bank.example> <attacker@evil.example", ""}}},
      {"(Bank, security@bank.example) <attacker@evil.example", {{"Bank, security@bank.example", "attacker@evil.example"}}},
      {"\"a \\\" , b@x.example\" c@y.example, d@z.example",
       {{"a \" , b@x.example", "c@y.example"}, {"", "d@z.example"}}},
      // Encoded words are decoded in every kind of lenient entry.
      {"=?utf-8?q?J=C3=B6rg?=", {{"Jörg", ""}}},
      {"\"=?utf-8?q?J=C3=B6rg?=\" <j@x.example", {{"Jörg", "j@x.example"}}},
      {"=?utf-8?b?SsO2cmc=?= Smith <j@x.example", {{"Jörg Smith", "j@x.example"}}},
      {" , ,", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(LenientAddressList(c.in), c.want) << c.in;
}

// The strict addr-spec check of account settings (base) and the mailbox
// parser agree on what an address is.
TEST(AddrSpec, MailboxParserAgreesWithStrictCheck) {
  struct Case {
    const char* in;
    bool strict;       // accepted by the strict check
    const char* want;  // the mailbox parser's address
  } cases[] = {
      {"user@example.com", true, "user@example.com"},
      {"first.last+tag@sub.example.com", true, "first.last+tag@sub.example.com"},
      {"\"q\"@example.com", true, "q@example.com"},
      {"user@[192.0.2.1]", true, "user@[192.0.2.1]"},
      {"User <user@example.com>", false, "user@example.com"},
      {"user@example.com (c)", false, "user@example.com"},
      {" user@example.com", false, "user@example.com"},
      {"user @example.com", false, "user@example.com"},
      {"user@", false, nullptr},
      {"@example.com", false, nullptr},
      {".user@example.com", false, nullptr},
      {"user@example..com", false, nullptr},
      {"a@b@c", false, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orvesta::ParseAddrSpec(c.in).has_value(), c.strict) << c.in;
    auto got = ParseAddress(c.in);
    EXPECT_EQ(got.has_value(), c.want != nullptr) << c.in;
    if (got && c.want) {
      EXPECT_EQ(got->address, c.want) << c.in;
    }
  }
}

// The angle brackets are removed but the quotes inside an id stay, unlike in the address parser.
// ParseMsgID takes exactly one id, in brackets and with an "@" in it.
TEST(MsgID, StrictAndLenient) {
  EXPECT_EQ(ParseMsgID(" <abc.123@x.example> (c)").value(), "abc.123@x.example");
  EXPECT_EQ(ParseMsgID("<\"q x\"@[1.2.3.4]>").value(), "\"q x\"@[1.2.3.4]");
  for (const char* bad : {"abc@x.example", "<abc>", "<a@b> <c@d>", "<a@b", ""}) {
    EXPECT_FALSE(ParseMsgID(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseMsgIDList("<a@b>\r\n <c@d>(x)<e@f>").value(),
            (std::vector<std::string>{"a@b", "c@d", "e@f"}));
  EXPECT_TRUE(ParseMsgIDList("  ").value().empty());
  EXPECT_FALSE(ParseMsgIDList("<a@b>, <c@d>").has_value());
  // With 1 the result holds one entry, even for empty input. With 0 both ids come back, and the
  // empty pieces from ",," and "<>" are left out.
  EXPECT_EQ(LenientMsgIDs("garbage <a@b>", 1), (std::vector<std::string>{"garbage"}));
  EXPECT_EQ(LenientMsgIDs("<a@b>, <c@d>,, <>", 0), (std::vector<std::string>{"a@b", "c@d"}));
  EXPECT_EQ(LenientMsgIDs("", 1), (std::vector<std::string>{""}));
}

// Seconds since 1970 in UTC for a local time and its offset in minutes. The offset is subtracted:
// 15:04:05 at -420 minutes becomes 22:04:05 UTC.
int64_t Unix(int y, int mo, int d, int h, int mi, int s, int offMin) {
  return DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offMin * 60;
}

// Missing seconds count as 0, two-digit years 99 and 49 become 1999 and 2049, and white space
// around the colons and the comma is allowed. The instant and the offset are checked apart, since
// equal instants can have different offsets.
TEST(Dates, Strict) {
  struct Case {
    const char* in;
    int64_t want;
    int offMin;
  } cases[] = {
      {"Mon, 2 Jan 2006 15:04:05 -0700", Unix(2006, 1, 2, 15, 4, 5, -420), -420},
      {"2 Jan 2006 15:04 +0100", Unix(2006, 1, 2, 15, 4, 0, 60), 60},
      {"Mon, 02 Jan 2006 15:04:05 -0800 (PST)", Unix(2006, 1, 2, 15, 4, 5, -480), -480},
      {" Tue , 3 feb 99 1 : 02 : 03 GMT", Unix(1999, 2, 3, 1, 2, 3, 0), 0},
      {"3 Feb 49 01:02:03 EDT", Unix(2049, 2, 3, 1, 2, 3, -240), -240},
      {"29 Feb 2024 00:00:00 Z", Unix(2024, 2, 29, 0, 0, 0, 0), 0},
  };
  for (const auto& c : cases) {
    auto got = ParseDate(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->unix_seconds, c.want) << c.in;
    EXPECT_EQ(got->offset_seconds, c.offMin * 60) << c.in;
  }
  // A strict date needs a zone it knows, a day that exists in that month and an hour below 24. The
  // ISO form and the date without a zone fail here but are read by LenientDate.
  for (const char* bad : {"", "yesterday", "Mon, 2 Jan 2006 15:04:05", "30 Feb 2023 00:00:00 +0000",
                          "2 Jan 2006 24:00:00 +0000", "2006-01-02T15:04:05Z",
                          "Mon, 2 Jan 2006 15:04:05 CEST", "Mon, 2 Jan 2006 15:04:05 +0000 x"}) {
    EXPECT_FALSE(ParseDate(bad).has_value()) << bad;
  }
}

// A missing zone is read as UTC and a missing time as midnight, and fractions of a second are
// dropped. Leniency covers the layout and not the calendar, so 31 Feb still gives the zero time.
TEST(Dates, LenientLayouts) {
  struct Case {
    const char* in;
    int64_t want;  // 0 for the zero time
  } cases[] = {
      {"Mon,  2 Jan 2006 15:04:05 +0100 (CET)", Unix(2006, 1, 2, 15, 4, 5, 60)},
      {"Mon, 2 Jan 2006 15:04:05 UTC", Unix(2006, 1, 2, 15, 4, 5, 0)},
      {"Mon, 2 Jan 2006 15:04:05.123 +0000", Unix(2006, 1, 2, 15, 4, 5, 0)},
      {"Mon Jan  2 15:04:05 2006", Unix(2006, 1, 2, 15, 4, 5, 0)},
      {"Mon Jan 2 15:04:05 -0700 2006", Unix(2006, 1, 2, 15, 4, 5, -420)},
      {"2006-01-02 15:04:05 -0700", Unix(2006, 1, 2, 15, 4, 5, -420)},
      {"2006-01-02T15:04:05Z", Unix(2006, 1, 2, 15, 4, 5, 0)},
      {"2006-01-02T15:04:05+02:00", Unix(2006, 1, 2, 15, 4, 5, 120)},
      {"Mon, 2 Jan 2006 15:04:05", Unix(2006, 1, 2, 15, 4, 5, 0)},
      {"2 Jan 2006 15:04:05", Unix(2006, 1, 2, 15, 4, 5, 0)},
      {"Mon, 2 Jan 2006", Unix(2006, 1, 2, 0, 0, 0, 0)},
      {"2 JAN 2006", Unix(2006, 1, 2, 0, 0, 0, 0)},
      {"yesterday", 0},
      {"(comment) 2 Jan 2006", 0},
      {"31 Feb 2006", 0},
  };
  for (const auto& c : cases) {
    DateTime t = LenientDate(c.in);
    // A want of 0 stands for failure, so the Unix epoch itself can't be used as a case in this
    // table.
    if (c.want == 0) {
      EXPECT_TRUE(t.IsZero()) << c.in;
    } else {
      EXPECT_FALSE(t.IsZero()) << c.in;
      EXPECT_EQ(t.unix_seconds, c.want) << c.in;
    }
  }
}

// Adjacent words lose the space between them, so a_b and _c give "a b" and " c", joined as "a b
// c". Their bytes are joined before conversion: E2 82 from one word and AC from the next make one
// euro sign. A word with a bad escape or an unknown encoding letter stays as written and isn't an
// error.
TEST(EncodedWords, Decoding) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"=?iso-8859-1?q?caf=E9?=", "café"},
      {"=?ISO-8859-1?Q?a_b?= =?ISO-8859-1?Q?_c?=", "a b c"},
      {"x =?utf-8?b?w6k=?= y", "x é y"},
      {"=?utf-8?b?4oK=?= =?utf-8?b?rA==?=", "\xe2\x82\xac"},  // a character split across words
      {"=?utf-8*en?q?hi?=", "hi"},
      {"=?utf-8?q?bad=ZZ?= rest", "=?utf-8?q?bad=ZZ?= rest"},
      {"=?utf-8?x?abc?=", "=?utf-8?x?abc?="},
      {"plain =? text", "plain =? text"},
      {"=?koi8-r?b?8NLJ18XU?=", "Привет"},
  };
  for (const auto& c : cases) {
    auto got = DecodeHeaderText(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // Many openings without a closing "?=" (or with one far away) are left
  // as they stand, in one pass.
  std::string open;
  while (open.size() < 300000) open += "=?utf-8?q?";
  // An opening is 10 characters long, so the text holds 30000 of them. The check after this one
  // cuts 10 characters from the end, because the last opening becomes a word that decodes to
  // nothing.
  EXPECT_EQ(DecodeHeaderText(open).value(), open);
  // Only the last opening is a (empty) word.
  EXPECT_EQ(DecodeHeaderText(open + "?=").value(), open.substr(0, open.size() - 10));

  // An unknown charset is an error from DecodeHeaderText, which puts "unknown charset: " before
  // the converter's own message. DecodeWordsOrRaw hands back the input instead.
  auto unknown = DecodeHeaderText("=?x-unknown?q?abc?=");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "unknown charset: unhandled charset \"x-unknown\"");
  EXPECT_EQ(DecodeWordsOrRaw("=?x-unknown?q?abc?="), "=?x-unknown?q?abc?=");
}

TEST(EncodedWords, EncodingRoundTrips) {
  EXPECT_EQ(EncodeWords("café au lait", 'Q'), "=?utf-8?q?caf=C3=A9_au_lait?=");
  EXPECT_EQ(EncodeWords("a=b?_c", 'Q'), "=?utf-8?q?a=3Db=3F=5Fc?=");
  EXPECT_EQ(EncodeWords("Jörg", 'B'), "=?utf-8?b?SsO2cmc=?=");
  // The literal is in two pieces so that two question marks and "=" don't stand together, which
  // older C++ standards read as a trigraph.
  EXPECT_EQ(EncodeWords("", 'Q'), "=?utf-8?q?" "?=");
  EXPECT_TRUE(NeedsEncoding("café"));
  EXPECT_TRUE(NeedsEncoding("a\r\nb"));
  EXPECT_FALSE(NeedsEncoding("plain\ttext ~"));
  std::string longText;
  for (int i = 0; i < 40; ++i) longText += "日本語 ";
  for (char enc : {'Q', 'B'}) {
    std::string words = EncodeWords(longText, enc);
    size_t start = 0;
    while (start < words.size()) {
      size_t sp = words.find(' ', start);
      if (sp == std::string::npos) sp = words.size();
      // 75 is the longest encoded word that RFC 2047 allows. Splitting at spaces finds the words,
      // as a space inside the text is encoded.
      EXPECT_LE(sp - start, 75u) << enc;
      start = sp + 1;
    }
    EXPECT_EQ(DecodeHeaderText(words).value(), longText) << enc;
  }
}

TEST(MediaTypes, ParametersAndRFC2231) {
  auto mt = ParseMediaType("Text/HTML; Charset=\"UTF-8\"; format=flowed;;");
  ASSERT_TRUE(mt.has_value());
  EXPECT_EQ(mt->value, "text/html");
  // The whole map is compared, so the empty parameters from ";;" must leave no entry. Names are
  // lowered, but "UTF-8" keeps its case.
  EXPECT_EQ(mt->params, (std::map<std::string, std::string>{{"charset", "UTF-8"}, {"format", "flowed"}}));

  // In the second row %C3%A9t decodes to "ét", and the quoted "e.pdf" is added as it stands,
  // giving "éte.pdf". A repeated plain name keeps its first value.
  struct Case {
    const char* in;
    const char* name;
    const char* want;
  } cases[] = {
      {"attachment; filename*=iso-8859-1'fr'caf%E9.txt", "filename", "café.txt"},
      {"attachment; filename*0*=utf-8''%C3%A9t; filename*1=\"e.pdf\"", "filename", "éte.pdf"},
      {"attachment; filename*0=\"a\"; filename*2=\"c\"; filename*1=\"b\"", "filename", "abc"},
      {"attachment; filename*0=\"a\"; filename*2=\"c\"", "filename", "a"},
      {"attachment; filename=\"=?utf-8?q?caf=C3=A9?=.txt\"", "filename", "café.txt"},
      {"attachment; filename=my file.pdf; size=3", "filename", "my file.pdf"},
      {"attachment; filename=a.txt; filename=b.txt", "filename", "a.txt"},
      {"attachment; name=x; filename*=utf-8''y", "filename", "y"},
      {"text/plain; charset=us-ascii (Plain text)", "charset", "us-ascii"},
  };
  for (const auto& c : cases) {
    auto got = ParseMediaType(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    auto it = got->params.find(c.name);
    ASSERT_NE(it, got->params.end()) << c.in;
    EXPECT_EQ(it->second, c.want) << c.in;
  }
  EXPECT_EQ(ParseMediaType("attachment").value().value, "attachment");
  EXPECT_FALSE(ParseMediaType("").has_value());
  EXPECT_FALSE(ParseMediaType("text/").has_value());
  EXPECT_FALSE(ParseMediaType("text plain").has_value());
  // A parameter that cannot be read ends the list; those before it stay.
  auto partial = ParseMediaType("multipart/mixed; boundary=abc; =x; b=c");
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->params, (std::map<std::string, std::string>{{"boundary", "abc"}}));

  std::string many = "text/plain";
  for (int i = 0; i < 1000; ++i) many += "; p" + std::to_string(i) + "=v";
  EXPECT_EQ(ParseMediaType(many).value().params.size(), kMaxParams);
  // A segment adds one character, so the length counts the segments used. The limit on parameters
  // stops the loop here as well, after segments 0 to 63, so raising kMaxContinuations alone would
  // make this check fail.
  std::string cont = "attachment";
  for (int i = 0; i < 1000; ++i) cont += "; filename*" + std::to_string(i) + "=x";
  EXPECT_EQ(ParseMediaType(cont).value().params.at("filename").size(),
            static_cast<size_t>(kMaxContinuations));
}

// Missing or short padding is repaired and reported as damage, while a foreign character or text
// after the padding is an error; the data before the fault is returned either way. In "aGVsb" the
// first four characters give "hel", and the lone "b" holds 6 bits, too few for a byte.
TEST(TransferEncodings, Base64) {
  struct Case {
    const char* in;
    const char* want;
    bool ok;
    bool damaged = false;  // opens, but its end was repaired
  } cases[] = {
      {"aGVsbG8=", "hello", true},
      {"aGVs\r\nbG8g\r\n d29y bGQ=\r\n", "hello world", true},
      {"aGVsbA==", "hell", true},
      {"", "", true},
      {"aGVsbG8", "hello", true, true},
      {"aGVsbA", "hell", true, true},
      {"aGVsbA=", "hell", true, true},
      {"aGVsb\r\n", "hel", true, true},
      {"aGVs!G8=", "hel", false},
      {"aGVsbG8=x", "hello", false},
      {"aG=", "h", true, true},
      {"a===", "", false},
  };
  for (const auto& c : cases) {
    Decoded d = DecodeBase64(c.in);
    EXPECT_EQ(d.err.Ok(), c.ok) << c.in;
    EXPECT_EQ(d.damage.Ok(), !c.damaged) << c.in;
    EXPECT_EQ(d.data, c.want) << c.in;
    // Counting has to agree with decoding in size, error and damage, on damaged input as well.
    DecodedCount n = CountTransfer("base64", c.in);
    EXPECT_EQ(n.size, static_cast<int64_t>(d.data.size())) << c.in;
    EXPECT_EQ(n.err.Ok(), c.ok) << c.in;
    EXPECT_EQ(n.damage.Ok(), !c.damaged) << c.in;
  }
  EXPECT_EQ(DecodeBase64("aGVs!G8=").err.Message(), "illegal base64 data at input byte 4");
}

// A "=" without two hex digits after it is kept as text, so "a=b&c=d" passes unchanged. Before a
// line end it is a soft break, even with blanks between, and at the end of the input it is
// dropped. Other blanks before a line end are removed. A control byte is an error, yet it stays in
// the data.
TEST(TransferEncodings, QuotedPrintable) {
  struct Case {
    const char* in;
    const char* want;
    bool ok;
  } cases[] = {
      {"caf=C3=A9", "café", true},
      {"caf=c3=a9", "café", true},
      {"soft=\r\nbreak", "softbreak", true},
      {"soft= \t\nbreak", "softbreak", true},
      {"trailing   \r\nspace", "trailing\r\nspace", true},
      {"a=b&c=d", "a=b&c=d", true},
      {"end=", "end", true},
      {"8bit \xe9", "8bit \xe9", true},
      {"nul\x01here", "nul\x01here", false},
  };
  for (const auto& c : cases) {
    Decoded d = DecodeQuotedPrintable(c.in);
    EXPECT_EQ(d.data, c.want) << c.in;
    EXPECT_EQ(d.err.Ok(), c.ok) << c.in;
    EXPECT_EQ(CountTransfer("quoted-printable", c.in).size, static_cast<int64_t>(d.data.size())) << c.in;
  }
  EXPECT_EQ(DecodeTransfer(" Base64 ", "aGk=").data, "hi");
  Decoded unknown = DecodeTransfer("x-uuencode", "abc");
  EXPECT_EQ(unknown.data, "abc");
  EXPECT_EQ(unknown.err.Message(), "unhandled encoding \"x-uuencode\"");
  EXPECT_FALSE(KnownTransferEncoding("x-uuencode"));
  EXPECT_TRUE(KnownTransferEncoding("8BIT"));
}

// Latin-1 and ASCII labels map to windows-1252, which has printable characters in the range 0x80
// to 0x9F: 0x80 becomes the euro sign, 0x93 and 0x94 curly quotes.
TEST(Charsets, AliasesAndConversion) {
  struct Case {
    const char* label;
    const char* canonical;
  } cases[] = {
      {"ISO-8859-1", "windows-1252"}, {"us-ascii", "windows-1252"}, {" Latin1 ", "windows-1252"},
      {"utf8", "utf-8"},              {"gb2312", "gbk"},            {"ks_c_5601-1987", "euc-kr"},
      {"iso-8859-9", "windows-1254"}, {"tis-620", "windows-874"},   {"koi8-r", "koi8-r"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalCharset(c.label).value_or("?"), c.canonical) << c.label;
    EXPECT_TRUE(KnownCharset(c.label)) << c.label;
  }
  EXPECT_TRUE(KnownCharset("utf-7"));  // ICU's own alias table
  for (const char* bad : {"x-unknown", "", "utf-8; drop table", "../../etc"}) {
    EXPECT_FALSE(KnownCharset(bad)) << bad;
  }
  EXPECT_EQ(CharsetToUTF8("iso-8859-1", "caf\xe9 \x80").value(), "café €");
  EXPECT_EQ(CharsetToUTF8("us-ascii", "\x93q\x94").value(), "“q”");
  EXPECT_EQ(CharsetToUTF8("utf-8", "ok\xff").value(), "ok\xEF\xBF\xBD");
  EXPECT_EQ(CharsetToUTF8("shift_jis", "\x93\xfa\x96\x7b").value(), "日本");
  EXPECT_EQ(CharsetToUTF8("iso-2022-jp", "\x1b$BF|K\\\x1b(B").value(), "日本");
  // B0 A1 is one character; the last B0 starts another that is cut off, so it becomes U+FFFD.
  EXPECT_EQ(CharsetToUTF8("euc-kr", "\xb0\xa1\xb0").value(), "가\xEF\xBF\xBD");
  auto bad = CharsetToUTF8("x-unknown", "abc");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unhandled charset \"x-unknown\"");
}

TEST(HeaderBlock, FieldsFoldingAndLimits) {
  Header h;
  size_t body = 0;
  Error damage;
  // Unfolding removes the line break and keeps the two spaces, giving "a  b". A space before the
  // colon, as in "To :", is accepted.
  std::string msg = "Subject: a\r\n  b\r\nX-Empty:\r\nTo : x@y\r\n\r\nbody";
  ASSERT_TRUE(ReadHeader(msg, h, body, damage).has_value());
  EXPECT_FALSE(damage);
  EXPECT_EQ(h.Get("subject"), "a  b");
  EXPECT_EQ(h.Get("TO"), "x@y");
  EXPECT_TRUE(h.Has("x-empty"));
  EXPECT_EQ(msg.substr(body), "body");

  ASSERT_TRUE(ReadHeader("A: 1\nB: 2", h, body, damage).has_value());  // no blank line
  EXPECT_EQ(h.Get("b"), "2");

  std::string big = "X: " + std::string(kMaxHeaderBytes - 7, 'a') + "\r\n\r\n";  // exactly 1 MiB
  ASSERT_EQ(big.size(), kMaxHeaderBytes);
  EXPECT_TRUE(ReadHeader(big, h, body, damage).has_value());
  // One more byte in the value goes over the limit, which fails the call and isn't merely reported
  // as damage.
  big.insert(3, "a");
  EXPECT_FALSE(ReadHeader(big, h, body, damage).has_value());
}

// A line that is neither a field nor a continuation ends the header; it and
// what follows are the body, and the damage is reported.
TEST(HeaderBlock, EndsAtALineThatIsNoField) {
  // The fields count covers what was read before the bad line, and body starts with that line
  // itself, so no text is lost. A space inside a name is malformed, whereas one before the colon
  // is accepted above.
  struct Case {
    const char* name;
    std::string block;
    size_t fields;
    const char* body;
    const char* damage;
  } cases[] = {
      {"body line without the blank line", "From: a@b\r\nSubject: s\r\nHello there\r\nmore\r\n", 2,
       "Hello there\r\nmore\r\n", "malformed header line \"Hello there\""},
      {"name with a space", "From: a@b\r\nBad Name: x\r\n\r\nbody", 1, "Bad Name: x\r\n\r\nbody",
       "malformed header field name in \"Bad Name: x\""},
      {"colon first", "From: a@b\n: x\n", 1, ": x\n", "malformed header line \": x\""},
      {"continuation first", " lead: x\r\n\r\n", 0, " lead: x\r\n\r\n",
       "continuation line before the first field \" lead: x\""},
      {"no field at all", "no colon here\r\n\r\n", 0, "no colon here\r\n\r\n",
       "malformed header line \"no colon here\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Header h;
    size_t body = 0;
    Error damage;
    ASSERT_TRUE(ReadHeader(c.block, h, body, damage).has_value());
    EXPECT_EQ(h.fields.size(), c.fields);
    EXPECT_EQ(c.block.substr(body), c.body);
    EXPECT_EQ(damage.Message(), c.damage);
  }
}

// The choice is made per value and not for the block: one field stays UTF-8 while the other, whose
// E9 isn't valid UTF-8, is converted.
TEST(HeaderBlock, EightBitValuesBecomeUTF8) {
  Header h;
  size_t body = 0;
  Error damage;
  ASSERT_TRUE(ReadHeader("Subject: caf\xC3\xA9\r\nX-Latin: caf\xE9 \x80\r\n\r\n", h, body, damage).has_value());
  EXPECT_EQ(h.Get("Subject"), "caf\xC3\xA9") << "valid UTF-8 is kept";
  EXPECT_EQ(h.Get("X-Latin"), "caf\xC3\xA9 \xE2\x82\xAC") << "else windows-1252";
}

}  // namespace
}  // namespace orvesta::mime
