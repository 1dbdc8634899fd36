// Build: a golden message checked line by line, the message read back by
// our own parser, the checks, header forms, folding and the attachment
// rules (names, types, charsets, the 50 MiB limit read without reading
// past it, stream failures).
#include "mime/build.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "mime/header.h"
#include "mime/parse.h"
#include "mime/part.h"
#include "mime/reader.h"
#include "model/errors.h"

namespace orvesta::mime {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Random bytes 16*k, 16*k+1, ... for the k-th call; a fixed "now".
struct FixedSource {
  // Counts the draws across the calls of Get, so a second build with the same FixedSource
  // continues the sequence instead of starting again at zero.
  int calls = 0;
  // The returned functions hold `this`, so the FixedSource must outlive the BuildSource. Draw 1 of
  // 30 bytes, for example, gives 0x10, 0x11 and so on up to 0x2d, which is readable as a boundary
  // once written in hex.
  BuildSource Get() {
    return BuildSource{[this](size_t n) -> Result<std::string> {
                         std::string s(n, '\0');
                         for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(calls * 16 + static_cast<int>(i));
                         ++calls;
                         return s;
                       },
                       [] { return DateTime{true, 1709625600, 123456789, 3600}; }};
  }
};

// Splits at CR LF only, so a bare LF stays inside its line and shows up in a comparison. A tail
// without CR LF gets a nine-character marker, which also counts in length checks on text cut off
// before its last line end. A final CR LF adds no empty entry.
std::vector<std::string> Lines(const std::string& msg) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < msg.size()) {
    size_t end = msg.find("\r\n", start);
    if (end == std::string::npos) {
      out.push_back(msg.substr(start) + "<no CRLF>");
      break;
    }
    out.push_back(msg.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

// Gathers the awkward cases in one message: a name with quotes and a backslash, an address with
// blanks around it, a recipient with a blank address that has to vanish, a name with a comma, and
// a subject that needs both encoding and folding.
BuildInput GoldenInput() {
  BuildInput in;
  in.From = {"Zoë Example", "zoe@example.com"};
  in.To = {{"Bob \"B\" \\ Builder", "bob@example.org"}, {"", "  carol@example.net "}, {"x", ""}};
  in.Cc = {{"Dana, Inc.", "dana@example.com"}};
  in.Bcc = {{"Hidden", "hid@example.com"}};
  in.Subject = "Grüße aus Köln — a long subject line that needs to be folded somewhere along the way";
  in.Text = "Hi,\n\n> quoted line\nSee https://example.com/a?b=1&c=2.\nBye  \n";
  in.InReplyTo = "<orig@example.org>";
  // The first two entries are the same id with and without brackets and must be written once. The
  // third needs trimming and the empty one is dropped, which leaves two ids.
  in.References = {"<root@example.org>", "root@example.org", " <orig@example.org> ", ""};
  in.Date = DateTime{true, 1709625600, 0, 3600};
  in.Attachments.push_back({"report 2024.pdf", "Application/PDF; x=1", OpenBytes(std::string(100, '\xff'))});
  // This attachment has no name, so it is called attachment-2 after its position. Its bytes are
  // plain ASCII, so the declared ISO-8859-1 is left out of the part's header.
  in.Attachments.push_back({"", "text/plain; charset=ISO-8859-1", OpenBytes("plain ascii\n")});
  // No charset is declared here, but the content holds valid non-ASCII UTF-8, so the part must
  // come out with charset=utf-8.
  in.Attachments.push_back({"Übersicht.txt", "text/plain", OpenBytes("caf\xc3\xa9\n")});
  return in;
}

TEST(Build, GoldenMessage) {
  FixedSource src;
  // The order of the random draws is part of what is compared: draw 0 goes to the Message-ID, draw
  // 1 to the outer boundary (starting 1011) and draw 2 to the inner one (starting 2021). An extra
  // or moved draw changes these lines.
  auto r = Build(GoldenInput(), src.Get());
  ASSERT_TRUE(r) << r.error().Message();
  // In the text part, the last of the two blanks after "Bye" becomes =20, since quoted-printable
  // allows no blank at a line's end, and "=" becomes =3D. In the HTML part, a closing "=" marks a
  // soft break. The 100 bytes of 0xff fill one base64 line of 76 characters (57 bytes) and one of
  // 60 (43 bytes, padded with "==").
  const std::vector<std::string> want = {
      "Content-Type: multipart/mixed;",
      " boundary=101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d",
      "Mime-Version: 1.0",
      "User-Agent: Orvesta",
      "References: <root@example.org> <orig@example.org>",
      "In-Reply-To: <orig@example.org>",
      "Message-Id: <CZLNP28WLBF9.2SK3ZITMO7@example.com>",
      "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln_=E2=80=94_a_long_subject_?=",
      " =?utf-8?q?line_that_needs_to_be_folded_somewhere_along_the_way?=",
      "Cc: \"Dana, Inc.\" <dana@example.com>",
      "To: \"Bob \\\"B\\\" \\\\ Builder\" <bob@example.org>, <carol@example.net>",
      "From: =?utf-8?q?Zo=C3=AB_Example?= <zoe@example.com>",
      "Date: Tue, 05 Mar 2024 09:00:00 +0100",
      "",
      "--101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d",
      "Content-Type: multipart/alternative;",
      " boundary=202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d",
      "",
      "--202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d",
      "Content-Transfer-Encoding: quoted-printable",
      "Content-Disposition: inline",
      "Content-Type: text/plain; charset=utf-8",
      "",
      "Hi,",
      "",
      "> quoted line",
      "See https://example.com/a?b=3D1&c=3D2.",
      "Bye =20",
      "",
      "--202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d",
      "Content-Transfer-Encoding: quoted-printable",
      "Content-Disposition: inline",
      "Content-Type: text/html; charset=utf-8",
      "",
      "<p>Hi,</p>",
      "<blockquote><p>quoted line</p>",
      "</blockquote>",
      "<p>See <a href=3D\"https://example.com/a?b=3D1&amp;c=3D2\">https://example.co=",
      "m/a?b=3D1&amp;c=3D2</a>.<br>Bye  </p>",
      "",
      "--202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d--",
      "",
      "--101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d",
      "Content-Transfer-Encoding: base64",
      "Content-Disposition: attachment; filename=\"report 2024.pdf\"",
      "Content-Type: application/pdf; name=\"report 2024.pdf\"",
      "",
      "////////////////////////////////////////////////////////////////////////////",
      "/////////////////////////////////////////////////////////w==",
      "--101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d",
      "Content-Transfer-Encoding: base64",
      "Content-Disposition: attachment; filename=attachment-2",
      "Content-Type: text/plain; name=attachment-2",
      "",
      "cGxhaW4gYXNjaWkK",
      "--101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d",
      "Content-Transfer-Encoding: base64",
      "Content-Disposition: attachment; filename=\"=?utf-8?q?=C3=9Cbersicht.txt?=\"",
      "Content-Type: text/plain; charset=utf-8;",
      " name=\"=?utf-8?q?=C3=9Cbersicht.txt?=\"",
      "",
      "Y2Fmw6kK",
      "--101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d--",
  };
  std::vector<std::string> got = Lines(r->Bytes);
  // Runs to the longer of the two lists, so a missing or surplus line is reported with its number
  // instead of being read out of range. EXPECT keeps going, so one run shows all the differences.
  for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    EXPECT_EQ(i < got.size() ? got[i] : "<missing>", i < want.size() ? want[i] : "<extra>") << "line " << i + 1;
  }
  EXPECT_EQ(r->MessageID, "CZLNP28WLBF9.2SK3ZITMO7@example.com");
  // Bcc is checked but not written without IncludeBcc.
  EXPECT_EQ(r->Bytes.find("hid@example.com"), std::string::npos);
}

TEST(Build, ParsesBackToTheSameFields) {
  BuildInput in = GoldenInput();
  in.IncludeBcc = true;
  // Mixes CR LF and bare LF, puts a blank before a line end and adds a run of 200 characters with
  // no place to break, so the quoted-printable writer has to use =20, =3D and soft breaks
  // together.
  in.Text = "Line one\r\nLine two with trailing blank \nand a very long line " + std::string(200, 'x') +
            " that needs soft breaks, ünïcödé and = signs\n";
  auto r = Build(in);
  ASSERT_TRUE(r) << r.error().Message();
  auto p = Parse(r->Bytes);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_THAT(p->Warnings, ElementsAre());
  EXPECT_EQ(p->Subject, in.Subject);
  EXPECT_THAT(p->From, ElementsAre(model::Address{"Zoë Example", "zoe@example.com"}));
  // Two recipients come back from three given: the entry with the blank address is gone, and the
  // blanks around the second address are trimmed.
  EXPECT_THAT(p->To, ElementsAre(model::Address{"Bob \"B\" \\ Builder", "bob@example.org"},
                                 model::Address{"", "carol@example.net"}));
  EXPECT_THAT(p->Cc, ElementsAre(model::Address{"Dana, Inc.", "dana@example.com"}));
  EXPECT_THAT(p->Bcc, ElementsAre(model::Address{"Hidden", "hid@example.com"}));
  EXPECT_EQ(p->Date.unix_seconds, 1709625600);
  EXPECT_EQ(p->Date.offset_seconds, 3600);
  EXPECT_EQ(p->MessageID, r->MessageID);
  EXPECT_EQ(p->InReplyTo, "orig@example.org");
  EXPECT_THAT(p->References, ElementsAre("root@example.org", "orig@example.org"));
  // The input mixes line ends while the message holds CR LF only, so the expected text goes
  // through crlf first. That leaves existing CR LF pairs alone and converts the bare LFs.
  EXPECT_EQ(p->Text, crlf(in.Text));
  EXPECT_THAT(p->HTML, HasSubstr("<p>Line one<br>Line two with trailing blank <br>and a very long line xxx"));
  ASSERT_EQ(p->Attachments.size(), 3u);
  // Part 1 is the multipart/alternative, so attachments are numbered from 2 on: the PDF is part 2
  // and the third attachment is part 4.
  EXPECT_EQ(p->Attachments[0].Part, "2");
  EXPECT_EQ(p->Attachments[0].Filename, "report 2024.pdf");
  EXPECT_EQ(p->Attachments[0].ContentType, "application/pdf");
  EXPECT_EQ(p->Attachments[0].Disposition, "attachment");
  EXPECT_EQ(p->Attachments[0].Encoding, "base64");
  EXPECT_EQ(p->Attachments[1].Filename, "attachment-2");
  EXPECT_EQ(p->Attachments[2].Filename, "Übersicht.txt");
  auto pdf = PartByPath(r->Bytes, "2");
  ASSERT_TRUE(pdf) << pdf.error().Message();
  EXPECT_EQ(pdf->Data, std::string(100, '\xff'));
  auto txt = PartByPath(r->Bytes, "4");
  ASSERT_TRUE(txt);
  EXPECT_EQ(txt->Data, "caf\xc3\xa9\n");
  // GoldenInput declares no charset for this file, so the value can only have come from looking at
  // its bytes.
  EXPECT_EQ(txt->Params["charset"], "utf-8");

  // The fixed tree: the text at 1.1 and the HTML at 1.2 inside the alternative.
  auto text = PartByPath(r->Bytes, "1.1");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->ContentType, "text/plain");
  auto html = PartByPath(r->Bytes, "1.2");
  ASSERT_TRUE(html);
  EXPECT_EQ(html->ContentType, "text/html");
}

TEST(Build, EveryLineEndsInCRLFAndStaysShort) {
  BuildInput in = GoldenInput();
  in.Subject = std::string(3000, 'S');  // no blank at all: hard breaks
  in.Text = "bare\rcr and lf\nonly\n" + std::string(5000, 'y');
  // The name is two words of 120 characters, so the single blank between them is the one natural
  // place to fold. It must read back as exactly one blank.
  in.To.push_back({std::string(120, 'n') + " " + std::string(120, 'm'), "long@example.com"});
  in.References.clear();
  for (int i = 0; i < 40; ++i) in.References.push_back("id" + std::to_string(i) + "@example.com");
  auto r = Build(in);
  ASSERT_TRUE(r) << r.error().Message();
  const std::string& m = r->Bytes;
  for (size_t i = 0; i < m.size(); ++i) {
    // Checking both directions, LF after CR here and CR before LF below, catches a bare character
    // of either kind, including one at the very start or end of the message.
    if (m[i] == '\n') {
      ASSERT_TRUE(i > 0 && m[i - 1] == '\r') << "bare LF at " << i;
    }
    if (m[i] == '\r') {
      ASSERT_TRUE(i + 1 < m.size() && m[i + 1] == '\n') << "bare CR at " << i;
    }
  }
  // The first blank line ends the message header. The slice before it lacks its last CR LF, so
  // Lines adds its marker to the last header line; adding 4 skips the blank line and starts the
  // body.
  size_t body = m.find("\r\n\r\n");
  // 998 characters without the CR LF is the hard limit of RFC 5322. The looser bound is needed
  // here because the subject has no blank where it could fold.
  for (const auto& line : Lines(m.substr(0, body))) EXPECT_LE(line.size(), 998u) << line.substr(0, 40);
  // Body lines (boundaries, part headers, quoted-printable, base64) stay within 76.
  for (const auto& line : Lines(m.substr(body + 4))) EXPECT_LE(line.size(), 76u) << line;
  // Folded lines of a field with blanks stay within 76 characters.
  for (const auto& line : Lines(m)) {
    // Picks the References field and its continuation lines, which start with a blank and the next
    // bracketed id. The long Subject lines are left out on purpose, as they cannot meet 76.
    if (line.starts_with("References:") || line.starts_with(" <id")) {
      EXPECT_LE(line.size(), 76u) << line;
    }
  }
  auto p = Parse(m);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->References.size(), 40u);
  EXPECT_EQ(p->To.back().Name, std::string(120, 'n') + " " + std::string(120, 'm'));
  EXPECT_EQ(p->Text, crlf(in.Text));  // the lone CR survives as =0D
  // The subject's 3000 characters come back with one inserted blank per hard break.
  std::string subject = p->Subject;
  // Removing every blank is a fair comparison only because the subject given has none of its own;
  // a subject with words would need another check.
  std::erase(subject, ' ');
  EXPECT_EQ(subject, in.Subject);
}

// A long display name written with the hard break of long lines used to
// put a blank between a backslash and its quote, so the built message read
// back with more recipients than given, chosen by whoever wrote the name.
TEST(Build, LongDisplayNamesReadBackAsGiven) {
  // Holds a backslash, a quote, an address in angle brackets and a comma, the characters that
  // could end a quoted name and start another recipient. It is 23 characters long.
  const std::string pattern = "ab\\\"c<x@evil.example>,\"";
  // Stepping the length by one moves the end of the name through each position of the pattern. For
  // example, 900 is 39 patterns plus 3 characters, so that name ends right after a backslash, and
  // 901 ends after the quote.
  for (size_t len = 900; len <= 1100; ++len) {
    std::string name;
    while (name.size() < len) name += pattern;
    name.resize(len);
    BuildInput in;
    in.From = {name, "me@example.com"};
    in.To = {{name, "victim@example.com"}};
    // The extra "x" shifts the pattern by one position against the To field. The second Cc entry
    // shows that the address after a long name is still read as its own recipient.
    in.Cc = {{"x" + name, "cc@example.com"}, {"", "second@example.com"}};
    auto r = Build(in);
    ASSERT_TRUE(r) << len << ": " << r.error().Message();
    auto p = Parse(r->Bytes);
    ASSERT_TRUE(p) << len;
    ASSERT_EQ(p->To.size(), 1u) << len;
    EXPECT_EQ(p->To[0].Name, name) << len;
    EXPECT_EQ(p->To[0].Addr, "victim@example.com") << len;
    ASSERT_EQ(p->Cc.size(), 2u) << len;
    EXPECT_EQ(p->Cc[0].Name, "x" + name) << len;
    EXPECT_EQ(p->Cc[1].Addr, "second@example.com") << len;
    ASSERT_EQ(p->From.size(), 1u) << len;
    EXPECT_EQ(p->From[0].Name, name) << len;
    // The text after << is evaluated only when the check fails, that is when Warnings has an
    // element, so reading index 0 is valid there.
    EXPECT_TRUE(p->Warnings.empty()) << len << ": " << p->Warnings[0];
    const std::string header = r->Bytes.substr(0, r->Bytes.find("\r\n\r\n"));
    // ASSERT stops at the first long line; with 201 lengths in the loop, EXPECT could flood the
    // output. The limit of 78 holds although the name has no blank to fold at.
    for (const auto& line : Lines(header)) ASSERT_LE(line.size(), 78u) << len << ": " << line;
  }
}

// Header lines stay within 78 characters wherever a blank allows a fold;
// ids are written once in angle brackets however they are given.
TEST(Build, HeaderLinesAndIds) {
  BuildInput in;
  in.From = {"me", "me@example.com"};
  in.To = {{"", "to@example.com"}};
  // Has a 200-character word but also non-ASCII letters. Unlike the plain 3000-character subject
  // above, it has to meet 78 per line and still read back without inserted blanks.
  in.Subject = "Réunion: " + std::string(200, 'x') + " ünd " + std::string(40, 'y');
  in.InReplyTo = " <p@x.example> ";
  in.References = {" <r@x.example> "};
  in.MessageID = "\t<m@x.example>";
  // This name is written in the attachment's part header, which lies after the first blank line,
  // so the length check below does not cover it. What is checked is that the name comes back
  // whole.
  in.Attachments.push_back({std::string(1200, 'f') + ".pdf", "application/pdf", OpenBytes("%PDF")});
  auto r = Build(in);
  ASSERT_TRUE(r) << r.error().Message();
  const std::string header = r->Bytes.substr(0, r->Bytes.find("\r\n\r\n"));
  for (const auto& line : Lines(header)) EXPECT_LE(line.size(), 78u) << line;
  EXPECT_THAT(Lines(header), ::testing::Contains("In-Reply-To: <p@x.example>"));
  EXPECT_THAT(Lines(header), ::testing::Contains("References: <r@x.example>"));
  EXPECT_EQ(r->MessageID, "m@x.example");
  auto p = Parse(r->Bytes);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Subject, in.Subject);
  EXPECT_EQ(p->InReplyTo, "p@x.example");
  ASSERT_EQ(p->Attachments.size(), 1u);
  EXPECT_EQ(p->Attachments[0].Filename, in.Attachments[0].Filename) << "a long name is never broken";
  // An In-Reply-To of nothing but blanks and brackets writes no field.
  in.InReplyTo = " <> ";
  auto none = Build(in);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Bytes.find("In-Reply-To"), std::string::npos);
}

TEST(Build, ACraftedDisplayNameAddsNoRecipient) {
  BuildInput in;
  in.From = {"me", "me@example.com"};
  // Three ways to break out of a quoted name: a plain quote, a backslash before a quote, and a
  // quote in a name with non-ASCII letters, which is written in encoded form instead of as a
  // quoted string.
  in.To = {{"Eve\", <evil@attacker.example>, \"", "victim@example.com"},
           {"\\\", evil2@attacker.example", "v2@example.com"},
           {"Ünï\", <evil3@attacker.example>", "v3@example.com"}};
  auto r = Build(in);
  ASSERT_TRUE(r);
  auto p = Parse(r->Bytes);
  ASSERT_TRUE(p);
  // The count shows that no recipient was added; the comparisons below also show that the names
  // were kept as given and not cut or cleaned up.
  ASSERT_EQ(p->To.size(), 3u);
  EXPECT_EQ(p->To[0], in.To[0]);
  EXPECT_EQ(p->To[1], in.To[1]);
  EXPECT_EQ(p->To[2], in.To[2]);
}

TEST(Build, HeaderFieldRules) {
  FixedSource src;
  BuildInput in;
  in.From = {"", "me@example.com"};
  in.MessageID = "  <abc@example.com>  ";
  in.Bcc = {{"", "b@example.com"}};
  auto r = Build(in, src.Get());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->MessageID, "abc@example.com");
  // Adding 2 keeps the CR LF of the last field, so the patterns below can match a whole line from
  // the CR LF before it to the one after it, even for the final Date line.
  std::string head = r->Bytes.substr(0, r->Bytes.find("\r\n\r\n") + 2);
  EXPECT_THAT(head, HasSubstr("\r\nMessage-Id: <abc@example.com>\r\n"));
  // A missing subject still writes an empty field, while the recipient and reference fields are
  // left out when they have nothing to write.
  EXPECT_THAT(head, HasSubstr("\r\nSubject: \r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nUser-Agent: Orvesta\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nFrom: <me@example.com>\r\n"));
  // No Date is set in the input, so this value comes from the Now function of the source:
  // 1709625600 is 08:00 UTC, shown as 09:00 at an offset of 3600 seconds.
  EXPECT_THAT(head, ::testing::EndsWith("\r\nDate: Tue, 05 Mar 2024 09:00:00 +0100\r\n"));
  for (const char* absent : {"\r\nTo:", "\r\nCc:", "\r\nBcc:", "\r\nIn-Reply-To:", "\r\nReferences:"}) {
    EXPECT_EQ(head.find(absent), std::string::npos) << absent;
  }
  // A message without attachments and text still has both alternatives;
  // the HTML part is empty.
  EXPECT_THAT(r->Bytes, HasSubstr("Content-Type: text/html; charset=utf-8\r\n\r\n\r\n--"));

  in.IncludeBcc = true;
  in.UserAgent = "Other/2";
  r = Build(in, src.Get());
  ASSERT_TRUE(r);
  EXPECT_THAT(r->Bytes, HasSubstr("\r\nBcc: <b@example.com>\r\n"));
  EXPECT_THAT(r->Bytes, HasSubstr("\r\nUser-Agent: Other/2\r\n"));

  // Generated ids take the host after the sender's last "@", else localhost.
  struct {
    const char* from;
    const char* host;
  } hosts[] = {{"a@b@mail.example.org", "@mail.example.org"}, {"nobody@", "@localhost"}, {"nobody", "@localhost"}};
  // These builds use the system source, so the first part of the id differs from run to run and
  // just the ending is compared. An address that ends in "@" has an empty host and falls back to
  // localhost like one without "@".
  for (const auto& h : hosts) {
    BuildInput g;
    g.From = {"", h.from};
    auto built = Build(g);
    ASSERT_TRUE(built) << h.from << ": " << built.error().Message();
    EXPECT_TRUE(built->MessageID.ends_with(h.host)) << built->MessageID;
    EXPECT_THAT(built->Bytes, HasSubstr("\r\nMessage-Id: <" + built->MessageID + ">\r\n"));
  }
  BuildInput bad;
  // The blank in the host ends up in the generated Message-ID, which then cannot be read back. The
  // sender's syntax is not checked beforehand, so this surfaces as an internal error and not as
  // invalidInput.
  bad.From = {"", "x@exa mple"};
  auto failed = Build(bad);
  ASSERT_FALSE(failed);
  auto me = model::AsMailError(failed.error());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->Code, "internal");
  EXPECT_THAT(me->Message, ::testing::StartsWith("read Message-ID: "));
}

TEST(Build, ChecksComeFirst) {
  // Each edit breaks one rule of an otherwise valid input. A sender of a no-break space and CR LF
  // is reported as missing, so the blank check comes before the line break check. In-Reply-To and
  // Message-ID errors are filed under "references", and attachments are counted from 1 in
  // messages.
  struct Case {
    const char* name;
    std::function<void(BuildInput&)> edit;
    const char* field;
    const char* message;
  } cases[] = {
      {"blank sender", [](BuildInput& in) { in.From.Addr = " \u00a0\r\n"; }, "from", "sender address is required"},
      {"sender name", [](BuildInput& in) { in.From.Name = "a\nb"; }, "from", "address contains a line break"},
      {"to", [](BuildInput& in) { in.To = {{"", "a@b.c\r"}}; }, "to", "address contains a line break"},
      {"cc", [](BuildInput& in) { in.Cc = {{"x\ry", "a@b.c"}}; }, "cc", "address contains a line break"},
      {"bcc without IncludeBcc", [](BuildInput& in) { in.Bcc = {{"", "a@b.c\n"}}; }, "bcc",
       "address contains a line break"},
      {"subject", [](BuildInput& in) { in.Subject = "a\r\nBcc: x@y.z"; }, "subject", "subject contains a line break"},
      {"in-reply-to", [](BuildInput& in) { in.InReplyTo = "a@b\n"; }, "references", "message id contains a line break"},
      {"message-id", [](BuildInput& in) { in.MessageID = "a@b\r"; }, "references", "message id contains a line break"},
      {"references", [](BuildInput& in) { in.References = {"ok@x", "a\n@b"}; }, "references",
       "message id contains a line break"},
      {"user agent", [](BuildInput& in) { in.UserAgent = "x\ny"; }, "userAgent", "user agent contains a line break"},
      {"attachment name", [](BuildInput& in) { in.Attachments = {{"a\n.txt", "", OpenBytes("")}}; }, "attachments",
       "attachment name contains a line break"},
      {"attachment type", [](BuildInput& in) { in.Attachments = {{"a", "text/plain\r\n", OpenBytes("")}}; },
       "attachments", "attachment name contains a line break"},
      {"no reader", [](BuildInput& in) { in.Attachments = {{"a", "", OpenBytes("")}, {"b", "", nullptr}}; },
       "attachments", "attachment 2 has no reader"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildInput in;
    in.From = {"Me", "me@example.com"};
    c.edit(in);
    auto r = Build(in);
    ASSERT_FALSE(r);
    auto me = model::AsMailError(r.error());
    ASSERT_TRUE(me);
    EXPECT_EQ(me->Code, "invalidInput");
    EXPECT_EQ(me->Field, c.field);
    EXPECT_EQ(me->Message, c.message);
    EXPECT_FALSE(me->Retryable);
  }
}

// A stream of `size` bytes that counts what it gave.
struct Counting {
  // These counters live outside the reader because Build receives the reader as a unique_ptr; the
  // test can still look at them after the reader is gone.
  size_t size = 0;
  size_t given = 0;
  bool closed = false;
  Error fail_with;  // returned by Read when set
};

class CountingReader final : public AttachmentReader {
 public:
  // The pointer is borrowed: the Counting object must live until Build has finished with the
  // stream.
  explicit CountingReader(Counting* c) : c_(c) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (c_->fail_with) return Fail(c_->fail_with);
    // `given` never exceeds `size`, so the subtraction cannot wrap. Once they are equal n becomes
    // 0, which is how a reader signals the end of the stream.
    n = std::min(n, c_->size - c_->given);
    std::fill_n(buf, n, 'a');
    c_->given += n;
    return n;
  }
  Status Close() override {
    c_->closed = true;
    return {};
  }

 private:
  Counting* c_;
};

AttachmentOpener OpenCounting(Counting* c) {
  return [c]() -> Result<std::unique_ptr<AttachmentReader>> { return std::make_unique<CountingReader>(c); };
}

TEST(Build, AttachmentLimitIsReadWithoutReadingPastIt) {
  constexpr size_t kMax = static_cast<size_t>(kMaxAttachmentBytes);
  // The limit is 52428800 bytes over both streams together. The first case lands exactly on it,
  // the second one byte above, and in the third the second stream alone is twice the limit. A text
  // type is included because its content also has to be examined for the charset.
  struct Case {
    const char* name;
    size_t first, second;
    const char* type;
    bool ok;
  } cases[] = {
      {"exactly 50 MiB in two", kMax - 1000, 1000, "application/octet-stream", true},
      {"one byte more, text", kMax - 1000, 1001, "text/plain", false},
      {"far too large", 10, kMax * 2, "image/png", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Counting a{c.first}, b{c.second};
    BuildInput in;
    in.From = {"", "me@example.com"};
    in.Attachments = {{"a.bin", c.type, OpenCounting(&a)}, {"b.bin", c.type, OpenCounting(&b)}};
    auto r = Build(in);
    // Both streams must be closed whether the build succeeds or fails, including the one in which
    // the limit was passed.
    EXPECT_TRUE(a.closed);
    EXPECT_TRUE(b.closed);
    // One byte beyond the limit is needed to tell "exactly full" from "too large". In the third
    // case that means 10 bytes from the first stream and no more than 52428791 from the second,
    // although it offers far more.
    EXPECT_LE(a.given + b.given, kMax + 1);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(b.given, c.second);
    } else {
      ASSERT_FALSE(r);
      auto me = model::AsMailError(r.error());
      ASSERT_TRUE(me);
      EXPECT_EQ(me->Code, "tooLarge");
      EXPECT_EQ(me->Message, "attachments exceed 50 MiB");
      EXPECT_EQ(a.given + b.given, kMax + 1);
    }
  }
}

TEST(Build, AttachmentTypesNamesAndCharsets) {
  struct Case {
    const char* filename;
    const char* type;
    std::string content;
    // Holds just the first line of the field. For the long name this ends at the semicolon,
    // because the name parameter is folded onto the lines that follow.
    const char* want_type;  // the Content-Type line of the part
  } cases[] = {
      {"  ", "text", "x", "Content-Type: application/octet-stream; name=attachment-1"},
      {"a.bin", "not a type at all", "x", "Content-Type: application/octet-stream; name=a.bin"},
      {"a.bin", "", "x", "Content-Type: application/octet-stream; name=a.bin"},
      {"a.txt", " TEXT/Plain; charset=\"iso-8859-1\"; format=flowed", "ascii only",
       "Content-Type: text/plain; name=a.txt"},
      {"a.txt", "text/plain; charset=iso-8859-1", "caf\xc3\xa9", "Content-Type: text/plain; charset=utf-8; name=a.txt"},
      {"a.txt", "text/plain; charset=US-ASCII", "caf\xe9", "Content-Type: text/plain; charset=us-ascii; name=a.txt"},
      {"a.txt", "text/plain; charset=windows-1252", "caf\xe9", "Content-Type: text/plain; name=a.txt"},
      {"a \"b\".txt", "text/csv", "1,2", "Content-Type: text/csv; name=\"a \\\"b\\\".txt\""},
      {"Überlange Dateibezeichnung für den Quartalsbericht des Jahres 2024 – endgültige Fassung.pdf",
       "application/pdf", "%PDF", "Content-Type: application/pdf;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    BuildInput in;
    in.From = {"", "me@example.com"};
    in.Attachments = {{c.filename, c.type, OpenBytes(c.content)}};
    auto r = Build(in);
    ASSERT_TRUE(r) << r.error().Message();
    // The CR LF on both sides forces a match of the complete line, so a leftover parameter such as
    // format=flowed would fail the check.
    EXPECT_THAT(r->Bytes, HasSubstr("\r\n" + std::string(c.want_type) + "\r\n"));
    auto part = PartByPath(r->Bytes, "2");
    ASSERT_TRUE(part) << part.error().Message();
    // The reader converts a declared charset (us-ascii reads as windows-1252).
    EXPECT_EQ(part->Data, std::string(c.want_type).find("us-ascii") != std::string::npos ? "caf\xc3\xa9" : c.content);
    // A name made of blanks is replaced by one built from the attachment's position. Other names
    // must survive quoting, encoding and folding unchanged.
    EXPECT_EQ(part->Filename, std::string(TrimSpace(c.filename)).empty() ? "attachment-1" : std::string(c.filename));
  }
}

TEST(Build, AttachmentStreamFailures) {
  BuildInput in;
  in.From = {"", "me@example.com"};
  in.Attachments = {{"gone.pdf", "", []() -> Result<std::unique_ptr<AttachmentReader>> {
                       return Fail(NewErr("no such file"));
                     }}};
  auto r = Build(in);
  ASSERT_FALSE(r);
  auto me = model::AsMailError(r.error());
  ASSERT_TRUE(me);
  // Failing to open a stream gives notFound, whereas an error while reading an opened one, tested
  // below, gives internal. Both messages name the attachment.
  EXPECT_EQ(me->Code, "notFound");
  EXPECT_EQ(me->Message, "open attachment gone.pdf: no such file");

  // Runs with a binary and a text type, since both must report a read error in the same way and
  // close the stream after it.
  for (const char* type : {"application/pdf", "text/plain"}) {
    Counting c{10, 0, false, NewErr("disk on fire")};
    in.Attachments = {{"x.bin", type, OpenCounting(&c)}};
    r = Build(in);
    ASSERT_FALSE(r);
    me = model::AsMailError(r.error());
    ASSERT_TRUE(me);
    EXPECT_EQ(me->Code, "internal");
    EXPECT_EQ(me->Message, "read attachment x.bin: disk on fire");
    EXPECT_TRUE(c.closed);
  }

  // A stream error that already is a MailError comes back unchanged.
  Error stored = model::NewError(model::CodeNotFound, "part \"3\" not found");
  Counting c{10, 0, false, stored};
  in.Attachments = {{"x.bin", "", OpenCounting(&c)}};
  r = Build(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(model::AsMailError(r.error()), model::AsMailError(stored));
}

TEST(Build, RandomSourceFailure) {
  BuildInput in;
  in.From = {"", "me@example.com"};
  // With no Message-ID given, the id is the first thing to need random bytes, so its error
  // appears. Once an id is supplied below, the same failure shows up at the next draw, under
  // "create message".
  BuildSource src{[](size_t) -> Result<std::string> { return Fail(NewErr("no entropy")); },
                  [] { return DateTime{true, 0, 0, 0}; }};
  auto r = Build(in, src);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "generate Message-ID: no entropy");
  in.MessageID = "given@example.com";
  r = Build(in, src);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "create message: no entropy");
}

TEST(Build, Helpers) {
  struct {
    const char* in;
    const char* out;
  } crlfs[] = {{"", ""}, {"no breaks\r", "no breaks\r"}, {"a\nb", "a\r\nb"}, {"a\r\nb\n", "a\r\nb\r\n"},
               {"a\rb\n", "a\rb\r\n"}};
  // A CR without LF is left alone even when the text has an LF elsewhere: "a\rb\n" gains a CR only
  // before the LF.
  for (const auto& c : crlfs) EXPECT_EQ(crlf(c.in), c.out) << Quote(c.in);

  struct {
    const char* content;
    const char* declared;
    const char* want;
  } charsets[] = {{"ascii", "iso-8859-1", ""}, {"ascii", "UTF-8", "utf-8"}, {"ascii", "", ""},
                  {"\xc3\xa9", "iso-8859-1", "utf-8"}, {"\xe9", "utf-8", "utf-8"}, {"\xe9", "US-ASCII", "us-ascii"},
                  {"\xe9", "koi8-r", ""}};
  // ASCII content keeps a charset only if it is declared as UTF-8, and valid non-ASCII UTF-8
  // overrides a declared iso-8859-1. The byte 0xe9 alone is not valid UTF-8, so there a declared
  // utf-8 or us-ascii is kept in lower case and koi8-r is dropped.
  for (const auto& c : charsets) EXPECT_EQ(textCharset(c.content, c.declared), c.want) << Quote(c.content);

  EXPECT_THAT(toMailAddrs({{" A ", " a@x "}, {"B", " \t"}, {"", "c@x"}}),
              ElementsAre(model::Address{"A", "a@x"}, model::Address{"", "c@x"}));

  // A negative offset with half an hour: 12600 seconds before midnight UTC falls on the previous
  // day at 20:30 and has to print as -0330, with weekday, month and year stepping back as well.
  EXPECT_EQ(FormatRFC5322Date(DateTime{true, 0, 0, -(3 * 3600 + 30 * 60)}), "Wed, 31 Dec 1969 20:30:00 -0330");
  // 2000 is divisible by 400 and so is a leap year despite being a century year, which makes 29
  // February a good check of the calendar arithmetic.
  EXPECT_EQ(FormatRFC5322Date(DateTime{true, 951782400, 0, 0}), "Tue, 29 Feb 2000 00:00:00 +0000");
}

}  // namespace
}  // namespace orvesta::mime
