// Preparing replies, forwards and reopened drafts from an opened message,
// and the input of the MIME writer.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "compose/compose.h"
#include "compose/test_util.h"
#include "mime/parse.h"
#include "mime/part.h"
#include "mime/reply.h"
#include "sanitize/sanitize.h"

namespace orvesta::compose {
namespace {

using namespace testing;

// The account's own address stands in To and its alias in Cc, each beside another person, so a
// reply to all shows whether both are filtered out.
model::MessageDetail Message() {
  model::MessageDetail m;
  m.AccountID = "a1";
  m.FolderID = 4;
  m.UID = 17;
  m.MessageID = "orig@example.org";
  m.Subject = "Plans";
  m.From = {"Alice", "alice@example.org"};
  m.To = {{"Me", "me@example.com"}, {"Bob", "bob@example.org"}};
  m.Cc = {{"", "alias@example.com"}, {"Carol", "carol@example.org"}};
  m.Date = 1767225600000;
  m.Text = "Line one\nLine two\n";
  m.References = {"root@example.org"};
  return m;
}

// Runs a Composer over in-memory data: messages are found by UID and parts by their part path. The
// callbacks capture `this` and look things up when called, so a test can fill the maps after
// SetUp.
class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger = std::make_shared<MemoryLogger>();
    clock = std::make_shared<FakeClock>(1767225600000);
    Deps d;
    d.Account = Accounts({TestAccount("a1")});
    d.Log = logger;
    d.Now = clock;
    d.Body = [this](const Context&, const model::MessageRef& ref,
                    bool allow) -> Result<std::optional<model::MessageDetail>> {
      // Each load that Prepare asks for must pass false here, and this checks it in all the tests
      // of the fixture.
      EXPECT_FALSE(allow);
      // Takes precedence over the map, so a test can fail the load of a message that is present.
      if (body_error) return Fail(body_error);
      auto it = messages.find(ref.UID);
      // Success without a value, which Prepare must tell apart from an error.
      if (it == messages.end()) return std::optional<model::MessageDetail>();
      return std::optional(it->second);
    };
    d.OpenPart = [this](const Context&, const model::PartRef& ref) -> Result<std::optional<mime::DecodedPart>> {
      auto it = parts.find(ref.Part);
      // An unknown part is an error here. The case of success without a part has its own test at
      // the end.
      if (it == parts.end()) return Fail(model::NewError(model::CodeOffline, "the message part is not cached"));
      mime::DecodedPart p;
      p.Data = it->second;
      return std::optional(p);
    };
    composer = Composer::New(std::move(d));
  }

  PrivateDirs dirs;
  std::shared_ptr<MemoryLogger> logger;
  std::shared_ptr<FakeClock> clock;
  std::map<uint32_t, model::MessageDetail> messages;
  std::map<std::string, std::string> parts;
  // While this is empty, Body answers from `messages`; once set, each load fails with it.
  Error body_error;
  std::shared_ptr<Composer> composer;
};

TEST_F(PrepareTest, ModesAndLookupFailures) {
  messages[17] = Message();
  const model::MessageRef ref{"a1", 4, 17};
  // "Forward" shows that modes are matched with their exact case. The empty mode is reported as
  // unknown and not treated as "new".
  const std::vector<std::pair<std::string, Expected>> modes = {
      {"new", {"invalidInput", "mode", "Prepare needs reply, replyAll, forward or draft"}},
      {"", {"invalidInput", "mode", "unknown compose mode: "}},
      {"Forward", {"invalidInput", "mode", "unknown compose mode: Forward"}},
  };
  for (const auto& [mode, want] : modes) {
    auto r = composer->Prepare(Context(), mode, ref);
    ASSERT_FALSE(r) << mode;
    ExpectError(r.error(), want);
  }

  // The message with UID 17 exists, so the failure can only come from the account lookup, which
  // runs first.
  auto unknown = composer->Prepare(Context(), "reply", {"zz", 4, 17});
  ASSERT_FALSE(unknown);
  ExpectError(unknown.error(), {"notFound", "", "unknown account"});
  EXPECT_EQ(MailErr(unknown.error())->AccountID, "zz");

  // The account is known and only UID 99 is absent, so the error names the account but is about
  // the message.
  auto missing = composer->Prepare(Context(), "reply", {"a1", 4, 99});
  ASSERT_FALSE(missing);
  ExpectError(missing.error(), {"notFound", "", "message not found"});
  EXPECT_EQ(MailErr(missing.error())->AccountID, "a1");

  body_error = model::NewError(model::CodeOffline, "the account is not connected");
  auto offline = composer->Prepare(Context(), "forward", ref);
  ASSERT_FALSE(offline);
  // The lookup's own error must arrive as it is, without Prepare wrapping it in another message.
  EXPECT_EQ(offline.error(), body_error);  // unchanged
}

TEST_F(PrepareTest, ReplyReplyAllAndForward) {
  const model::MessageDetail m = Message();
  messages[17] = m;
  const model::MessageRef ref{"a1", 4, 17};

  auto reply = composer->Prepare(Context(), "reply", ref);
  ASSERT_TRUE(reply) << reply.error().Message();
  // The text form of a UUID has 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(reply->RequestID.size(), 36u);
  EXPECT_EQ(reply->AccountID, "a1");
  EXPECT_EQ(reply->Mode, "reply");
  EXPECT_EQ(reply->InReplyTo, ref);
  // Only a reopened draft sets DraftRef; a reply refers to its message through InReplyTo.
  EXPECT_FALSE(reply->DraftRef);
  EXPECT_EQ(reply->From, (model::Address{"Me Myself", "me@example.com"}));
  // A plain reply goes to the sender alone; Bob and Carol are left out.
  EXPECT_EQ(reply->To, (std::vector<model::Address>{{"Alice", "alice@example.org"}}));
  EXPECT_TRUE(reply->Cc.empty());
  EXPECT_EQ(reply->Subject, "Re: Plans");
  EXPECT_EQ(reply->Text, mime::QuoteText(&m, m.Text));
  EXPECT_EQ(reply->InReplyToID, "orig@example.org");
  // The original's id is appended to the references it already had.
  EXPECT_EQ(reply->References, (std::vector<std::string>{"root@example.org", "orig@example.org"}));
  EXPECT_TRUE(reply->HTML.empty());

  // Reply to all leaves out the account's address and its aliases.
  auto all = composer->Prepare(Context(), "replyAll", ref);
  ASSERT_TRUE(all);
  // Bob stays in To and Carol in Cc, as in the original, while the sender comes first.
  EXPECT_EQ(all->To, (std::vector<model::Address>{{"Alice", "alice@example.org"}, {"Bob", "bob@example.org"}}));
  EXPECT_EQ(all->Cc, (std::vector<model::Address>{{"Carol", "carol@example.org"}}));
  // Two requests for the same message must not share an id.
  EXPECT_NE(all->RequestID, reply->RequestID);

  auto fwd = composer->Prepare(Context(), "forward", ref);
  ASSERT_TRUE(fwd);
  EXPECT_EQ(fwd->Subject, "Fwd: Plans");
  EXPECT_EQ(fwd->Text, mime::ForwardText(&m, m.Text));
  EXPECT_EQ(fwd->InReplyTo, ref);
  EXPECT_TRUE(fwd->To.empty() && fwd->Cc.empty() && fwd->Bcc.empty());
  // The forward still has InReplyTo, checked above, but nothing that would thread it under the
  // original.
  EXPECT_TRUE(fwd->InReplyToID.empty());
  EXPECT_TRUE(fwd->References.empty());
}

TEST_F(PrepareTest, AnHtmlOnlyMessageIsQuotedAsText) {
  model::MessageDetail m = Message();
  // Prepare falls back to the HTML only when the plain text is empty.
  m.Text = "";
  m.HTML = "<p>Hello <b>there</b></p><p>Second</p>";
  messages[17] = m;
  auto reply = composer->Prepare(Context(), "reply", {"a1", 4, 17});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Text, mime::QuoteText(&m, sanitize::ToText(m.HTML)));
  // Checks the visible result as well: the bold tags are gone and the line is quoted with "> ".
  EXPECT_NE(reply->Text.find("> Hello there"), std::string::npos) << reply->Text;
  EXPECT_TRUE(reply->HTML.empty());
}

TEST_F(PrepareTest, ForwardOffersTheAttachmentsAsServerParts) {
  model::MessageDetail m = Message();
  // Four attachments for four cases: complete data; neither name nor type; no part path; and a
  // type that has to come from the upper-case extension. The third cannot be fetched, so three
  // remain.
  m.Attachments = {{"2", "report.pdf", "application/pdf", 1200, "", false, "url"},
                   {"3", "", "", 10, "", false, ""},
                   {"", "nopath.bin", "", 5, "", false, ""},
                   {"4", "pic.PNG", "", 7, "cid1", true, ""}};
  messages[17] = m;
  auto fwd = composer->Prepare(Context(), "forward", {"a1", 4, 17});
  ASSERT_TRUE(fwd);
  ASSERT_EQ(fwd->Attachments.size(), 3u);
  const auto src = [](std::string part) { return model::PartRef{{"a1", 4, 17}, std::move(part)}; };
  EXPECT_EQ(fwd->Attachments[0], (model::ComposeAttachment{"report.pdf", "application/pdf", 1200, "", src("2")}));
  // The name is made from part "3". It has no extension, hence the generic type.
  EXPECT_EQ(fwd->Attachments[1],
            (model::ComposeAttachment{"attachment-3", "application/octet-stream", 10, "", src("3")}));
  // The lookup ignores case, so ".PNG" finds "image/png", while the name keeps its spelling.
  EXPECT_EQ(fwd->Attachments[2], (model::ComposeAttachment{"pic.PNG", "image/png", 7, "", src("4")}));
}

TEST_F(PrepareTest, AReopenedDraftCopiesItsAttachments) {
  model::MessageDetail m = Message();
  m.Subject = "Re: Plans";
  // A stranger as sender shows that From is taken from the account and not from the stored draft.
  m.From = {"Someone Else", "else@example.org"};
  // One entry here has no address and one in Cc has only a blank; both must disappear from the
  // result.
  m.To = {{"Bob", "bob@example.org"}, {"No Address", ""}};
  m.Cc = {{"", " "}, {"Carol", "carol@example.org"}};
  m.Bcc = {{"Hidden", "hidden@example.org"}};
  m.HTML = "<p>draft html</p>";
  m.InReplyTo = "parent@example.org";
  m.References = {"root@example.org", "parent@example.org"};
  // The first name holds reserved characters, the second part is never added to `parts`, and the
  // third is named "..", which must not be used as a path element.
  m.Attachments = {{"2", "a/b:c.txt", "text/plain", 5, "", false, ""},
                   {"3", "gone.bin", "", 9, "", false, ""},
                   {"4", "..", "", 3, "", false, ""}};
  messages[17] = m;
  parts["2"] = "hello";
  parts["4"] = "xyz";

  auto draft = composer->Prepare(Context(), "draft", {"a1", 4, 17});
  ASSERT_TRUE(draft) << draft.error().Message();
  EXPECT_EQ(draft->DraftRef, (model::MessageRef{"a1", 4, 17}));
  EXPECT_FALSE(draft->InReplyTo);
  EXPECT_EQ(draft->From, (model::Address{"Me Myself", "me@example.com"}));
  EXPECT_EQ(draft->To, (std::vector<model::Address>{{"Bob", "bob@example.org"}}));
  EXPECT_EQ(draft->Cc, (std::vector<model::Address>{{"Carol", "carol@example.org"}}));
  EXPECT_EQ(draft->Bcc, m.Bcc);
  EXPECT_EQ(draft->Subject, "Re: Plans");
  EXPECT_EQ(draft->Text, m.Text);
  // The draft has HTML, but only its plain text is carried over.
  EXPECT_TRUE(draft->HTML.empty());
  EXPECT_EQ(draft->InReplyToID, "parent@example.org");
  EXPECT_EQ(draft->References, m.References);

  ASSERT_EQ(draft->Attachments.size(), 3u);
  const auto& copied = draft->Attachments[0];
  // After a successful copy the entry has a Path and no Source, so the build reads the local file.
  EXPECT_FALSE(copied.Source);
  EXPECT_EQ(copied.Size, 5);
  EXPECT_EQ(testutil::ReadFile(copied.Path), "hello");
  EXPECT_EQ(testutil::Mode(copied.Path), 0600u);
  // Only the file on disk gets the cleaned name: "/" and ":" each became "_".
  EXPECT_EQ(baseName(copied.Path), "a_b_c.txt");
  const std::string sub0 = std::filesystem::path(copied.Path).parent_path().string();
  const std::string root = std::filesystem::path(sub0).parent_path().string();
  // The subfolder is named after the attachment's index in the list.
  EXPECT_EQ(baseName(sub0), "0");
  EXPECT_EQ(testutil::Mode(sub0), 0700u);
  EXPECT_EQ(testutil::Mode(root), 0700u);
  EXPECT_TRUE(baseName(root).starts_with("orvesta-draft-"));
  EXPECT_EQ(std::filesystem::path(root).parent_path().string(), dirs.tmp());

  // The part that could not be read stays a server part.
  EXPECT_EQ(draft->Attachments[1].Source, (model::PartRef{{"a1", 4, 17}, "3"}));
  EXPECT_TRUE(draft->Attachments[1].Path.empty());
  EXPECT_TRUE(logger->Has("draft: attachment kept as a server part"));

  const auto& third = draft->Attachments[2];
  // ".." was replaced by the fallback name, and the file stays inside the subfolder for index 2.
  EXPECT_EQ(third.Path, root + "/2/attachment");
  EXPECT_EQ(testutil::ReadFile(third.Path), "xyz");
  // There is no "1": the second part failed to load before its subfolder would have been made.
  EXPECT_EQ(testutil::List(root), (std::vector<std::string>{"0", "2"}));

  // Each Prepare makes a folder of its own.
  auto again = composer->Prepare(Context(), "draft", {"a1", 4, 17});
  ASSERT_TRUE(again);
  // A second reopening must not write into the files of the first.
  EXPECT_NE(again->Attachments[0].Path, copied.Path);
}

TEST_F(PrepareTest, DraftCopyFailuresKeepServerParts) {
  model::MessageDetail m = Message();
  m.Attachments = {{"2", "a.txt", "", 5, "", false, ""}, {"3", "b.txt", "", 5, "", false, ""}};
  messages[17] = m;
  parts["2"] = "aaaaa";
  parts["3"] = "bbbbb";
  // The folder does not exist and makePrivateDir creates no parents, so the first attachment
  // already fails and the copying stops for both.
  testutil::EnvVar tmp("TMPDIR", dirs.tmp() + "/missing");
  auto draft = composer->Prepare(Context(), "draft", {"a1", 4, 17});
  // The draft still opens; losing the local copies is only logged.
  ASSERT_TRUE(draft);
  for (const auto& a : draft->Attachments) {
    EXPECT_TRUE(a.Source);
    EXPECT_TRUE(a.Path.empty());
  }
  EXPECT_TRUE(logger->Has("draft: temp dir for attachments"));
}

TEST(SafeFileName, ReservedCharactersAndEmptyNames) {
  // Nine reserved characters give nine underscores, and "../../etc/passwd" loses its separators
  // but keeps its dots. Strings with a NUL are built with an explicit length, because a plain
  // literal would end there.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.pdf", "report.pdf"},
      {"/\\:*?\"<>|", "_________"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {std::string("a\0b.txt", 7), "ab.txt"},
      {"  spaced.txt  ", "spaced.txt"},
      {".", "attachment"},
      {"..", "attachment"},
      {"   ", "attachment"},
      {"", "attachment"},
      {std::string("\0", 1), "attachment"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safeFileName(in), want) << in;
}

TEST_F(PrepareTest, BuildInputThreadsOnlyAnswersAndDrafts) {
  model::ComposeRequest r;
  r.From = {"Me", "me@example.com"};
  r.To = {{"", "to@example.org"}};
  r.Bcc = {{"", "bcc@example.org"}};
  r.Subject = "S";
  r.Text = "T";
  r.HTML = "<p>T</p>";
  // Set for all five modes, so an empty result shows that the mode removed it and not that it was
  // missing.
  r.InReplyToID = "parent@example.org";
  r.References = {"root@example.org"};
  for (const std::string mode : {"new", "forward", "reply", "replyAll", "draft"}) {
    SCOPED_TRACE(mode);
    r.Mode = mode;
    mime::BuildInput in = composer->buildInput(Context(), r, "id@example.com", mode == "draft");
    // A new message and a forward ignore the ids in the request.
    const bool threads = mode == "reply" || mode == "replyAll" || mode == "draft";
    EXPECT_EQ(in.InReplyTo, threads ? "parent@example.org" : "");
    EXPECT_EQ(in.References, threads ? r.References : std::vector<std::string>{});
    // The flag follows the last argument of buildInput. The Bcc list itself is passed on in each
    // mode, as checked below.
    EXPECT_EQ(in.IncludeBcc, mode == "draft");
    EXPECT_EQ(in.MessageID, "id@example.com");
    EXPECT_EQ(in.UserAgent, "Orvesta");
    EXPECT_EQ(in.Date.UnixMillis(), clock->Wall());
    EXPECT_EQ(in.From, r.From);
    EXPECT_EQ(in.Bcc, r.Bcc);
    EXPECT_EQ(in.HTML, r.HTML);
  }
}

// Files and server parts are read when the message is built, and reach it
// byte for byte.
TEST_F(PrepareTest, AttachmentsAreReadAtBuildTime) {
  // The file does not exist yet, which shows that buildAttachments does not need it.
  const std::string path = dirs.files() + "/notes.txt";
  std::string bytes(3000, '\0');
  // The pattern repeats every 251 bytes and contains NUL, CR, LF and values above 127, which a
  // faulty transfer encoding would damage.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  // The added suffix makes the two contents differ, so swapping them would be noticed.
  parts["2"] = bytes + "part";

  model::ComposeRequest r;
  r.Mode = "new";
  r.From = {"", "me@example.com"};
  r.To = {{"", "to@example.org"}};
  r.Attachments = {{"", "", 0, path, std::nullopt},
                   {"", "", 0, "", model::PartRef{{"a1", 4, 17}, "2"}},
                   {"missing.bin", "", 0, "", model::PartRef{{"a1", 4, 17}, "9"}},
                   {"none", "", 0, "", std::nullopt}};
  auto atts = composer->buildAttachments(Context(), r.Attachments);
  // The last entry has neither a path nor a source and is left out, so four become three.
  ASSERT_EQ(atts.size(), 3u);
  // Without a given name, the file's base name is used.
  EXPECT_EQ(atts[0].Filename, "notes.txt");
  EXPECT_EQ(atts[0].ContentType, "application/octet-stream");  // typed from the name given, as Validate fills it
  // A server part without a name or path falls back to a fixed name.
  EXPECT_EQ(atts[1].Filename, "attachment");
  EXPECT_EQ(atts[1].ContentType, "application/octet-stream");

  // Nothing is read before the build: the file may appear after this call.
  testutil::WriteFile(path, bytes);
  // Drops the unreadable part and the entry without content, which leaves two that can be built.
  r.Attachments.erase(r.Attachments.begin() + 2, r.Attachments.end());
  auto built = mime::Build(composer->buildInput(Context(), r, "", false));
  ASSERT_TRUE(built) << built.error().Message();
  auto parsed = mime::Parse(built->Bytes);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->Attachments.size(), 2u);
  // The message is parsed again and each part decoded, so the comparison covers the encoding in
  // both directions.
  auto first = mime::PartByPath(built->Bytes, parsed->Attachments[0].Part);
  auto second = mime::PartByPath(built->Bytes, parsed->Attachments[1].Part);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Data, bytes);
  EXPECT_EQ(second->Data, bytes + "part");

  // An OpenPart failure is the build's failure, unchanged.
  auto missing = atts[2].Open();
  ASSERT_FALSE(missing);
  EXPECT_EQ(MailErr(missing.error())->Message, "the message part is not cached");
}

TEST_F(PrepareTest, APartThatIsNotThereFailsTheBuild) {
  // Only OpenPart is set, as building and opening a server part needs nothing else here.
  Deps d;
  d.OpenPart = [](const Context&, const model::PartRef&) -> Result<std::optional<mime::DecodedPart>> {
    // A successful answer without a part, unlike the error the fixture gives for an unknown one.
    return std::optional<mime::DecodedPart>();
  };
  auto c = Composer::New(std::move(d));
  // The MIME section path of the attachment inside the forwarded message.
  const std::string section = "2.1";
  auto atts = c->buildAttachments(Context(), {{"x", "", 0, "", model::PartRef{{"a1", 4, 17}, section}}});
  // The list is built without looking at the part; the failure appears at Open.
  ASSERT_EQ(atts.size(), 1u);
  auto opened = atts[0].Open();
  ASSERT_FALSE(opened);
  // The composer turns the empty answer into a not-found error that names the section.
  ExpectError(opened.error(), {"notFound", "", "compose: forwarded part " + section + " not found"});
}

}  // namespace
}  // namespace orvesta::compose
