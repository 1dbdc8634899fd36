/*
 * Checks the text format and the outputs of both loggers against exact strings, patterns, file
 * contents and modes. Environment variables, the time zone and standard error belong to the whole
 * process, so tests change them through guards or a helper that lasts for a scope. Collector takes
 * the place of the second output and keeps each write apart, which lets tests count records as
 * well as read them. Where a file's final content matters, the logger mostly lives in an inner
 * scope, so the file is closed before it is read.
 */
#include "applog/applog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <ctime>
#include <thread>

#include "config/test_util.h"

namespace orvesta::applog {
namespace {

using testutil::EnvVar;
using testutil::Mode;
using testutil::ReadFile;
using testutil::TempDir;

// Sets TZ for the test and restores it.
class TzGuard {
 public:
  explicit TzGuard(const char* tz) {
    // The variable has to be in place before tzset, which reads TZ and sets the C library's zone
    // from it.
    env_.emplace("TZ", std::string(tz));
    ::tzset();
  }
  ~TzGuard() {
    // Reset by hand because members are destroyed only after the destructor's body; tzset would
    // otherwise still read the test's zone and keep it for later tests.
    env_.reset();
    ::tzset();
  }

 private:
  // Optional so that the destructor can end the guard early, before its call to tzset.
  std::optional<EnvVar> env_;
};

// A writer that collects what it is given.
struct Collector {
  std::mutex mu;
  std::vector<std::string> writes;
  Writer Make() {
    // The writer holds a pointer to this Collector, which must therefore outlive every logger made
    // with it.
    return [this](std::string_view s) -> Status {
      std::lock_guard lk(mu);
      writes.emplace_back(s);
      return {};
    };
  }
  std::vector<std::string> All() {
    std::lock_guard lk(mu);
    // Returns a copy made under the lock, so the caller can read it while a logger still writes.
    return writes;
  }
};

std::chrono::system_clock::time_point At(int64_t unix_us) {
  return std::chrono::system_clock::time_point(std::chrono::microseconds(unix_us));
}

// In RE2 the dot does not match a line feed by default, so a full match means exactly one record.
// Levels with a distance, such as INFO+2, do not match.
const char* kLine = R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=(DEBUG|INFO|WARN|ERROR) msg=.*\n)";

TEST(LevelTest, FromEnvironment) {
  struct Case {
    // No value means the variable is unset, which is a different case from set but empty.
    std::optional<std::string> env;
    LogLevel want;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, LogLevel::Info},
           {"", LogLevel::Info},
           {"debug", LogLevel::Debug},
           {" DEBUG\t", LogLevel::Debug},
           {"  Warning ", LogLevel::Warn},
           {"warn", LogLevel::Warn},
           {"Error", LogLevel::Error},
           {"verbose", LogLevel::Info},
           {"info", LogLevel::Info},
       }) {
    EnvVar env("ORVESTA_LOG", c.env);
    EXPECT_EQ(Level(), c.want) << (c.env ? *c.env : "(unset)");
  }
}

TEST(FormatTest, Quoting) {
  struct Case {
    std::string in, want;
  };
  // The expected strings are escaped twice, once for C++ and once for the log: "\"nul\\x01\""
  // stands for a quoted text in which the control byte appears as the four characters \x01.
  for (const Case& c : std::vector<Case>{
           {"plain", "plain"},
           {"", "\"\""},
           {"two words", "\"two words\""},
           {"a=b", "\"a=b\""},
           {"say \"hi\"", "\"say \\\"hi\\\"\""},
           {"C:\\dir", "C:\\dir"},                   // a backslash alone stays bare
           {"C:\\my dir", "\"C:\\\\my dir\""},       // escaped once quoted
           {"line\nbreak", "\"line\\nbreak\""},
           {"tab\there", "\"tab\\there\""},
           {"bell\a", "\"bell\\a\""},
           {"nul\x01", "\"nul\\x01\""},
           {"del\x7f", "\"del\\x7f\""},
           {"caf\xC3\xA9", "caf\xC3\xA9"},           // printable UTF-8 stays bare
           {"bad\xFF", "\"bad\\xff\""},
           {"zw\xE2\x80\x8B", "\"zw\\u200b\""},      // zero-width space: not printable
           {"nb\xC2\xA0sp", "\"nb\\u00a0sp\""},      // no-break space
           {"tag\xF3\xA0\x80\x81", "\"tag\\U000e0001\""},
       }) {
    EXPECT_EQ(FormatValue(c.in), c.want) << c.in;
  }
}

TEST(FormatTest, TimeInLocalZoneWithMilliseconds) {
  // 2026-01-02T03:04:05.678999Z
  auto t = At(1767323045678999);
  {
    TzGuard tz("UTC0");
    // The input has 678,999 microseconds; .678 shows that they are cut off and not rounded up to
    // .679.
    EXPECT_EQ(FormatTime(t), "2026-01-02T03:04:05.678Z");
  }
  {
    // In a POSIX TZ string the sign is reversed: -5:30 lies east of UTC, so 03:04 becomes 08:34
    // and the offset prints as +05:30.
    TzGuard tz("IST-5:30");
    EXPECT_EQ(FormatTime(t), "2026-01-02T08:34:05.678+05:30");
  }
  {
    // Five hours west turns 03:04 into 22:04 of the day before, so the date has to change along
    // with the hour.
    TzGuard tz("EST5");
    EXPECT_EQ(FormatTime(t), "2026-01-01T22:04:05.678-05:00");
  }
  {
    TzGuard tz("UTC0");
    // A whole second still prints all three fraction digits.
    EXPECT_EQ(FormatTime(At(1767323045000000)), "2026-01-02T03:04:05.000Z");
  }
}

TEST(FormatTest, WholeRecord) {
  TzGuard tz("UTC0");
  std::string line = FormatRecord(At(1767323045678000), LogLevel::Warn, "applog: log file unavailable",
                                  {A("path", "/x/logs/orvesta.log"), A("err", NewErr("open: no such file")),
                                   A("n", 42), A("ok", true), A("empty", "")});
  // Attributes keep the order they were given in. The path needs no quotes, the error has blanks
  // and gets them, and the empty value shows as a pair of quotes.
  EXPECT_EQ(line,
            "time=2026-01-02T03:04:05.678Z level=WARN msg=\"applog: log file unavailable\" "
            "path=/x/logs/orvesta.log err=\"open: no such file\" n=42 ok=true empty=\"\"\n");
  EXPECT_EQ(FormatRecord(At(0), LogLevel::Debug, "x", {}), "time=1970-01-01T00:00:00.000Z level=DEBUG msg=x\n");
}

TEST(LoggerTest, WritesFileThenWriterAtLevel) {
  TempDir tmp;
  EnvVar lvl("ORVESTA_LOG", "warn");
  std::string path = tmp / "cfg/logs/orvesta.log";
  // Declared outside the inner scope, since the logger's writer refers to it until the logger is
  // gone.
  Collector out;
  {
    auto log = NewAt(path, out.Make());
    EXPECT_FALSE(log->Enabled(LogLevel::Info));
    log->Info("engine: dropped");
    log->Warn("engine: kept", {A("account", "a1")});
    // The derived logger puts its own attributes before those of the call, and does not carry over
    // a1, which belonged to a single record.
    auto with = WithAttrs(log, {A("account", "a2"), A("folder", "INBOX")});
    with->Error("syncer: failed", {A("err", NewErr("boom"))});
  }
  EXPECT_EQ(Mode(tmp / "cfg/logs"), 0700u);
  EXPECT_EQ(Mode(path), 0600u);
  auto writes = out.All();
  ASSERT_EQ(writes.size(), 2u);
  // Each record reached the writer in one write, and the file holds the same bytes in the same
  // order.
  EXPECT_EQ(ReadFile(path), writes[0] + writes[1]);
  EXPECT_TRUE(RE2::FullMatch(writes[0], std::string(kLine)));
  EXPECT_NE(writes[0].find(" level=WARN msg=\"engine: kept\" account=a1\n"), std::string::npos) << writes[0];
  EXPECT_NE(writes[1].find(" level=ERROR msg=\"syncer: failed\" account=a2 folder=INBOX err=boom\n"),
            std::string::npos)
      << writes[1];
}

TEST(LoggerTest, SizeRuleAtOpen) {
  TempDir tmp;
  struct Case {
    int64_t size;
    bool emptied;
  };
  // Tests both sides of the limit: 5,242,881 bytes are emptied, 5,242,880 are kept.
  for (const Case& c : std::vector<Case>{{kMaxLogSize + 1, true}, {kMaxLogSize, false}, {10, false}}) {
    std::string path = tmp / ("orvesta-" + std::to_string(c.size) + ".log");
    testutil::WriteFile(path, std::string(static_cast<size_t>(c.size), 'x'));
    {
      auto log = NewAt(path, nullptr);
      log->Info("applog: started");
    }
    std::string got = ReadFile(path);
    if (c.emptied) {
      EXPECT_TRUE(got.starts_with("time=")) << c.size;
      // One short record fits well below 200 bytes, so nothing of the old content can be left.
      EXPECT_LT(got.size(), 200u);
    } else {
      // The old bytes must be untouched, with the new record directly behind them, as the filler
      // ends without a line feed.
      EXPECT_EQ(got.substr(0, static_cast<size_t>(c.size)), std::string(static_cast<size_t>(c.size), 'x'));
      EXPECT_TRUE(got.substr(static_cast<size_t>(c.size)).starts_with("time=")) << c.size;
    }
  }
}

TEST(LoggerTest, UnavailableFileFallsBackToWriterWithWarningFirst) {
  TempDir tmp;
  // With the variable unset the level is info, which lets both the warning and the later record
  // through.
  EnvVar lvl("ORVESTA_LOG", std::nullopt);
  // A plain file under the directory's name makes creating the directory fail, so the log file is
  // never opened.
  testutil::WriteFile(tmp / "logs", "a file where the directory should be");
  std::string path = tmp / "logs/orvesta.log";
  Collector out;
  auto log = NewAt(path, out.Make());
  log->Info("run", {A("step", 1)});
  auto writes = out.All();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_TRUE(RE2::FullMatch(writes[0], std::string(kLine)));
  // The path is expected bare, so this relies on a temporary folder whose name needs no quotes.
  EXPECT_NE(writes[0].find(" level=WARN msg=\"applog: log file unavailable\" path=" + path + " err=\"mkdir " +
                           tmp.path() + "/logs: Not a directory\"\n"),
            std::string::npos)
      << writes[0];
  EXPECT_NE(writes[1].find(" level=INFO msg=run step=1\n"), std::string::npos);
}

TEST(LoggerTest, NoOutputsDiscards) {
  auto log = NewAt("", nullptr);
  // Even with no outputs the caller gets a usable logger, not a null pointer.
  ASSERT_NE(log, nullptr);
  // Without a file or a writer a record goes nowhere: not to the standard
  // streams either.
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  log->Error("nothing happens", {A("err", "boom")});
  log->Warn("nor this");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(LoggerTest, FailedFileWriteLosesRecordForBothOutputs) {
  // /dev/full accepts the open and fails every write.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  Collector out;
  auto log = NewAt("/dev/full", out.Make());
  log->Info("lost");
  // The file comes first, and its failure ends the write before the writer is called.
  EXPECT_TRUE(out.All().empty());
}

TEST(LoggerTest, ConcurrentRecordsNeverInterleave) {
  TempDir tmp;
  std::string path = tmp / "orvesta.log";
  constexpr int kThreads = 8, kRecords = 300;
  {
    auto log = NewAt(path, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Length and letter both depend on the thread: thread 2 writes 274 times "c". A piece of
        // another thread's record inside a line would therefore show.
        std::string filler(200 + t * 37, static_cast<char>('a' + t));
        for (int i = 0; i < kRecords; ++i) log->Info("engine: tick", {A("t", t), A("i", i), A("fill", filler)});
      });
    }
    // The threads use the logger by reference, so they must finish before the scope destroys it
    // and closes the file.
    for (auto& th : threads) th.join();
  }
  std::string all = ReadFile(path);
  size_t lines = 0, start = 0;
  RE2 re(R"(time=\S+ level=INFO msg="engine: tick" t=(\d) i=(\d+) fill=([a-h]+))");
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    std::string line = all.substr(start, nl - start);
    int t = 0, i = 0;
    std::string fill;
    ASSERT_TRUE(RE2::FullMatch(line, re, &t, &i, &fill)) << line.substr(0, 120);
    // Rebuilds the filler from the thread number in the same line, so the number and the text must
    // come from one record.
    EXPECT_EQ(fill, std::string(200 + t * 37, static_cast<char>('a' + t)));
    ++lines;
    start = nl + 1;
  }
  // 8 threads with 300 records each make 2400 lines; a lost record would show only here. The order
  // of the lines is not checked.
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kRecords));
}

// Runs `body` with standard error redirected to a file; returns what was written.
template <class F>
std::string CaptureStderr(const std::string& file, F body) {
  // Keeps a second descriptor for the real standard error so that it can be put back after the
  // body. Redirecting the descriptor is enough, because StderrWriter writes straight to it without
  // a stdio buffer.
  int saved = ::dup(STDERR_FILENO);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  body();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  return ReadFile(file);
}

TEST(NewTest, LogsIntoConfigDirectoryAndStderr) {
  TempDir tmp;
  EnvVar cfg("ORVESTA_CONFIG_DIR", tmp / "cfg");
  EnvVar lvl("ORVESTA_LOG", std::nullopt);
  // The logger is a temporary that ends with the statement, so its file is closed before it is
  // read below.
  std::string err = CaptureStderr(tmp / "stderr", [] { New()->Info("services: startup"); });
  std::string file = ReadFile(tmp / "cfg/logs/orvesta.log");
  EXPECT_EQ(file, err);
  EXPECT_NE(file.find("msg=\"services: startup\""), std::string::npos) << file;
  EXPECT_EQ(Mode(tmp / "cfg"), 0700u);
}

TEST(NewTest, UnsettledConfigDirectoryMeansStderrAloneWithoutWarning) {
  TempDir tmp;
  testutil::WriteFile(tmp / "plain", "x");
  // A path that runs through a plain file cannot become a directory, so the configuration
  // directory cannot be settled.
  EnvVar cfg("ORVESTA_CONFIG_DIR", tmp / "plain/cfg");
  EnvVar lvl("ORVESTA_LOG", std::nullopt);
  std::string err = CaptureStderr(tmp / "stderr", [] { New()->Info("run"); });
  // A full match allows a single line, which proves that no warning came first, unlike a log file
  // that fails to open.
  EXPECT_TRUE(RE2::FullMatch(err, std::string(kLine))) << err;
  EXPECT_NE(err.find(" msg=run\n"), std::string::npos);
}

TEST(PlainLoggerTest, Format) {
  TzGuard tz("UTC0");
  Collector out;
  // Leaves the minimum at its default of info, so the debug record below is dropped.
  auto log = NewPlain(out.Make());
  log->Debug("dropped");
  log->Warn("could not store the password in the system keychain",
            {A("account", "a1"), A("proto", "imap"), A("err", NewErr("no bus"))});
  auto writes = out.All();
  ASSERT_EQ(writes.size(), 1u);
  // The message stays bare despite its blanks while the error value is quoted, and the time has
  // neither a fraction nor an offset.
  EXPECT_TRUE(RE2::FullMatch(writes[0], R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d WARN could not store the password in the )"
                                        R"(system keychain account=a1 proto=imap err="no bus"\n)"))
      << writes[0];
}

}  // namespace
}  // namespace orvesta::applog
