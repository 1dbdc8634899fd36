// The window's start and memory, measured on the real program: a cached
// inbox of BENCH_WINDOW_MESSAGES messages (10,000) in a fresh configuration
// directory, then BENCH_WINDOW_RUNS starts (5) of the program, each followed
// by a second start that hands over, wheel scrolling of the list through the
// X server, ten switches to another folder and back, a hundred stored
// messages shown one after another, and the memory of every process of the
// program after each of these. The steps of a
// start come from the program's log ("ms" since its first static
// initialiser, "clock" its monotonic time) and from the page's marks, which
// the window logs as "shell: page mark"; exec is the moment this program
// forked the start. Each start is paired with a start of the control
// (orvesta_start_control: a plain window of the same size, web settings and
// sandbox over a static page of the same first rows), before it in odd runs
// and after it in even ones, and exec to rows painted of both and their
// ratio are printed (BENCH_PINNED, when set, says how the run was pinned).
// Run under src/shell/testing/in-session. Never fails on speed; a start that
// does not come up is an error.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/accounts.h"
#include "config/dir.h"
#include "store/store.h"
#include "testutil/build_paths.h"

// After the program's headers: Xlib defines Status and Bool as macros.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status
#undef Bool

namespace {

using namespace orvesta;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

std::string Env(const char* name, const char* otherwise = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : otherwise;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string LoadAverage() {
  std::string s = Slurp("/proc/loadavg");
  std::istringstream in(s);
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// One record of the program's log: its message and attributes.
struct Record {
  std::string msg;
  std::map<std::string, std::string> attrs;
};

// Parses the key=value text the log writes (values quoted when needed).
std::vector<Record> ParseLog(const std::string& text) {
  std::vector<Record> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    Record r;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      size_t eq = line.find('=', i);
      if (eq == std::string::npos) break;
      std::string key = line.substr(i, eq - i);
      std::string value;
      i = eq + 1;
      if (i < line.size() && line[i] == '"') {
        for (++i; i < line.size() && line[i] != '"'; ++i) {
          if (line[i] == '\\' && i + 1 < line.size()) ++i;
          value.push_back(line[i]);
        }
        ++i;
      } else {
        size_t sp = line.find(' ', i);
        if (sp == std::string::npos) sp = line.size();
        value = line.substr(i, sp - i);
        i = sp;
      }
      if (key == "msg") {
        r.msg = value;
      } else {
        r.attrs[key] = value;
      }
    }
    if (!r.msg.empty()) out.push_back(std::move(r));
  }
  return out;
}

// The first record with `msg` (and, when given, name=`name`): its "ms".
std::optional<double> StepMs(const std::vector<Record>& log, const std::string& msg, const std::string& name = "") {
  for (const auto& r : log) {
    if (r.msg != msg) continue;
    if (!name.empty() && (!r.attrs.contains("name") || r.attrs.at("name") != name)) continue;
    if (auto it = r.attrs.find("ms"); it != r.attrs.end()) return std::atof(it->second.c_str());
  }
  return std::nullopt;
}

// A run of the program with its log in a file.
class Program {
 public:
  Program(const std::string& program, const std::string& configDir, const std::string& logPath,
          const std::string& arg = "")
      : log_(logPath) {
    forked_ = Steady::now();
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      setenv("ORVESTA_CONFIG_DIR", configDir.c_str(), 1);
      setenv("ORVESTA_LOG", "info", 1);
      if (arg.empty()) {
        execl(program.c_str(), "orvesta", static_cast<char*>(nullptr));
      } else {
        execl(program.c_str(), program.c_str(), arg.c_str(), static_cast<char*>(nullptr));
      }
      _exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      Wait(10s);
    }
  }
  pid_t pid() const { return pid_; }
  Steady::time_point forked() const { return forked_; }
  Steady::time_point ended() const { return ended_; }
  std::string Log() const { return Slurp(log_); }

  int Wait(std::chrono::milliseconds timeout) {
    if (status_ >= 0) return status_;
    auto deadline = Steady::now() + timeout;
    for (;;) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        ended_ = Steady::now();
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (Steady::now() >= deadline) return -1;
      std::this_thread::sleep_for(2ms);
    }
  }
  // Waits until the log holds `text`; false when the program ended first
  // or the time ran out.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = Steady::now() + timeout;
    while (Steady::now() < deadline) {
      if (Log().find(text) != std::string::npos) return true;
      if (Wait(0ms) >= 0) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void Signal(int sig) { kill(pid_, sig); }

 private:
  std::string log_;
  pid_t pid_ = -1;
  int status_ = -1;
  Steady::time_point forked_, ended_;
};

// The process and every descendant of it, with their names.
struct Proc {
  pid_t pid;
  std::string name;
  double rssMB = 0, pssMB = 0;
};

std::vector<Proc> Tree(pid_t root) {
  std::map<pid_t, std::pair<pid_t, std::string>> all;  // pid -> (parent, name)
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::string stat = Slurp("/proc/" + std::string(e->d_name) + "/stat");
      size_t open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state;
      pid_t parent = 0;
      rest >> state >> parent;
      all[pid] = {parent, stat.substr(open + 1, close - open - 1)};
    }
    closedir(d);
  }
  std::vector<Proc> out;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    if (!all.contains(p)) continue;
    out.push_back({p, all[p].second});
    for (const auto& [pid, v] : all) {
      if (v.first == p) todo.push_back(pid);
    }
  }
  for (auto& p : out) {
    std::istringstream in(Slurp("/proc/" + std::to_string(p.pid) + "/smaps_rollup"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream l(line);
      std::string key;
      double kb = 0;
      l >> key >> kb;
      if (key == "Rss:") p.rssMB = kb / 1024;
      if (key == "Pss:") p.pssMB = kb / 1024;
    }
  }
  return out;
}

// The processes that count: the program and its WebKit processes (the
// sandbox's own helpers are a few hundred kilobytes and listed in "other").
std::string Kind(const std::string& name) {
  if (name == "orvesta") return "orvesta";
  if (name.starts_with("WebKitWebProces")) return "web";
  if (name.starts_with("WebKitNetworkPr")) return "network";
  return "other";
}

using Memory = std::map<std::string, std::pair<double, double>>;  // kind -> (rss, pss) MB

Memory MemoryOf(pid_t root) {
  Memory m;
  for (const auto& p : Tree(root)) {
    auto& [rss, pss] = m[Kind(p.name)];
    rss += p.rssMB;
    pss += p.pssMB;
  }
  double rss = 0, pss = 0;
  for (const auto& [k, v] : m) {
    rss += v.first;
    pss += v.second;
  }
  m["all"] = {rss, pss};
  return m;
}

// A left click at (x, y) of the screen.
bool Click(int x, int y) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return true;
}

// `count` presses of the key for `keysym`, `gap` apart.
bool Keys(KeySym keysym, int count, std::chrono::milliseconds gap) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  KeyCode code = XKeysymToKeycode(dpy, keysym);
  for (int i = 0; i < count && code; ++i) {
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    XSync(dpy, False);
    std::this_thread::sleep_for(gap);
  }
  XCloseDisplay(dpy);
  return code != 0;
}

// Wheel clicks down at (x, y) of the screen (the window sits at its origin
// under a bare X server), `gap` apart.
bool Wheel(int x, int y, int clicks, std::chrono::microseconds gap) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
  XFlush(dpy);
  for (int i = 0; i < clicks; ++i) {
    XTestFakeButtonEvent(dpy, 5, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 5, False, CurrentTime);
    XFlush(dpy);
    std::this_thread::sleep_for(gap);
  }
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return true;
}

// Caches `n` summaries in a folder, all of them synced: "<tag><uid>@…"
// message ids, subjects `subject` + uid, dates a minute apart from `date0`.
bool CacheFolder(store::Store& s, int64_t folderID, uint32_t n, const std::string& tag, const std::string& subject,
                 int64_t date0) {
  Context bg;
  std::vector<store::SummaryRow> batch;
  for (uint32_t uid = 1; uid <= n; ++uid) {
    store::SummaryRow r;
    r.UID = uid;
    r.MessageID = "<" + tag + std::to_string(uid) + "@example.com>";
    r.Subject = subject + std::to_string(uid);
    r.From = {"Sender " + std::to_string(uid % 500), "sender" + std::to_string(uid % 500) + "@example.com"};
    r.To = {{"Me", "me@example.com"}};
    r.InternalDate = date0 + int64_t{uid} * 60000;
    r.Size = 4000 + uid % 1000;
    r.Seen = uid % 7 != 0;
    r.Flagged = uid % 101 == 0;
    r.Snippet = "Hello, here are the figures for this quarter and a few notes on the plan";
    batch.push_back(std::move(r));
    if (batch.size() == 500 || uid == n) {
      if (!s.UpsertSummaries(bg, folderID, batch, false)) return false;
      batch.clear();
    }
  }
  store::FolderSync sync;
  sync.UIDValidity = 1;
  sync.UIDNext = n + 1;
  sync.Total = n;
  return s.SetFolderSync(bg, folderID, sync) && s.SetFloor(bg, folderID, 1, true);
}

// How many of the newest messages have a stored body.
constexpr uint32_t kStoredBodies = 120;

// A configuration directory with one account whose server cannot be
// reached and an inbox of `n` cached messages.
bool Seed(const std::string& dir, uint32_t n) {
  if (n < kStoredBodies) return false;
  auto cfg = config::Load(dir);
  if (!cfg) return false;
  model::AccountConfig a;
  a.ID = "bench";
  a.Name = "Bench";
  a.Email = "me@example.com";
  a.DisplayName = "Me";
  a.IMAP = {"127.0.0.1", 9, model::Security("none"), "me@example.com"};
  a.SMTP = {"127.0.0.1", 9, model::Security("none"), "me@example.com"};
  a.Enabled = true;
  a.CreatedAt = 1700000000000;
  if (!(*cfg)->Upsert(a)) return false;

  Context bg;
  auto opened = store::Store::Open(config::DBPath(dir));
  if (!opened) {
    std::fprintf(stderr, "window bench: open the cache: %s\n", opened.error().Message().c_str());
    return false;
  }
  auto& s = *opened;
  if (!s->UpsertFolders(bg, a.ID, {{"INBOX", "/", model::RoleInbox, true, ""}, {"Archive", "/", model::RoleArchive, true, ""}})) {
    return false;
  }
  auto folder = s->FolderByName(bg, a.ID, "INBOX");
  if (!folder || !CacheFolder(*s, folder->ID, n, "m", "Quarterly report number ", 1700000000000)) return false;
  // Stored bodies for the newest messages, which the bench opens one after
  // another: an HTML newsletter-like body with a table, and its text.
  for (uint32_t uid = n; uid > 0 && uid + kStoredBodies > n; --uid) {
    store::Body b;
    std::string rows;
    for (int i = 0; i < 40; ++i) {
      rows += "<tr><td>Item " + std::to_string(i) + "</td><td>" + std::to_string(uid * 7 % 1000 + i) +
              "</td><td>Notes on line " + std::to_string(i) + " of message " + std::to_string(uid) + "</td></tr>";
    }
    b.HTML = "<html><body><h1>Report " + std::to_string(uid) + "</h1><p>Hello, here are the figures.</p>" +
             "<table border=1>" + rows + "</table><p>Regards</p></body></html>";
    b.Text = "Report " + std::to_string(uid) + "\n\nHello, here are the figures.";
    b.Attachments = std::vector<model::PartInfo>{};
    if (!s->PutBody(bg, {a.ID, folder->ID, uid}, &b)) return false;
  }
  // A second folder to switch to and back.
  auto archive = s->FolderByName(bg, a.ID, "Archive");
  if (!archive || !CacheFolder(*s, archive->ID, 200, "a", "Archived note ", 1600000000000)) return false;
  return static_cast<bool>(s->Close());
}

// Exec to the log's step, given when this program forked it: the log's "ms"
// count from the process's first static initialiser, whose monotonic time
// "startup: main" gives as "clock".
std::optional<double> ExecTo(const std::vector<Record>& log, Steady::time_point forked, const std::string& msg,
                             const std::string& name = "") {
  std::optional<double> clockUs;
  for (const auto& r : log) {
    if (r.msg == "startup: main" && r.attrs.contains("clock")) clockUs = std::atof(r.attrs.at("clock").c_str());
  }
  auto ms = StepMs(log, msg, name);
  if (!clockUs || !ms) return std::nullopt;
  return *clockUs / 1000.0 - std::chrono::duration<double, std::milli>(forked.time_since_epoch()).count() + *ms;
}

struct Step {
  const char* label;
  const char* msg;
  const char* name;
};
// The start's steps in their order; the page's marks after the window's.
const Step kSteps[] = {
    {"main", "startup: main", ""},
    {"toolkit started", "startup: toolkit started", ""},
    {"services wired", "startup: services wired", ""},
    {"web process starting", "shell: web process starting", ""},
    {"window mapped", "shell: window mapped", ""},
    {"page committed", "shell: page committed", ""},
    {"boot started (mark)", "shell: page mark", "orvesta:boot-start"},
    {"first contentful paint", "shell: page mark", "first-contentful-paint"},
    {"first paint (mark)", "shell: page mark", "orvesta:first-paint"},
    {"page loaded", "shell: page loaded", ""},
    {"first call answered", "shell: first call answered", ""},
    {"boot reads answered (mark)", "shell: page mark", "orvesta:boot-answered"},
    {"first List asked (mark)", "shell: page mark", "orvesta:first-list-asked"},
    {"first List answered (mark)", "shell: page mark", "orvesta:first-list-answered"},
    {"first rows painted (mark)", "shell: page mark", "orvesta:rows-painted"},
};

}  // namespace

int main() {
  const std::string program = Env("ORVESTA_PROGRAM_PATH", orvesta::buildpaths::kProgram);
  const std::string control = Env("ORVESTA_CONTROL_PATH", orvesta::buildpaths::kControl);
  const std::string session = Env("ORVESTA_SESSION_DIR", "/tmp");
  const int runs = std::max(1, std::atoi(Env("BENCH_WINDOW_RUNS", "5").c_str()));
  const uint32_t messages = static_cast<uint32_t>(std::atol(Env("BENCH_WINDOW_MESSAGES", "10000").c_str()));
  const int wheel = std::atoi(Env("BENCH_WINDOW_WHEEL", "6000").c_str());
  const int cycles = std::atoi(Env("BENCH_WINDOW_CYCLES", "10").c_str());
  const int opens = std::min<int>(std::atoi(Env("BENCH_WINDOW_OPENS", "100").c_str()), kStoredBodies);
  // Where the sidebar shows the account's card (its button that opens the
  // folders) and then the Inbox and Archive rows, in a 1280x800 screen.
  const int accountX = std::atoi(Env("BENCH_WINDOW_ACCOUNT_X", "200").c_str());
  const int accountY = std::atoi(Env("BENCH_WINDOW_ACCOUNT_Y", "174").c_str());
  const int folderX = std::atoi(Env("BENCH_WINDOW_FOLDER_X", "60").c_str());
  const int inboxY = std::atoi(Env("BENCH_WINDOW_INBOX_Y", "408").c_str());
  const int archiveY = std::atoi(Env("BENCH_WINDOW_ARCHIVE_Y", "434").c_str());

  const std::string dir = session + "/bench-config";
  std::filesystem::create_directories(dir);
  auto seeded = Steady::now();
  if (!Seed(dir, messages)) {
    std::fprintf(stderr, "window bench: seeding the cache failed\n");
    return 1;
  }
  std::printf("window: cached inbox of %u messages (seeded in %.1f s)\n", messages,
              std::chrono::duration<double>(Steady::now() - seeded).count());

  std::map<std::string, std::vector<double>> steps;  // label -> ms after exec
  std::vector<double> handover;
  std::map<std::string, std::vector<double>> memBoot, memScroll, memCyclesHalf, memCycles, memOpensHalf,
      memOpens;  // "kind rss|pss" -> MB
  std::vector<std::string> loads;
  // The control's starts, one beside each of the program's (before it in
  // odd runs, after it in even ones), and the program's rows painted in the
  // same runs: exec to rows painted and the ratio of each pair.
  std::vector<double> programRows, controlRows, controlPaint, ratios;
  auto runControl = [&](int run) -> std::optional<double> {
    Program c(control, dir, session + "/control." + std::to_string(run) + ".log", std::to_string(messages));
    if (!c.WaitForLog("name=orvesta:rows-painted", 60s)) {
      std::fprintf(stderr, "window bench: the control did not paint its rows:\n%s\n", c.Log().c_str());
      return std::nullopt;
    }
    std::this_thread::sleep_for(300ms);
    auto log = ParseLog(c.Log());
    c.Signal(SIGTERM);
    if (c.Wait(30s) != 0) {
      std::fprintf(stderr, "window bench: the control did not end cleanly:\n%s\n", c.Log().c_str());
      return std::nullopt;
    }
    if (auto fcp = ExecTo(log, c.forked(), "shell: page mark", "first-contentful-paint")) {
      if (run > 0) controlPaint.push_back(*fcp);
    }
    auto rows = ExecTo(log, c.forked(), "shell: page mark", "orvesta:rows-painted");
    if (!rows) std::fprintf(stderr, "window bench: the control's log has no clock:\n%s\n", c.Log().c_str());
    return rows;
  };
  // One start first that is not counted: it makes the web data directories.
  for (int run = 0; run <= runs; ++run) {
    const bool counted = run > 0;
    std::optional<double> controlMs;
    if (run % 2 == 1 && !(controlMs = runControl(run))) return 1;
    Program p(program, dir, session + "/start." + std::to_string(run) + ".log");
    const std::string done = "name=orvesta:rows-painted";
    bool rows = p.WaitForLog(done, 60s);
    if (!rows && !p.WaitForLog("shell: first call answered", 60s)) {
      std::fprintf(stderr, "window bench: the program did not come up:\n%s\n", p.Log().c_str());
      return 1;
    }
    std::this_thread::sleep_for(rows ? 1s : 3s);  // the first rows' images and the idle work settle
    auto log = ParseLog(p.Log());
    std::optional<double> clockUs;
    for (const auto& r : log) {
      if (r.msg == "startup: main" && r.attrs.contains("clock")) clockUs = std::atof(r.attrs.at("clock").c_str());
    }
    if (counted && clockUs) {
      // The program's clock starts at its first static initialiser; exec is
      // when this program forked it.
      double execToStart = *clockUs / 1000.0 -
                           std::chrono::duration<double, std::milli>(p.forked().time_since_epoch()).count();
      steps["process start"].push_back(execToStart);
      for (const Step& s : kSteps) {
        if (auto ms = StepMs(log, s.msg, s.name)) steps[s.label].push_back(execToStart + *ms);
      }
    }
    if (counted) {
      for (const auto& [kind, v] : MemoryOf(p.pid())) {
        memBoot[kind + " rss"].push_back(v.first);
        memBoot[kind + " pss"].push_back(v.second);
      }
    }

    // A second start hands over to this one and ends.
    Program second(program, dir, session + "/second." + std::to_string(run) + ".log");
    int rc = second.Wait(30s);
    if (rc != 0) {
      std::fprintf(stderr, "window bench: the second start ended with %d:\n%s\n", rc, second.Log().c_str());
      return 1;
    }
    if (counted) {
      handover.push_back(std::chrono::duration<double, std::milli>(second.ended() - second.forked()).count());
    }

    if (counted && wheel > 0) {
      // Over the list, below the menu bar; the list loads older mail as it goes.
      if (!Wheel(std::atoi(Env("BENCH_WINDOW_LIST_X", "500").c_str()),
                 std::atoi(Env("BENCH_WINDOW_LIST_Y", "450").c_str()), wheel, 1ms)) {
        std::fprintf(stderr, "window bench: no X display for the wheel\n");
        return 1;
      }
      std::this_thread::sleep_for(2s);
      for (const auto& [kind, v] : MemoryOf(p.pid())) {
        memScroll[kind + " rss"].push_back(v.first);
        memScroll[kind + " pss"].push_back(v.second);
      }
    }
    if (counted && cycles > 0) {
      // The account's folders in the sidebar, then Archive and Inbox again.
      if (!Click(accountX, accountY)) {
        std::fprintf(stderr, "window bench: no X display for the clicks\n");
        return 1;
      }
      std::this_thread::sleep_for(1s);
      // Measured after each half: growth between them is what does not
      // settle.
      for (auto* into : {&memCyclesHalf, &memCycles}) {
        for (int i = 0; i < cycles / 2; ++i) {
          Click(folderX, archiveY);
          std::this_thread::sleep_for(1s);
          if (!Click(folderX, inboxY)) return 1;
          std::this_thread::sleep_for(1s);
        }
        std::this_thread::sleep_for(2s);
        for (const auto& [kind, v] : MemoryOf(p.pid())) {
          (*into)[kind + " rss"].push_back(v.first);
          (*into)[kind + " pss"].push_back(v.second);
        }
      }
    }
    if (counted && opens > 0) {
      // "j" shows the next message in the reader, from the newest down; the
      // newest have stored bodies.
      for (auto* into : {&memOpensHalf, &memOpens}) {
        if (!Keys(XK_j, opens / 2, 250ms)) {
          std::fprintf(stderr, "window bench: no X display or no key for \"j\"\n");
          return 1;
        }
        std::this_thread::sleep_for(2s);
        for (const auto& [kind, v] : MemoryOf(p.pid())) {
          (*into)[kind + " rss"].push_back(v.first);
          (*into)[kind + " pss"].push_back(v.second);
        }
      }
    }
    if (counted) loads.push_back(LoadAverage());
    p.Signal(SIGTERM);
    if (p.Wait(30s) != 0) {
      std::fprintf(stderr, "window bench: the program did not quit cleanly:\n%s\n", p.Log().c_str());
      return 1;
    }
    if (run % 2 == 0 && !(controlMs = runControl(run))) return 1;
    if (counted) {
      auto programMs = ExecTo(log, p.forked(), "shell: page mark", "orvesta:rows-painted");
      if (programMs) {
        programRows.push_back(*programMs);
        controlRows.push_back(*controlMs);
        ratios.push_back(*programMs / *controlMs);
      }
    }
  }

  auto range = [](const std::vector<double>& v) {
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    char buf[96];
    std::snprintf(buf, sizeof buf, "%8.0f  (%.0f-%.0f, %zu runs)", Median(v), *lo, *hi, v.size());
    return std::string(buf);
  };
  std::printf("window: the start, ms after exec (median, range), %d runs, load average %s .. %s\n", runs,
              loads.front().c_str(), loads.back().c_str());
  std::printf("window:   %-30s %s\n", "process start", range(steps["process start"]).c_str());
  for (const Step& s : kSteps) {
    if (steps.contains(s.label)) {
      std::printf("window:   %-30s %s\n", s.label, range(steps[s.label]).c_str());
    } else {
      std::printf("window:   %-30s %8s  (not logged)\n", s.label, "-");
    }
  }
  if (!ratios.empty()) {
    std::printf("window: exec to rows painted beside the control (a plain window of the same size, web settings and\n"
                "window:   sandbox over a static page of the same first rows), interleaved, %zu pairs, load average %s .. %s%s\n",
                ratios.size(), loads.front().c_str(), loads.back().c_str(), Env("BENCH_PINNED").empty() ? "" : (", " + Env("BENCH_PINNED")).c_str());
    std::printf("window:   %-30s %s\n", "program rows painted", range(programRows).c_str());
    std::printf("window:   %-30s %s\n", "control rows painted", range(controlRows).c_str());
    if (!controlPaint.empty()) std::printf("window:   %-30s %s\n", "control first paint", range(controlPaint).c_str());
    auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("window:   program / control %.2f (per pair %.2f-%.2f; median over medians %.2f; goal <= 1.3)\n",
                Median(ratios), *lo, *hi, Median(programRows) / Median(controlRows));
  }
  std::printf("window: second start hands over and exits %s ms (goal <= 300)\n", range(handover).c_str());
  auto printMemory = [&](const char* when, std::map<std::string, std::vector<double>>& m) {
    if (m.empty()) return;
    std::printf("window: memory %s, MB (median of %d runs): RSS / PSS\n", when, runs);
    for (const char* kind : {"orvesta", "web", "network", "other", "all"}) {
      std::string k = kind;
      if (!m.contains(k + " rss")) continue;
      std::printf("window:   %-10s %7.1f / %7.1f\n", kind, Median(m[k + " rss"]), Median(m[k + " pss"]));
    }
  };
  printMemory("after the first rows", memBoot);
  char wheelNote[96];
  std::snprintf(wheelNote, sizeof wheelNote, "after %d wheel clicks down the list", wheel);
  printMemory(wheelNote, memScroll);
  char note[96];
  std::snprintf(note, sizeof note, "after %d switches to Archive and back", cycles / 2);
  printMemory(note, memCyclesHalf);
  std::snprintf(note, sizeof note, "after %d switches to Archive and back", cycles / 2 * 2);
  printMemory(note, memCycles);
  std::snprintf(note, sizeof note, "after %d messages shown one after another", opens / 2);
  printMemory(note, memOpensHalf);
  std::snprintf(note, sizeof note, "after %d messages shown one after another", opens / 2 * 2);
  printMemory(note, memOpens);
  return 0;
}
