/*
 * Drives the encrypted secrets file through fileStore's public calls, then checks the bytes on
 * disk, opening an entry by hand with the key and Aead where the format is the point. The tests
 * share no state, since each works in its own temporary directory. Within a test the order of
 * steps matters, because later checks rest on the files an earlier Put left. Several tests change
 * or remove a file between calls on the same fileStore and expect the next call to see it, so
 * caching the entries or the key in the class would break them.
 */
#include "secrets/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "secrets/aead.h"
#include "secrets/test_util.h"

namespace orvesta::secrets {
namespace {

using testing::Exists;
using testing::Mode;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

nlohmann::json ReadJSON(const std::string& path) { return nlohmann::json::parse(ReadFile(path)); }

std::string GetOrDie(fileStore& fs, const std::string& name) {
  auto got = fs.Get(name);
  EXPECT_TRUE(got.has_value()) << got.error().Message();
  if (!got || !got->has_value()) return "<none>";
  return **got;
}

TEST(FileStore, FirstPutMakesOwnerOnlyKeyAndFileInTheLayout) {
  TempDir dir;
  fileStore fs(dir.path());
  EXPECT_FALSE(fs.Exists());
  ASSERT_TRUE(fs.Put("acc/imap", "pässword"));

  std::string key = ReadFile(dir.file("secrets.key"));
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(Mode(dir.file("secrets.key")), 0600u);
  EXPECT_EQ(Mode(dir.file("secrets.enc")), 0600u);
  EXPECT_TRUE(fs.Exists());

  std::string text = ReadFile(dir.file("secrets.enc"));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("pässword"), std::string::npos);
  auto doc = nlohmann::json::parse(text);
  ASSERT_TRUE(doc.is_object());
  ASSERT_EQ(doc.size(), 1u);
  // nonce (12) || ciphertext || tag (16), standard padded base64.
  auto raw = Base64Decode(doc["acc/imap"].get<std::string>());
  ASSERT_TRUE(raw);
  // GCM adds no padding, so the ciphertext is as long as the value in bytes, not characters: "ä"
  // takes two bytes in UTF-8, which gives 12 + 9 + 16 = 37.
  ASSERT_EQ(raw->size(), 12 + std::string("pässword").size() + 16);
  // Decrypts by hand with the key and the entry name as additional data.
  auto aead = Aead::New(key);
  ASSERT_TRUE(aead);
  // Open takes the tag still attached to the ciphertext, so everything after the 12-byte nonce
  // goes in as one piece.
  auto plain = aead->Open(raw->substr(0, 12), raw->substr(12), "acc/imap");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "pässword");
  EXPECT_EQ(GetOrDie(fs, "acc/imap"), "pässword");
}

TEST(FileStore, LayoutIsSortedTwoSpaceIndentedWithFinalNewline) {
  TempDir dir;
  fileStore fs(dir.path());
  // Stored in reverse order, so that a file kept in insertion order would fail the comparison
  // below.
  ASSERT_TRUE(fs.Put("b/smtp", "2"));
  ASSERT_TRUE(fs.Put("a/imap", "1"));
  std::string text = ReadFile(dir.file("secrets.enc"));
  auto doc = ReadJSON(dir.file("secrets.enc"));
  // The encrypted values differ on every run, so they are taken from the file itself and just the
  // layout around them is fixed.
  std::string want = "{\n  \"a/imap\": \"" + doc["a/imap"].get<std::string>() + "\",\n  \"b/smtp\": \"" +
                     doc["b/smtp"].get<std::string>() + "\"\n}\n";
  EXPECT_EQ(text, want);
}

TEST(FileStore, RewriteDrawsFreshNonceAndLeavesOtherEntriesAlone) {
  TempDir dir;
  fileStore fs(dir.path());
  ASSERT_TRUE(fs.Put("a/imap", "one"));
  ASSERT_TRUE(fs.Put("a/smtp", "other"));
  auto before = ReadJSON(dir.file("secrets.enc"));
  // The same value again, so a changed text for this entry can come from the nonce alone.
  ASSERT_TRUE(fs.Put("a/imap", "one"));
  auto after = ReadJSON(dir.file("secrets.enc"));
  EXPECT_EQ(after.size(), 2u);
  EXPECT_NE(before["a/imap"], after["a/imap"]);
  // Put carries the other entries over as stored text. Decrypting and re-encrypting the whole file
  // would show here as a change.
  EXPECT_EQ(before["a/smtp"], after["a/smtp"]);
  EXPECT_EQ(GetOrDie(fs, "a/imap"), "one");
}

TEST(FileStore, EntryMovedUnderAnotherNameDoesNotDecrypt) {
  TempDir dir;
  fileStore fs(dir.path());
  ASSERT_TRUE(fs.Put("a/imap", "secret-1"));
  auto doc = ReadJSON(dir.file("secrets.enc"));
  // The copied nonce, ciphertext and tag are intact and the key is right. What differs is the
  // additional data, "b/imap" instead of "a/imap", and that alone must fail the tag check.
  doc["b/imap"] = doc["a/imap"];
  WriteFile(dir.file("secrets.enc"), doc.dump(2) + "\n");
  auto got = fs.Get("b/imap");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "secrets: cannot decrypt entry \"b/imap\": message authentication failed");
  // One entry that does not decrypt must not spoil the others in the same file.
  EXPECT_EQ(GetOrDie(fs, "a/imap"), "secret-1");
}

TEST(FileStore, DeleteOfLastEntryRemovesFileButKeepsKey) {
  TempDir dir;
  fileStore fs(dir.path());
  ASSERT_TRUE(fs.Put("a/imap", "x"));
  ASSERT_TRUE(fs.Put("a/smtp", "y"));
  ASSERT_TRUE(fs.Delete("a/imap"));
  EXPECT_TRUE(fs.Exists());
  ASSERT_TRUE(fs.Delete("a/smtp"));
  EXPECT_FALSE(fs.Exists());
  EXPECT_TRUE(Exists(dir.file("secrets.key")));
  // Without secrets.enc, Get succeeds with an empty optional; a missing file is not an error.
  auto got = fs.Get("a/smtp");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  // Deleting what is not held writes nothing.
  ASSERT_TRUE(fs.Delete("a/smtp"));
  EXPECT_FALSE(fs.Exists());
}

TEST(FileStore, MissingKeyFailsReadsAndANewKeyOrphansOldEntries) {
  TempDir dir;
  fileStore fs(dir.path());
  ASSERT_TRUE(fs.Put("a/imap", "old"));
  ASSERT_EQ(::unlink(dir.file("secrets.key").c_str()), 0);
  auto got = fs.Get("a/imap");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "secrets: key file " + dir.file("secrets.key") + " is missing");
  // A name the file does not hold needs no key.
  auto absent = fs.Get("z/imap");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  // Put makes a new key even though the file still holds an entry under the lost one, so it must
  // not try to open the existing entries.
  ASSERT_TRUE(fs.Put("b/imap", "new"));
  EXPECT_EQ(ReadFile(dir.file("secrets.key")).size(), 32u);
  EXPECT_EQ(GetOrDie(fs, "b/imap"), "new");
  // The old entry is still listed in the file, so the answer is an error rather than "not held".
  auto stale = fs.Get("a/imap");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(), "secrets: cannot decrypt entry \"a/imap\": message authentication failed");
}

TEST(FileStore, FailuresCarryTheirExactTexts) {
  TempDir dir;
  const std::string enc = dir.file("secrets.enc");
  const std::string key = dir.file("secrets.key");
  struct Case {
    std::string name;
    std::string encContent;  // "" leaves the file as Put made it
    std::string keyContent;  // "" leaves the key as Put made it
    std::string entry;
    std::string want;
  };
  // The last two cases lie on either side of the length check. Five decoded bytes cannot hold the
  // 12-byte nonce and are "too short"; twenty leave 8 bytes after it, fewer than a tag, yet that
  // is reported as failed authentication.
  const std::vector<Case> cases = {
      {"short key", "", std::string(31, 'k'), "a/imap", "secrets: key file " + key + " has 31 bytes, want 32"},
      {"not json", "{nope", "", "a/imap", "secrets: parse " + enc + ": invalid JSON"},
      {"array", "[1,2]", "", "a/imap", "secrets: parse " + enc + ": not a JSON object"},
      {"number member", "{\"a/imap\": 5}", "", "a/imap", "secrets: parse " + enc + ": entry \"a/imap\" is not a text"},
      {"not base64", "{\"a/imap\": \"***\"}", "", "a/imap", "secrets: corrupt entry \"a/imap\": invalid base64 text"},
      {"short", "{\"a/imap\": \"" + Base64Encode("12345") + "\"}", "", "a/imap",
       "secrets: corrupt entry \"a/imap\": too short"},
      {"nonce only", "{\"a/imap\": \"" + Base64Encode(std::string(20, 'n')) + "\"}", "", "a/imap",
       "secrets: cannot decrypt entry \"a/imap\": message authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(enc.c_str());
    ::unlink(key.c_str());
    // Both files are gone at this point, so Put starts from a fresh key. The 31-byte key left by
    // the first case would otherwise make it fail.
    fileStore fs(dir.path());
    ASSERT_TRUE(fs.Put("a/imap", "pw"));
    if (!c.encContent.empty()) WriteFile(enc, c.encContent);
    if (!c.keyContent.empty()) WriteFile(key, c.keyContent);
    auto got = fs.Get(c.entry);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_EQ(got.error().Message().find("pw\""), std::string::npos);
    if (c.name == "short key") {
      // A wrong-length key makes every Put fail too, leaving the file as it was.
      std::string before = ReadFile(enc);
      auto put = fs.Put("b/imap", "x");
      ASSERT_FALSE(put);
      EXPECT_EQ(put.error().Message(), c.want);
      EXPECT_EQ(ReadFile(enc), before);
    }
  }
}

// Zero bytes are not valid JSON, so this case has to be told apart before parsing. No key file
// exists here either, which shows that neither call needs one.
TEST(FileStore, EmptyFileMeansNoEntries) {
  TempDir dir;
  WriteFile(dir.file("secrets.enc"), "");
  fileStore fs(dir.path());
  auto got = fs.Get("a/imap");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(fs.Delete("a/imap"));
}

// Makes a directory refuse new entries for everyone, root included: the
// immutable attribute when running as root (permissions do not bind root),
// else a read-only mode. Returns false when neither can be set.
bool BlockWrites(const std::string& dir, bool on) {
  // Mode 0500 keeps read and search permission, so the files inside can still be read while no
  // name can be added or replaced.
  if (::geteuid() != 0) return ::chmod(dir.c_str(), on ? 0500 : 0700) == 0;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // The ioctl sets the whole flag word, so the current flags are read first and one bit is
  // changed.
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

TEST(FileStore, UnwritableDirectoryFailsWriteAndKeepsState) {
  TempDir dir;
  fileStore fs(dir.path());
  ASSERT_TRUE(fs.Put("a/imap", "x"));
  std::string before = ReadFile(dir.file("secrets.enc"));
  if (!BlockWrites(dir.path(), true)) GTEST_SKIP() << "this file system cannot make a directory read-only";
  // An atomic write needs a new name in the directory, which is why locking the directory stops
  // Put although secrets.enc itself stays writable.
  auto st = fs.Put("a/smtp", "y");
  // Unlocked before the result is checked, so that a failed assertion cannot leave the directory
  // locked.
  ASSERT_TRUE(BlockWrites(dir.path(), false));
  ASSERT_FALSE(st);
  // rfind from position 0 tests for a prefix; the rest is the system's reason, which depends on
  // how the directory was locked.
  EXPECT_EQ(st.error().Message().rfind("secrets: write " + dir.file("secrets.enc") + ": ", 0), 0u)
      << st.error().Message();
  EXPECT_EQ(ReadFile(dir.file("secrets.enc")), before);
}

// Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
// blocking open would hang the test.
TEST(FileStore, AFifoInPlaceOfEitherFileIsRefusedWithoutBlocking) {
  for (const char* name : {"secrets.enc", "secrets.key"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    {
      fileStore fs(dir.path());
      // The entry has to be in the file, or the secrets.key round would end as "not held" without
      // touching the key.
      ASSERT_TRUE(fs.Put("a/imap", "pw"));
    }
    ASSERT_EQ(::unlink(dir.file(name).c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.file(name).c_str(), 0600), 0);
    fileStore fs(dir.path());
    auto got = fs.Get("a/imap");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "secrets: read " + dir.file(name) + ": not a regular file");
  }
}

// A directory cannot be read as a file even by root, whereas removing the read permission would
// not stop root.
TEST(FileStore, UnreadableFileIsAReadFailure) {
  TempDir dir;
  // A directory where the file should be cannot be read as one.
  ASSERT_EQ(::mkdir(dir.file("secrets.enc").c_str(), 0700), 0);
  fileStore fs(dir.path());
  auto got = fs.Get("a/imap");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().rfind("secrets: read " + dir.file("secrets.enc") + ": ", 0), 0u)
      << got.error().Message();
}

}  // namespace
}  // namespace orvesta::secrets
