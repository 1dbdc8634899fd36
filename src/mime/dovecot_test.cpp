// A built message appended to the Dovecot test server: the server's
// BODYSTRUCTURE shows the fixed tree (text at 1.1, HTML at 1.2, the
// attachment at 2), the IMAP layer's analysis picks the same parts, and the
// stored bytes read back to the same fields.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/text.h"
#include "fixtures/mail_servers.h"
#include "imapx/bodystructure.h"
#include "imapx/client.h"
#include "mime/build.h"
#include "mime/parse.h"

namespace orvesta::mime {
namespace {

namespace fx = orvesta::fixtures;

// The leaves of a body structure with their section paths, numbered as
// IMAP numbers sections.
void Leaves(const imapx::BodyStructure& b, const std::string& path,
            std::vector<std::pair<std::string, std::string>>& out) {
  // A leaf reached with an empty path is the whole message, which IMAP still addresses as section
  // 1. Types are lower-cased here because a server may send them in either case, and the checks
  // compare plain strings.
  if (!b.multipart) {
    out.emplace_back(path.empty() ? "1" : path, AsciiLower(b.type + "/" + b.subtype));
    return;
  }
  // Children count from 1 and a dot joins the levels. At the root the path is empty, so its
  // children are "1" and "2"; the children of "1" become "1.1" and "1.2". A multipart adds no
  // entry of its own.
  for (size_t i = 0; i < b.children.size(); ++i) {
    Leaves(b.children[i], path.empty() ? std::to_string(i + 1) : path + "." + std::to_string(i + 1), out);
  }
}

// Each step depends on the one before: IMAP wants the greeting read before LOGIN, a login before
// APPEND, and a selected mailbox before FETCH. The ASSERT checks stop the test where later lines
// would dereference or index a missing result.
TEST(DovecotAppend, BodyStructureOfABuiltMessage) {
  BuildInput in;
  in.From = {"Zoë Sender", "zoe@example.com"};
  in.To = {{"Bob \"B\"", "bob@example.org"}};
  in.Subject = "Grüße — built and appended";
  // The lines end in a bare LF and no HTML is set, so the text/html leaf expected below comes from
  // Build.
  in.Text = "Hello,\n\n> quoted\nhttps://example.com/x\n";
  in.Attachments.push_back({"data.bin", "application/octet-stream", OpenBytes(std::string(5000, '\x01'))});
  auto built = Build(in);
  ASSERT_TRUE(built) << built.error().Message();

  const auto login = fx::NewUser("mimew");
  const auto& env = fx::Dovecot();
  auto conn = net::Conn::Dial(Context(), env.Get("IMAP_HOST"), static_cast<uint16_t>(env.Port("IMAP_PORT")));
  ASSERT_TRUE(conn) << conn.error().Message();
  imapx::Client c(std::move(*conn));
  ASSERT_TRUE(c.ReadGreeting(Context()));
  auto st = c.Login(Context(), login.user, login.password);
  ASSERT_TRUE(st) << st.error().Message();

  auto appended = c.Append(Context(), "INBOX", {"\\Seen"}, 0, built->Bytes);
  ASSERT_TRUE(appended) << appended.error().Message();
  ASSERT_TRUE(c.Select(Context(), "INBOX", true));

  std::shared_ptr<imapx::BodyStructure> structure;
  std::string stored;
  // BODY.PEEK[] returns the whole message, found under the empty section name, without setting the
  // \Seen flag. The callback overwrites both variables on each call, so the checks rely on the
  // appended message being the only one in the new user's INBOX.
  auto f = c.Fetch(Context(), imapx::NumSet::Range(1, 0), true, "(UID BODYSTRUCTURE BODY.PEEK[])",
                   [&](imapx::FetchData&& d) -> Status {
                     structure = d.body_structure;
                     if (const auto* s = d.Section(""); s && s->data) stored = *s->data;
                     return {};
                   });
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_TRUE(structure);

  EXPECT_TRUE(structure->multipart);
  EXPECT_TRUE(EqualFold(structure->subtype, "mixed"));
  ASSERT_EQ(structure->children.size(), 2u);
  EXPECT_TRUE(EqualFold(structure->children[0].subtype, "alternative"));
  std::vector<std::pair<std::string, std::string>> leaves;
  Leaves(*structure, "", leaves);
  ASSERT_EQ(leaves.size(), 3u);
  EXPECT_EQ(leaves[0], (std::pair<std::string, std::string>{"1.1", "text/plain"}));
  EXPECT_EQ(leaves[1], (std::pair<std::string, std::string>{"1.2", "text/html"}));
  EXPECT_EQ(leaves[2], (std::pair<std::string, std::string>{"2", "application/octet-stream"}));
  const auto& text = structure->children[0].children[0];
  EXPECT_TRUE(EqualFold(text.encoding, "quoted-printable"));
  ASSERT_TRUE(text.disposition);
  EXPECT_TRUE(EqualFold(text.disposition->value, "inline"));
  const auto& att = structure->children[1];
  EXPECT_TRUE(EqualFold(att.encoding, "base64"));
  ASSERT_TRUE(att.disposition);
  EXPECT_TRUE(EqualFold(att.disposition->value, "attachment"));

  imapx::Analysis analysis = imapx::Analyze(structure.get());
  EXPECT_EQ(analysis.text, "1.1");
  EXPECT_EQ(analysis.html, "1.2");
  EXPECT_TRUE(analysis.has_attachments);
  ASSERT_EQ(analysis.parts.size(), 1u);
  EXPECT_EQ(analysis.parts[0].Part, "2");

  EXPECT_EQ(stored, built->Bytes);
  auto p = Parse(stored);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Subject, in.Subject);
  EXPECT_EQ(p->MessageID, built->MessageID);
  // Mail text travels with CR LF line ends, so the LF input has to be converted before it can
  // equal the parsed text.
  EXPECT_EQ(p->Text, crlf(in.Text));
  ASSERT_EQ(p->Attachments.size(), 1u);
  EXPECT_EQ(p->Attachments[0].Part, "2");
  (void)c.Logout(Context());
}

}  // namespace
}  // namespace orvesta::mime
