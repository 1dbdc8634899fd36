// How fast a large mailbox reaches the cache, measured against the server's
// own speed, on a Dovecot that writes no session raw logs and no verbose
// log lines (scripts/bench starts one; ORVESTA_FIXTURES names it). Its
// settings that cost time are printed first, and a server that traces
// sessions is refused. Every step runs in a process of its own, so that
// client CPU (user + system of the whole process) and peak resident memory
// belong to that step alone. For each mailbox size, each figure the median
// and the range of --runs runs:
//   floor     one UID FETCH 1:* of the summaries through our client, every
//             response parsed and thrown away;
//   mirror    SyncFolder, then Backfill --backfill messages at a time until
//             the folder is complete, into a fresh cache.db; floor and mirror alternate,
//             and the ratio is taken per pair;
//   resync    a new process opens that cache and runs a forced SyncFolder:
//             with nothing changed; right after another connection changed
//             the flags of 1% of the messages; and after such a change once
//             the server had --settle-s seconds to itself and one SELECT of
//             the folder from another connection (untimed) to read it;
//   cold      a new process opens the cache and reads the first page of 100,
//             with the cache files in the page cache and after they were
//             evicted from it (posix_fadvise DONTNEED);
// and floor and mirror again through a loopback proxy that delays every
// chunk by --delay-ms each way. After every mirror and resync the cache is
// compared with the server: the same UIDs, the same \Seen and \Flagged.
// The server's CPU is what the Dovecot master reaped from its session
// processes during the step.
//
// Usage: orvesta_syncer_sync_bench [--sizes 10000,100000] [--runs 3]
//            [--delay-ms 20] [--delay-sizes 10000] [--settle-s 5] [--backfill 25000]
//            [--keep DIR]
// The program re-runs itself for the steps (--child floor|mirror|resync|cold).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/mail_servers.h"
#include "imapx/conn.h"
#include "imapx/dial.h"
#include "imapx/fetch.h"
#include "imapx/login.h"
#include "syncer/syncer.h"
#include "testutil/tcp_proxy.h"

using namespace orvesta;
namespace fx = orvesta::fixtures;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

double Since(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "sync_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Server {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
};

std::shared_ptr<imapx::Conn> Slot(const Server& srv) {
  imapx::DialFn dial = [srv](const Context& ctx) -> Result<imapx::DialResult> {
    model::ServerConfig sc{srv.host, srv.port, model::SecurityNone, srv.user};
    auto c = imapx::Dial(ctx, sc);
    if (!c) return Fail(c.error());
    auto caps = imapx::Auth(ctx, **c, model::AuthPassword, srv.user, srv.password, nullptr);
    if (!caps) return Fail(caps.error());
    return imapx::DialResult{std::shared_ptr<imapx::Client>(std::move(*c)), *caps};
  };
  return imapx::NewConn("bench", std::move(dial), nullptr);
}

// Counts events without keeping them: the payloads are built as the engine
// would have them built.
class CountingEmitter final : public model::Emitter {
 public:
  void Emit(std::string_view, const model::Payload&) override { count_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> count_{0};
};

syncer::SyncAccount Account() {
  syncer::SyncAccount a;
  a.ID = "bench";
  a.Email = "bench@example.test";
  return a;
}

// Peak resident memory and CPU (user + system) of this process so far.
struct Usage {
  long rss_kib = 0;
  double cpu_s = 0;
};

Usage SelfUsage() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return {ru.ru_maxrss, secs(ru.ru_utime) + secs(ru.ru_stime)};
}

// ---- Child processes ----

struct ChildArgs {
  std::string mode, db;
  Server srv;
  size_t want = 0;
  int64_t backfill = 25000;  // messages per Backfill call of a mirror
};

syncer::Deps OpenDeps(const std::string& db) {
  auto st = store::Store::Open(db);
  if (!st) Die("open store: " + st.error().Message());
  syncer::Deps deps;
  deps.Store = *st;
  deps.Emitter = std::make_shared<CountingEmitter>();
  return deps;
}

store::FolderRow Inbox(const syncer::Deps& deps, const syncer::SyncAccount& acct) {
  auto f = deps.Store->FolderByName(Context(), acct.ID, "INBOX");
  if (!f) Die("inbox row: " + f.error().Message());
  return *f;
}

bool HasFlag(const std::vector<std::string>& flags, std::string_view f) {
  return std::any_of(flags.begin(), flags.end(), [&](const std::string& x) { return strcasecmp(x.c_str(), f.data()) == 0; });
}

// Compares the folder's cache with the mailbox selected on `client`: the
// same UIDs, and for each the same \Seen and \Flagged. The number of
// differences (0 when the cache holds exactly the server's messages).
Result<int64_t> Differences(const syncer::Deps& deps, const store::FolderRow& row, imapx::Client& client) {
  auto items = imapx::FetchFlags(Context(), client, imapx::NumSet::Range(1, 0), 0);
  if (!items) return Fail(items.error());
  std::map<uint32_t, std::pair<bool, bool>> server;
  for (const auto& it : *items) server[it.UID] = {HasFlag(it.Flags, "\\Seen"), HasFlag(it.Flags, "\\Flagged")};
  auto uids = deps.Store->CachedUIDs(Context(), row.ID, 1);
  if (!uids) return Fail(uids.error());
  int64_t diff = 0;
  std::set<uint32_t> cached;
  for (size_t i = 0; i < uids->size(); i += 500) {
    std::vector<uint32_t> part(uids->begin() + i, uids->begin() + std::min(uids->size(), i + 500));
    auto sums = deps.Store->Summaries(Context(), row.ID, part);
    if (!sums) return Fail(sums.error());
    for (const auto& s : *sums) {
      cached.insert(s.UID);
      auto it = server.find(s.UID);
      if (it == server.end() || it->second != std::make_pair(s.Seen, s.Flagged)) diff++;
    }
  }
  for (const auto& [uid, _] : server) diff += cached.contains(uid) ? 0 : 1;
  return diff;
}

void PrintUsage(double took, const char* extra) {
  auto u = SelfUsage();
  std::printf("time=%.6f cpu=%.6f rss_kib=%ld %s\n", took, u.cpu_s, u.rss_kib, extra);
}

int RunChild(const ChildArgs& a) {
  const auto t_start = Steady::now();
  const auto acct = Account();
  if (a.mode == "cold") {
    auto deps = OpenDeps(a.db);
    const double open_s = Since(t_start);
    auto row = Inbox(deps, acct);
    model::ListRequest req;
    req.AccountID = acct.ID;
    req.FolderID = row.ID;
    req.Limit = 100;
    auto page = deps.Store->List(Context(), req, {acct.ID});
    if (!page) Die("list: " + page.error().Message());
    if (page->Items.size() != 100) Die("first page has " + std::to_string(page->Items.size()) + " rows");
    const double took = Since(t_start);
    char extra[64];
    std::snprintf(extra, sizeof extra, "open=%.6f", open_s);
    PrintUsage(took, extra);
    (void)deps.Store->Close();
    return 0;
  }

  auto slot = Slot(a.srv);
  if (a.mode == "floor") {
    double took = 0;
    size_t count = 0;
    auto st = slot->Do(Context(), [&](imapx::Client& c, const imapx::CapSet& caps) -> Status {
      auto mb = slot->Select(Context(), c, "INBOX", false, imapx::HasCap(caps, "CONDSTORE"));
      if (!mb) return Fail(mb.error());
      const auto t0 = Steady::now();
      auto f = imapx::FetchSummaries(Context(), c, imapx::NumSet::Range(1, 0), true, 100,
                                     [&](std::vector<imapx::Summary> b) -> Status {
                                       count += b.size();
                                       return {};
                                     });
      took = Since(t0);
      return f;
    });
    if (!st) Die("floor: " + st.error().Message());
    if (count != a.want) Die("floor fetched " + std::to_string(count) + " of " + std::to_string(a.want));
    PrintUsage(took, "");
    slot->Close(std::chrono::seconds(5));
    return 0;
  }

  auto deps = OpenDeps(a.db);
  if (a.mode == "mirror") {
    auto up = deps.Store->UpsertFolders(Context(), acct.ID, {{"INBOX", "/", model::RoleInbox, true, ""}});
    if (!up) Die("folders: " + up.error().Message());
  }
  auto row = Inbox(deps, acct);
  double took = 0;
  int64_t calls = 0, diff = -1;
  Usage used;
  auto st = slot->Do(Context(), [&](imapx::Client& client, const imapx::CapSet& caps) -> Status {
    const auto t0 = Steady::now();
    auto r = syncer::SyncFolder(Context(), deps, *slot, acct, client, caps, &row, a.mode == "resync", false);
    if (!r) return Fail(r.error());
    while (a.mode == "mirror" && !row.Complete) {
      auto b = syncer::Backfill(Context(), deps, *slot, acct, client, caps, &row, a.backfill);
      if (b.err) return Fail(b.err);
      calls++;
      if (b.stored == 0 && !row.Complete) return Fail(NewErr("backfill stored nothing"));
    }
    took = Since(t0);
    used = SelfUsage();
    // Not timed: the cache against the server.
    auto d = Differences(deps, row, client);
    if (!d) return Fail(d.error());
    diff = *d;
    return {};
  });
  if (!st) Die(a.mode + ": " + st.error().Message());
  slot->Close(std::chrono::seconds(5));
  auto counts = deps.Store->Counts(Context(), row.ID);
  (void)deps.Store->Close();
  std::printf("time=%.6f cpu=%.6f rss_kib=%ld cached=%lld differences=%lld backfills=%lld\n", took, used.cpu_s,
              used.rss_kib, static_cast<long long>(counts ? counts->Total : -1), static_cast<long long>(diff),
              static_cast<long long>(calls));
  return 0;
}

std::map<std::string, double> ParseKV(const std::string& line) {
  std::map<std::string, double> out;
  std::istringstream in(line);
  std::string kv;
  while (in >> kv) {
    auto eq = kv.find('=');
    if (eq != std::string::npos) out[kv.substr(0, eq)] = std::atof(kv.c_str() + eq + 1);
  }
  return out;
}

// CPU seconds the Dovecot master has reaped from its children (the
// session processes once they ended).
double ServerReapedCPU(int master) {
  std::ifstream in("/proc/" + std::to_string(master) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream f(stat.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string x; f >> x;) fields.push_back(x);
  // After the name: state is field 3; cutime and cstime are fields 16 and 17.
  if (fields.size() < 15) return 0;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::atof(fields[13].c_str()) + std::atof(fields[14].c_str())) / tick;
}

// Whether a session process ("imap") of the master is still running.
bool SessionsRunning(int master) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1) != "imap") continue;
    std::istringstream f(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    f >> state >> ppid;
    if (ppid == master && state != "Z") return true;
  }
  return false;
}

struct Sample {
  double wall = 0, cpu = 0, rss_mb = 0, server_cpu = 0;
  std::map<std::string, double> kv;
};

int g_master = 0;
int64_t g_backfill = 25000;

Sample Spawn(const std::string& mode, const std::string& db, const Server& srv, size_t want) {
  static const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> argv{self,   "--child", mode,     "--db",     db,           "--host",
                                srv.host, "--port", std::to_string(srv.port), "--user", srv.user,
                                "--password", srv.password, "--want", std::to_string(want),
                                "--backfill", std::to_string(g_backfill)};
  const double server0 = ServerReapedCPU(g_master);
  auto r = fx::RunCommand(argv);
  if (r.exit_code != 0) Die("child " + mode + " failed");
  Sample s;
  s.kv = ParseKV(r.out);
  s.wall = s.kv["time"];
  s.cpu = s.kv["cpu"];
  s.rss_mb = s.kv["rss_kib"] / 1024.0;
  if (mode != "cold") {
    // The session process ends after the child's logout; wait until the
    // master reaped it.
    for (int i = 0; i < 150 && SessionsRunning(g_master); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    s.server_cpu = ServerReapedCPU(g_master) - server0;
  }
  if (s.kv.contains("differences") && s.kv["differences"] != 0) {
    Die(mode + ": the cache differs from the server in " + std::to_string(static_cast<long long>(s.kv["differences"])) +
        " messages");
  }
  if (s.kv.contains("cached") && static_cast<size_t>(s.kv["cached"]) != want) {
    Die(mode + " cached " + std::to_string(static_cast<long long>(s.kv["cached"])) + " of " + std::to_string(want));
  }
  return s;
}

// Lets the server catch up with a change made behind its back: Dovecot
// re-reads the Maildir at the first SELECT after a change, however long the
// folder sat idle, so a resync that is to find it settled needs one SELECT
// before it. Made from a connection of its own, untimed; returns once the
// master reaped that session, so its CPU is not counted in the next step.
void Settle(const Server& srv) {
  auto slot = Slot(srv);
  auto st = slot->Do(Context(), [&](imapx::Client& c, const imapx::CapSet& caps) -> Status {
    auto mb = slot->Select(Context(), c, "INBOX", false, imapx::HasCap(caps, "CONDSTORE"));
    if (!mb) return Fail(mb.error());
    return {};
  });
  if (!st) Die("settle: " + st.error().Message());
  slot->Close(std::chrono::seconds(5));
  for (int i = 0; i < 150 && SessionsRunning(g_master); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Writes the cache files out and drops them from the page cache; the share
// of their pages still resident afterwards.
double Evict(const std::string& db) {
  size_t pages = 0, resident = 0;
  const long page = sysconf(_SC_PAGESIZE);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string path = db + suffix;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) continue;
    (void)fdatasync(fd);
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    struct stat sb{};
    if (fstat(fd, &sb) == 0 && sb.st_size > 0) {
      void* m = mmap(nullptr, sb.st_size, PROT_READ, MAP_SHARED, fd, 0);
      if (m != MAP_FAILED) {
        std::vector<unsigned char> vec((sb.st_size + page - 1) / page);
        if (mincore(m, sb.st_size, vec.data()) == 0) {
          for (unsigned char v : vec) resident += v & 1;
          pages += vec.size();
        }
        munmap(m, sb.st_size);
      }
    }
    close(fd);
  }
  return pages ? static_cast<double>(resident) / pages : 0;
}

// ---- The parent ----

struct Stat {
  double med = 0, lo = 0, hi = 0;
};

Stat Summarise(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}

std::vector<int> ParseList(const char* s) {
  std::vector<int> out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, ',')) {
    if (!part.empty()) out.push_back(std::atoi(part.c_str()));
  }
  return out;
}

// One line of figures: a step's wall, client CPU, peak RSS and server CPU.
struct Line {
  std::string name;
  std::vector<Sample> samples;
  double scale = 1;  // 1000 for milliseconds
};

std::string Fmt(const Stat& s, double scale, int prec) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.*f [%.*f-%.*f]", prec, s.med * scale, prec, s.lo * scale, prec, s.hi * scale);
  return buf;
}

void PrintLine(const Line& l) {
  std::vector<double> wall, cpu, rss, srv;
  for (const auto& s : l.samples) {
    wall.push_back(s.wall);
    cpu.push_back(s.cpu);
    rss.push_back(s.rss_mb);
    srv.push_back(s.server_cpu);
  }
  const int prec = l.scale > 1 ? 1 : 3;
  std::printf("  %-32s %-26s %-24s %-19s %s\n", (l.name + (l.scale > 1 ? " (ms)" : " (s)")).c_str(),
              Fmt(Summarise(wall), l.scale, prec).c_str(), Fmt(Summarise(cpu), 1, 3).c_str(),
              Fmt(Summarise(rss), 1, 1).c_str(), l.name.rfind("cold", 0) == 0 ? "-" : Fmt(Summarise(srv), 1, 3).c_str());
}

void PrintRatio(const char* name, const Line& num, const Line& den) {
  std::vector<double> r;
  for (size_t i = 0; i < num.samples.size() && i < den.samples.size(); i++) {
    r.push_back(num.samples[i].wall / den.samples[i].wall);
  }
  std::printf("  %-32s %s\n", name, Fmt(Summarise(r), 1, 2).c_str());
}

// The server's settings that decide how much it writes besides the mail,
// read back from its configuration; a server that traces sessions is not
// the server users have, and is refused.
void DescribeServer() {
  const auto& env = fx::Dovecot();
  const std::string conf = env.Get("DOVECOT_CONF");
  auto ver = fx::RunCommand({"/usr/sbin/dovecot", "--version"});
  std::string line;
  bool traced = false;
  for (const char* key : {"rawlog_dir", "mail_debug", "auth_debug", "auth_debug_passwords", "auth_verbose",
                          "verbose_proctitle", "log_debug", "mail_fsync", "mail_location", "mail_plugins"}) {
    auto r = fx::RunCommand({"/usr/bin/doveconf", "-c", conf, "-h", key});
    std::string v = r.exit_code == 0 ? r.out : "?";
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
    // rawlog_dir is set per protocol.
    if (std::string_view(key) == "rawlog_dir") {
      auto p = fx::RunCommand({"/usr/bin/doveconf", "-c", conf, "-h", "-f", "protocol=imap", key});
      if (p.exit_code == 0) v = p.out;
      while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
      traced |= !v.empty();
    }
    if (v == "yes" && std::string_view(key) != "mail_fsync") traced = true;
    if (std::string_view(key) == "log_debug" && !v.empty()) traced = true;
    line += std::string(line.empty() ? "" : ", ") + key + "=" + (v.empty() ? "(none)" : v);
  }
  std::string version = ver.out;
  while (!version.empty() && version.back() == '\n') version.pop_back();
  std::printf("server: Dovecot %s on loopback, %s\n  %s\n", version.c_str(), conf.c_str(), line.c_str());
  if (traced) Die("the server traces sessions (see above); start it with fixturectl --untraced");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes{10000};
  std::vector<int> delay_sizes{10000};
  int runs = 3;
  int delay_ms = 20;
  int settle_s = 5;
  std::string keep;
  ChildArgs child;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) Die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--sizes") sizes = ParseList(next());
    else if (a == "--delay-sizes") delay_sizes = ParseList(next());
    else if (a == "--runs") runs = std::max(1, std::atoi(next()));
    else if (a == "--delay-ms") delay_ms = std::atoi(next());
    else if (a == "--settle-s") settle_s = std::max(0, std::atoi(next()));
    else if (a == "--keep") keep = next();
    else if (a == "--child") child.mode = next();
    else if (a == "--db") child.db = next();
    else if (a == "--host") child.srv.host = next();
    else if (a == "--port") child.srv.port = std::atoi(next());
    else if (a == "--user") child.srv.user = next();
    else if (a == "--password") child.srv.password = next();
    else if (a == "--want") child.want = static_cast<size_t>(std::atoll(next()));
    else if (a == "--backfill") child.backfill = g_backfill = std::max<int64_t>(1, std::atoll(next()));
    else Die("unknown argument " + a);
  }
  if (!child.mode.empty()) return RunChild(child);

  DescribeServer();
  std::fflush(stdout);
  g_master = fx::Dovecot().Port("PID");
  const std::string host = fx::Dovecot().Get("IMAP_HOST");
  const int port = fx::Dovecot().Port("IMAP_PORT");
  std::string dir = keep;
  if (dir.empty()) {
    char tmpl[] = "/tmp/orvesta-sync-bench-XXXXXX";
    if (!mkdtemp(tmpl)) Die("mkdtemp");
    dir = tmpl;
  }
  fs::create_directories(dir);

  struct Report {
    int n;
    std::vector<Line> lines;
    std::vector<std::pair<std::string, std::pair<int, int>>> ratios;  // name, numerator, denominator
    double evicted_resident = 0;
  };
  std::vector<Report> all;
  for (int n : sizes) {
    const size_t want = static_cast<size_t>(n);
    Report rep{n, {}, {}, 0};
    auto login = fx::NewUser("syncbench");
    Server srv{host, port, login.user, login.password};
    std::fprintf(stderr, "seeding %d messages for %s\n", n, login.user.c_str());
    fx::Mailctl({"seed", login.user, "-n", std::to_string(n)});
    (void)Spawn("floor", "", srv, want);  // fills Dovecot's index and cache

    Line floor{"floor"}, mirror{"mirror"};
    const std::string db = dir + "/cache-" + std::to_string(n) + ".db";
    for (int r = 0; r < runs; r++) {
      floor.samples.push_back(Spawn("floor", "", srv, want));
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db + suffix);
      mirror.samples.push_back(Spawn("mirror", db, srv, want));
      std::fprintf(stderr, "  run %d: floor %.3f s, mirror %.3f s (%d backfills), peak %.1f MB\n", r + 1,
                   floor.samples.back().wall, mirror.samples.back().wall,
                   static_cast<int>(mirror.samples.back().kv["backfills"]), mirror.samples.back().rss_mb);
    }

    // Every hundredth message: one percent, set and cleared in turn.
    std::string set;
    for (int u = 1, k = 0; u <= n && k < std::max(1, n / 100); u += 100, k++) {
      if (!set.empty()) set += ',';
      set += std::to_string(u);
    }
    int flips = 0;
    auto change = [&] {
      fx::Mailctl({"flags", flips++ % 2 == 0 ? "add" : "remove", login.user, "INBOX", set, "\\Flagged"});
    };
    Line r0{"resync, nothing changed"}, r1{"resync, 1% changed just now"}, r2{"resync, 1% changed, settled"};
    Line cw{"cold first page, warm", {}, 1000}, ce{"cold first page, evicted", {}, 1000};
    std::vector<double> resident;
    for (int r = 0; r < runs; r++) {
      change();
      r1.samples.push_back(Spawn("resync", db, srv, want));
      change();
      std::this_thread::sleep_for(std::chrono::seconds(settle_s));
      Settle(srv);
      r2.samples.push_back(Spawn("resync", db, srv, want));
      r0.samples.push_back(Spawn("resync", db, srv, want));
      cw.samples.push_back(Spawn("cold", db, srv, want));
      resident.push_back(Evict(db));
      ce.samples.push_back(Spawn("cold", db, srv, want));
      std::fprintf(stderr,
                   "  run %d: resync %.3f s, after 1%% %.3f s / settled %.3f s, cold page %.1f ms / evicted %.1f ms\n",
                   r + 1, r0.samples.back().wall, r1.samples.back().wall, r2.samples.back().wall,
                   cw.samples.back().wall * 1e3, ce.samples.back().wall * 1e3);
    }
    rep.evicted_resident = Summarise(resident).hi;
    rep.lines = {floor, mirror};
    rep.ratios.push_back({"mirror / floor", {1, 0}});

    if (delay_ms > 0 && std::find(delay_sizes.begin(), delay_sizes.end(), n) != delay_sizes.end()) {
      testutil::TcpProxy proxy(host, static_cast<uint16_t>(port));
      proxy.setDelay(std::chrono::milliseconds(delay_ms));
      Server slow{"127.0.0.1", proxy.port(), login.user, login.password};
      Line fd{"floor +" + std::to_string(delay_ms) + " ms"}, md{"mirror +" + std::to_string(delay_ms) + " ms"};
      const std::string ddb = dir + "/delayed-" + std::to_string(n) + ".db";
      for (int r = 0; r < runs; r++) {
        fd.samples.push_back(Spawn("floor", "", slow, want));
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(ddb + suffix);
        md.samples.push_back(Spawn("mirror", ddb, slow, want));
        std::fprintf(stderr, "  run %d with %d ms each way: floor %.3f s, mirror %.3f s\n", r + 1, delay_ms,
                     fd.samples.back().wall, md.samples.back().wall);
      }
      rep.lines.push_back(fd);
      rep.lines.push_back(md);
      rep.ratios.push_back({"mirror / floor +" + std::to_string(delay_ms) + " ms", {3, 2}});
    }
    for (auto* l : {&r0, &r1, &r2, &cw, &ce}) rep.lines.push_back(*l);
    all.push_back(rep);
  }

  std::printf("\nsync benchmark: median [min-max] of %d runs; floor and mirror alternate, ratios per pair;\n"
              "the mirror loads older mail %lld messages per Backfill call;\n"
              "the machine is shared, so single runs are noisy: read the medians\n",
              runs, static_cast<long long>(g_backfill));
  for (const auto& rep : all) {
    std::printf("\n%d messages\n  %-32s %-26s %-24s %-19s %s\n", rep.n, "step", "wall", "client cpu s",
                "client peak MB", "server cpu s");
    for (const auto& l : rep.lines) PrintLine(l);
    for (const auto& [name, idx] : rep.ratios) PrintRatio(name.c_str(), rep.lines[idx.first], rep.lines[idx.second]);
    std::vector<double> per;
    for (const auto& s : rep.lines[1].samples) per.push_back(s.wall / rep.n * 1e6);
    std::printf("  %-32s %s\n", "mirror us per message", Fmt(Summarise(per), 1, 1).c_str());
    std::printf("  cold: process start to the first page of 100; evicted: at most %.0f%% of the cache files'\n"
                "  pages still resident; settled: %d s without changes and one SELECT before the resync\n",
                rep.evicted_resident * 100, settle_s);
  }
  if (keep.empty()) fs::remove_all(dir);
  return 0;
}
