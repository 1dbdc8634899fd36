// One section-path numbering for the whole system: the paths that the IMAP
// body-structure analysis hands out (and the server fetches by) find the
// same parts in the MIME reader's lookup of the whole message.
#include <gtest/gtest.h>

#include "imapx/bodystructure.h"
#include "imapx/parser.h"
#include "mime/part.h"

namespace orvesta::mime {
namespace {

// The parts number as 1 (alternative) with 1.1 plain and 1.2 (related) holding 1.2.1 html and
// 1.2.2 png, then 2 for the forwarded message and 3 for the pdf. A change here needs the same
// change in kStructure, since the test reads the two side by side.
const char kMessage[] =
    "From: a@example.com\r\nSubject: contract\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"o\"\r\n\r\n"
    "--o\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n\r\n"
    "--a\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
    "--a\r\nContent-Type: multipart/related; boundary=\"r\"\r\n\r\n"
    "--r\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n"
    "--r\r\nContent-Type: image/png\r\nContent-ID: <img@x>\r\nContent-Transfer-Encoding: base64\r\n\r\naW1n\r\n"
    "--r--\r\n--a--\r\n"
    "--o\r\nContent-Type: message/rfc822\r\n\r\n"
    "Subject: inner\r\nContent-Type: multipart/mixed; boundary=\"i\"\r\n\r\n"
    "--i\r\nContent-Type: text/plain\r\n\r\ninner\r\n--i--\r\n"
    "--o\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"r.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n--o--\r\n";

// The BODYSTRUCTURE a server gives for kMessage.
const char kStructure[] =
    "* 1 FETCH (BODYSTRUCTURE ("
    "((\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 7 1 NIL NIL NIL NIL)"
    "((\"TEXT\" \"HTML\" NIL NIL NIL \"7BIT\" 13 1 NIL NIL NIL NIL)"
    "(\"IMAGE\" \"PNG\" NIL \"<img@x>\" NIL \"BASE64\" 6 NIL NIL NIL NIL) \"RELATED\" (\"boundary\" \"r\") NIL NIL NIL)"
    " \"ALTERNATIVE\" (\"boundary\" \"a\") NIL NIL NIL)"
    "(\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 120 (NIL \"inner\" NIL NIL NIL NIL NIL NIL NIL NIL)"
    " ((\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 7 1 NIL NIL NIL NIL) \"MIXED\" (\"boundary\" \"i\") NIL NIL NIL) 6 NIL NIL NIL NIL)"
    "(\"APPLICATION\" \"PDF\" NIL NIL NIL \"BASE64\" 10 NIL (\"attachment\" (\"filename\" \"r.pdf\")) NIL NIL)"
    " \"MIXED\" (\"boundary\" \"o\") NIL NIL NIL))\r\n";

// Takes the paths from the analysis of kStructure and looks them up in kMessage. Both sides must
// then name the same content type, which shows that the two numberings agree.
TEST(SectionContract, AnalyzePathsFindTheSamePartsInTheMessage) {
  auto r = imapx::ParseResponse(kStructure);
  ASSERT_TRUE(r) << r.error().Message();
  auto body = std::get<imapx::FetchData>(*r).body_structure;
  ASSERT_TRUE(body);
  imapx::Analysis a = imapx::Analyze(body.get());
  EXPECT_EQ(a.text, "1.1");
  EXPECT_EQ(a.html, "1.2.1");
  std::vector<std::pair<std::string, std::string>> want = {
      {a.text, "text/plain"}, {a.html, "text/html"}};
  for (const auto& p : a.parts) want.emplace_back(p.Part, p.ContentType);
  // The text and html paths plus three listed parts make five; this must stop the test on a
  // mismatch, because want[2] to want[4] are read next.
  ASSERT_EQ(want.size(), 5u);
  EXPECT_EQ(want[2].first, "1.2.2");
  EXPECT_EQ(want[3].first, "2");  // the forwarded message is one part
  EXPECT_EQ(want[4].first, "3");
  for (const auto& [path, type] : want) {
    SCOPED_TRACE(path);
    // Looked up in the raw message, not the structure, so the type compared below comes from the
    // part's own header.
    auto part = PartByPath(kMessage, path);
    ASSERT_TRUE(part) << part.error().Message();
    EXPECT_EQ(part->ContentType, type);
  }
  auto pdf = PartByPath(kMessage, "3");
  ASSERT_TRUE(pdf);
  // The source holds JVBERi0=, so this also shows that Data has the transfer encoding already
  // removed.
  EXPECT_EQ(std::string(pdf->Data.begin(), pdf->Data.end()), "%PDF-");
  // Nothing inside the forwarded message is numbered.
  EXPECT_FALSE(PartByPath(kMessage, "2.1"));
}

}  // namespace
}  // namespace orvesta::mime
