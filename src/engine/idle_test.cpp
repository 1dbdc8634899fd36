// The IDLE loop and the session's jobs against the Dovecot test server, on
// a fake clock: new mail pushed through IDLE, the back-off after a drop,
// and a soak of mixed activity ending with the cache equal to the server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <string_view>

#include "engine/test_util.h"
#include "fixtures/mail_servers.h"
#include "imapx/scripted_test.h"
#include "model/enums.h"
#include "syncer/events.h"

namespace orvesta::engine {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace fx = orvesta::fixtures;

model::AccountConfig DovecotAccount(Rig& rig, const fx::Login& login) {
  model::AccountConfig a = Account("acct-" + login.user);
  a.Email = login.user + "@example.test";
  a.IMAP.Port = fx::Dovecot().Port("IMAP_PORT");
  a.IMAP.Username = login.user;
  auto backend = rig.secrets->Put(a.ID, "imap", login.password);
  EXPECT_TRUE(backend) << backend.error().Message();
  if (backend) a.SecretBackend = *backend;
  return a;
}

std::string Eml(Rig& rig, int n) {
  std::string path = rig.dir.file("m" + std::to_string(n) + ".eml");
  std::ofstream(path) << "From: a@example.test\r\nTo: b@example.test\r\nSubject: idle " << n
                      << "\r\nMessage-ID: <idle" << n << "@example.test>\r\n\r\nbody " << n << "\r\n";
  return path;
}

std::optional<store::FolderRow> Inbox(Rig& rig, const std::string& account) {
  auto r = rig.store->FolderByRole(Context(), account, model::RoleInbox);
  if (!r || !*r) return std::nullopt;
  return **r;
}

int64_t CachedTotal(Rig& rig, const std::string& account) {
  auto in = Inbox(rig, account);
  if (!in) return -1;
  auto c = rig.store->Counts(Context(), in->ID);
  return c ? c->Total : -1;
}

// UIDs of the server's INBOX as mailctl lists them.
std::set<uint32_t> ServerUIDs(const fx::Login& login) {
  std::istringstream in(fx::Mailctl({"uids", login.user, "INBOX"}));
  std::set<uint32_t> out;
  std::string w;
  while (in >> w) {
    try {
      out.insert(static_cast<uint32_t>(std::stoul(w)));
    } catch (...) {
    }
  }
  return out;
}

std::set<uint32_t> CachedUIDs(Rig& rig, const std::string& account) {
  auto in = Inbox(rig, account);
  if (!in) return {};
  auto u = rig.store->CachedUIDs(Context(), in->ID, 1);
  if (!u) return {};
  return {u->begin(), u->end()};
}

// Started and settled: IDLE active, the reconnect jobs and the sweep done.
std::shared_ptr<Session> Settled(Rig& rig, const fx::Login& login) {
  auto s = rig.session(DovecotAccount(rig, login));
  s->start();
  auto quiet = [&] {
    return s->snapshot().IdleActive && s->snapshot().State == model::StateOnline && rig.countRan(kJobSweep) >= 1 &&
           s->jobs().waiting().empty() && Inbox(rig, s->id()).has_value();
  };
  // Quiet twice in a row: no job was running in between.
  EXPECT_TRUE(Eventually([&] {
    if (!quiet()) return false;
    std::this_thread::sleep_for(300ms);
    return quiet();
  })) << s->snapshot().State << " " << s->snapshot().Error;
  return s;
}

TEST(Idle, NewMailArrivesThroughIdleOnce) {
  Rig rig;
  auto login = fx::NewUser("idle");
  // A message already cached: what comes above it is new mail.
  fx::Mailctl({"seed", login.user, "-n", "1", "--flags", "\\Seen"});
  auto s = Settled(rig, login);
  const int inboxRuns = rig.countRan(kJobInbox);
  // The folders job reported its progress and queued the sweep.
  std::vector<std::string> phases;
  for (const auto& e : rig.events->Named(model::EvSyncProgress)) {
    const auto& p = std::get<model::SyncProgress>(e.payload);
    if (p.FolderID == 0) phases.push_back(p.Phase);
  }
  ASSERT_GE(phases.size(), 2u);
  EXPECT_EQ(phases.front(), "folders");
  EXPECT_EQ(phases.back(), "done");
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "error"), 0);
  // A sync of a folder that went away ends quietly.
  s->enqueue(s->jobSyncFolder(999999, "Gone", kPrioSwept, false, false));
  ASSERT_TRUE(Eventually([&] { return rig.countRan("sync:Gone") == 1 && s->jobs().waiting().empty(); }));
  rig.events->Clear();

  auto t0 = std::chrono::steady_clock::now();
  fx::Mailctl({"append", login.user, "INBOX", Eml(rig, 1)});
  ASSERT_TRUE(Eventually([&] { return CachedTotal(rig, s->id()) == 2; }));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  std::printf("IDLE latency (append by another connection to the store): %lld ms\n", static_cast<long long>(ms));
  EXPECT_GT(rig.countRan(kJobInbox), inboxRuns);
  ASSERT_TRUE(Eventually([&] { return !rig.events->Named(model::EvNewMail).empty(); }));
  // IDLE starts again on the same connection, and nothing reports the
  // message a second time.
  ASSERT_TRUE(Eventually([&] { return s->snapshot().IdleActive; }));
  std::this_thread::sleep_for(500ms);
  auto mail = rig.events->Named(model::EvNewMail);
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(std::get<model::NewMail>(mail[0].payload).Count, 1);
  EXPECT_GT(s->snapshot().LastSyncAt, 0);
  EXPECT_EQ(s->snapshot().UnreadInbox, 1);
  EXPECT_FALSE(rig.log->Has("engine: job failed"));
  s->Stop();
}

TEST(Idle, KickedIdleConnectionBacksOffAndRedials) {
  Rig rig;
  auto login = fx::NewUser("idlekick");
  auto s = Settled(rig, login);
  fx::Mailctl({"kick", login.user});
  ASSERT_TRUE(Eventually([&] { return !s->snapshot().IdleActive; }));
  // The pause (2 s ± 20 %) runs on the session's clock: no redial before it.
  ASSERT_TRUE(Eventually([&] { return rig.clock->Sleepers() >= 2; }));
  rig.clock->Advance(1500ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(s->snapshot().IdleActive);
  rig.clock->Advance(1500ms);
  ASSERT_TRUE(Eventually([&] { return s->snapshot().IdleActive; }));
  // IDLE works again after the redial.
  fx::Mailctl({"append", login.user, "INBOX", Eml(rig, 2)});
  EXPECT_TRUE(Eventually([&] { return CachedTotal(rig, s->id()) == 1; }));
  s->Stop();
}

// A server without IDLE: the IDLE task logs its slot out and ends, IDLE
// stays inactive, and the tick sweeps every 60 s.
TEST(Idle, ServerWithoutIdleFallsBackToTheMinuteSweep) {
  auto reply = [](const std::string& cmd) -> std::string {
    if (cmd.starts_with("LOGIN")) return "$T OK [CAPABILITY IMAP4rev1 UIDPLUS] logged in\r\n";
    if (cmd.starts_with("CAPABILITY")) return "* CAPABILITY IMAP4rev1 UIDPLUS\r\n$T OK done\r\n";
    if (cmd.starts_with("LIST")) return "* LIST (\\HasNoChildren) \"/\" INBOX\r\n$T OK done\r\n";
    if (cmd.starts_with("SELECT") || cmd.starts_with("EXAMINE"))
      return "* 0 EXISTS\r\n* OK [UIDVALIDITY 7] v\r\n* OK [UIDNEXT 1] n\r\n$T OK [READ-WRITE] done\r\n";
    if (cmd.starts_with("STATUS"))
      return "* STATUS INBOX (MESSAGES 0 UIDNEXT 1 UIDVALIDITY 7 UNSEEN 0)\r\n$T OK done\r\n";
    if (cmd.find("SEARCH") != std::string::npos) return "* SEARCH\r\n$T OK done\r\n";
    if (cmd.starts_with("LOGOUT")) return "* BYE bye\r\n$T OK done\r\n";
    return "$T OK done\r\n";
  };
  imapx::testing::Transcript seen;
  imapx::testing::ScriptServer server([&](imapx::testing::Peer& p, int) {
    p.Send("* OK [CAPABILITY IMAP4rev1 UIDPLUS] ready\r\n");
    for (;;) {
      std::string line = p.ReadLine();
      if (p.AtEnd()) return;
      size_t sp = line.find(' ');
      std::string tag = line.substr(0, sp);
      std::string cmd = sp == std::string::npos ? "" : line.substr(sp + 1);
      seen.Add(cmd);
      std::string out = reply(cmd);
      for (size_t at; (at = out.find("$T")) != std::string::npos;) out.replace(at, 2, tag);
      p.Send(out);
      if (cmd.starts_with("LOGOUT")) return;
    }
  });
  auto count = [&](std::string_view prefix) {
    int n = 0;
    for (const auto& l : seen.Lines()) n += l.starts_with(prefix);
    return n;
  };
  Rig rig;
  auto a = Account("noidle");
  a.IMAP.Port = server.Port();
  auto backend = rig.secrets->Put(a.ID, "imap", "pw");
  ASSERT_TRUE(backend);
  a.SecretBackend = *backend;
  auto s = rig.session(a);
  s->start();
  ASSERT_TRUE(Eventually([&] { return count("LOGOUT") >= 1; }));
  ASSERT_TRUE(Eventually([&] { return rig.countRan(kJobSweep) >= 1 && s->jobs().waiting().empty(); }));
  EXPECT_EQ(count("IDLE"), 0);
  EXPECT_EQ(count("EXAMINE"), 0);
  EXPECT_TRUE(Eventually([&] { return !s->idleSlot().Connected(); }));
  EXPECT_FALSE(s->snapshot().IdleActive);
  const int sweeps = rig.countRan(kJobSweep);
  rig.clock->Advance(30s);
  rig.clock->Advance(30s);  // the second tick is 60 s after the start
  EXPECT_TRUE(Eventually([&] { return rig.countRan(kJobSweep) == sweeps + 1; }));
  EXPECT_FALSE(s->snapshot().IdleActive);
  EXPECT_FALSE(rig.log->Has("engine: server has no IDLE"));
  s->Stop();
}

// Mixed activity from another connection while the session runs; at the
// end the cache holds exactly the server's messages. The soak lasts 8 s in
// the test command and 20 s with ORVESTA_FULL=1; ORVESTA_SOAK_SECONDS sets
// any other length.
TEST(Idle, SoakEndsWithCacheEqualToServer) {
  int seconds = 8;
  if (const char* f = std::getenv("ORVESTA_FULL"); f && std::string_view(f) == "1") seconds = 20;
  if (const char* e = std::getenv("ORVESTA_SOAK_SECONDS"); e && *e) seconds = std::max(1, std::atoi(e));
  Rig rig;
  auto login = fx::NewUser("soak");
  auto s = Settled(rig, login);
  std::mt19937 rng(12345);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int n = 0, kicks = 0;
  while (std::chrono::steady_clock::now() < end) {
    auto uids = ServerUIDs(login);
    int what = static_cast<int>(rng() % 10);
    if (what < 4 || uids.size() < 3) {
      fx::Mailctl({"append", login.user, "INBOX", Eml(rig, ++n)});
    } else if (what < 7) {
      auto it = uids.begin();
      std::advance(it, rng() % uids.size());
      fx::Mailctl({"flags", (rng() % 2) ? "add" : "remove", login.user, "INBOX", std::to_string(*it), "\\Seen"});
    } else if (what < 9) {
      auto it = uids.begin();
      std::advance(it, rng() % uids.size());
      fx::Mailctl({"expunge", login.user, "INBOX", std::to_string(*it)});
    } else {
      fx::Mailctl({"kick", login.user});
      ++kicks;
    }
    // Time moves on: ticks, back-off pauses and reconnects all happen.
    rig.clock->Advance(7s);
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 150));
  }
  // Settle: let the IDLE come back, then a forced inbox sync reconciles.
  for (int i = 0; i < 20 && !s->snapshot().IdleActive; ++i) {
    rig.clock->Advance(30s);
    std::this_thread::sleep_for(100ms);
  }
  auto want = ServerUIDs(login);
  bool same = Eventually([&] {
    if (s->jobs().waiting().empty()) s->enqueue(s->jobSyncInbox(kPrioInbox, true, false));
    rig.clock->Advance(1s);
    std::this_thread::sleep_for(100ms);
    return CachedUIDs(rig, s->id()) == want;
  }, 60s);
  EXPECT_TRUE(same) << "server " << want.size() << " cached " << CachedUIDs(rig, s->id()).size();
  std::printf("soak: %d s, %d appends, %d kicks, %zu messages at the end\n", seconds, n, kicks, want.size());
  s->Stop();
}

}  // namespace
}  // namespace orvesta::engine
