/*
 * Checks the choice and creation of the configuration directory and the atomic file write against
 * a real file system. Each test works in its own temporary directory and points the environment
 * variables there, so that Dir resolves to paths inside it. Permissions are read back from disk,
 * and directory listings show whether a temporary file was left behind.
 */
#include "config/dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/atomic_write.h"
#include "config/test_util.h"

namespace orvesta::config {
namespace {

using testutil::EnvVar;
using testutil::Mode;
using testutil::TempDir;

TEST(DirTest, ConfigDirFromEnvironmentIsCreatedOwnerOnlyEveryTime) {
  TempDir tmp;
  std::string want = tmp / "a/b/c";
  EnvVar env("ORVESTA_CONFIG_DIR", want);
  auto dir = Dir();
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, want);
  EXPECT_EQ(Mode(want), 0700u);

  // Loosens the directory so that the second call meets an existing one. It belongs to the test's
  // user and is not the home directory, so Dir must narrow it to 0700 again.
  ASSERT_EQ(::chmod(want.c_str(), 0755), 0);
  auto again = Dir();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, want);
  EXPECT_EQ(Mode(want), 0700u);
}

TEST(DirTest, TheHomeDirectoryOrAnotherUsersDirectoryKeepsItsPermission) {
  TempDir tmp;
  std::string home = tmp / "home";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  // mkdir applies the umask, so 0755 is only certain after this chmod; with umask 077 the
  // directory would start as 0700 and the check below would fail.
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  {
    EnvVar h("HOME", home);
    // The trailing slash makes this text differ from $HOME, so the test passes only if the two are
    // compared as directories and not as strings.
    EnvVar env("ORVESTA_CONFIG_DIR", home + "/");
    ASSERT_TRUE(Dir());
    EXPECT_EQ(Mode(home), 0755u);
  }
  // The home directory half has already run by now; only the part that needs chown is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  std::string theirs = tmp / "theirs";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  EnvVar env("ORVESTA_CONFIG_DIR", theirs);
  ASSERT_TRUE(Dir());
  EXPECT_EQ(Mode(theirs), 0755u);
}

TEST(DirTest, UsedVerbatim) {
  TempDir tmp;
  // The trailing space must survive, as the value is not trimmed.
  std::string want = tmp / "with space ";
  EnvVar env("ORVESTA_CONFIG_DIR", want);
  auto dir = Dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, want);
}

TEST(DirTest, XdgLookup) {
  TempDir tmp;
  EnvVar cfg("ORVESTA_CONFIG_DIR", "");  // empty counts as unset
  {
    EnvVar xdg("XDG_CONFIG_HOME", tmp / "xdg");
    EnvVar home("HOME", tmp / "home");
    auto dir = Dir();
    ASSERT_TRUE(dir) << dir.error().Message();
    EXPECT_EQ(*dir, tmp / "xdg/Orvesta");
    EXPECT_EQ(Mode(*dir), 0700u);
  }
  // An unset and a relative XDG_CONFIG_HOME must both fall back to ~/.config.
  for (std::optional<std::string> xdg : {std::optional<std::string>(), std::optional<std::string>("relative/x")}) {
    EnvVar x("XDG_CONFIG_HOME", xdg);
    EnvVar home("HOME", tmp / "home");
    auto dir = Dir();
    ASSERT_TRUE(dir) << dir.error().Message();
    EXPECT_EQ(*dir, tmp / "home/.config/Orvesta");
  }
  {
    EnvVar x("XDG_CONFIG_HOME", std::nullopt);
    EnvVar home("HOME", std::nullopt);
    // With no source left, DirPath fails and Dir passes the error on before it touches the disk.
    EXPECT_FALSE(Dir());
  }
}

TEST(DirTest, DirectoryThatCannotBeMadeFails) {
  TempDir tmp;
  testutil::WriteFile(tmp / "file", "x");
  // A regular file stands where a parent directory is needed, so creating "sub" under it fails
  // even for root.
  EnvVar env("ORVESTA_CONFIG_DIR", tmp / "file/sub");
  auto dir = Dir();
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().Message().find("mkdir"), std::string::npos) << dir.error().Message();
}

TEST(DirTest, Paths) {
  EXPECT_EQ(AccountsPath("/c"), "/c/accounts.json");
  EXPECT_EQ(DBPath("/c"), "/c/cache.db");
  EXPECT_EQ(LogPath("/c"), "/c/logs/orvesta.log");
}

TEST(WriteFileAtomicTest, WritesReplacesAndSetsPermission) {
  TempDir tmp;
  std::string path = tmp / "new/dir/file.json";
  ASSERT_TRUE(writeFileAtomic(path, "one", 0600));
  EXPECT_EQ(testutil::ReadFile(path), "one");
  EXPECT_EQ(Mode(path), 0600u);
  // Missing parents get 0700, whatever mode the file itself is given.
  EXPECT_EQ(Mode(tmp / "new"), 0700u);

  // The second mode differs from the first to show that it comes from the call and not from the
  // file being replaced.
  ASSERT_TRUE(writeFileAtomic(path, "two, longer", 0640));
  EXPECT_EQ(testutil::ReadFile(path), "two, longer");
  EXPECT_EQ(Mode(path), 0640u);
  // The file must be alone in its directory: the temporary name was used up by the rename.
  EXPECT_EQ(testutil::List(tmp / "new/dir"), std::vector<std::string>{"file.json"});
}

TEST(WriteFileAtomicTest, FailedRenameLeavesTargetAndNoTemporaryFile) {
  TempDir tmp;
  // A non-empty directory where the file should be: the rename fails.
  std::string path = tmp / "accounts.json";
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  testutil::WriteFile(path + "/keep", "k");
  auto st = writeFileAtomic(path, "data", 0600);
  ASSERT_FALSE(st);
  // The system error must still be found inside the returned error.
  EXPECT_TRUE(st.error().Find<SysError>()) << st.error().Message();
  EXPECT_EQ(testutil::ReadFile(path + "/keep"), "k");
  // The rename is a late step, so a temporary file did exist here and the cleanup must have
  // removed it.
  EXPECT_EQ(testutil::List(tmp.path()), std::vector<std::string>{"accounts.json"});
}

TEST(WriteFileAtomicTest, DirectoryThatCannotBeMadeFails) {
  TempDir tmp;
  testutil::WriteFile(tmp / "plain", "x");
  // The parent of the target is a regular file, so the write must fail and leave that file's
  // content alone.
  auto st = writeFileAtomic(tmp / "plain/f", "data", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(testutil::ReadFile(tmp / "plain"), "x");
}

}  // namespace
}  // namespace orvesta::config
