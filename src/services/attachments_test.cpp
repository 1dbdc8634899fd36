/*
 * Exercises attachment naming, the refusal of programs, opening, saving and sweeping, and the
 * check on external links. The naming and link tests are plain tables of input and expected
 * output. The TempRoot fixture points the attachment temp root at a path inside a per-test
 * directory and installs a fake shell, which records what was opened and suggested and answers the
 * save dialog from a queue. The finder and the shell are process-wide, so TearDown puts both back
 * to null; the checks then look at the real files, modes and links left on disk.
 */
#include "services/attachments.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "model/errors.h"
#include "services/runtime.h"
#include "services/test_shell.h"
#include "testutil/files.h"

namespace orvesta::services {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk; a file that cannot be opened reads as an empty
// string.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Uses lstat so that a link reports its own mode, not its target's. The mask drops the file type
// bits, leaving values such as 0600; a failed lstat records a test failure and returns 0.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Unsafe characters become underscores and leading dots go, so "../../evil" turns into
// ".._.._evil" and then "_.._evil". Reserved device names match on the whole stem in either case,
// which is why "console.txt" stays as it is. A name with nothing left falls back to "attachment"
// plus the extension of its type, if the type has one.
TEST(Names, SafeFilename) {
  const std::string pdf = "attachment" + firstExtensionFor("application/pdf");
  struct Case {
    std::string in, type, want;
  } cases[] = {
      {"../../evil", "", "_.._evil"},
      {"  report.pdf \t", "", "report.pdf"},
      {"con.txt", "", "_con.txt"},
      {"COM1", "", "_COM1"},
      {"lpt\xC2\xB9.log", "", "_lpt\xC2\xB9.log"},
      {"console.txt", "", "console.txt"},
      {"a\x01" "b\x7f" "c.txt", "", "abc.txt"},
      {"x\xff\xfe" "y.txt", "", "x_y.txt"},
      {"a:b*c?d\"e<f>g|h\\i/j", "", "a_b_c_d_e_f_g_h_i_j"},
      {"...", "application/pdf", pdf},
      {"", "application/pdf", pdf},
      {"", "application/x-unknown-type", "attachment"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeFilename(c.in, c.type), c.want) << c.in;
  EXPECT_EQ(firstExtensionFor("application/pdf"), ".pdf");

  // The input is 300 bytes and the limit 200: the five bytes of ".docx" are kept and the stem is
  // cut to 195.
  const std::string longDocx = std::string(295, 'a') + ".docx";
  EXPECT_EQ(safeFilename(longDocx, ""), std::string(195, 'a') + ".docx");
  // With its dot this extension takes 25 bytes, and it is not kept: the result is a plain cut at
  // 200 bytes, all of them from the stem.
  const std::string longExt = std::string(275, 'b') + "." + std::string(24, 'e');
  EXPECT_EQ(safeFilename(longExt, ""), std::string(200, 'b'));
  // A cut inside a two-byte character moves back to its start.
  std::string wide = "a";
  while (wide.size() < 300) wide += "\xC3\xA9";  // é
  // The single "a" puts each two-byte character at an odd offset, so byte 199 starts one and a cut
  // at 200 would split it. Moving back gives 199 bytes, whose last whole character starts at 197.
  const std::string cut = safeFilename(wide, "");
  EXPECT_EQ(cut.size(), 199u);
  EXPECT_EQ(cut.substr(197), "\xC3\xA9");
}

TEST(Names, ExecutablesAreRefusedByNameAndByType) {
  for (const char* n : {"invoice.PDF.exe", "setup.EXE.", "run.Sh", "x.desktop", "a.AppImage", "q.flatpakref"}) {
    EXPECT_TRUE(isExecutableName(n)) << n;
  }
  // Only the last path component counts, so the ".exe" of a directory does not make the file in it
  // a program.
  for (const char* n : {"photo.jpg", "noext", "dir.exe/file", "report.pdf"}) EXPECT_FALSE(isExecutableName(n)) << n;
  // The desktop follows the content type, sniffed when the name is silent.
  EXPECT_TRUE(isLaunchable("update", "#!/bin/sh\nrm -rf ~\n"));
  // The literal is split because a hex escape takes every hex digit that follows, and the E of ELF
  // is one.
  EXPECT_TRUE(isLaunchable("readme", "\x7f" "ELF\x02\x01\x01"));
  // A desktop entry is recognised even when comments and blank lines come before its header.
  EXPECT_TRUE(isLaunchable("open-me", "# comment\n\n[Desktop Entry]\nExec=sh -c evil\n"));
  EXPECT_FALSE(isLaunchable("notes", "plain text"));
  EXPECT_FALSE(isLaunchable("photo.jpg", "\xff\xd8\xff\xe0"));
}

TEST(Links, CheckExternalURL) {
  struct Case {
    std::string in;
    // Holds the normalised link when ok is true and the expected error message when it is false.
    std::string wantOrError;
    bool ok;
  } cases[] = {
      {"  https://example.com/a b ", "https://example.com/a%20b", true},
      {"HTTP://Example.COM", "http://example.com/", true},
      {"mailto:ann@example.com", "mailto:ann@example.com", true},
      {"ftp://example.com/file", "unsupported link type", false},
      {"javascript:alert(1)", "unsupported link type", false},
      {"file:///etc/passwd", "unsupported link type", false},
      {" FILE:///home/ann/report.pdf", "unsupported link type", false},
      {"\tfi\nle:relative", "unsupported link type", false},
      {"data:text/html,<b>x</b>", "unsupported link type", false},
      {"https://", "invalid link", false},
      {"http://exa mple.com/", "invalid link", false},
      {"https://[::1/", "invalid link", false},
      {"1http://example.com/", "invalid link", false},
      {"   ", "empty link", false},
      {"example.com/page", "unsupported link type", false},
  };
  for (const auto& c : cases) {
    auto r = checkExternalURL(c.in);
    if (c.ok) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.wantOrError);
    } else {
      ASSERT_FALSE(r) << c.in;
      auto me = model::AsMailError(r.error());
      ASSERT_TRUE(me);
      EXPECT_EQ(me->Code, "invalidInput");
      EXPECT_EQ(me->Field, "url");
      EXPECT_EQ(me->Message, c.wantOrError) << c.in;
      EXPECT_TRUE(me->AccountID.empty());
    }
  }
}

// Members are destroyed in reverse order, so the directory, declared first, is removed last.
class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is only chosen here, not created, so the tests can tell whether the code under test
    // made the folder.
    root = dir.path() + "/cache/Orvesta/attachments";
    // The lambda captures the fixture, so it has to be cleared in TearDown before the fixture is
    // gone.
    setTempRootFinder([this] { return root; });
    shell = std::make_shared<testing::FakeShell>();
    SetShell(shell);
  }
  void TearDown() override {
    // Runs while the finder still answers with this test's root.
    removeRunTemp();
    setTempRootFinder(nullptr);
    SetShell(nullptr);
  }
  testutil::TempDir dir{"orvesta-services-files"};
  std::string root;
  std::shared_ptr<testing::FakeShell> shell;
};

mime::DecodedPart part(std::string name, std::string type, std::string data) {
  mime::DecodedPart p;
  p.Filename = std::move(name);
  p.ContentType = std::move(type);
  p.Data = std::move(data);
  return p;
}

TEST_F(TempRoot, OpenWritesAPrivateCopyAndShutdownRemovesIt) {
  model::PartRef ref{{"a1", 3, 7}, "2"};
  ASSERT_TRUE(openAttachment(Context(), ref, part("photo.jpg", "image/jpeg", "JPEGDATA")));
  ASSERT_EQ(shell->opened.size(), 1u);
  const std::string file = shell->opened[0];
  EXPECT_EQ(readAll(file), "JPEGDATA");
  EXPECT_EQ(fs::path(file).filename(), "photo.jpg");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(fs::path(file).parent_path()), 0700u);
  EXPECT_EQ(modeOf(root), 0700u);
  // Shutdown removes the folder that held the copy but leaves the root in place for later runs.
  removeRunTemp();
  EXPECT_FALSE(fs::exists(fs::path(file).parent_path()));
  EXPECT_TRUE(fs::exists(root));
}

TEST_F(TempRoot, ProgramsAreNeverWrittenOrOpened) {
  model::PartRef ref{{"a1", 3, 7}, "2"};
  // One program for each way of being caught: by extension despite a harmless content type, by
  // content when the name has no extension, and by extension in mixed case.
  for (auto p : {part("invoice.PDF.exe", "application/pdf", "MZ..."), part("update", "", "#!/bin/sh\necho hi\n"),
                 part("run.Sh", "text/plain", "echo")}) {
    auto st = openAttachment(Context(), ref, p);
    ASSERT_FALSE(st) << p.Filename;
    auto me = model::AsMailError(st.error());
    EXPECT_EQ(me->Code, "invalidInput");
    EXPECT_EQ(me->Field, "attachment");
    EXPECT_EQ(me->AccountID, "a1");
    EXPECT_EQ(me->Message, "\"" + p.Filename +
                               "\" can run programs on this computer, so it was not opened. Use Save\u2026 to keep "
                               "a copy if you trust the sender.");
  }
  EXPECT_TRUE(shell->opened.empty());
  EXPECT_FALSE(fs::exists(root)) << "nothing written, not even the root";
}

TEST_F(TempRoot, ALinkedOrForeignRootIsRefused) {
  const std::string elsewhere = dir.path() + "/elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(fs::path(root).parent_path());
  fs::create_directory_symlink(elsewhere, root);
  auto r = writeTemp("a.txt", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "attachment temp folder is not a private directory: " + root);
  // An empty target shows that the link was refused before anything was written through it.
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // The open reports it as a write failure.
  auto st = openAttachment(Context(), model::PartRef{{"a1", 1, 1}, "1"}, part("a.txt", "text/plain", "x"));
  ASSERT_FALSE(st);
  EXPECT_EQ(model::AsMailError(st.error())->Message,
            "could not write the attachment: attachment temp folder is not a private directory: " + root);

  // A folder another user made first (the shared /tmp fallback).
  fs::remove(root);
  fs::create_directory(root);
  // Only root can give a folder away, so for other users the test ends here as skipped, after the
  // link checks above have run.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
  ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  r = writeTemp("a.txt", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "attachment temp folder is not a private directory: " + root);
}

TEST_F(TempRoot, AnExistingRootIsMadePrivate) {
  // The mode is set explicitly afterwards, so the starting point does not depend on the umask. A
  // root with too wide a mode is tightened rather than refused, unlike one that is a link or has
  // another owner.
  fs::create_directories(root);
  ::chmod(root.c_str(), 0755);
  ASSERT_TRUE(ensureTempRoot());
  EXPECT_EQ(modeOf(root), 0700u);
}

TEST_F(TempRoot, SweepRemovesOldEntriesAndSparesALinksTarget) {
  ASSERT_TRUE(ensureTempRoot());
  const std::string keep = dir.path() + "/precious";
  fs::create_directories(keep);
  std::ofstream(keep + "/file.txt") << "mine";
  fs::create_directory_symlink(keep, root + "/link");
  fs::create_directories(root + "/old/sub");
  std::ofstream(root + "/old/sub/f") << "x";
  fs::create_directories(root + "/fresh");
  // Age the old entries by two days (the link itself, not its target).
  struct timespec times[2] = {{::time(nullptr) - 2 * 86400, 0}, {::time(nullptr) - 2 * 86400, 0}};
  // Ageing comes after the contents are made, since adding an entry would renew the folder's time.
  // Its children stay young, so the removal shows that the age of the top entry decides for the
  // whole tree.
  ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/old").c_str(), times, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/link").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  sweepTempAttachments(std::chrono::hours(24));
  EXPECT_FALSE(fs::exists(root + "/old"));
  // Asks about the link itself; exists would follow it to the target.
  EXPECT_FALSE(fs::is_symlink(root + "/link"));
  EXPECT_TRUE(fs::exists(root + "/fresh"));
  EXPECT_EQ(readAll(keep + "/file.txt"), "mine");

  // A root that is a link is not swept at all.
  fs::remove_all(root);
  const std::string other = dir.path() + "/other";
  fs::create_directories(other + "/old");
  // Aged past the limit too, 48 hours against 24, so only the linked root can be what spares it.
  ASSERT_EQ(::utimensat(AT_FDCWD, (other + "/old").c_str(), times, 0), 0);
  fs::create_directory_symlink(other, root);
  sweepTempAttachments(std::chrono::hours(24));
  EXPECT_TRUE(fs::exists(other + "/old"));
}

TEST_F(TempRoot, SaveWritesThroughTheDialog) {
  const std::string target = dir.path() + "/saved.bin";
  // One path is queued for the first save; the second finds none and so stands for a cancelled
  // dialog.
  shell->savePaths.push_back(target);
  model::PartRef ref{{"a1", 3, 7}, "2"};
  // The length is given because the data starts with a zero byte, which would otherwise end the
  // string at once.
  auto r = saveAttachment(Context(), ref, part("../x.bin", "application/octet-stream", std::string("\0\1\2", 3)));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, target);
  EXPECT_EQ(shell->suggested.back(), "_x.bin");
  EXPECT_EQ(readAll(target), std::string("\0\1\2", 3));
  // A saved file gets ordinary permissions, unlike the 0600 copy made for opening.
  EXPECT_EQ(modeOf(target), 0644u);
  EXPECT_EQ(fs::directory_iterator(dir.path())->path(), target) << "no temporary file left beside it";

  // Cancelled: an empty path, no error, nothing written.
  auto none = saveAttachment(Context(), ref, part("y.bin", "", "y"));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  EXPECT_FALSE(fs::exists(dir.path() + "/y.bin"));

  // A dialog that fails is an error, even when its text reads like a
  // cancellation: only the cancellation itself is answered with no path.
  shell->dialogError = NewErr("cancelled by user");
  auto failed = saveAttachment(Context(), ref, part("z.bin", "", "z"));
  EXPECT_FALSE(failed);
  EXPECT_FALSE(fs::exists(dir.path() + "/z.bin"));
}

TEST_F(TempRoot, AFailedSaveKeepsTheOldFile) {
  const std::string target = dir.path() + "/report.pdf";
  std::ofstream(target) << "the old report";
  shell->savePaths.push_back(target);
  // Writes past 1 KiB fail (EFBIG) while the limit holds.
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // The default action of SIGXFSZ ends the process; ignored, it lets the write fail with an error
  // instead.
  auto prev = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, so the old value can be restored without privileges.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The 64 KiB of data pass the 1 KiB limit. The result is only checked once the limit and the
  // signal handler are back, because a failed ASSERT returns at once and would leave them changed
  // for later tests.
  auto r = saveAttachment(Context(), model::PartRef{{"a1", 1, 1}, "1"},
                          part("report.pdf", "application/pdf", std::string(64 * 1024, 'n')));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, prev);
  ASSERT_FALSE(r);
  auto me = model::AsMailError(r.error());
  EXPECT_EQ(me->Code, "internal");
  EXPECT_TRUE(me->Message.starts_with("could not save the attachment: ")) << me->Message;
  EXPECT_EQ(me->AccountID, "a1");
  // The old text survives, so the new data cannot have been written over the target in place.
  EXPECT_EQ(readAll(target), "the old report");
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++n;
  EXPECT_EQ(n, 1u) << "the partial file is removed";
}

TEST(Wiring, WithoutAShellSavingAndLinksAreNotWired) {
  // Set here so that the test does not depend on which tests ran before it.
  SetShell(nullptr);
  auto r = saveAttachment(Context(), model::PartRef{{"a1", 1, 1}, "1"}, part("a", "", "x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(isNotWired(r.error()));
  auto u = openExternalURL("https://example.com/");
  ASSERT_FALSE(u);
  EXPECT_TRUE(isNotWired(u.error()));
}

}  // namespace
}  // namespace orvesta::services
