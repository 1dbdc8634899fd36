// Parse and ParseHeader: header fields with their warnings, body parts,
// attachments, inline parts and broken structure.
#include "mime/parse.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "mime/header.h"
#include "mime/rfc2047.h"
#include "mime/testmsg_test.h"
#include "model/errors.h"

namespace orvesta::mime {
namespace {

using testing::CRLF;
using Addrs = std::vector<model::Address>;

// One message with damage in several fields at once, to show that each field falls back by itself
// and that only some fallbacks give a warning.
TEST(Parse, DamagedHeaderGivesValuesAndWarnings) {
  std::string msg = CRLF(
      "From: Smith, John <john@x.example>\n"
      "To: =?iso-8859-1?q?J=F6rg_M=FCller?= <joerg@y.example>, team: a@z.example;\n"
      "Subject: =?iso-8859-1?q?caf=E9?= au lait\n"
      "Date: Tue, 3 Feb 2009 10:20:30 +0100 (CET)\n"
      "Message-ID: <abc@x.example>\n"
      "In-Reply-To: garbage <parent@x.example>\n"
      "References: <r1@x.example>, <r2@x.example>\n"
      "List-Unsubscribe:  <mailto:u@x.example>  \n"
      "Content-Type: text/plain; charset=x-unknown\n"
      "\n"
      "caf\xe9\n");
  auto p = Parse(msg);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  // The comma in the unquoted name splits it, so the lenient reader gives two entries, the first
  // without an address.
  EXPECT_EQ(p->From, (Addrs{{"Smith", ""}, {"John", "john@x.example"}}));
  EXPECT_EQ(p->To, (Addrs{{"Jörg Müller", "joerg@y.example"}, {"", "a@z.example"}}));
  EXPECT_EQ(p->Subject, "café au lait");
  EXPECT_FALSE(p->Date.IsZero());
  // 10:20:30 at +0100 is 09:20:30 UTC on 3 February 2009.
  EXPECT_EQ(p->Date.unix_seconds, 1233652830);
  EXPECT_EQ(p->MessageID, "abc@x.example");
  // The strict list fails because the text does not start with '<', and the lenient reading takes
  // the first token whatever it is. The real id behind it is not searched for.
  EXPECT_EQ(p->InReplyTo, "garbage");
  // The comma between the ids fails the strict list; the lenient one trims commas and brackets
  // from each token.
  EXPECT_EQ(p->References, (std::vector<std::string>{"r1@x.example", "r2@x.example"}));
  EXPECT_EQ(p->ListUnsubscribe, "<mailto:u@x.example>");
  // The charset is unknown, so the odd byte becomes the replacement character U+FFFD and is not
  // read as a windows-1252 letter.
  EXPECT_EQ(p->Text, "caf\xEF\xBF\xBD\r\n");
  // The charset comes first because Parse reports the root's problem before it reads the fields.
  // The fallbacks for In-Reply-To and References are silent, and so is the date.
  ASSERT_EQ(p->Warnings.size(), 2u);
  EXPECT_EQ(p->Warnings[0], "unknown charset: unhandled charset \"x-unknown\"");
  EXPECT_TRUE(p->Warnings[1].starts_with("From: ")) << p->Warnings[1];
  EXPECT_TRUE(p->Attachments.empty());
  EXPECT_TRUE(p->Inline.empty());
}

// Each header is parsed on its own and must give no warning, or exactly one that starts with the
// field's name. Blank fields and damaged message ids belong to the silent group.
TEST(Parse, HeaderFieldCases) {
  struct Case {
    const char* header;
    const char* warningPrefix;  // null: no warning
  } cases[] = {
      {"From: John Smith\n", "From: "},
      {"To: a@x.example b@y.example\n", "To: "},
      {"Cc:   \n", nullptr},
      {"Reply-To: <broken@x.example\n", "Reply-To: "},
      {"Date: yesterday\n", "Date: "},
      {"Date: \n", nullptr},
      {"Date: Tue, 3 Feb 2009 10:20:30 CEST\n", nullptr},  // lenient layout 3
      {"Subject: =?x-unknown?q?abc?=\n", "Subject: unknown charset: "},
      {"Message-ID: not an id\n", nullptr},
      {"References: garbage\n", nullptr},
  };
  for (const auto& c : cases) {
    auto p = Parse(CRLF(std::string(c.header) + "\nbody"));
    ASSERT_TRUE(p.has_value()) << c.header;
    if (c.warningPrefix == nullptr) {
      EXPECT_TRUE(p->Warnings.empty()) << c.header << p->Warnings.front();
    } else {
      ASSERT_EQ(p->Warnings.size(), 1u) << c.header;
      EXPECT_TRUE(p->Warnings[0].starts_with(c.warningPrefix)) << c.header << p->Warnings[0];
    }
  }
  // The same kinds of damage again, this time for the values that are kept. "<>" has no id-left,
  // so the strict reader refuses it; trimming then leaves no token, and the padding in
  // LenientMsgIDs supplies the empty text.
  auto bare = Parse(CRLF("From: John Smith\nSubject: =?x-unknown?q?abc?=\nMessage-ID: not an id\n"
                         "References: a, <b@c>\nIn-Reply-To: <>\n\n"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->From, (Addrs{{"John Smith", ""}}));
  EXPECT_EQ(bare->Subject, "=?x-unknown?q?abc?=");
  EXPECT_EQ(bare->MessageID, "not an id");
  EXPECT_EQ(bare->References, (std::vector<std::string>{"a", "b@c"}));
  EXPECT_EQ(bare->InReplyTo, "");
  EXPECT_TRUE(bare->Date.IsZero());
  EXPECT_TRUE(bare->To.empty());
}

// Without a Content-Type the body is taken as plain text, and its final line break stays because
// no boundary follows it.
TEST(Parse, NoContentTypeIsOneTextPart) {
  auto p = Parse(CRLF("Subject: hi\n\nhello\n"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Text, "hello\r\n");
  EXPECT_TRUE(p->Attachments.empty());
  EXPECT_TRUE(p->Warnings.empty());
}

// An alternative nested in a mixed message, with text before the first boundary and after the last
// that must not show up in any result.
const char* kMixed =
    "Content-Type: multipart/mixed; boundary=outer\n"
    "\n"
    "preamble\n"
    "--outer\n"
    "Content-Type: multipart/alternative; boundary=\"inner\"\n"
    "\n"
    "--inner\n"
    "Content-Type: text/plain; charset=iso-8859-1\n"
    "Content-Transfer-Encoding: quoted-printable\n"
    "\n"
    "caf=E9\n"
    "--inner\n"
    "Content-Type: text/html\n"
    "\n"
    "<p>hi</p>\n"
    "--inner--\n"
    "--outer\n"
    "Content-Type: application/pdf; name=\"r.pdf\"\n"
    "Content-Disposition: attachment; filename=\"=?utf-8?q?r=C3=A9sum=C3=A9.pdf?=\"\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "JVBERi0x\n"
    "--outer--\n"
    "epilogue\n";

// The six bytes that "JVBERi0x" decodes to travel as 8 characters and one line break, hence the
// size 10. The PDF is part 2 because the nested alternative is part 1. The texts lack a final line
// break, since the one in front of a boundary belongs to the delimiter.
TEST(Parse, MultipartMixedWithAlternativeAndPDF) {
  auto p = Parse(CRLF(kMixed));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Text, "café");
  EXPECT_EQ(p->HTML, "<p>hi</p>");
  ASSERT_EQ(p->Attachments.size(), 1u);
  EXPECT_EQ(p->Attachments[0],
            (model::PartInfo{"2", "résumé.pdf", "application/pdf", "", "attachment", "base64", 10}));
  EXPECT_TRUE(p->Warnings.empty()) << p->Warnings.front();
}

// Seven sibling parts cover the choices made in leaf. The numbers in the remarks are the section
// paths, which the checks on Attachments use.
TEST(Parse, BodyPartRules) {
  std::string msg = CRLF(
      "Content-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: text/plain\n\n\n"                                  // 1: empty text
      "--b\nContent-Type: text/plain\n\nfirst\n"                             // 2: the text
      "--b\nContent-Type: text/plain\n\nsecond\n"                            // 3: dropped
      "--b\nContent-Type: text/html\n\n<b>one</b>\n"                         // 4: replaced
      "--b\nContent-Type: text/plain\nContent-Disposition: ATTACHMENT\n\nnote\n"  // 5
      "--b\nContent-Type: text/plain; name=a.txt\n\nfile\n"                  // 6
      "--b\nContent-Type: text/html\n\n\n"                                   // 7: last html, empty
      "--b--\n");
  auto p = Parse(msg);
  ASSERT_TRUE(p.has_value());
  // Part 1 is empty and so leaves the place free for part 2; part 3 then finds it taken and is
  // dropped without becoming an attachment.
  EXPECT_EQ(p->Text, "first");
  // Part 7 replaces the HTML of part 4 although it has no content.
  EXPECT_EQ(p->HTML, "");
  ASSERT_EQ(p->Attachments.size(), 2u);
  EXPECT_EQ(p->Attachments[0].Part, "5");
  // The field says ATTACHMENT, so this also checks that the value is lower-cased. Without that,
  // leaf would not recognise it and would treat part 5 as body text.
  EXPECT_EQ(p->Attachments[0].Disposition, "attachment");
  EXPECT_EQ(p->Attachments[1].Part, "6");
  // The name parameter alone makes a text part an attachment, even though it has no disposition.
  EXPECT_EQ(p->Attachments[1].Filename, "a.txt");
}

// The walk does not enter a message/rfc822 part. The inner text and image must not appear, and the
// forwarded message is listed as the single part 2.
TEST(Parse, ForwardedMessageIsOnePart) {
  std::string msg = CRLF(
      "Content-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: text/plain\n\nsee below\n"
      "--b\nContent-Type: message/rfc822\n\n"
      "Subject: inner\nContent-Type: multipart/mixed; boundary=c\n\n"
      "--c\nContent-Type: text/plain\n\ninner text\n--c\nContent-Type: image/png\n\nPNG\n--c--\n"
      "--b--\n");
  auto p = Parse(msg);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Text, "see below");
  ASSERT_EQ(p->Attachments.size(), 1u);
  EXPECT_EQ(p->Attachments[0].Part, "2");
  EXPECT_EQ(p->Attachments[0].ContentType, "message/rfc822");
}

// Covers the rule for keeping data. The first image is kept despite its attachment disposition,
// the PDF with the same disposition is not, and a part of another type is kept because it has
// none.
TEST(Parse, InlineParts) {
  std::string msg = CRLF(
      "Content-Type: multipart/related; boundary=b\n\n"
      "--b\nContent-Type: image/png\nContent-ID: <img1@x>\nContent-Disposition: attachment\n"
      "Content-Transfer-Encoding: base64\n\naGk=\n"
      "--b\nContent-Type: application/pdf\nContent-ID: <pdf@x>\nContent-Disposition: attachment\n\nPDF\n"
      "--b\nContent-Type: application/octet-stream\nContent-ID:  <any@x> \n\nANY\n"
      "--b\nContent-Type: image/gif\nContent-ID: <img1@x>\n\nGIF\n"
      "--b--\n");
  auto p = Parse(msg);
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->Attachments.size(), 4u);
  EXPECT_EQ(p->Attachments[1].ContentID, "pdf@x");
  EXPECT_EQ(p->Attachments[2].ContentID, "any@x");
  // Four parts are listed but two are kept: the PDF is left out, and the two images share one
  // Content-ID and so one entry.
  EXPECT_EQ(p->Inline.size(), 2u);
  EXPECT_EQ(p->Inline.count("pdf@x"), 0u);
  EXPECT_EQ(p->Inline.at("any@x"), (model::InlinePart{"application/octet-stream", "ANY"}));
  EXPECT_EQ(p->Inline.at("img1@x"), (model::InlinePart{"image/gif", "GIF"}));  // later replaces
}

// The limit is inclusive: a part of exactly kMaxInlineBytes is kept, while one byte more loses the
// data but not the listing.
TEST(Parse, InlineSizeLimit) {
  for (size_t n : {kMaxInlineBytes, kMaxInlineBytes + 1}) {
    // CRLF is applied to the text around the body and not to the body, whose exact length is what
    // the test depends on.
    std::string msg = CRLF("Content-Type: multipart/related; boundary=b\n\n--b\n"
                           "Content-Type: image/png\nContent-ID: <big>\n\n") +
                      std::string(n, 'x') + CRLF("\n--b--\n");
    auto p = Parse(msg);
    ASSERT_TRUE(p.has_value());
    ASSERT_EQ(p->Attachments.size(), 1u);
    EXPECT_EQ(p->Attachments[0].Size, static_cast<int64_t>(n));
    EXPECT_EQ(p->Inline.count("big"), n == kMaxInlineBytes ? 1u : 0u) << n;
  }
}

TEST(Parse, EncodedSizes) {
  // Three bytes make one group of four characters plus one line break, 6 in all. Zero bytes make
  // no line, so no break is added either: (0 + 75) / 76 is 0.
  EXPECT_EQ(encodedSize(3, "base64"), 6);
  EXPECT_EQ(encodedSize(0, "base64"), 0);
  EXPECT_EQ(encodedSize(57, "base64"), 78);
  EXPECT_EQ(encodedSize(1000, "quoted-printable"), 1100);
  // An encoding that encodedSize does not know, the empty one included, leaves the size as it is.
  EXPECT_EQ(encodedSize(1000, "7bit"), 1000);
  EXPECT_EQ(encodedSize(1000, ""), 1000);
}

// Warnings from inside a multipart carry the part's path, unlike those of the root.
TEST(Parse, UnknownCharsetInAPart) {
  std::string msg = CRLF(
      "Content-Type: multipart/alternative; boundary=b\n\n"
      "--b\nContent-Type: text/plain; charset=x-unknown\n\nbad \xff\xfe bytes\n"
      "--b\nContent-Type: application/x-thing\nContent-Transfer-Encoding: x-uuencode\n\nbegin\n"
      "--b--\n");
  auto p = Parse(msg);
  ASSERT_TRUE(p.has_value());
  // The two bad bytes stand next to each other and become a single replacement character, not one
  // each.
  EXPECT_EQ(p->Text, "bad \xEF\xBF\xBD bytes");
  ASSERT_EQ(p->Warnings.size(), 2u);
  EXPECT_EQ(p->Warnings[0], "part 1: unknown charset: unhandled charset \"x-unknown\"");
  EXPECT_EQ(p->Warnings[1], "part 2: encoding error: unhandled encoding \"x-uuencode\"");
  ASSERT_EQ(p->Attachments.size(), 1u);
  EXPECT_EQ(p->Attachments[0].Encoding, "x-uuencode");
  // The content of an unknown encoding is not decoded, so the five bytes of "begin" are counted as
  // they stand.
  EXPECT_EQ(p->Attachments[0].Size, 5);
}

// The same broken base64 is read in two roles. As body text it gives a warning; as an attachment
// its read error is ignored and the six bytes decoded before the damage still count.
TEST(Parse, DamagedBodies) {
  // A text body with broken base64 keeps what decoded before the damage.
  auto p = Parse(CRLF("Content-Transfer-Encoding: base64\n\naGVsbG8g!!!!\n"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Text, "hello ");
  ASSERT_EQ(p->Warnings.size(), 1u);
  EXPECT_TRUE(p->Warnings[0].starts_with("part 1: illegal base64")) << p->Warnings[0];

  // A broken attachment: no warning, the size counts what was read.
  std::string msg = CRLF("Content-Type: multipart/mixed; boundary=b\n\n"
                         "--b\nContent-Type: application/pdf\nContent-Transfer-Encoding: base64\n\n"
                         "aGVsbG8g!!!!\n--b--\n");
  auto a = Parse(msg);
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->Warnings.empty());
  ASSERT_EQ(a->Attachments.size(), 1u);
  EXPECT_EQ(a->Attachments[0].Size, encodedSize(6, "base64"));
}

// Each case is cut off or lacks a usable boundary. Parts read before the break must survive, and
// Parse must succeed with exactly one warning about the body.
TEST(Parse, BrokenStructureKeepsEarlierParts) {
  struct Case {
    const char* name;
    std::string msg;
    size_t attachments;
    const char* text;
  } cases[] = {
      {"truncated final boundary",
       CRLF("Content-Type: multipart/mixed; boundary=b\n\n--b\n\nfirst\n--b\n"
            "Content-Type: application/pdf\n\nPDF\n--b"),
       1, "first"},
      {"cut inside the last part",
       CRLF("Content-Type: multipart/mixed; boundary=b\n\n--b\n\nfirst\n--b\n"
            "Content-Type: application/pdf\n\nPDF-partial"),
       1, "first"},
      {"cut inside a nested alternative",
       CRLF("Content-Type: multipart/mixed; boundary=b\n\n--b\n"
            "Content-Type: multipart/alternative; boundary=c\n\n--c\n\nnested text\n--c\n"
            "Content-Type: text/html\n\n<p>cut"),
       0, "nested text"},
      {"no boundary line at all", CRLF("Content-Type: multipart/mixed; boundary=b\n\nno parts\n"), 0, ""},
      {"missing boundary parameter", CRLF("Content-Type: multipart/mixed\n\n--b\n\nx\n--b--\n"), 0, ""},
      {"nested multipart without a boundary",
       CRLF("Content-Type: multipart/mixed; boundary=b\n\n--b\n\nfirst\n--b\nContent-Type: multipart/related\n\nx\n"
            "--b--\n"),
       0, "first"},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.msg);
    ASSERT_TRUE(p.has_value()) << c.name;
    EXPECT_EQ(p->Attachments.size(), c.attachments) << c.name;
    EXPECT_EQ(p->Text, c.text) << c.name;
    size_t body = 0;
    // starts_with gives true or false, which adds 1 or 0, so body counts the warnings with that
    // prefix. Other warnings may occur without failing the test.
    for (const auto& w : p->Warnings) body += w.starts_with("body: ");
    EXPECT_EQ(body, 1u) << c.name;
  }
}

// Builds 201 multiparts inside one another, with the only text in the innermost. The walk must
// give up on the depth before it gets there, which shows as an empty Text and a single warning.
TEST(Parse, DeepNestingEndsTheWalk) {
  std::string msg = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
  const int depth = 200;
  for (int i = 1; i <= depth; ++i) {
    msg += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" +
           std::to_string(i) + "\r\n\r\n";
  }
  msg += "--b200\r\n\r\ndeep text\r\n";
  // Closes the boundaries from the innermost to the outermost, so the structure is complete and
  // the depth alone is at fault.
  for (int i = depth; i >= 0; --i) msg += "--b" + std::to_string(i) + "--\r\n";
  auto p = Parse(msg);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Text, "");
  ASSERT_EQ(p->Warnings.size(), 1u);
  EXPECT_TRUE(p->Warnings[0].starts_with("body: multipart: nested deeper")) << p->Warnings[0];
}

// Covers the two ways a header fails here: a first line that is no field, and a block over the
// size cap. In the second the value alone is as long as the cap, so the field name takes it over.
TEST(Parse, UnreadableHeaderFails) {
  for (std::string msg : {std::string("no colon at all\r\n\r\nbody"),
                          "X: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n"}) {
    auto p = Parse(msg);
    ASSERT_FALSE(p.has_value());
    // The error must still be found as a mail error behind the general one, since callers decide
    // by its code and by whether a retry makes sense.
    auto me = model::AsMailError(p.error());
    ASSERT_TRUE(me);
    EXPECT_EQ(me->Code, model::CodeInvalidInput);
    EXPECT_TRUE(me->Message.starts_with("malformed message: ")) << me->Message;
    EXPECT_FALSE(me->Retryable);
  }
  auto h = ParseHeader("bad line");
  ASSERT_FALSE(h.has_value());
  EXPECT_TRUE(h.error().Message().starts_with("malformed header: "));
}

// Repeats a sequence of bytes, so one multi-byte character can be passed as the unit.
std::string Rep(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A subject, a display name or a file name shows on one line, where a run
// of characters that cling to one base is one cluster a browser lays out in
// quadratic time: thirty such characters are kept, the rest of the run goes.
// The body, the addresses and the message id stay as they are.
TEST(Parse, OneLineHeaderTextKeepsThirtyClingingCharacters) {
  // The combining acute accent U+0301, two bytes in UTF-8. The tone below is an emoji skin tone
  // modifier of four bytes, so a limit that counted bytes would fail one of the two.
  const std::string acute = "\xCC\x81";
  const std::string tone = "\xF0\x9F\x8F\xBB";
  // The two long runs take 256 KiB each, 65536 * 4 and 131072 * 2 bytes. Together they stay below
  // the 1 MiB header cap; longer runs would make Parse fail before any trimming is seen.
  std::string msg = CRLF(
      "From: =?utf-8?b?" + Base64Encode("Eve" + Rep(acute, 40)) + "?= <eve@x.example>\n"
      "To: \"Bob" + Rep(tone, 65536) + "\" <bob@y.example>\n"
      "Subject: a" + Rep(acute, 131072) + " b\n"
      "Message-ID: <m" + Rep(acute, 40) + "@x.example>\n"
      "MIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=b\n"
      "\n"
      "--b\n"
      "Content-Type: text/plain; charset=utf-8\n"
      "\n"
      "x" + Rep(acute, 100) + "\n"
      "--b\n"
      "Content-Type: application/octet-stream\n"
      "Content-Disposition: attachment; filename*=utf-8''r" + Rep("%CC%81", 50) + ".pdf\n"
      "\n"
      "data\n"
      "--b\n"
      "Content-Type: application/octet-stream; name=\"=?utf-8?b?" + Base64Encode("s" + Rep(tone, 50)) + "?=\"\n"
      "\n"
      "data\n"
      "--b--\n");
  auto p = Parse(msg);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  // Just the run is shortened: the " b" after it must still be there.
  EXPECT_EQ(p->Subject, "a" + Rep(acute, 30) + " b");
  EXPECT_EQ(p->From, (Addrs{{"Eve" + Rep(acute, 30), "eve@x.example"}}));
  EXPECT_EQ(p->To, (Addrs{{"Bob" + Rep(tone, 30), "bob@y.example"}}));
  // The id keeps all 40 marks, because shortening it would break the match with the ids in other
  // messages.
  EXPECT_EQ(p->MessageID, "m" + Rep(acute, 40) + "@x.example");
  EXPECT_EQ(p->Text, "x" + Rep(acute, 100));
  ASSERT_EQ(p->Attachments.size(), 2u);
  // This name arrives percent-encoded and the next one as an encoded word. The limit must apply
  // after decoding, since neither raw form contains the marks themselves.
  EXPECT_EQ(p->Attachments[0].Filename, "r" + Rep(acute, 30) + ".pdf");
  EXPECT_EQ(p->Attachments[1].Filename, "s" + Rep(tone, 30));

  // One mark above the limit, which pins the exact bound. The display text checked next has two
  // such runs and keeps thirty marks in each, so the count starts anew at each base.
  auto h = ParseHeader("Subject: =?utf-8?b?" + Base64Encode("x" + Rep(acute, 31)) + "?=\r\n");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->Subject, "x" + Rep(acute, 30));
  // What the envelope's subjects and names go through.
  EXPECT_EQ(DecodeDisplayText("=?utf-8?q?a" + Rep("=CC=81", 31) + "?= b" + Rep(acute, 31)),
            "a" + Rep(acute, 30) + " b" + Rep(acute, 30));
  EXPECT_EQ(DecodeDisplayText("=?utf-8?q?caf=C3=A9?= au lait"), "café au lait");
}

// The three spellings of a header's end, one line break, a blank line and a blank line of bare LF,
// must give the same fields.
TEST(ParseHeader, SameFieldsWithOrWithoutBlankLine) {
  std::string block = CRLF("From: a@x.example\nSubject: hi\nDate: Tue, 3 Feb 2009 10:20:30 +0000\n");
  auto without = ParseHeader(block);
  auto with = ParseHeader(block + "\r\n");
  auto lf = ParseHeader("From: a@x.example\nSubject: hi\n\n");
  ASSERT_TRUE(without.has_value() && with.has_value() && lf.has_value());
  EXPECT_EQ(without->From, with->From);
  EXPECT_EQ(without->Subject, "hi");
  EXPECT_EQ(with->Subject, "hi");
  EXPECT_EQ(without->Date, with->Date);
  EXPECT_EQ(lf->Subject, "hi");
  // A header block has no body to sort, so the fields for text and parts stay empty.
  EXPECT_TRUE(without->Text.empty() && without->Attachments.empty() && without->Inline.empty());
  auto soft = ParseHeader("Subject: x\r\nContent-Type: text/plain; charset=x-unknown\r\n");
  ASSERT_TRUE(soft.has_value());
  // The charset is reported even though no body is read, and without a part prefix.
  EXPECT_EQ(soft->Warnings, (std::vector<std::string>{"unknown charset: unhandled charset \"x-unknown\""}));
  // Not even a line break at the end: ParseHeader has to supply both the end of the field and the
  // blank line.
  auto noTrailing = ParseHeader("Subject: x");
  ASSERT_TRUE(noTrailing.has_value());
  EXPECT_EQ(noTrailing->Subject, "x");
}

// No indices and {0} both give "1", since a message that is not split and the first child of a
// multipart have the same section number.
TEST(Parse, SectionPaths) {
  EXPECT_EQ(sectionPath({}), "1");
  EXPECT_EQ(sectionPath({0}), "1");
  EXPECT_EQ(sectionPath({1, 1}), "2.2");
  // The filename is blank after trimming, so the name parameter is used, trimmed and decoded. In
  // the next check both are usable and the filename wins.
  EXPECT_EQ(partFilename({{"filename", "  "}}, {{"name", " =?utf-8?q?a=C3=A9?= "}}), "aé");
  EXPECT_EQ(partFilename({{"filename", " d.txt "}}, {{"name", "n.txt"}}), "d.txt");
  EXPECT_EQ(partFilename({}, {}), "");
}

}  // namespace
}  // namespace orvesta::mime
