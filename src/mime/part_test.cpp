// PartByPath and DecodePart.
#include "mime/part.h"

#include <gtest/gtest.h>

#include "mime/testmsg_test.h"
#include "model/errors.h"

namespace orvesta::mime {
namespace {

using testing::CRLF;

// Checks the lookup of one decoded part in a whole message, and the decoding of a part from
// separate header and body, by the values and error texts they return. Most messages are written
// with plain line feeds and passed through CRLF; others spell out their own line ends. The tests
// share this sample, where 1 is a container and the leaves are 1.1, 1.2 and 2, and ErrCode, which
// makes an error comparable as text.
const char* kMixedParts =
    "Content-Type: multipart/mixed; boundary=outer\n"
    "\n"
    "--outer\n"
    "Content-Type: multipart/alternative; boundary=inner\n"
    "\n"
    "--inner\n"
    "Content-Type: text/plain; charset=ISO-8859-1\n"
    "Content-Transfer-Encoding: quoted-printable\n"
    "\n"
    "caf=E9\n"
    "--inner\n"
    "Content-Type: text/html; charset=utf-8\n"
    "\n"
    "<p>hi</p>\n"
    "--inner--\n"
    "--outer\n"
    "Content-Type: application/pdf; name=r.pdf\n"
    "Content-Disposition: Attachment ; filename=report.pdf\n"
    "Content-ID: <pdf1@x>\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "JVBERi0x\n"
    "--outer--\n";

// Any other kind of error gives a text that equals no expected code, so the comparison fails and
// shows it.
std::string ErrCode(const Error& e) {
  auto me = model::AsMailError(e);
  return me ? me->Code : "not a MailError";
}

// The path is trimmed, so " 1.2\t" finds 1.2. No data here ends in a line end, because the CR LF
// before a delimiter line belongs to the delimiter. In 1.1, =E9 becomes byte E9, which is é in
// ISO-8859-1 and is returned as UTF-8.
TEST(PartByPath, FindsLeavesByPath) {
  std::string msg = CRLF(kMixedParts);
  struct Case {
    const char* path;
    const char* type;
    const char* data;
  } cases[] = {
      {"1.1", "text/plain", "café"},
      {" 1.2\t", "text/html", "<p>hi</p>"},
      {"2", "application/pdf", "%PDF-1"},
  };
  for (const auto& c : cases) {
    auto got = PartByPath(msg, c.path);
    ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().Message();
    EXPECT_EQ(got->ContentType, c.type) << c.path;
    EXPECT_EQ(got->Data, c.data) << c.path;
  }
  auto text = PartByPath(msg, "1.1").value();
  // The parameter still names the charset the part was sent in, although Data is already UTF-8.
  EXPECT_EQ(text.Params.at("charset"), "ISO-8859-1");
  auto pdf = PartByPath(msg, "2").value();
  EXPECT_EQ(pdf.Filename, "report.pdf");
  EXPECT_EQ(pdf.Disposition, "attachment");
  EXPECT_EQ(pdf.ContentID, "pdf1@x");
}

TEST(PartByPath, Failures) {
  std::string mixed = CRLF(kMixedParts);
  std::string single = CRLF("Subject: x\n\nbody\n");
  // The error quotes the path as given, so " 3 " keeps its spaces although the comparison trims
  // them. In the mixed message "1" is not found because containers are skipped.
  struct Case {
    const std::string* msg;
    const char* path;
    const char* code;
    const char* message;
  } cases[] = {
      {&mixed, "1", "notFound", "part \"1\" not found"},  // the alternative container
      {&mixed, "01", "notFound", "part \"01\" not found"},
      {&mixed, " 3 ", "notFound", "part \" 3 \" not found"},
      {&mixed, "", "invalidInput", "empty part path"},
      {&mixed, " \t", "invalidInput", "empty part path"},
      {&single, "2", "notFound", "part \"2\" not found"},
      {&single, "1.1", "notFound", "part \"1.1\" not found"},
  };
  for (const auto& c : cases) {
    auto got = PartByPath(*c.msg, c.path);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(ErrCode(got.error()), c.code) << c.path;
    EXPECT_EQ(got.error().Message(), c.message) << c.path;
  }
  EXPECT_EQ(model::AsMailError(PartByPath(mixed, "").error())->Field, "part");
  // This fails while the root header is read, before the walk starts, hence a prefix without the
  // word "body".
  auto bad = PartByPath("not a header\r\n\r\n", "1");
  EXPECT_TRUE(bad.error().Message().starts_with("malformed message: "));
}

TEST(PartByPath, SinglePartAndFirstLeafChild) {
  auto single = PartByPath(CRLF("Subject: x\n\nbody\n"), "1");
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->ContentType, "text/plain");
  EXPECT_TRUE(single->Params.empty());
  // No delimiter follows this body, so its final line end is data; "leaf" below loses its own to
  // the closing delimiter.
  EXPECT_EQ(single->Data, "body\r\n");

  auto first = PartByPath(CRLF("Content-Type: multipart/mixed; boundary=b\n\n--b\n\nleaf\n--b--\n"), "1");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Data, "leaf");
}

TEST(PartByPath, BrokenStructureAndBodies) {
  std::string broken = CRLF("Content-Type: multipart/mixed; boundary=b\n\n--b\n\nfirst\n--b\n"
                            "Content-Type: application/pdf\n\nPDF\n--b\nContent-Type: multipart/related\n\nx\n");
  // The break comes after the wanted part: the part is returned.
  auto before = PartByPath(broken, "1");
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->Data, "first");
  // Part 3 is a multipart without a boundary parameter. The walker first returns it as a
  // container, which is passed over, and the next step fails before any 3.1 exists.
  auto after = PartByPath(broken, "3.1");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(ErrCode(after.error()), "invalidInput");
  EXPECT_TRUE(after.error().Message().starts_with("malformed message body: ")) << after.error().Message();

  std::string b64 = CRLF("Content-Type: multipart/mixed; boundary=b\n\n--b\n"
                         "Content-Type: image/png\nContent-Transfer-Encoding: base64\n\n!!!!\n--b--\n");
  // Nothing decodable is an empty part with the damage reported.
  auto decode = PartByPath(b64, "1");
  ASSERT_TRUE(decode.has_value()) << decode.error().Message();
  EXPECT_EQ(decode->Data, "");
  EXPECT_EQ(decode->Warnings, std::vector<std::string>{"illegal base64 data at input byte 0"});

  // An unknown charset or transfer encoding still gives the part, unconverted.
  auto unknown = PartByPath(CRLF("Content-Type: text/plain; charset=x-unknown\n"
                                 "Content-Transfer-Encoding: x-foo\n\nraw\xff\n"),
                            "1");
  ASSERT_TRUE(unknown.has_value());
  // The encoding is checked before the charset, and an unknown one makes ReadBody copy the body as
  // it stands, line end included.
  EXPECT_EQ(unknown->Data, "raw\xff\r\n");
}

TEST(DecodePart, HeaderLineEndsDoNotMatter) {
  std::string body = "Y2Fm6Q==";  // "caf\xe9"
  std::string header = "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: base64";
  // DecodePart strips the trailing CR and LF characters and adds its own blank line, so these
  // spellings give the same joined text.
  for (const std::string& h : {header, header + "\r\n", header + "\r\n\r\n\r\n", header + "\n\n"}) {
    auto got = DecodePart(h, body);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Data, "café");
    EXPECT_EQ(got->Params.at("charset"), "iso-8859-1");
  }
  // No header at all: text/plain, the body untouched.
  auto bare = DecodePart("", "\r\nline");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->ContentType, "text/plain");
  EXPECT_TRUE(bare->Params.empty());
  // One line end is put before the body as the blank line that ends the header, so the body's own
  // leading CR LF survives.
  EXPECT_EQ(bare->Data, "\r\nline");

  auto unparsable = DecodePart("Content-Type: Weird Type", "x");
  ASSERT_TRUE(unparsable.has_value());
  EXPECT_EQ(unparsable->ContentType, "weird type");

  auto bad = DecodePart("no colon", "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("malformed part header: "));
}

// Damaged base64 is decoded as far as it goes, by the part alone and from
// the whole message alike, with the damage as the part's warning; the
// message reader reports the same fault for the same part.
TEST(DecodePart, DamagedBase64IsDecodedWithAWarning) {
  // Fault positions count bytes of the undecoded body, line ends included: in "broken line" eight
  // characters and a CR LF put the first "-" at 10. The repair then decodes the alphabet
  // characters alone; the 15 left in "stray character" give 9 bytes and 2 more from the incomplete
  // group. Missing final padding is reported as damage and needs no repair.
  struct Case {
    const char* name;
    std::string body;
    std::string data;
    std::vector<std::string> warnings;
  } cases[] = {
      {"clean", "aGVsbG8gd29ybGQ=\r\n", "hello world", {}},
      {"stray character", "aGVsbG8g!d29ybGQ=\r\n", "hello world", {"illegal base64 data at input byte 8"}},
      {"broken line", "aGVsbG8g\r\n--\r\nd29ybGQ=\r\n", "hello world",
       {"illegal base64 data at input byte 10"}},
      {"padding inside", "aGVs=bG8gd29y\r\n", "hello wor", {"illegal base64 data at input byte 4"}},
      {"missing padding", "aGVsbG8gd29ybGQ\r\n", "hello world", {"base64: the body ends without its final padding"}},
      {"nothing decodable", "%%%", "", {"illegal base64 data at input byte 0"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string header = "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64";
    auto part = DecodePart(header, tc.body);
    ASSERT_TRUE(part.has_value()) << part.error().Message();
    EXPECT_EQ(part->Data, tc.data);
    EXPECT_EQ(part->Warnings, tc.warnings);

    // The CR LF added after the body belongs to the closing delimiter, so part 2 holds exactly the
    // bytes given to DecodePart. The "--" line in "broken line" does not end the part, since a
    // delimiter here must start with "--b".
    std::string msg = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                      "Content-Type: text/plain\r\n\r\nbody\r\n--b\r\n" +
                      header + "\r\nContent-Disposition: attachment; filename=a.bin\r\n\r\n" + tc.body +
                      "\r\n--b--\r\n";
    auto byPath = PartByPath(msg, "2");
    ASSERT_TRUE(byPath.has_value()) << byPath.error().Message();
    EXPECT_EQ(byPath->Data, tc.data);
    // Only the presence of a warning is compared here; the exact texts are checked on the part
    // decoded alone.
    EXPECT_EQ(byPath->Warnings.empty(), tc.warnings.empty());
  }
}

}  // namespace
}  // namespace orvesta::mime
