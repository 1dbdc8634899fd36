// The real orvesta program under a private X server and session bus
// (src/shell/testing/in-session), each case with its own configuration
// directory: the start-up failures, the site configuration and the logo
// switch, the second start, signals and the smoke test with a screenshot.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/accounts.h"
#include "config/dir.h"
#include "store/store.h"
#include "testutil/build_paths.h"
#include "testutil/files.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One run of the program with standard error in a file.
class Program {
 public:
  Program(std::string configDir, std::vector<std::string> env = {}) : configDir_(std::move(configDir)) {
    static int n = 0;
    errPath_ = Env("ORVESTA_SESSION_DIR") + "/stderr." + std::to_string(getpid()) + "." + std::to_string(++n);
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      setenv("ORVESTA_CONFIG_DIR", configDir_.c_str(), 1);
      setenv("ORVESTA_LOG", "debug", 1);
      unsetenv("ORVESTA_CONFIG");
      for (const auto& e : env) putenv(strdup(e.c_str()));
      execl(orvesta::buildpaths::kProgram, "orvesta", static_cast<char*>(nullptr));
      _exit(127);
    }
    started_ = std::chrono::steady_clock::now();
  }
  pid_t pid() const { return pid_; }
  ~Program() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      Wait(10s);
    }
  }

  // The exit status, or -1 when it is still running after `timeout`.
  int Wait(std::chrono::milliseconds timeout) {
    if (status_ >= 0) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        ended_ = std::chrono::steady_clock::now();
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(20ms);
    }
  }
  void Signal(int sig) { kill(pid_, sig); }
  std::string Err() const { return Slurp(errPath_); }
  bool Logged(const std::string& text) const { return Err().find(text) != std::string::npos; }
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Logged(text)) return true;
      if (Wait(0ms) >= 0) return Logged(text);
      std::this_thread::sleep_for(50ms);
    }
    return Logged(text);
  }
  std::chrono::milliseconds Ran() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(ended_ - started_);
  }

 private:
  std::string configDir_;
  std::string errPath_;
  pid_t pid_ = -1;
  int status_ = -1;
  std::chrono::steady_clock::time_point started_, ended_;
};

std::string ScratchConfig(const std::string& name) {
  std::string dir = Env("ORVESTA_SESSION_DIR") + "/" + name;
  fs::create_directories(dir);
  return dir;
}

// The lines of a log that hold `msg` (as the log writes it).
std::vector<std::string> LinesWith(const std::string& log, const std::string& msg) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(msg) != std::string::npos) out.push_back(line);
  }
  return out;
}

// Every file below `dir` with its size and modification time, but the log.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    if (rel.starts_with("logs")) continue;
    struct stat st;
    lstat(e.path().c_str(), &st);
    out[rel] = std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

TEST(Program, StartUpFailuresEndWithStatusOneBeforeAnyWindow) {
  struct Case {
    std::string name;
    std::function<std::string()> setup;  // gives the configuration directory
    std::string message;
  };
  std::vector<Case> cases = {
      {"config dir below a regular file",
       [] {
         std::string file = Env("ORVESTA_SESSION_DIR") + "/plain-file";
         std::ofstream(file) << "x";
         return file + "/Orvesta";
       },
       "startup: config dir"},
      {"unreadable accounts file",
       [] {
         std::string dir = ScratchConfig("bad-accounts");
         std::ofstream(dir + "/accounts.json") << "{ not json";
         return dir;
       },
       "startup: accounts"},
      {"cache from a newer program",
       [] {
         std::string dir = ScratchConfig("newer-cache");
         std::string cmd = "sqlite3 '" + dir + "/cache.db' 'PRAGMA user_version = 9999;' 2>/dev/null || python3 -c "
                           "\"import sqlite3; c = sqlite3.connect('" + dir +
                           "/cache.db'); c.execute('PRAGMA user_version = 9999'); c.commit()\"";
         EXPECT_EQ(std::system(cmd.c_str()), 0);
         return dir;
       },
       "startup: cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p(c.setup());
    ASSERT_EQ(p.Wait(30s), 1) << p.Err();
    EXPECT_THAT(p.Err(), HasSubstr("msg=\"" + c.message + "\""));
    EXPECT_THAT(p.Err(), HasSubstr(" err="));
    EXPECT_FALSE(p.Logged("shell: page loaded"));
    // The page may have started loading; no window was shown.
    EXPECT_FALSE(p.Logged("shell: window mapped"));
  }
}

TEST(Program, SiteConfigurationAndTheSenderLogoSwitch) {
  struct Case {
    std::string name;
    std::string yaml;  // empty: no deployment file
    std::string source;
    bool logos;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"no deployment file", "", "embedded", true, false},
      {"unparsable file", "company: [unclosed\n", "embedded", true, true},
      {"sender logos off", "sync:\n  senderLogos: false\n", "file", false, false},
      {"remote images blocked", "sync:\n  blockRemoteImages: true\n", "file", false, false},
      {"both keys absent", "company:\n  name: Acme\n", "file", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = ScratchConfig("site-" + std::to_string(++n));
    std::string file = dir + "/orvesta.yaml";
    if (!c.yaml.empty()) std::ofstream(file) << c.yaml;
    Program p(dir);
    ASSERT_TRUE(p.WaitForLog("sender logos", 30s)) << p.Err();
    p.Signal(SIGTERM);
    ASSERT_EQ(p.Wait(30s), 0) << p.Err();
    std::string log = p.Err();
    auto site = LinesWith(log, "msg=\"site config\"");
    ASSERT_EQ(site.size(), 1u) << log;
    if (c.source == "embedded") {
      EXPECT_THAT(site[0], HasSubstr("source=embedded"));
    } else {
      EXPECT_THAT(site[0], HasSubstr("source=" + file));
    }
    auto warn = LinesWith(log, "msg=\"site config override ignored\"");
    EXPECT_EQ(warn.size(), c.warned ? 1u : 0u) << log;
    if (c.warned) {
      // The warning comes before the line that names the source.
      EXPECT_LT(log.find("site config override ignored"), log.find("msg=\"site config\""));
      EXPECT_THAT(warn[0], HasSubstr("level=WARN"));
    }
    auto logos = LinesWith(log, "msg=\"sender logos\"");
    ASSERT_EQ(logos.size(), 1u);
    EXPECT_THAT(logos[0], HasSubstr(c.logos ? "enabled=true" : "enabled=false"));
  }
}

// The smoke test: the interface boots, shows something, and SIGTERM quits
// like closing the window.
TEST(Program, BootsShowsThePageAndQuitsOnSigterm) {
  std::string dir = ScratchConfig("smoke");
  Program p(dir);
  ASSERT_TRUE(p.WaitForLog("shell: first call answered", 60s)) << p.Err();
  ASSERT_TRUE(p.WaitForLog("shell: page loaded", 30s)) << p.Err();
  std::this_thread::sleep_for(500ms);
  std::string shot = Env("ORVESTA_SESSION_DIR") + "/smoke.png";
  ASSERT_EQ(std::system(("import -window root '" + shot + "'").c_str()), 0);
  // Below the menu bar: an empty view has one colour, the page its text.
  FILE* f = popen(("convert '" + shot + "' -crop 1280x700+0+80 +repage -format '%k' info:").c_str(), "r");
  ASSERT_NE(f, nullptr);
  int colours = 0;
  ASSERT_EQ(fscanf(f, "%d", &colours), 1);
  pclose(f);
  EXPECT_GT(colours, 8) << "the screenshot is blank: " << shot;
  if (!Env("ORVESTA_SMOKE_SCREENSHOT").empty()) fs::copy_file(shot, Env("ORVESTA_SMOKE_SCREENSHOT"),
                                                             fs::copy_options::overwrite_existing);
  // Without a GPU the window shows the page's software frames with cairo,
  // and no GL driver (Mesa's maps LLVM, about 50 MB) is loaded for it.
  if (p.Logged("shell: no GPU render node")) {
    const std::string maps = Slurp("/proc/" + std::to_string(p.pid()) + "/maps");
    ASSERT_FALSE(maps.empty());
    for (const char* lib : {"_dri.so", "libLLVM"}) {
      EXPECT_EQ(maps.find(lib), std::string::npos) << "the window's process maps " << lib;
    }
  }

  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(30s), 0) << p.Err();
  EXPECT_TRUE(p.Logged("services: startup"));
  EXPECT_TRUE(p.Logged("services: shutdown"));
  EXPECT_FALSE(p.Logged("level=ERROR")) << p.Err();
  // The shell shows the window itself: once its page has committed, or on a
  // slow machine when the wait for the commit runs out.
  const std::string log = p.Err();
  const auto mapped = log.find("shell: window mapped");
  const auto shown = log.find("shell: showing the window");
  ASSERT_NE(mapped, std::string::npos) << log;
  ASSERT_LT(shown, mapped) << log;
  const std::string line = log.substr(shown, log.find('\n', shown) - shown);
  if (line.find("why=\"page committed\"") != std::string::npos) {
    EXPECT_LT(log.find("shell: page committed"), mapped) << log;
  } else {
    EXPECT_THAT(line, HasSubstr("why=\"page slow to commit\"")) << log;
  }
}

// The "ms" of the log's first line that holds `msg`, or -1.
long long LoggedMs(const std::string& log, const std::string& msg) {
  auto lines = LinesWith(log, msg);
  if (lines.empty()) return -1;
  auto at = lines[0].find(" ms=");
  return at == std::string::npos ? -1 : std::atoll(lines[0].c_str() + at + 4);
}

// With an inbox in the cache, its rows are on screen before the interface
// has drawn its first frame: the start page's first screen draws them.
TEST(Program, CachedRowsPaintBeforeTheInterfacesFirstFrame) {
  std::string dir = ScratchConfig("cached-rows");
  {
    auto cfg = orvesta::config::Load(dir);
    ASSERT_TRUE(cfg);
    orvesta::model::AccountConfig a;
    a.ID = "cached";
    a.Name = "Cached";
    a.Email = "me@example.com";
    // A server that refuses: the rows come from the cache only.
    a.IMAP = {"127.0.0.1", 9, orvesta::model::Security("none"), a.Email};
    a.SMTP = {"127.0.0.1", 9, orvesta::model::Security("none"), a.Email};
    a.Enabled = true;
    a.CreatedAt = 1700000000000;
    ASSERT_TRUE((*cfg)->Upsert(a));
    orvesta::Context bg;
    auto s = orvesta::store::Store::Open(orvesta::config::DBPath(dir));
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_TRUE((*s)->UpsertFolders(bg, a.ID, {{"INBOX", "/", orvesta::model::RoleInbox, true, ""}}));
    auto inbox = (*s)->FolderByName(bg, a.ID, "INBOX");
    ASSERT_TRUE(inbox);
    std::vector<orvesta::store::SummaryRow> rows;
    for (uint32_t uid = 1; uid <= 30; ++uid) {
      orvesta::store::SummaryRow r;
      r.UID = uid;
      r.MessageID = "<m" + std::to_string(uid) + "@example.com>";
      r.Subject = "Cached " + std::to_string(uid);
      r.From = {"Sender", "sender@example.com"};
      r.InternalDate = 1700000000000 + int64_t{uid} * 60000;
      rows.push_back(std::move(r));
    }
    ASSERT_TRUE((*s)->UpsertSummaries(bg, inbox->ID, rows, false));
    ASSERT_TRUE((*s)->Close());
  }
  Program p(dir);
  ASSERT_TRUE(p.WaitForLog("name=orvesta:first-paint", 60s)) << p.Err();
  ASSERT_TRUE(p.WaitForLog("name=orvesta:rows-painted", 30s)) << p.Err();
  const std::string log = p.Err();
  const long long rows = LoggedMs(log, "name=orvesta:rows-painted");
  const long long frame = LoggedMs(log, "name=orvesta:first-paint");
  ASSERT_GT(rows, 0) << log;
  EXPECT_LT(rows, frame) << log;
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(30s), 0) << p.Err();
}

TEST(Program, ASecondStartHandsOverAndWritesNothing) {
  std::string dir = ScratchConfig("second");
  Program first(dir);
  ASSERT_TRUE(first.WaitForLog("shell: page loaded", 60s)) << first.Err();
  auto before = Snapshot(dir);

  Program second(dir);
  EXPECT_EQ(second.Wait(20s), 0) << second.Err();
  EXPECT_LT(second.Ran(), 10s);
  EXPECT_TRUE(second.Logged("another instance is running"));
  EXPECT_FALSE(second.Logged("sender logos")) << "the second start went past the hand-over";
  EXPECT_FALSE(second.Logged("shell: web process starting"));
  EXPECT_TRUE(first.WaitForLog("shell: another start handed over", 10s)) << first.Err();
  EXPECT_EQ(Snapshot(dir), before);

  // SIGINT quits like closing the window too.
  first.Signal(SIGINT);
  ASSERT_EQ(first.Wait(30s), 0) << first.Err();
  EXPECT_TRUE(first.Logged("services: shutdown"));
}

TEST(Program, WithoutASessionBusASecondStartStopsAtTheLock) {
  std::string dir = ScratchConfig("nobus");
  const std::vector<std::string> noBus = {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + Env("ORVESTA_SESSION_DIR") +
                                          "/no-such-bus"};
  Program first(dir, noBus);
  ASSERT_TRUE(first.WaitForLog("shell: page loaded", 60s)) << first.Err();
  auto before = Snapshot(dir);

  Program second(dir, noBus);
  // It says at once that it waits, not only when the wait has run out.
  EXPECT_TRUE(second.WaitForLog("startup: waiting for the running instance to close", 10s)) << second.Err();
  EXPECT_EQ(second.Wait(40s), 1) << second.Err();
  EXPECT_GE(second.Ran(), 14s) << "it did not wait for a closing instance";
  EXPECT_THAT(second.Err(), HasSubstr("msg=\"startup: instance\""));
  EXPECT_THAT(second.Err(), HasSubstr("waited 15000 ms for it to close"));
  EXPECT_FALSE(second.Logged("sender logos"));
  EXPECT_EQ(Snapshot(dir), before);

  first.Signal(SIGTERM);
  ASSERT_EQ(first.Wait(30s), 0) << first.Err();
}

}  // namespace
