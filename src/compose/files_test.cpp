// Opening attachment files while a message is built, and the private
// temporary folders and files of reopened drafts.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "compose/files.h"
#include "compose/test_util.h"

namespace orvesta::compose {
namespace {

using namespace testing;

// Reads a reader to its end (or its first error).
Result<std::string> ReadAll(mime::AttachmentReader& r) {
  // Bytes gathered before an error are dropped with it, so a test sees either the whole content or
  // the failure.
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(OpenAttachment, ReadsTheFileAsChecked) {
  PrivateDirs dirs;
  const std::string path = dirs.files() + "/data.bin";
  // Larger than the 4096-byte buffer of ReadAll, so the reader is called at least 25 times before
  // the final probe.
  std::string data(100'000, '\0');
  // Multiplying by 7 and cutting to a char runs through all 256 byte values, NUL and newline
  // included.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  testutil::WriteFile(path, data);
  auto r = openAttachment(path);
  ASSERT_TRUE(r) << r.error().Message();
  auto got = ReadAll(**r);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, data);
  EXPECT_TRUE((*r)->Close());
}

TEST(OpenAttachment, AFileThatChangesWhileReadFails) {
  PrivateDirs dirs;
  const std::string path = dirs.files() + "/log.txt";
  testutil::WriteFile(path, "0123456789");

  auto grown = openAttachment(path);
  ASSERT_TRUE(grown);
  { std::ofstream(path, std::ios::app) << "more"; }
  // The reader was opened at 10 bytes. Its first Read gives those 10, and the next finds an
  // appended byte and fails.
  auto g = ReadAll(**grown);
  ASSERT_FALSE(g);
  ExpectError(g.error(), {"invalidInput", "attachments", "the file changed while it was being attached: log.txt"});

  auto shrunk = openAttachment(path);
  ASSERT_TRUE(shrunk);
  // The file holds 14 bytes when it is reopened. After the cut Read gives 3, and the next call
  // hits the end with 11 still owed.
  ASSERT_EQ(::truncate(path.c_str(), 3), 0);
  auto s = ReadAll(**shrunk);
  ASSERT_FALSE(s);
  ExpectError(s.error(), {"invalidInput", "attachments", "the file changed while it was being attached: log.txt"});
}

// Files of /proc report the size 0 and still give their content (here the
// process's environment, passwords included): nothing of it is attached.
TEST(OpenAttachment, ProcFilesGiveNothing) {
  auto r = openAttachment("/proc/self/environ");
  // Opening succeeds, since the file is regular and outside the protected directories. The failure
  // comes from the first Read, which owes 0 bytes and so probes at once.
  ASSERT_TRUE(r) << r.error().Message();
  auto got = ReadAll(**r);
  ASSERT_FALSE(got);
  ExpectError(got.error(), {"invalidInput", "attachments", "the file changed while it was being attached: environ"});
}

// A file checked when the request was validated and then replaced by a link
// into the configuration directory, a FIFO or a device is not read.
TEST(OpenAttachment, RechecksTheFileWhenOpening) {
  PrivateDirs dirs;
  testutil::WriteFile(dirs.config() + "/secrets.key", "key");
  const std::string path = dirs.files() + "/photo.jpg";
  // Each entry puts something else at the same path and names the message it must produce. The
  // /dev/zero case shows that the type is taken from the link's target, not from the link.
  const std::vector<std::pair<std::function<void()>, std::string>> swaps = {
      {[&] { ASSERT_EQ(::symlink((dirs.config() + "/secrets.key").c_str(), path.c_str()), 0); },
       "this file cannot be attached: photo.jpg"},
      {[&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file: photo.jpg"},
      {[&] { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); }, "not a regular file: photo.jpg"},
      {[&] { std::filesystem::create_directory(path); }, "folders cannot be attached: photo.jpg"},
  };
  for (const auto& [swap, message] : swaps) {
    SCOPED_TRACE(message);
    // remove_all deletes a link itself and not its target, so secrets.key survives the rounds.
    std::filesystem::remove_all(path);
    testutil::WriteFile(path, "jpeg");
    // The plain file must pass first; otherwise the refusal below would prove nothing about the
    // swap.
    ASSERT_TRUE(statAttachment(path));
    std::filesystem::remove_all(path);
    swap();
    // checkFile runs again inside this call and refuses each replacement before the open, so the
    // FIFO case cannot wait for a writer.
    auto r = openAttachment(path);
    ASSERT_FALSE(r);
    ExpectError(r.error(), {"invalidInput", "attachments", message});
  }
  std::filesystem::remove_all(path);
  auto gone = openAttachment(path);
  ASSERT_FALSE(gone);
  ExpectError(gone.error(), {"invalidInput", "attachments", "file not found: photo.jpg"});
}

TEST(PrivateDir, FreshOwnerOnlyFoldersWithUnpredictableNames) {
  PrivateDirs dirs;
  // The umask belongs to the whole process. It is restored before the first ASSERT, which could
  // leave the test early and pass the changed value on to other tests.
  const mode_t old = ::umask(0);  // a permissive umask must not widen them
  auto a = makePrivateDir(dirs.tmp(), "orvesta-draft-");
  auto b = makePrivateDir(dirs.tmp(), "orvesta-draft-");
  ::umask(old);
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_NE(*a, *b);
  for (const auto& dir : {*a, *b}) {
    EXPECT_EQ(testutil::Mode(dir), 0700u);
    const std::string name = baseName(dir);
    EXPECT_TRUE(name.starts_with("orvesta-draft-")) << name;
    // The random suffix must add at least 16 characters to the prefix.
    EXPECT_GE(name.size(), std::string("orvesta-draft-").size() + 16) << name;
    EXPECT_TRUE(testutil::List(dir).empty());
  }
  // Parents are not created: mkdir fails with an error other than EEXIST, so no other name is
  // tried.
  auto missing = makePrivateDir(dirs.tmp() + "/no/such", "x-");
  EXPECT_FALSE(missing);
}

TEST(PrivateFile, CreatesOnlyNewFilesWithMode0600) {
  PrivateDirs dirs;
  const std::string dir = dirs.tmp();
  // With nothing masked, the mode checked below comes from the function's own arguments.
  const mode_t old = ::umask(0);
  auto st = writePrivateFile(dir + "/a.txt", "hello");
  ::umask(old);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(testutil::ReadFile(dir + "/a.txt"), "hello");
  EXPECT_EQ(testutil::Mode(dir + "/a.txt"), 0600u);

  // Neither an existing file nor a planted link is written through.
  EXPECT_FALSE(writePrivateFile(dir + "/a.txt", "again"));
  // The refused call must neither overwrite nor remove the file, although a failed write does
  // remove its own partial file.
  EXPECT_EQ(testutil::ReadFile(dir + "/a.txt"), "hello");
  const std::string target = dirs.files() + "/target";
  testutil::WriteFile(target, "keep");
  ASSERT_EQ(::symlink(target.c_str(), (dir + "/link").c_str()), 0);
  // O_EXCL refuses a name that is a symbolic link, whether or not its target exists.
  EXPECT_FALSE(writePrivateFile(dir + "/link", "evil"));
  EXPECT_EQ(testutil::ReadFile(target), "keep");
}

TEST(PrivateDirs, TempDirFollowsTMPDIR) {
  {
    testutil::EnvVar t("TMPDIR", "/var/tmp/");
    // The trailing slash goes, so joining a name with "/" gives no doubled separator.
    EXPECT_EQ(tempDir(), "/var/tmp");
  }
  {
    testutil::EnvVar t("TMPDIR", "relative");
    // A relative value is ignored, because its meaning would change with the working directory.
    EXPECT_EQ(tempDir(), "/tmp");
  }
  {
    testutil::EnvVar t("TMPDIR", std::nullopt);
    EXPECT_EQ(tempDir(), "/tmp");
  }
}

TEST(PrivateDirs, BaseName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."}, {"/", "/"}, {"///", "/"}, {"a", "a"}, {"/x/y.txt", "y.txt"}, {"/x/dir/", "dir"}, {"rel/f", "f"}};
  // Trailing slashes are cut before the last element is taken, so "/x/dir/" gives "dir" and not an
  // empty name.
  for (const auto& [in, want] : cases) EXPECT_EQ(baseName(in), want) << in;
}

}  // namespace
}  // namespace orvesta::compose
