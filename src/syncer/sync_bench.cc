// How fast a large mailbox reaches the cache, measured against the server's
// own speed, on the Dovecot fixture (needs ORVESTA_FIXTURES: scripts/bench
// starts the servers). For each mailbox size it prints, each figure the
// median of several runs:
//   floor     one UID FETCH 1:* of the summaries through our client, every
//             response parsed and thrown away;
//   mirror    SyncFolder, then Backfill 5,000 at a time until the folder is
//             complete, into a fresh cache.db (a new process per run, which
//             also gives the mirror's peak resident memory);
//   resync    a new process opens that cache and runs a forced SyncFolder,
//             with nothing changed on the server and after another
//             connection changed the flags of 1% of the messages;
//   cold      a new process opens the cache and reads the first page of 100;
// and floor and mirror again through a loopback proxy that delays every
// chunk by --delay-ms each way.
//
// Usage: orvesta_syncer_sync_bench [--sizes 10000,100000] [--runs 3]
//            [--delay-ms 20] [--delay-sizes 10000] [--keep DIR]
// The program re-runs itself for the steps that need a new process
// (--child mirror|resync|cold ...).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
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
class CountingEmitter final : public syncer::Emitter {
 public:
  void Emit(std::string_view, const syncer::Payload&) override { count_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> count_{0};
};

syncer::SyncAccount Account() {
  syncer::SyncAccount a;
  a.ID = "bench";
  a.Email = "bench@example.test";
  return a;
}

long PeakRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// ---- Child processes ----

struct ChildArgs {
  std::string mode, db;
  Server srv;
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
    std::printf("open=%.6f page=%.6f\n", open_s, Since(t_start));
    (void)deps.Store->Close();
    return 0;
  }

  auto deps = OpenDeps(a.db);
  store::FolderRow row;
  if (a.mode == "mirror") {
    auto up = deps.Store->UpsertFolders(Context(), acct.ID, {{"INBOX", "/", model::RoleInbox, true, ""}});
    if (!up) Die("folders: " + up.error().Message());
  }
  row = Inbox(deps, acct);
  auto slot = Slot(a.srv);
  double took = 0;
  int64_t calls = 0;
  auto st = slot->Do(Context(), [&](imapx::Client& client, const imapx::CapSet& caps) -> Status {
    const auto t0 = Steady::now();
    auto r = syncer::SyncFolder(Context(), deps, *slot, acct, client, caps, &row, a.mode == "resync", false);
    if (!r) return Fail(r.error());
    while (a.mode == "mirror" && !row.Complete) {
      auto b = syncer::Backfill(Context(), deps, *slot, acct, client, caps, &row, 5000);
      if (b.err) return Fail(b.err);
      calls++;
      if (b.stored == 0 && !row.Complete) return Fail(NewErr("backfill stored nothing"));
    }
    took = Since(t0);
    return {};
  });
  if (!st) Die(a.mode + ": " + st.error().Message());
  slot->Close(std::chrono::seconds(5));
  auto counts = deps.Store->Counts(Context(), row.ID);
  (void)deps.Store->Close();
  std::printf("time=%.6f rss_kib=%ld cached=%lld backfills=%lld\n", took, PeakRSSKiB(),
              static_cast<long long>(counts ? counts->Total : -1), static_cast<long long>(calls));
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

std::map<std::string, double> Spawn(const std::string& mode, const std::string& db, const Server& srv,
                                     double* wall = nullptr) {
  static const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> argv{self, "--child", mode, "--db", db, "--host", srv.host, "--port",
                                std::to_string(srv.port), "--user", srv.user, "--password", srv.password};
  const auto t0 = Steady::now();
  auto r = fx::RunCommand(argv);
  if (wall) *wall = Since(t0);
  if (r.exit_code != 0) Die("child " + mode + " failed");
  return ParseKV(r.out);
}

// ---- The parent ----

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One UID FETCH 1:* of the summaries, every response parsed and dropped.
double Floor(const Server& srv, size_t want) {
  auto slot = Slot(srv);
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
  if (count != want) Die("floor fetched " + std::to_string(count) + " of " + std::to_string(want));
  slot->Close(std::chrono::seconds(5));
  return took;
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

struct Figures {
  int n = 0;
  double floor = 0, mirror = 0, floor_d = 0, mirror_d = 0;
  double resync0 = 0, resync1 = 0, cold = 0, cold_wall = 0, rss_mb = 0;
  bool delayed = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes{10000};
  std::vector<int> delay_sizes{10000};
  int runs = 3;
  int delay_ms = 20;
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
    else if (a == "--keep") keep = next();
    else if (a == "--child") child.mode = next();
    else if (a == "--db") child.db = next();
    else if (a == "--host") child.srv.host = next();
    else if (a == "--port") child.srv.port = std::atoi(next());
    else if (a == "--user") child.srv.user = next();
    else if (a == "--password") child.srv.password = next();
    else Die("unknown argument " + a);
  }
  if (!child.mode.empty()) return RunChild(child);

  const std::string host = fx::Dovecot().Get("IMAP_HOST");
  const int port = fx::Dovecot().Port("IMAP_PORT");
  std::string dir = keep;
  if (dir.empty()) {
    char tmpl[] = "/tmp/orvesta-sync-bench-XXXXXX";
    if (!mkdtemp(tmpl)) Die("mkdtemp");
    dir = tmpl;
  }
  fs::create_directories(dir);

  std::vector<Figures> all;
  for (int n : sizes) {
    Figures fig;
    fig.n = n;
    auto login = fx::NewUser("syncbench");
    Server srv{host, port, login.user, login.password};
    std::fprintf(stderr, "seeding %d messages for %s\n", n, login.user.c_str());
    fx::Mailctl({"seed", login.user, "-n", std::to_string(n)});
    (void)Floor(srv, static_cast<size_t>(n));  // fills Dovecot's cache

    std::vector<double> floors, mirrors, rss;
    const std::string db = dir + "/cache-" + std::to_string(n) + ".db";
    for (int r = 0; r < runs; r++) {
      floors.push_back(Floor(srv, static_cast<size_t>(n)));
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db + suffix);
      auto m = Spawn("mirror", db, srv);
      if (static_cast<int>(m["cached"]) != n) Die("mirror cached " + std::to_string(m["cached"]));
      mirrors.push_back(m["time"]);
      rss.push_back(m["rss_kib"] / 1024.0);
      std::fprintf(stderr, "  run %d: floor %.3f s, mirror %.3f s, peak %.1f MB\n", r + 1, floors.back(),
                   mirrors.back(), rss.back());
    }
    fig.floor = Median(floors);
    fig.mirror = Median(mirrors);
    fig.rss_mb = Median(rss);

    std::vector<double> r0, r1, cold, cold_wall;
    // Every second message of one percent: changed by another connection
    // before each run, set and cleared in turn.
    std::string set;
    for (int u = 1, k = 0; u <= n && k < std::max(1, n / 100); u += 100, k++) {
      if (!set.empty()) set += ',';
      set += std::to_string(u);
    }
    // Nothing changed first: a change by another connection keeps the
    // server busy with it for the next few seconds.
    for (int r = 0; r < runs; r++) {
      r0.push_back(Spawn("resync", db, srv)["time"]);
      double wall = 0;
      cold.push_back(Spawn("cold", db, srv, &wall)["page"]);
      cold_wall.push_back(wall);
      std::fprintf(stderr, "  run %d: resync %.3f s, cold page %.3f s\n", r + 1, r0.back(), cold.back());
    }
    for (int r = 0; r < runs; r++) {
      fx::Mailctl({"flags", r % 2 == 0 ? "add" : "remove", login.user, "INBOX", set, "\\Flagged"});
      r1.push_back(Spawn("resync", db, srv)["time"]);
      std::fprintf(stderr, "  run %d: resync after 1%% changed %.3f s\n", r + 1, r1.back());
    }
    fig.resync0 = Median(r0);
    fig.resync1 = Median(r1);
    fig.cold = Median(cold);
    fig.cold_wall = Median(cold_wall);

    if (delay_ms > 0 && std::find(delay_sizes.begin(), delay_sizes.end(), n) != delay_sizes.end()) {
      testutil::TcpProxy proxy(host, static_cast<uint16_t>(port));
      proxy.setDelay(std::chrono::milliseconds(delay_ms));
      Server slow{"127.0.0.1", proxy.port(), login.user, login.password};
      std::vector<double> fd, md;
      for (int r = 0; r < runs; r++) {
        fd.push_back(Floor(slow, static_cast<size_t>(n)));
        const std::string ddb = dir + "/delayed-" + std::to_string(n) + ".db";
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(ddb + suffix);
        md.push_back(Spawn("mirror", ddb, slow)["time"]);
        std::fprintf(stderr, "  run %d with %d ms each way: floor %.3f s, mirror %.3f s\n", r + 1, delay_ms,
                     fd.back(), md.back());
      }
      fig.floor_d = Median(fd);
      fig.mirror_d = Median(md);
      fig.delayed = true;
    }
    all.push_back(fig);
  }

  std::printf("\nsync benchmark, median of %d runs (Dovecot on loopback; delayed: %d ms added each way)\n", runs,
              delay_ms);
  std::printf("%9s %9s %9s %7s %9s %10s %11s %8s %11s %11s %9s %9s\n", "messages", "floor s", "mirror s",
              "ratio", "us/msg", "floor+d s", "mirror+d s", "ratio+d", "resync0 ms", "resync1% ms", "cold ms",
              "peak MB");
  for (const auto& f : all) {
    char delayed[64] = "         -           -        -";
    if (f.delayed) {
      std::snprintf(delayed, sizeof delayed, "%10.3f %11.3f %8.2f", f.floor_d, f.mirror_d, f.mirror_d / f.floor_d);
    }
    std::printf("%9d %9.3f %9.3f %7.2f %9.1f %s %11.1f %11.1f %9.1f %9.1f\n", f.n, f.floor, f.mirror,
                f.mirror / f.floor, f.mirror / f.n * 1e6, delayed, f.resync0 * 1e3, f.resync1 * 1e3, f.cold * 1e3,
                f.rss_mb);
  }
  std::printf("cold ms: from process start to the first page (process wall incl. exec: %s ms)\n", [&] {
    std::string s;
    for (const auto& f : all) s += (s.empty() ? "" : ", ") + std::to_string(static_cast<int>(f.cold_wall * 1e3));
    return s;
  }().c_str());
  if (keep.empty()) fs::remove_all(dir);
  return 0;
}
