// Fetching summaries, flags and parts, and body-structure analysis, against
// scripted replies and against Dovecot.
#include "imapx/fetch.h"

#include <map>

#include <gtest/gtest.h>

#include "base/text.h"
#include "fixtures/mail_servers.h"
#include "imapx/bodystructure.h"
#include "imapx/errors.h"
#include "imapx/ops_test_util.h"
#include "imapx/parser.h"
#include "mime/parse.h"
#include "model/errors.h"

namespace orvesta::imapx {
namespace {

using testing::FakeImap;
namespace fx = orvesta::fixtures;

// Exercises summary, flag and part fetching and the choice of text, HTML and listed parts from a
// body structure. The scripted tests pick a reply by matching the command text and then check both
// the result and the commands sent; "$T" stands where the reply needs the command's tag. The live
// tests seed a Dovecot mailbox or append a message, select INBOX, and feed what one call returns
// into the next, for instance part numbers from Analyze into FetchPart. Several tests end with a
// further command on the same client, because a fetch must leave no reply bytes behind.
std::string FetchLines(int n) {
  std::string out;
  for (int i = 1; i <= n; i++) {
    // The UID is the sequence number plus 100, so a mix-up of the two shows: message 250 must come
    // back as UID 350.
    out += fmt::format(
        "* {} FETCH (UID {} FLAGS (\\Seen) INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" RFC822.SIZE 10 "
        "ENVELOPE (NIL \"s\" NIL NIL NIL NIL NIL NIL NIL NIL) BODYSTRUCTURE (\"TEXT\" \"PLAIN\" NIL NIL NIL "
        "\"7BIT\" 10 1))\r\n",
        i, i + 100);
  }
  return out;
}

TEST(Fetch, SummariesInBatches) {
  // 250 messages leave a partial last batch, 200 divide evenly and must not be followed by an
  // empty batch, and 0 must not reach the callback at all. With fail_first the callback refuses
  // its first batch, so one batch of 100 is all that is recorded.
  struct Case {
    int messages;
    std::vector<size_t> batches;
    bool fail_first = false;
  } cases[] = {{250, {100, 100, 50}}, {200, {100, 100}}, {250, {100}, true}, {0, {}}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.messages);
    FakeImap srv("IMAP4rev1", [&](const std::string& cmd) -> std::string {
      if (cmd.starts_with("UID FETCH")) {
        // An unsolicited flag change of another message is no summary.
        return FetchLines(tc.messages) + "* 900 FETCH (FLAGS (\\Deleted))\r\n$T OK done\r\n";
      }
      return "";
    });
    auto c = srv.Connect();
    ASSERT_TRUE(c);
    std::vector<size_t> got;
    uint32_t last_uid = 0;
    // A batch size of 0 selects the default of 100, and Range(1, 0) is the open set 1:*. The
    // callback reads front and back unchecked, which relies on batches not being empty.
    Status st = FetchSummaries(Context(), *c, NumSet::Range(1, 0), true, 0, [&](std::vector<Summary> b) -> Status {
      got.push_back(b.size());
      last_uid = b.back().UID;
      EXPECT_EQ(b.front().Flags, std::vector<std::string>{"\\Seen"});
      // The callback would fail on every call, so a single entry in got shows that delivery
      // stopped after the first error.
      if (tc.fail_first) return Fail(NewErr("store full"));
      return {};
    });
    EXPECT_EQ(got, tc.batches);
    // The callback's error must come back with its own message, although the server finished the
    // command with OK.
    if (tc.fail_first) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), "store full");
    } else {
      EXPECT_TRUE(st);
      if (tc.messages) {
        EXPECT_EQ(last_uid, static_cast<uint32_t>(100 + tc.messages));
      }
    }
    // The answer was read to its end: the connection carries the next command.
    EXPECT_EQ(c->PendingCount(), 0u);
    EXPECT_TRUE(c->Noop(Context()));
  }
  // A fresh server, so that its command list starts empty and can prove at the end that none of
  // these calls sent anything.
  FakeImap srv("IMAP4rev1", [](const std::string&) { return std::string(); });
  auto c = srv.Connect();
  ASSERT_TRUE(c);
  int calls = 0;
  EXPECT_TRUE(FetchSummaries(Context(), *c, NumSet(), true, 100, [&](std::vector<Summary>) -> Status {
    calls++;
    return {};
  }));
  EXPECT_EQ(calls, 0);
  auto flags = FetchFlags(Context(), *c, NumSet(), 0);
  ASSERT_TRUE(flags);
  EXPECT_TRUE(flags->empty());
  // UID 0 names no message, so the answer is the not-found error without asking the server.
  auto raw = FetchRaw(Context(), *c, 0);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().Message(), "message 0 is no longer on the server");
  EXPECT_TRUE(srv.Commands().empty());
}

TEST(Fetch, FlagsAndModSeq) {
  // Both fetches get the same reply; its second message has no MODSEQ and must still be returned
  // as an item.
  FakeImap srv("CONDSTORE", [](const std::string& cmd) -> std::string {
    if (cmd.starts_with("UID FETCH")) {
      return "* 1 FETCH (UID 5 FLAGS (\\Seen) MODSEQ (12))\r\n* 2 FETCH (UID 6 FLAGS ())\r\n$T OK done\r\n";
    }
    return "";
  });
  auto c = srv.Connect();
  ASSERT_TRUE(c);
  auto r = FetchFlags(Context(), *c, NumSet::Range(5, 6), 0);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].ModSeq, 12u);
  EXPECT_EQ((*r)[1].UID, 6u);
  // A mod-sequence above 0 changes the command in two places: MODSEQ joins the requested items and
  // CHANGEDSINCE follows them as a modifier.
  r = FetchFlags(Context(), *c, NumSet::Range(5, 6), 9);
  ASSERT_TRUE(r);
  auto cmds = srv.Commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0], "UID FETCH 5:6 (UID FLAGS)");
  EXPECT_EQ(cmds[1], "UID FETCH 5:6 (UID FLAGS MODSEQ) (CHANGEDSINCE 9)");
}

TEST(Fetch, ParsePart) {
  struct Case {
    const char* in;
    std::vector<uint32_t> want;  // empty: fails
    const char* msg = "";
  } cases[] = {
      {" 1.2 ", {1, 2}},
      {"+2", {2}},
      {"3", {3}},
      {"1..2", {}, "invalid MIME part \"1..2\""},
      {"0", {}, "invalid MIME part \"0\""},
      {"1.a", {}, "invalid MIME part \"1.a\""},
      {"1.x", {}, "invalid MIME part \"1.x\""},
      {"-1", {}, "invalid MIME part \"-1\""},
      {"1]", {}, "invalid MIME part \"1]\""},
      {"99999999999", {}, "invalid MIME part \"99999999999\""},
      {"  ", {}, "empty MIME part"},
  };
  // Blanks around the path and a plus sign before a number are accepted, so "+2" gives 2. Refused
  // are 0, signs below zero, empty or non-numeric steps, and 99999999999, which exceeds the
  // uint32_t limit of 4294967295. The error quotes the path, except for a blank one, which has its
  // own message.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto r = parsePart(tc.in);
    if (tc.want.empty()) {
      ASSERT_FALSE(r);
      // A bad path is reported as invalid input on the field "part", so a caller can tell it from
      // a server error.
      auto me = model::AsMailError(r.error());
      ASSERT_TRUE(me);
      EXPECT_EQ(me->Code, model::CodeInvalidInput);
      EXPECT_EQ(me->Field, "part");
      EXPECT_EQ(me->Message, tc.msg);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, tc.want);
    }
  }
  EXPECT_EQ(SectionPath({}), "1");
  EXPECT_EQ(SectionPath({2, 1, 3}), "2.1.3");
}

TEST(Fetch, PartFallbacks) {
  // The order of the checks matters: the command for UID 8 also asks for [1.MIME], so it has to be
  // caught first or it would get the NO meant for UID 7. The blank after the 8 keeps longer UIDs
  // such as 80 from matching.
  FakeImap srv("IMAP4rev1", [](const std::string& cmd) -> std::string {
    if (cmd.find("UID FETCH 8 ") != std::string::npos) return "$T OK gone\r\n";
    if (cmd.find("[1.MIME]") != std::string::npos) return "$T NO no such part\r\n";
    if (cmd.find("[HEADER]") != std::string::npos) {
      // The literal {4} covers exactly "H: x"; the text after it continues the same response line.
      return "* 1 FETCH (UID 7 BODY[HEADER] {4}\r\nH: x BODY[TEXT] \"body\")\r\n$T OK done\r\n";
    }
    if (cmd.find("[1.2.MIME]") != std::string::npos) {
      return "* 1 FETCH (UID 7 BODY[1.2.MIME] \"M\" BODY[1.2] \"B\")\r\n$T OK done\r\n";
    }
    // What is left gets a response that names the message but carries no section, which is
    // different from no response at all.
    return "* 1 FETCH (UID 7)\r\n$T OK done\r\n";
  });
  auto c = srv.Connect();
  ASSERT_TRUE(c);
  // The server refuses [1.MIME] with NO, so FetchPart asks again for the message's header and text
  // and returns those as part 1.
  auto p = FetchPart(Context(), *c, 7, "1");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->header, "H: x");
  EXPECT_EQ(p->body, "body");
  // The path is rebuilt from its parsed numbers, so the blanks and the plus sign do not reach the
  // command.
  p = FetchPart(Context(), *c, 7, " +1.2 ");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->header, "M");
  EXPECT_EQ(p->body, "B");
  EXPECT_EQ(srv.Commands().back(), "UID FETCH 7 (UID BODY.PEEK[1.2.MIME] BODY.PEEK[1.2])");
  // The message answers without the requested sections: the part comes back with empty header and
  // body, not as an error.
  p = FetchPart(Context(), *c, 7, "2");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->header, "");
  EXPECT_EQ(p->body, "");
  size_t n = srv.Commands().size();
  EXPECT_FALSE(FetchPart(Context(), *c, 7, "1.x"));
  EXPECT_EQ(srv.Commands().size(), n);  // nothing sent for a bad path
  // UID 8 gets OK without data, which means the message is gone. Asking for its header and text
  // would be pointless, so just one command is added to the list.
  auto gone = FetchPart(Context(), *c, 8, "1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "message 8 is no longer on the server");
  EXPECT_EQ(srv.Commands().size(), n + 1);  // no fallback when the message is gone
  // Here the message exists but its body is absent. For a whole message that is an error, unlike
  // the empty part 2 above, and its text differs from the not-found one.
  auto raw = FetchRaw(Context(), *c, 7);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().Message(), "message 7 returned no body");
  auto hdr = FetchHeader(Context(), *c, 7);
  ASSERT_TRUE(hdr);  // this reply answers with a header
  EXPECT_EQ(*hdr, "H: x");
}

// Wraps a body structure in a FETCH response line and runs the client's own parser over it, so
// Analyze is tested on what the parser really yields. A failed parse gives null, which the caller
// must check.
std::shared_ptr<BodyStructure> BS(const std::string& text) {
  std::string wire = "* 1 FETCH (BODYSTRUCTURE " + text + ")\r\n";
  auto r = ParseResponse(wire);
  EXPECT_TRUE(r) << r.error().Message();
  // The ASSERT macros return from a void function and cannot be used here, so the failure is
  // recorded above and the early return keeps the bad result from being read.
  if (!r) return nullptr;
  return std::get<FetchData>(*r).body_structure;
}

// The samples use the extended form, whose last fields are MD5, disposition, language and
// location. The disposition, a file name or their absence is what sets the samples apart.
const char* kPlain = R"(("TEXT" "PLAIN" ("charset" "utf-8") NIL NIL "7BIT" 10 1 NIL NIL NIL NIL))";
const char* kHtml = R"(("TEXT" "HTML" ("charset" "utf-8") NIL NIL "QUOTED-PRINTABLE" 20 1 NIL NIL NIL NIL))";
// Carries two names, "a.pdf" as type parameter and "r.pdf" in the disposition; the latter must
// win.
const char* kPdf = R"(("APPLICATION" "PDF" ("name" "a.pdf") NIL NIL "BASE64" 300 NIL ("ATTACHMENT" ("filename" "r.pdf")) NIL NIL))";
// Has no disposition, so the name parameter alone must make it an attachment.
const char* kPdfName = R"(("APPLICATION" "PDF" ("name" "a.pdf") NIL NIL "BASE64" 300 NIL NIL NIL NIL))";
// Neither a name nor a disposition: the image is listed as a part but does not count as an
// attachment. The blanks around its content ID must be trimmed.
const char* kImg = R"(("IMAGE" "PNG" NIL " <img1@x> " NIL "BASE64" 40 NIL NIL NIL NIL))";
const char* kImgAtt = R"(("IMAGE" "PNG" NIL "<img1@x>" NIL "BASE64" 40 NIL ("attachment" NIL) NIL NIL))";
// Plain text marked as an attachment must not be chosen as the message's text.
const char* kPlainAtt = R"(("TEXT" "PLAIN" NIL NIL NIL "7BIT" 10 1 NIL ("ATTACHMENT" NIL) NIL NIL))";
// A forwarded message holds an envelope and a body structure of its own; the inner text must not
// be taken for the outer message's text.
const char* kRfc822 =
    R"(("MESSAGE" "RFC822" NIL NIL NIL "7BIT" 500 (NIL "Fwd" NIL NIL NIL NIL NIL NIL NIL NIL) ("TEXT" "PLAIN" NIL NIL NIL "7BIT" 10 1 NIL NIL NIL NIL) 12 NIL NIL NIL NIL))";

// Children stand side by side without a separator, then come the subtype and the extension fields.
// Nested calls give nested multiparts: MIXED around an ALTERNATIVE and a PDF numbers the leaves
// 1.1, 1.2 and 2.
std::string Multi(const char* sub, std::initializer_list<std::string> kids) {
  std::string s = "(";
  for (const auto& k : kids) s += k;
  return s + " \"" + sub + "\" (\"boundary\" \"b\") NIL NIL NIL)";
}

TEST(Analyze, ChoosesTextHtmlAndParts) {
  // Of several candidates the first plain text and the last HTML win, and the losers are listed as
  // parts: two plains give text 1 and part 2, two HTMLs give html 2 and part 1. A listed part sets
  // attach when it has an attachment disposition or a file name; the inline image and the
  // forwarded message have neither.
  struct Case {
    const char* name;
    std::string bs;
    const char* text;
    const char* html;
    std::vector<std::string> parts;
    bool attach;
  } cases[] = {
      {"single plain", kPlain, "1", "", {}, false},
      {"alternative", Multi("ALTERNATIVE", {kPlain, kHtml}), "1", "2", {}, false},
      {"mixed", Multi("MIXED", {Multi("ALTERNATIVE", {kPlain, kHtml}), kPdf}), "1.1", "1.2", {"2"}, true},
      {"related inline image", Multi("RELATED", {kHtml, kImg}), "", "1", {"2"}, false},
      {"related attached image", Multi("RELATED", {kHtml, kImgAtt}), "", "1", {"2"}, true},
      {"pdf by name", Multi("MIXED", {kPlain, kPdfName}), "1", "", {"2"}, true},
      {"two plains", Multi("MIXED", {kPlain, kPlain}), "1", "", {"2"}, false},
      {"two htmls", Multi("MIXED", {kHtml, kHtml}), "", "2", {"1"}, false},
      {"plain attachment", Multi("MIXED", {kPlainAtt, kPlain}), "2", "", {"1"}, true},
      {"forwarded", Multi("MIXED", {kPlain, kRfc822}), "1", "", {"2"}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto b = BS(tc.bs);
    ASSERT_TRUE(b);
    Analysis a = Analyze(b.get());
    EXPECT_EQ(a.text, tc.text);
    EXPECT_EQ(a.html, tc.html);
    std::vector<std::string> parts;
    for (const auto& p : a.parts) parts.push_back(p.Part);
    EXPECT_EQ(parts, tc.parts);
    EXPECT_EQ(a.has_attachments, tc.attach);
  }
  // A message without a body structure is valid input and yields an empty analysis.
  Analysis none = Analyze(nullptr);
  EXPECT_TRUE(none.text.empty() && none.parts.empty() && !none.has_attachments);

  auto b = BS(Multi("MIXED", {kPlain, kPdf, kImg}));
  Analysis a = Analyze(b.get());
  ASSERT_EQ(a.parts.size(), 2u);
  // Type, disposition and encoding arrive in capitals and are expected in lower case. The size is
  // the 300 of the wire, for the part as still encoded.
  EXPECT_EQ(a.parts[0], (model::PartInfo{"2", "r.pdf", "application/pdf", "", "attachment", "base64", 300}));
  // The ID loses the blanks and the angle brackets it had on the wire.
  EXPECT_EQ(a.parts[1].ContentID, "img1@x");
}

// Returns a logged-in client with no mailbox selected, so callers select one before fetching. Null
// is returned just for a failed connection; a failed greeting or login is recorded as a test
// failure and the client is still handed back.
std::unique_ptr<Client> DovecotLogin(const fx::Login& login) {
  const auto& env = fx::Dovecot();
  auto conn = net::Conn::Dial(Context(), env.Get("IMAP_HOST"), static_cast<uint16_t>(env.Port("IMAP_PORT")));
  EXPECT_TRUE(conn);
  if (!conn) return nullptr;
  auto c = std::make_unique<Client>(std::move(*conn));
  EXPECT_TRUE(c->ReadGreeting(Context()));
  EXPECT_TRUE(c->Login(Context(), login.user, login.password));
  return c;
}

// Part 1 is the alternative with 1.1 plain and 1.2 HTML, part 2 the PDF. Lines end in CRLF because
// the raw fetch is compared with this text byte for byte.
const char kMime[] =
    "From: a@example.com\r\nTo: b@example.com\r\nSubject: parts\r\nMessage-ID: <parts@x>\r\n"
    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"o\"\r\n\r\n"
    "--o\r\nContent-Type: multipart/alternative; boundary=\"i\"\r\n\r\n"
    "--i\r\nContent-Type: text/plain\r\n\r\nplain text\r\n"
    "--i\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--i--\r\n"
    "--o\r\nContent-Type: application/pdf; name=\"r.pdf\"\r\nContent-Disposition: attachment\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n--o--\r\n";

// Appends a message to the selected INBOX and analyses its body structure
// as the server reports it.
void AppendAndAnalyze(Client& c, const std::string& msg, uint32_t& uid, Analysis& a) {
  auto app = c.Append(Context(), "INBOX", {}, 0, msg);
  // The append must succeed and also report the new message's UID, since the fetch below finds the
  // message by it.
  ASSERT_TRUE(app && *app);
  uid = (*app)->uid;
  Summary s;
  // A failed ASSERT leaves just this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // to stop as well.
  ASSERT_TRUE(FetchSummaries(Context(), c, NumSet::Range(uid, uid), true, 100, [&](std::vector<Summary> b) -> Status {
    s = b.front();
    return {};
  }));
  a = Analyze(s.Body.get());
}

TEST(FetchDovecot, BatchesAndParts) {
  auto login = fx::NewUser("imapx-fetch");
  fx::Mailctl({"seed", login.user, "-n", "250"});
  auto c = DovecotLogin(login);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Select(Context(), "INBOX", false));
  std::vector<size_t> got;
  ASSERT_TRUE(FetchSummaries(Context(), *c, NumSet::Range(1, 0), true, 100, [&](std::vector<Summary> b) -> Status {
    got.push_back(b.size());
    EXPECT_TRUE(b.front().Envelope);
    EXPECT_TRUE(b.front().Body);
    EXPECT_GT(b.front().Size, 0);
    return {};
  }));
  EXPECT_EQ(got, (std::vector<size_t>{100, 100, 50}));

  uint32_t uid = 0;
  Analysis a;
  ASSERT_NO_FATAL_FAILURE(AppendAndAnalyze(*c, kMime, uid, a));
  EXPECT_EQ(a.text, "1.1");
  EXPECT_EQ(a.html, "1.2");
  ASSERT_EQ(a.parts.size(), 1u);
  EXPECT_EQ(a.parts[0].Part, "2");
  EXPECT_EQ(a.parts[0].Filename, "r.pdf");
  EXPECT_TRUE(a.has_attachments);
  // The paths found by the analysis go back to the server, which proves that both number the parts
  // alike. The PDF is expected as base64 text because FetchPart does not decode.
  struct Want {
    std::string path, body;
  } wants[] = {{a.text, "plain text"}, {a.html, "<p>html</p>"}, {"2", "JVBERi0="}};
  for (const auto& w : wants) {
    auto p = FetchPart(Context(), *c, uid, w.path);
    ASSERT_TRUE(p) << p.error().Message();
    // Trimmed, so line breaks around a part's body do not decide the comparison.
    EXPECT_EQ(TrimSpace(p->body), w.body) << w.path;
  }
  auto raw = FetchRaw(Context(), *c, uid);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, kMime);
  auto hdr = FetchHeader(Context(), *c, uid);
  ASSERT_TRUE(hdr);
  EXPECT_TRUE(hdr->starts_with("From: a@example.com"));
  // A message that is not multipart: part 1 is its header and text.
  auto p1 = FetchPart(Context(), *c, 1, "1");
  ASSERT_TRUE(p1);
  EXPECT_FALSE(p1->body.empty());
  // The mailbox holds about 250 messages, so no message has this UID.
  auto gone = FetchRaw(Context(), *c, 99999);
  ASSERT_FALSE(gone);
  EXPECT_EQ(model::AsMailError(gone.error())->Code, model::CodeNotFound);
  // Reading never set \Seen.
  auto fl = FetchFlags(Context(), *c, NumSet::Range(uid, uid), 0);
  ASSERT_TRUE(fl);
  // Without this check a missing message would pass, as the loop below would have no flags to look
  // at.
  ASSERT_EQ(fl->size(), 1u);
  for (const auto& f : fl->front().Flags) EXPECT_NE(f, "\\Seen");
}

// Attachment names in every form a mail program writes them: the body
// structure and the MIME reader must give the same names.
TEST(FetchDovecot, AttachmentNamesAgreeWithTheMimeReader) {
  // Part 2 has an encoded word in the name parameter, part 3 a percent-encoded ISO-8859-1
  // filename, part 4 a filename split in two pieces of which just the first is encoded, and part 5
  // both a name and a filename with blanks around it.
  const std::string msg =
      "From: a@example.com\r\nTo: b@example.com\r\nSubject: names\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"o\"\r\n\r\n"
      "--o\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
      "--o\r\nContent-Type: application/pdf; name=\"=?utf-8?q?r=C3=A9sum=C3=A9.pdf?=\"\r\n"
      "Content-Disposition: attachment\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n"
      "--o\r\nContent-Type: text/plain\r\n"
      "Content-Disposition: attachment; filename*=iso-8859-1'fr'caf%E9.txt\r\n\r\nx\r\n"
      "--o\r\nContent-Type: application/octet-stream\r\n"
      "Content-Disposition: attachment; filename*0*=utf-8''%C3%A9t; filename*1=\"e.bin\"\r\n\r\ny\r\n"
      "--o\r\nContent-Type: image/png; name=\"=?ISO-8859-1?B?cGhvdG/pLnBuZw==?=\"\r\n"
      "Content-Disposition: inline; filename=\" plain.png \"\r\n\r\nz\r\n--o--\r\n";
  auto login = fx::NewUser("imapx-names");
  auto c = DovecotLogin(login);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Select(Context(), "INBOX", false));
  uint32_t uid = 0;
  Analysis a;
  ASSERT_NO_FATAL_FAILURE(AppendAndAnalyze(*c, msg, uid, a));
  auto parsed = mime::Parse(msg);
  ASSERT_TRUE(parsed);
  // Keyed by part number, so the comparison covers which parts are listed as well as their names,
  // but not their order.
  std::map<std::string, std::string> want, got;
  for (const auto& p : parsed->Attachments) want[p.Part] = p.Filename;
  for (const auto& p : a.parts) got[p.Part] = p.Filename;
  EXPECT_EQ(got, want);
  // The literal names guard against both readers being wrong in the same way. In part 3, %E9 is
  // one ISO-8859-1 byte and becomes the two UTF-8 bytes C3 A9.
  EXPECT_EQ(got["2"], "r\xC3\xA9sum\xC3\xA9.pdf");
  EXPECT_EQ(got["3"], "caf\xC3\xA9.txt");
  EXPECT_EQ(got["4"], "\xC3\xA9te.bin");
  EXPECT_EQ(got["5"], "plain.png");
}

}  // namespace
}  // namespace orvesta::imapx

namespace orvesta::imapx {
namespace {

// Pipelined chunk fetches hand over what chunk-by-chunk fetches would, and
// a failure or cancellation mid-pipeline leaves the connection usable.
TEST(FetchDovecot, PipelinedChunksMatchOneByOne) {
  auto login = fx::NewUser("imapx-chunks");
  fx::Mailctl({"seed", login.user, "-n", "450"});
  auto c = DovecotLogin(login);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Select(Context(), "INBOX", false));
  std::vector<NumSet> sets;
  // Gives 1:100, 101:200, 201:300, 301:400 and, cut by the minimum, 401:450.
  for (uint32_t lo = 1; lo <= 450; lo += 100) sets.push_back(NumSet::Range(lo, std::min(lo + 99, 450u)));
  sets.insert(sets.begin() + 2, NumSet());  // an empty set sends nothing

  // Runs the same sets either pipelined or one by one and returns the UIDs batch by batch, so that
  // comparing two runs checks order and batch limits too. fail_at counts batches from 1; 0 matches
  // none, as the count is taken after the batch was added.
  auto batchesOf = [&](bool pipelined, int batch, int depth, int fail_at) {
    std::vector<std::vector<uint32_t>> got;
    auto on_batch = [&](std::vector<Summary> b) -> Status {
      std::vector<uint32_t> uids;
      for (const auto& s : b) uids.push_back(s.UID);
      got.push_back(std::move(uids));
      if (static_cast<int>(got.size()) == fail_at) return Fail(NewErr("store full"));
      return {};
    };
    Status st;
    if (pipelined) {
      st = FetchSummaryChunks(Context(), *c, sets, true, batch, depth, on_batch);
    } else {
      for (const auto& s : sets) {
        st = FetchSummaries(Context(), *c, s, true, batch, on_batch);
        // Stopping at the first error mirrors what the pipelined call must do by itself.
        if (!st) break;
      }
    }
    EXPECT_EQ(st ? std::string() : st.error().Message(), fail_at ? "store full" : "");
    // Every command was read to its end: the connection carries the next.
    EXPECT_EQ(c->PendingCount(), 0u);
    EXPECT_TRUE(c->Noop(Context()));
    return got;
  };
  // With batches of 30 each set of 100 gives 30, 30, 30 and 10: batches do not run across sets.
  // Failing at batch 5 therefore hits the start of the second set. Depth 8 exceeds the number of
  // sets, and depth 1 is the case without overlap.
  struct Case {
    int batch, depth, fail_at;
  } cases[] = {{100, 4, 0}, {30, 3, 0}, {100, 1, 0}, {100, 8, 2}, {30, 2, 5}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << "batch " << tc.batch << " depth " << tc.depth << " fail " << tc.fail_at);
    auto want = batchesOf(false, tc.batch, 1, tc.fail_at);
    auto got = batchesOf(true, tc.batch, tc.depth, tc.fail_at);
    EXPECT_EQ(got, want);
    // Two equal runs could both have lost messages, so the total is checked against the seeded
    // 450.
    if (!tc.fail_at) {
      size_t n = 0;
      for (const auto& b : got) n += b.size();
      EXPECT_EQ(n, 450u);
    }
  }

  // Cancelled after the first batch: the context's error, the commands
  // still out are read before the next command, which works.
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  auto st = FetchSummaryChunks(ctx, *c, sets, true, 100, 4, [&](std::vector<Summary>) -> Status {
    // The callback itself reports success, so the error can come from the cancelled context alone.
    if (++calls == 1) cancel();
    return {};
  });
  EXPECT_FALSE(st);
  EXPECT_LE(calls, 2);
  // The same client with a fresh context: replies to the abandoned commands must be consumed first
  // and must not show up among these five summaries.
  auto sum = FetchSummaries(Context(), *c, NumSet::Range(1, 5), true, 100, [&](std::vector<Summary> b) -> Status {
    EXPECT_EQ(b.size(), 5u);
    return {};
  });
  EXPECT_TRUE(sum) << sum.error().Message();
  EXPECT_EQ(c->PendingCount(), 0u);
}

}  // namespace
}  // namespace orvesta::imapx
