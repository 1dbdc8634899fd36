// Validation of compose requests and the checks of attachment files.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "compose/compose.h"
#include "compose/test_util.h"

namespace orvesta::compose {
namespace {

using namespace testing;

// Each test gets fresh directories and its own composer. Two accounts are known, so that a reply
// to a message of "a2" sent from "a1" fails on the mismatch and not on an unknown account.
class ValidateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Deps d;
    d.Account = Accounts({TestAccount("a1"), TestAccount("a2")});
    composer = Composer::New(std::move(d));
  }

  // The smallest request that passes for sending. Mode and sender stay empty, which Validate fills
  // in, so a test needs to set only what it is about.
  static model::ComposeRequest Request() {
    model::ComposeRequest r;
    r.AccountID = "a1";
    r.To = {{"Bob", "bob@example.org"}};
    return r;
  }

  // A file of `size` bytes (sparse, so that large ones cost nothing).
  std::string SizedFile(const std::string& name, int64_t size) const {
    const std::string path = dirs.files() + "/" + name;
    testutil::WriteFile(path, "");
    // Changes the length without writing data. It is an EXPECT because the ASSERT macros return
    // without a value and cannot be used in a function that returns a string.
    EXPECT_EQ(::truncate(path.c_str(), size), 0);
    return path;
  }

  // Declared before the composer, so the environment variables are set before SetUp builds it and
  // are restored only after it is gone.
  PrivateDirs dirs;
  std::shared_ptr<Composer> composer;
};

// An attachment with a complete source reference and no path, which takes the source branch of
// Validate. Tests blank one part of it to reach a particular error.
model::ComposeAttachment ServerPart(int64_t size, std::string name = "part.bin") {
  model::ComposeAttachment a;
  a.Filename = std::move(name);
  a.Size = size;
  model::PartRef src;
  src.AccountID = "a1";
  src.FolderID = 3;
  src.UID = 9;
  src.Part = "2";
  a.Source = src;
  return a;
}

// Each case breaks one thing in a valid request and names the exact code, field and message
// expected, so a changed wording or a different order of checks shows up here.
TEST_F(ValidateTest, EveryFieldErrorWithItsMessage) {
  struct Case {
    const char* name;
    std::function<void(model::ComposeRequest&)> edit;
    bool sending;
    Expected want;
    std::string account;  // the error's account id
  };
  // A real file, so that the case with a line break in the file name gets past statAttachment and
  // fails on the name.
  const std::string file = dirs.files() + "/notes.txt";
  testutil::WriteFile(file, "notes");
  // The " x.pdf " case expects two spaces after "attachment" in its message: the name is quoted as
  // given, untrimmed, while the path of two spaces counts as none.
  const std::vector<Case> cases = {
      {"blank account", [](auto& r) { r.AccountID = " \t "; }, true,
       {"invalidInput", "accountId", "choose the account to send from"}, ""},
      {"unknown account", [](auto& r) { r.AccountID = "zz"; }, true, {"notFound", "accountId", "unknown account"}, "zz"},
      {"mode in another case", [](auto& r) { r.Mode = "Reply"; }, true,
       {"invalidInput", "mode", "unknown compose mode: Reply"}, ""},
      {"reply from another account",
       [](auto& r) {
         r.Mode = "reply";
         r.InReplyTo = model::MessageRef{"a2", 1, 5};
       },
       true, {"invalidInput", "from", "replies and forwards must be sent from the account the message arrived in"},
       "a1"},
      {"forward from another account",
       [](auto& r) {
         r.Mode = "forward";
         r.InReplyTo = model::MessageRef{"a2", 1, 5};
       },
       true, {"invalidInput", "from", "replies and forwards must be sent from the account the message arrived in"},
       "a1"},
      {"bad sender", [](auto& r) { r.From = {"X", "nobody"}; }, true,
       {"invalidInput", "from", "address must look like user@domain: nobody"}, ""},
      {"to with a name and no address", [](auto& r) { r.To = {{"Bob", " "}}; }, true,
       {"invalidInput", "to", "address is empty"}, ""},
      {"bad cc", [](auto& r) { r.Cc = {{"", "c@"}}; }, true,
       {"invalidInput", "cc", "address must look like user@domain: c@"}, ""},
      {"bad bcc", [](auto& r) { r.Bcc = {{"", "b\n@x.org"}}; }, true, {"invalidInput", "bcc", "address contains a line break"}, ""},
      {"no recipient when sending", [](auto& r) { r.To = {{" ", " "}}; }, true,
       {"invalidInput", "to", "add at least one recipient"}, ""},
      {"subject with a line feed", [](auto& r) { r.Subject = " one\ntwo "; }, true,
       {"invalidInput", "subject", "the subject must be a single line"}, ""},
      {"attachment without path or source", [](auto& r) { r.Attachments = {{" x.pdf ", "", 3, "  ", std::nullopt}}; },
       true, {"invalidInput", "attachments", "attachment  x.pdf  has neither a file path nor a source part"}, ""},
      {"source without part path",
       [](auto& r) {
         r.Attachments = {ServerPart(10)};
         // This case and the next blank one half of the reference each, since either half missing
         // must be enough to refuse it.
         r.Attachments[0].Source->Part = "";
       },
       true, {"invalidInput", "attachments", "forwarded attachment is missing its source part"}, ""},
      {"source without account",
       [](auto& r) {
         r.Attachments = {ServerPart(10)};
         r.Attachments[0].Source->AccountID = "";
       },
       true, {"invalidInput", "attachments", "forwarded attachment is missing its source part"}, ""},
      {"part name with a line break", [](auto& r) { r.Attachments = {ServerPart(10, "a\rb.txt")}; }, true,
       {"invalidInput", "attachments", "attachment name contains a line break"}, ""},
      {"file name with a line break",
       [file](auto& r) { r.Attachments = {{"a\nb.txt", "", 0, file, std::nullopt}}; }, true,
       {"invalidInput", "attachments", "attachment name contains a line break"}, ""},
      {"missing file",
       [this](auto& r) { r.Attachments = {{"", "", 0, dirs.files() + "/nope.txt", std::nullopt}}; }, true,
       {"invalidInput", "attachments", "file not found: nope.txt"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Validate changes the request in place, so every case starts from a new one.
    model::ComposeRequest r = Request();
    c.edit(r);
    auto st = composer->Validate(&r, c.sending);
    // Must be an ASSERT: the lines after it read the error, which exists only on failure.
    ASSERT_FALSE(st);
    ExpectError(st.error(), c.want);
    // ExpectError does not compare the account id, so it is checked separately.
    EXPECT_EQ(MailErr(st.error())->AccountID, c.account);
  }

  // The null check comes before any access to the request, and its error names no field.
  auto st = composer->Validate(nullptr, true);
  ASSERT_FALSE(st);
  ExpectError(st.error(), {"invalidInput", "", "compose: nil request"});
}

// Checks the values Validate writes back into a request that passes: trimmed text, defaults,
// cleaned lists and file details.
TEST_F(ValidateTest, NormalisesTheRequest) {
  model::ComposeRequest r;
  r.AccountID = "  a1 ";
  // The first and last rows are blank in both parts and disappear. The middle one loses its spaces
  // and angle brackets, and its domain becomes lower case.
  r.To = {{" ", ""}, {" Bob ", "<bob@EXAMPLE.org>"}, {"", "  "}};
  // The domain has a letter outside ASCII and is expected back in its xn-- form.
  r.Cc = {{"Carol", "carol@Bücher.example"}};
  r.Subject = "  Hello there  ";
  const std::string path = dirs.files() + "/Report.PDF";
  testutil::WriteFile(path, "12345");
  // The stated size of 999 is wrong on purpose: the five bytes on disk must replace it.
  model::ComposeAttachment file{" ", "", 999, "  " + path + " ", std::nullopt};
  // As a server part this would weigh 70000000 / 4 * 3 = 52500000 bytes, over the limit of
  // 52428800. The request passes only because the path takes precedence and five bytes are
  // counted.
  model::ComposeAttachment both = ServerPart(70'000'000);  // counts as the file
  both.Path = path;
  // A negative size and a blank name, which become 0 and "attachment".
  model::ComposeAttachment part = ServerPart(-5, " ");
  r.Attachments = {file, both, part};
  ASSERT_TRUE(composer->Validate(&r, true));

  EXPECT_EQ(r.AccountID, "a1");
  EXPECT_EQ(r.Mode, "new");
  // No sender was given, so this is the test account's identity without the spaces around its name
  // and address.
  EXPECT_EQ(r.From, (model::Address{"Me Myself", "me@example.com"}));
  EXPECT_EQ(r.To, (std::vector<model::Address>{{"Bob", "bob@example.org"}}));
  EXPECT_EQ(r.Cc, (std::vector<model::Address>{{"Carol", "carol@xn--bcher-kva.example"}}));
  EXPECT_EQ(r.Subject, "Hello there");
  ASSERT_EQ(r.Attachments.size(), 3u);
  EXPECT_EQ(r.Attachments[0].Path, path);
  EXPECT_EQ(r.Attachments[0].Size, 5);
  EXPECT_EQ(r.Attachments[0].Filename, "Report.PDF");
  EXPECT_EQ(r.Attachments[0].ContentType, "application/pdf");
  EXPECT_EQ(r.Attachments[1].Size, 5);
  // A name that is already set is kept, even though the path points to Report.PDF.
  EXPECT_EQ(r.Attachments[1].Filename, "part.bin");
  EXPECT_EQ(r.Attachments[2].Filename, "attachment");
  // The type is derived from the default name, which has no extension.
  EXPECT_EQ(r.Attachments[2].ContentType, "application/octet-stream");
  EXPECT_EQ(r.Attachments[2].Size, 0);
}

// A draft may be saved without recipients, but sending needs at least one, and a blind copy alone
// is enough.
TEST_F(ValidateTest, RecipientsDependOnTheSendingFlag) {
  model::ComposeRequest draft = Request();
  draft.To.clear();
  EXPECT_TRUE(composer->Validate(&draft, false));
  // Copied after the first call, so it is already normalised and differs from an accepted draft
  // only in the flag.
  model::ComposeRequest send = draft;
  EXPECT_FALSE(composer->Validate(&send, true));
  model::ComposeRequest bcc_only = draft;
  bcc_only.Bcc = {{"", "hidden@example.org"}};
  EXPECT_TRUE(composer->Validate(&bcc_only, true));

  // A reply without the message it answers, and one from the account it came to.
  model::ComposeRequest reply = Request();
  reply.Mode = "reply";
  // InReplyTo is unset, so there is no account to compare with.
  EXPECT_TRUE(composer->Validate(&reply, true));
  reply.InReplyTo = model::MessageRef{"a2", 1, 5};
  // Now the request and the original both belong to "a2". The sender filled in by the call above
  // stays, as its address is no longer blank.
  reply.AccountID = "a2";
  EXPECT_TRUE(composer->Validate(&reply, true));
}

// Probes the limit from both sides with files, with server parts, which count for about three
// quarters of their recorded size, and with both together.
TEST_F(ValidateTest, TheFiftyMiBLimit) {
  // 50 * 1024 * 1024, written out so that the test does not depend on the constant it checks.
  const int64_t limit = 52'428'800;
  struct Case {
    const char* name;
    std::vector<int64_t> files;
    std::vector<int64_t> parts;
    bool ok;
  };
  // Integer division explains the part sizes: 69905067 / 4 is 17476266, times 3 is 52428798, which
  // fits. One byte more gives 17476267 and 52428801, one over. In the mixed case the part of 4
  // counts as 3 and fills the limit exactly. The huge case already fails at its first part.
  const std::vector<Case> cases = {
      {"files at the limit", {limit - 100, 100}, {}, true},
      {"files one byte over", {limit - 100, 101}, {}, false},
      {"part counting 52428798", {}, {69'905'067}, true},
      {"part counting 52428801", {}, {69'905'068}, false},
      {"file and part", {limit - 3}, {4}, true},
      {"huge part sizes do not overflow", {}, {INT64_MAX, INT64_MAX}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::ComposeRequest r = Request();
    for (size_t i = 0; i < c.files.size(); ++i) {
      // The files f0 and f1 are reused from case to case; SizedFile sets their length anew each
      // time.
      r.Attachments.push_back({"", "", 0, SizedFile("f" + std::to_string(i), c.files[i]), std::nullopt});
    }
    for (int64_t p : c.parts) r.Attachments.push_back(ServerPart(p));
    auto st = composer->Validate(&r, true);
    if (c.ok) {
      // The error text is read only when the expectation fails, since the streamed part is not
      // evaluated otherwise.
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      ExpectError(st.error(), {"tooLarge", "attachments", "attachments exceed the 50 MiB limit"});
    }
  }
}

// With empty Deps there is no account lookup at all. The id "a1" is not blank, so the request gets
// as far as the lookup and must end in an ordinary not-found error.
TEST_F(ValidateTest, WithoutAccountsEveryAccountIsUnknown) {
  auto bare = Composer::New(Deps{});
  model::ComposeRequest r = Request();
  auto st = bare->Validate(&r, true);
  ASSERT_FALSE(st);
  ExpectError(st.error(), {"notFound", "accountId", "unknown account"});
}

// Paths that would mail the user's secrets, hang the build or attach a
// folder are refused with a message that names the file.
TEST_F(ValidateTest, HostileAttachmentPaths) {
  // The protected files really exist, so each refusal comes from where the file lies and not from
  // its absence.
  testutil::WriteFile(dirs.config() + "/secrets.key", "key");
  testutil::WriteFile(dirs.config() + "/cache.db", "db");
  testutil::WriteFile(dirs.cache() + "/Orvesta/cached.eml", "mail");
  const std::string f = dirs.files();
  // Two ways round a plain comparison of paths: a harmless-looking link to the key file, and a
  // link to the whole configuration folder.
  ASSERT_EQ(::symlink((dirs.config() + "/secrets.key").c_str(), (f + "/holiday.jpg").c_str()), 0);
  ASSERT_EQ(::symlink(dirs.config().c_str(), (f + "/cfg").c_str()), 0);
  // Opening a FIFO for reading blocks until a writer appears, so it has to be refused by its type
  // without waiting on it.
  ASSERT_EQ(::mkfifo((f + "/pipe").c_str(), 0600), 0);
  std::filesystem::create_directories(f + "/folder");

  // The messages use the last component of the path as it was given: the link's name holiday.jpg
  // and not its target, and "folder" without the trailing slash. The spelling with ".." and "."
  // leads to the same key file and must be refused alike.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dirs.config() + "/secrets.key", "this file cannot be attached: secrets.key"},
      {dirs.config() + "/cache.db", "this file cannot be attached: cache.db"},
      {dirs.config() + "/../config/./secrets.key", "this file cannot be attached: secrets.key"},
      {dirs.cache() + "/Orvesta/cached.eml", "this file cannot be attached: cached.eml"},
      {f + "/holiday.jpg", "this file cannot be attached: holiday.jpg"},
      {f + "/cfg/secrets.key", "this file cannot be attached: secrets.key"},
      {dirs.config(), "folders cannot be attached: config"},
      {f + "/folder/", "folders cannot be attached: folder"},
      {f + "/pipe", "not a regular file: pipe"},
      {"/dev/null", "not a regular file: null"},
      {"/dev/zero", "not a regular file: zero"},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    model::ComposeRequest r = Request();
    r.Attachments = {{"", "", 0, path, std::nullopt}};
    auto st = composer->Validate(&r, true);
    ASSERT_FALSE(st);
    ExpectError(st.error(), {"invalidInput", "attachments", message});

    // Picking a file and validating a request must refuse the same paths with the same words.
    auto inspected = InspectFiles({path});
    ASSERT_FALSE(inspected);
    ExpectError(inspected.error(), {"invalidInput", "attachments", message});
  }

  // A link to an ordinary file is followed.
  testutil::WriteFile(f + "/real.txt", "ok");
  ASSERT_EQ(::symlink((f + "/real.txt").c_str(), (f + "/alias.txt").c_str()), 0);
  auto linked = InspectFiles({f + "/alias.txt"});
  ASSERT_TRUE(linked) << linked.error().Message();
  // The name is that of the link, while the size is the two bytes of its target.
  EXPECT_EQ((*linked)[0].Filename, "alias.txt");
  EXPECT_EQ((*linked)[0].Size, 2);
}

TEST_F(ValidateTest, UnreadableFileNamesTheCause) {
  const std::string loop = dirs.files() + "/loop.txt";
  // A link to itself can never be resolved, so the system reports ELOOP, for root as well.
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  auto st = statAttachment(loop);
  ASSERT_FALSE(st);
  auto me = MailErr(st.error());
  EXPECT_EQ(me->Code, "invalidInput");
  EXPECT_EQ(me->Field, "attachments");
  EXPECT_EQ(me->Message, "cannot read loop.txt: Too many levels of symbolic links");
  // The system error must stay reachable as the cause, so that callers can test the number and not
  // the text.
  ASSERT_TRUE(me->Cause.Find<SysError>());
  EXPECT_EQ(me->Cause.Find<SysError>()->Errno(), ELOOP);

  if (::geteuid() == 0) return;  // root reads every file
  const std::string dir = dirs.files() + "/locked";
  std::filesystem::create_directories(dir);
  testutil::WriteFile(dir + "/x.txt", "x");
  // Without search permission on the folder the file inside cannot be looked up, whatever its own
  // mode is.
  ASSERT_EQ(::chmod(dir.c_str(), 0), 0);
  // The result is only stored here and checked after the mode is restored: an ASSERT that failed
  // earlier would return and leave a locked folder that the clean-up could not empty.
  auto denied = statAttachment(dir + "/x.txt");
  ::chmod(dir.c_str(), 0700);
  ASSERT_FALSE(denied);
  EXPECT_EQ(MailErr(denied.error())->Message, "cannot read x.txt: Permission denied");
}

TEST_F(ValidateTest, InspectFiles) {
  const std::string a = dirs.files() + "/a.png";
  const std::string b = dirs.files() + "/b";
  testutil::WriteFile(a, "png!");
  testutil::WriteFile(b, "");
  // The blanks around the first path must be gone from the returned Path.
  auto got = InspectFiles({" " + a + "\t", b});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  // The type comes from the extension alone; the content "png!" is no image.
  EXPECT_EQ((*got)[0], (model::ComposeAttachment{"a.png", "image/png", 4, a, std::nullopt}));
  EXPECT_EQ((*got)[1], (model::ComposeAttachment{"b", "application/octet-stream", 0, b, std::nullopt}));

  // The good first path does not help: one blank entry fails the whole call.
  auto empty = InspectFiles({a, "  "});
  ASSERT_FALSE(empty);
  ExpectError(empty.error(), {"invalidInput", "attachments", "empty file path"});
  auto none = InspectFiles({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Only the last extension counts, in any case: archive.tar.gz is looked up as .gz. A dot in a
// folder name is not an extension, and both kinds of slash end a folder name.
TEST(ContentTypeFor, ByLowerCaseExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.pdf", "application/pdf"},
      {"REPORT.PDF", "application/pdf"},
      {"photo.JpG", "image/jpeg"},
      {"archive.tar.gz", "application/gzip"},
      {"notes.txt", "text/plain"},
      {"page.html", "text/html"},
      {"noext", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"dir.d/file", "application/octet-stream"},
      {"dir.pdf\\file", "application/octet-stream"},
      {"x.unknown-ext-zz", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(contentTypeFor(name), type) << name;
}

TEST(ContentTypeFor, ReadsMimeTypesLines) {
  // The entry for .a is there beforehand to show that a parsed line replaces it.
  std::map<std::string, std::string, std::less<>> t{{".a", "old/a"}};
  // One line for each rule: a comment line, a type with two extensions and a trailing comment, an
  // empty line, a first word without a slash, an override, and a type without extensions, which
  // adds nothing.
  parseMimeTypes("# comment\napplication/x-one  one ONE2 # trailing\n\nbad-line ext\nnew/a a\ntext/x-z\n", t);
  EXPECT_EQ(t[".one"], "application/x-one");
  EXPECT_EQ(t[".one2"], "application/x-one");
  EXPECT_EQ(t[".a"], "new/a");
  // contains is used because operator[] would insert the missing key.
  EXPECT_FALSE(t.contains(".ext"));
  EXPECT_FALSE(t.contains(".trailing"));
}

}  // namespace
}  // namespace orvesta::compose
