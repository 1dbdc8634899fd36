// Sessions against the Dovecot test server, directly or through a loopback
// proxy that makes outages, on a fake clock for the timers.
#include <dirent.h>

#include <atomic>

#include <gtest/gtest.h>

#include "base/scope.h"
#include "engine/test_util.h"
#include "fixtures/mail_servers.h"
#include "model/enums.h"
#include "testutil/tcp_proxy.h"

namespace orvesta::engine {
namespace {

using namespace testing;
namespace fx = orvesta::fixtures;
using Mode = testutil::TcpProxy::Mode;

int ImapPort() { return fx::Dovecot().Port("IMAP_PORT"); }

// An account of a fresh Dovecot user whose password is in the rig's
// credential store.
model::AccountConfig DovecotAccount(Rig& rig, const fx::Login& login, int port, std::string password = "") {
  model::AccountConfig a = Account("acct-" + login.user);
  a.Email = login.user + "@example.test";
  a.IMAP.Port = port;
  a.IMAP.Username = login.user;
  auto backend = rig.secrets->Put(a.ID, "imap", password.empty() ? login.password : password);
  EXPECT_TRUE(backend) << backend.error().Message();
  if (backend) a.SecretBackend = *backend;
  return a;
}

std::string State(const std::shared_ptr<Session>& s) { return s->snapshot().State; }

Job NoopJob(const std::string& key) {
  Job j;
  j.prio = 2;
  j.key = key;
  j.run = [](const Context& ctx, imapx::Client& c, const imapx::CapSet&, const Job&) { return c.Noop(ctx); };
  return j;
}

// Waits until the scheduler has nothing left to do: a job queued behind all
// others (the lowest priority) says when it runs, and it fails, so its end
// brings nothing online. When another job ran beside it, it goes again.
bool WaitQuiet(Rig& rig, Session& s) {
  for (int round = 0; round < 20; ++round) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    const size_t before = rig.jobsRan().size();
    Job j;
    j.prio = kPrioSweep + 1;
    j.key = "quiet-" + std::to_string(round);
    j.run = [ran](const Context&, imapx::Client&, const imapx::CapSet&, const Job&) -> Status {
      ran->store(true);
      return Fail(model::Errorf(model::CodeInternal, "a marker"));
    };
    s.enqueue(std::move(j));
    if (!Eventually([&] { return ran->load(); })) return false;
    if (rig.jobsRan().size() == before + 1) return true;
  }
  return false;
}

int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Connected: online, or online and running a sync job.
bool Up(const std::string& state) { return state == model::StateOnline || state == model::StateSyncing; }

TEST(Session, LogsInOnThreeConnectionsAndRedialsAfterAKick) {
  Rig rig;
  auto login = fx::NewUser("eng");
  auto s = rig.session(DovecotAccount(rig, login, ImapPort()));
  s->start();
  ASSERT_TRUE(Eventually([&] { return s->snapshot().IdleActive && s->syncSlot().Connected(); }))
      << State(s) << " " << s->snapshot().Error;
  auto st = s->doFetch(Context(), [](const Context& c, imapx::Client& cl, const imapx::CapSet&) { return cl.Noop(c); });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(s->fetchSlot().Connected());
  EXPECT_TRUE(s->idleSlot().Connected());
  auto status = s->snapshot();
  EXPECT_TRUE(Up(status.State)) << status.State;  // the reconnect jobs may be syncing
  EXPECT_EQ(status.Capabilities,
            (std::vector<std::string>{"IDLE", "MOVE", "UIDPLUS", "CONDSTORE", "SPECIAL-USE", "ESEARCH"}));
  // The start published "connecting", then "online"; the reconnect jobs ran.
  auto published = rig.statuses();
  ASSERT_GE(published.size(), 2u);
  EXPECT_EQ(published[0].State, model::StateConnecting);
  EXPECT_TRUE(Eventually([&] { return rig.countRan(kJobFolders) >= 1 && rig.countRan(kJobInbox) >= 1; }));
  EXPECT_GE(rig.countRan(kJobOps), 1);

  // The server drops every connection: the account stays online, and the
  // next job finds its connection dead, is queued again once and redials.
  size_t before = rig.statuses().size();
  fx::Mailctl({"kick", login.user});
  // (The idle slot dials again at once; IDLE itself waits for its pause.)
  ASSERT_TRUE(Eventually([&] { return !s->snapshot().IdleActive; }));
  // A background sync may still be running when the kick lands: then that
  // job meets the dead connection and redials, and the noop runs once on the
  // new one; otherwise the noop meets it and runs twice.
  s->enqueue(NoopJob("noop"));
  ASSERT_TRUE(Eventually([&] { return rig.countRan("noop") >= 1 && s->syncSlot().Connected(); }));
  s->enqueue(NoopJob("noop-after"));
  ASSERT_TRUE(Eventually([&] { return rig.countRan("noop-after") >= 1 && s->syncSlot().Connected(); }));
  EXPECT_LE(rig.countRan("noop"), 2);
  EXPECT_TRUE(Up(State(s))) << State(s);
  for (size_t i = before; i < rig.statuses().size(); ++i) {
    EXPECT_NE(rig.statuses()[i].State, model::StateOffline) << i;
  }
  EXPECT_FALSE(rig.log->Has("engine: job failed"));
  // The IDLE loop pauses its back-off (on the session's clock) and redials.
  rig.clock->Advance(3s);
  EXPECT_TRUE(Eventually([&] { return s->snapshot().IdleActive; }));
  // A read on the dead fetch connection fails with a network error and
  // changes no status; the next read redials.
  auto noop = [](const Context& c, imapx::Client& cl, const imapx::CapSet&) { return cl.Noop(c); };
  auto dead = s->doFetch(Context(), noop);
  ASSERT_FALSE(dead);
  EXPECT_EQ(model::AsMailError(dead.error())->Code, model::CodeNetwork);
  EXPECT_EQ(model::AsMailError(dead.error())->AccountID, s->id());
  EXPECT_TRUE(Up(State(s))) << State(s);
  ASSERT_TRUE(s->doFetch(Context(), noop));

  // A read in progress when the session stops fails as cancelled.
  std::atomic<bool> inside{false};
  Error fetchErr;
  std::thread reader([&] {
    auto r = s->doFetch(Context(), [&](const Context& c, imapx::Client& cl, const imapx::CapSet&) -> Status {
      if (auto st = cl.IdleStart(c); !st) return st;
      inside = true;
      auto ev = cl.IdleWait(c, 1h);
      if (!ev) return Fail(ev.error());
      return {};
    });
    fetchErr = ErrOf(r);
  });
  EXPECT_TRUE(Eventually([&] { return inside.load(); }));
  auto t0 = std::chrono::steady_clock::now();
  s->Stop();
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_TRUE(fetchErr);
  EXPECT_EQ(model::AsMailError(fetchErr)->Code, model::CodeCancelled);
  EXPECT_EQ(model::AsMailError(fetchErr)->AccountID, s->id());
  EXPECT_EQ(rig.statuses().back().State, model::StateOffline);
  EXPECT_FALSE(rig.statuses().back().IdleActive);
  EXPECT_FALSE(s->syncSlot().Connected() || s->fetchSlot().Connected() || s->idleSlot().Connected());
  s->Stop();  // a second stop does nothing
}

// A server that goes away shows as offline as soon as a connection in use
// finds it gone, whichever connection that is, without waiting for a
// pause, a tick or the next use: the connection is dialled again at once
// and the refused attempt sets the status (and publishes it). The session's
// clock never moves here, so no back-off or tick can do it instead.
TEST(Session, AServerGoneShowsOfflineWhenAConnectionFindsIt) {
  Rig rig;
  auto login = fx::NewUser("eng");
  testutil::TcpProxy proxy("127.0.0.1", static_cast<uint16_t>(ImapPort()));
  auto s = rig.session(DovecotAccount(rig, login, proxy.port()));
  s->start();
  // A failed check ends the test with its threads stopped.
  auto stop = Defer([&] { s->Stop(); });
  ASSERT_TRUE(Eventually([&] { return s->snapshot().IdleActive && State(s) == model::StateOnline; }));
  auto noop = [](const Context& c, imapx::Client& cl, const imapx::CapSet&) { return cl.Noop(c); };
  ASSERT_TRUE(s->doFetch(Context(), noop));
  // The first jobs are done: a job ending well on the sync connection, which
  // the proxy keeps, would bring the account online again (as it should: the
  // server answers there).
  ASSERT_TRUE(WaitQuiet(rig, *s));
  auto offlineShown = [&] {
    auto all = rig.statuses();
    return State(s) == model::StateOffline && !all.empty() && all.back().State == model::StateOffline;
  };

  // An operation's connection ends under it while new connections are
  // refused; the idle connection stays up and notices nothing.
  proxy.setMode(Mode::Refuse);
  auto lost = s->doFetch(Context(), [](const Context& c, imapx::Client& cl, const imapx::CapSet&) -> Status {
    (void)cl.Logout(c);
    return cl.Noop(c);
  });
  ASSERT_FALSE(lost);
  EXPECT_EQ(Code(lost.error()), model::CodeNetwork);
  ASSERT_TRUE(Eventually(offlineShown, 20s)) << State(s);
  EXPECT_EQ(s->snapshot().ErrorCode, model::CodeNetwork);
  EXPECT_GT(s->snapshot().NextRetryAt, 0);
  EXPECT_TRUE(s->snapshot().IdleActive);

  // Back: the reconnect timer brings the account online again. Each refused
  // redial may have lengthened the back-off (on a loaded machine more of the
  // connections find the server gone before the proxy forwards again), so
  // the session's clock is moved to each retry the status names.
  proxy.setMode(Mode::Forward);
  ASSERT_TRUE(Eventually([&] {
    if (Up(State(s))) return true;
    const int64_t at = s->snapshot().NextRetryAt, now = rig.clock->Wall();
    if (at > now) rig.clock->Advance(std::chrono::milliseconds(at - now + 100));
    return Up(State(s));
  })) << s->snapshot().Error;
  ASSERT_TRUE(WaitQuiet(rig, *s));

  // The server goes away while the account idles: every connection ends,
  // and the first refused redial shows the account offline. Which
  // connection finds it first is a race, so the IDLE is seen to end too.
  proxy.setMode(Mode::Refuse);
  proxy.cut();
  ASSERT_TRUE(Eventually(offlineShown, 20s)) << State(s);
  EXPECT_TRUE(Eventually([&] { return !s->snapshot().IdleActive; }, 20s));
  EXPECT_TRUE(offlineShown());
}

int64_t InboxTotal(Rig& rig, const std::string& account) {
  auto in = rig.store->FolderByRole(Context(), account, model::RoleInbox);
  if (!in || !*in) return -1;
  auto c = rig.store->Counts(Context(), (*in)->ID);
  return c ? c->Total : -1;
}

// A server that stops in the middle of the inbox's summaries while the
// connection stays up: the stall watchdog cuts the sync connection, the
// sync goes again on a new one and the whole inbox arrives; the account is
// not left syncing.
TEST(Session, ASyncStoppedInTheMiddleOfAnAnswerRedialsAndResumes) {
  Rig rig;
  rig.env.dial.stall = 2s;
  rig.env.dial.stall_interval = 50ms;
  auto login = fx::NewUser("engstall");
  fx::Mailctl({"seed", login.user, "-n", "400"});
  testutil::TcpProxy proxy("127.0.0.1", static_cast<uint16_t>(ImapPort()));
  proxy.holdAfter("RFC822.SIZE BODYSTRUCTURE", 4000);
  auto s = rig.session(DovecotAccount(rig, login, proxy.port()));
  s->start();
  auto stop = Defer([&] { s->Stop(); });
  ASSERT_TRUE(Eventually(
      [&] {
        // A login that a failed one elsewhere slowed past the stall time is
        // cut too; the reconnect timer runs on the session's clock.
        if (State(s) == model::StateOffline) rig.clock->Advance(10s);
        return proxy.held() == 1 && InboxTotal(rig, s->id()) == 400 && s->jobs().waiting().empty() &&
               State(s) == model::StateOnline;
      },
      60s))
      << "held " << proxy.held() << ", cached " << InboxTotal(rig, s->id()) << ", " << State(s) << " "
      << s->snapshot().Error;
  EXPECT_GE(proxy.accepted(), 3);  // the first sync connection, the idle one, the new sync connection
  EXPECT_FALSE(s->syncSlot().Selected().empty());
}

// A connection that goes silent for good without being closed (a NAT that
// forgot it, a link that drops every packet) is found by the IDLE's check
// of a silent server: within a minute and the probe's bound the IDLE shows
// inactive and is dialled again. Where new connections work it listens
// again and what came meanwhile is fetched; where the link is silent for
// them too, the account shows offline.
TEST(Session, ASilentIdleConnectionIsFoundAndTheStatusFollows) {
  Rig rig;
  rig.env.conn.probe_timeout = 1s;
  rig.env.dial.dialer = net::ConnectOptions{.timeout = 3s};
  auto login = fx::NewUser("engnat");
  testutil::TcpProxy proxy("127.0.0.1", static_cast<uint16_t>(ImapPort()));
  auto s = rig.session(DovecotAccount(rig, login, proxy.port()));
  s->start();
  auto stop = Defer([&] { s->Stop(); });
  ASSERT_TRUE(Eventually([&] { return s->snapshot().IdleActive && State(s) == model::StateOnline; }));
  ASSERT_TRUE(WaitQuiet(rig, *s));
  ASSERT_EQ(InboxTotal(rig, s->id()), 0);

  // The NAT forgets the open connections; new ones work. Mail comes that
  // the dead IDLE cannot hear.
  proxy.hold();
  fx::Mailctl({"seed", login.user, "-n", "1"});
  const int accepted = proxy.accepted();
  rig.clock->Advance(59s);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(s->snapshot().IdleActive);
  rig.clock->Advance(1s);
  ASSERT_TRUE(Eventually([&] { return !s->snapshot().IdleActive; }, 20s));
  ASSERT_TRUE(Eventually(
      [&] {
        rig.clock->Advance(1s);  // the IDLE's pause before it listens again
        return s->snapshot().IdleActive && InboxTotal(rig, s->id()) == 1;
      },
      30s))
      << "cached " << InboxTotal(rig, s->id()) << ", " << State(s) << " " << s->snapshot().Error;
  EXPECT_GT(proxy.accepted(), accepted);
  EXPECT_TRUE(Up(State(s))) << State(s);

  // Now the link drops everything, new connections included.
  ASSERT_TRUE(WaitQuiet(rig, *s));
  proxy.hold();
  proxy.setMode(Mode::Stall);
  rig.clock->Advance(60s);
  ASSERT_TRUE(Eventually([&] { return !s->snapshot().IdleActive && State(s) == model::StateOffline; }, 20s))
      << State(s);
  EXPECT_EQ(s->snapshot().ErrorCode, model::CodeNetwork);
  EXPECT_GT(s->snapshot().NextRetryAt, 0);
}

// An account set to STARTTLS behind a middlebox that strips it: the
// account's error names the refusal, and no login is tried.
TEST(Session, RefusedStartTLSIsTheAccountsError) {
  Rig rig;
  auto login = fx::NewUser("engstrip");
  testutil::TcpProxy proxy("127.0.0.1", static_cast<uint16_t>(ImapPort()));
  proxy.rewrite("STARTTLS", "XXXXXXXX");
  auto acct = DovecotAccount(rig, login, proxy.port());
  acct.IMAP.Security = model::SecuritySTARTTLS;
  auto s = rig.session(acct);
  s->start();
  auto stop = Defer([&] { s->Stop(); });
  ASSERT_TRUE(Eventually([&] { return State(s) == model::StateError; })) << State(s);
  auto st = s->snapshot();
  EXPECT_EQ(st.ErrorCode, model::CodeUnsupported);
  EXPECT_EQ(st.Error, "the IMAP server does not offer STARTTLS; use implicit TLS (port 993) or change the security mode");
  EXPECT_FALSE(st.IdleActive);
}

TEST(Session, OutageShowsGrowingDelaysAndReconnects) {
  Rig rig;
  auto login = fx::NewUser("eng");
  testutil::TcpProxy proxy("127.0.0.1", static_cast<uint16_t>(ImapPort()));
  auto s = rig.session(DovecotAccount(rig, login, proxy.port()));
  s->start();
  ASSERT_TRUE(Eventually([&] { return s->snapshot().IdleActive && State(s) == model::StateOnline; }));
  ASSERT_TRUE(Eventually([&] { return rig.countRan(kJobFolders) >= 1; }));

  // The server goes away: the next use of the sync connection finds it dead
  // and the redial is refused.
  proxy.setMode(Mode::Refuse);
  proxy.cut();
  s->enqueue(NoopJob("noop"));
  ASSERT_TRUE(Eventually([&] { return State(s) == model::StateOffline; }));
  EXPECT_EQ(s->snapshot().ErrorCode, model::CodeNetwork);

  // Each timer firing makes one more attempt, with a longer delay.
  std::vector<int64_t> delays;
  int64_t lastRetry = 0;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(Eventually([&] { return s->snapshot().NextRetryAt > lastRetry; }));
    // Let the slots that were waiting for the gate run into it.
    std::this_thread::sleep_for(50ms);
    auto st = s->snapshot();
    EXPECT_EQ(st.State, model::StateOffline);
    lastRetry = st.NextRetryAt;
    delays.push_back(st.NextRetryAt - rig.clock->Wall());
    rig.clock->Advance(std::chrono::milliseconds(delays.back() + 1));
  }
  for (size_t i = 1; i < delays.size(); ++i) EXPECT_GT(delays[i], delays[i - 1]) << i;
  EXPECT_GE(delays[0], 1600);

  // While the gate is closed, the slots wait without dialling: the proxy,
  // now accepting and closing at once, counts every attempt.
  ASSERT_TRUE(Eventually([&] { return s->snapshot().NextRetryAt > lastRetry; }));
  proxy.setMode(Mode::Drop);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(proxy.accepted(), 2);  // the two logins before the outage
  int64_t wait = s->snapshot().NextRetryAt - rig.clock->Wall();
  // Nothing dials before the time, however close it is.
  rig.clock->Advance(std::chrono::milliseconds(wait - 5));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(proxy.accepted(), 2);
  rig.clock->Advance(6ms);
  ASSERT_TRUE(Eventually([&] { return proxy.accepted() == 3; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(proxy.accepted(), 3);  // one attempt between the sync and idle slots

  // Back again: the next attempt brings the account online and the
  // reconnect jobs run once each.
  ASSERT_TRUE(Eventually([&] { return s->snapshot().NextRetryAt > 0 && s->jobs().waiting().empty(); }));
  proxy.setMode(Mode::Forward);
  int inbox = rig.countRan(kJobInbox), folders = rig.countRan(kJobFolders);
  wait = s->snapshot().NextRetryAt - rig.clock->Wall();
  rig.clock->Advance(std::chrono::milliseconds(wait + 1));
  ASSERT_TRUE(Eventually([&] { return State(s) == model::StateOnline; })) << s->snapshot().Error;
  EXPECT_EQ(s->snapshot().NextRetryAt, 0);
  EXPECT_EQ(s->snapshot().ErrorCode, "");
  ASSERT_TRUE(Eventually([&] { return rig.countRan(kJobFolders) == folders + 1; }));
  ASSERT_TRUE(Eventually([&] { return s->jobs().waiting().empty(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rig.countRan(kJobInbox), inbox + 1);
  EXPECT_EQ(rig.countRan(kJobFolders), folders + 1);
  // The IDLE loop comes back too, once its pause has passed.
  rig.clock->Advance(10min);
  EXPECT_TRUE(Eventually([&] { return s->snapshot().IdleActive; }));
  s->Stop();
}

TEST(Session, FailedLoginStopsRetryingUntilReconnect) {
  Rig rig;
  auto login = fx::NewUser("eng");
  testutil::TcpProxy proxy("127.0.0.1", static_cast<uint16_t>(ImapPort()));
  auto acct = DovecotAccount(rig, login, proxy.port(), "wrong-password");
  auto s = rig.session(acct);
  s->start();
  ASSERT_TRUE(Eventually([&] { return State(s) == model::StateAuthFailed; }));
  auto st = s->snapshot();
  EXPECT_EQ(st.ErrorCode, model::CodeAuthFailed);
  EXPECT_EQ(st.NextRetryAt, 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(proxy.accepted(), 1);
  // Ticks republish the status and nothing dials, whatever is queued.
  size_t published = rig.statuses().size();
  for (int i = 0; i < 4; ++i) {
    rig.clock->Advance(30s);
    ASSERT_TRUE(Eventually([&] { return rig.statuses().size() > published; }));
    published = rig.statuses().size();
  }
  EXPECT_EQ(rig.statuses().back().State, model::StateAuthFailed);
  s->enqueue(NoopJob("noop"));
  ASSERT_TRUE(Eventually([&] { return rig.countRan("noop") == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(proxy.accepted(), 1);
  EXPECT_FALSE(rig.log->Has("engine: job failed"));

  // The user fixes the password and reconnects.
  ASSERT_TRUE(rig.secrets->Put(acct.ID, "imap", login.password));
  s->clearAuth();
  ASSERT_TRUE(Eventually([&] { return State(s) == model::StateOnline && s->snapshot().IdleActive; }));
  s->Stop();
  EXPECT_EQ(State(s), model::StateOffline);

  // Stopping an account whose login failed keeps "authFailed" shown.
  auto bad = rig.session(DovecotAccount(rig, fx::NewUser("eng"), proxy.port(), "wrong-password"));
  bad->start();
  ASSERT_TRUE(Eventually([&] { return State(bad) == model::StateAuthFailed; }));
  bad->Stop();
  EXPECT_EQ(State(bad), model::StateAuthFailed);
}

TEST(Session, PasswordSources) {
  Rig rig;
  testutil::TcpProxy proxy("127.0.0.1", static_cast<uint16_t>(ImapPort()));
  // No stored password: "authFailed" without a single connection.
  auto none = Account("nopass");
  none.IMAP.Port = proxy.port();
  auto s = rig.session(none);
  s->start();
  ASSERT_TRUE(Eventually([&] { return State(s) == model::StateAuthFailed; }));
  EXPECT_EQ(s->snapshot().Error, kNoPasswordText);
  s->Stop();
  EXPECT_EQ(proxy.accepted(), 0);

  // An OAuth2 account never reads the credential store; without a token
  // source its login fails.
  int gets = rig.keyring->gets();
  auto oauth = Account("oauth");
  oauth.Auth = model::AuthXOAuth2;
  oauth.IMAP.Port = proxy.port();
  auto o = rig.session(oauth);
  o->start();
  ASSERT_TRUE(Eventually([&] { return State(o) == model::StateError || State(o) == model::StateAuthFailed; }));
  EXPECT_EQ(rig.keyring->gets(), gets);
  EXPECT_GE(proxy.accepted(), 1);
  o->Stop();
}

TEST(Session, StopDuringAStalledServerLeavesNothingBehind) {
  testutil::TcpProxy proxy("127.0.0.1", static_cast<uint16_t>(ImapPort()));
  proxy.setMode(Mode::Stall);
  auto rig = std::make_unique<Rig>();
  auto login = fx::NewUser("eng");
  auto acct = DovecotAccount(*rig, login, proxy.port());
  {
    // Start the process-wide helpers before counting.
    auto [c, cancel] = WithTimeout(Context(), 1h);
    cancel();
  }
  const int threads = CountEntries("/proc/self/task");
  const int fds = CountEntries("/proc/self/fd");
  auto s = rig->session(acct);
  s->start();
  ASSERT_TRUE(Eventually([&] { return proxy.accepted() >= 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(proxy.accepted(), 1);  // the other slot waits for the dial gate
  Error fetchErr;
  std::thread reader([&] {
    fetchErr = ErrOf(s->doFetch(Context(), [](const Context&, imapx::Client&, const imapx::CapSet&) -> Status {
      return {};
    }));
  });
  std::this_thread::sleep_for(50ms);
  auto t0 = std::chrono::steady_clock::now();
  s->Stop();
  auto took = std::chrono::steady_clock::now() - t0;
  reader.join();
  EXPECT_LT(took, 10s);
  // Waiting for the dial gate it gets "the account is not running"; when it
  // came later, "cancelled".
  ASSERT_TRUE(fetchErr);
  auto fe = model::AsMailError(fetchErr);
  EXPECT_TRUE((fe->Code == model::CodeOffline && fe->Message == kNotRunningText) ||
              fe->Code == model::CodeCancelled)
      << fe->Code << " " << fe->Message;
  // Stopping records no failed attempt.
  EXPECT_EQ(State(s), model::StateOffline);
  EXPECT_EQ(s->snapshot().NextRetryAt, 0);
  EXPECT_FALSE(rig->log->Has("engine: session loops did not stop in time"));
  s.reset();
  proxy.cut();
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/task") <= threads; }))
      << CountEntries("/proc/self/task") << " threads, " << threads << " before";
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/fd") <= fds; }))
      << CountEntries("/proc/self/fd") << " descriptors, " << fds << " before";
}

TEST(Session, FailedJobsAreRetriedOnceDroppedOrLogged) {
  Rig rig;
  auto login = fx::NewUser("eng");
  auto s = rig.session(DovecotAccount(rig, login, ImapPort()));
  s->start();
  ASSERT_TRUE(Eventually([&] { return State(s) == model::StateOnline && rig.countRan(kJobFolders) >= 1; }));
  auto job = [&](std::string key, std::function<Status(const Context&, imapx::Client&)> body, int prio = 2) {
    Job j;
    j.prio = prio;
    j.key = std::move(key);
    j.run = [body](const Context& c, imapx::Client& cl, const imapx::CapSet&, const Job&) { return body(c, cl); };
    s->enqueue(std::move(j));
  };
  // The connection dies under the job: it runs again on a new connection,
  // and a second such failure is logged.
  job("dies", [](const Context& c, imapx::Client& cl) {
    cl.Abort();
    return cl.Noop(c);
  });
  job("temp", [](const Context&, imapx::Client&) -> Status {
    return Fail(model::NewError(model::CodeTemporary, "try later"));
  });
  job("auth", [](const Context&, imapx::Client&) -> Status {
    return Fail(model::NewError(model::CodeAuthFailed, "no"));
  });
  // Runs after the requeued job, which is more urgent.
  job("last", [](const Context& c, imapx::Client& cl) { return cl.Noop(c); }, 4);
  ASSERT_TRUE(Eventually([&] { return rig.countRan("last") == 1; }));
  EXPECT_EQ(rig.countRan("dies"), 2);
  EXPECT_EQ(rig.countRan("temp"), 1);
  EXPECT_EQ(rig.countRan("auth"), 1);
  std::map<std::string, std::string> logged;
  for (const auto& r : rig.log->Records()) {
    if (r.msg != "engine: job failed") continue;
    EXPECT_EQ(r.level, LogLevel::Debug);
    EXPECT_EQ(r.Attr("account"), s->id());
    logged[r.Attr("job")] = r.Attr("code");
  }
  EXPECT_EQ(logged, (std::map<std::string, std::string>{{"dies", "network"}, {"temp", "temporary"}}));
  EXPECT_EQ(State(s), model::StateOnline);  // a failed job changes no status
  s->Stop();
}

TEST(Session, ALoopThatFailsUnexpectedlyRestartsAfterTheBackoff) {
  Rig rig;
  std::atomic<int> boom{0};
  auto onJob = rig.env.onJob;
  rig.env.onJob = [&, onJob](const Job& j) {
    onJob(j);
    if (j.key == "boom" && boom++ == 0) throw std::runtime_error("kaboom");
  };
  rig.env.backoff = [](int n) { return Duration(std::chrono::seconds(5 * (n + 1))); };
  auto s = rig.session(Account("a1"));  // nothing listens on its port
  s->start();
  ASSERT_TRUE(Eventually([&] { return rig.countRan(kJobFolders) >= 1; }));
  s->enqueue(NoopJob("boom"));
  ASSERT_TRUE(Eventually([&] { return rig.log->Has("engine: panic in session loop"); }));
  for (const auto& r : rig.log->Records()) {
    if (r.msg != "engine: panic in session loop") continue;
    EXPECT_EQ(r.level, LogLevel::Error);
    EXPECT_EQ(r.Attr("account"), "a1");
    EXPECT_EQ(r.Attr("loop"), "scheduler");
    EXPECT_EQ(r.Attr("panic"), "kaboom");
    EXPECT_FALSE(r.Attr("stack").empty());
  }
  ASSERT_TRUE(Eventually([&] { return State(s) == model::StateError; }));
  EXPECT_EQ(s->snapshot().ErrorCode, model::CodeInternal);
  EXPECT_EQ(s->snapshot().Error, "internal error in the scheduler loop; restarting");
  // The scheduler comes back after backoff(0) on the session's clock.
  s->enqueue(NoopJob("after"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.countRan("after"), 0);
  rig.clock->Advance(5s);
  EXPECT_TRUE(Eventually([&] { return rig.countRan("after") >= 1; }));
  s->Stop();
}

TEST(Session, FolderListLockAndViewedFolder) {
  Rig rig;
  auto s = rig.session(Account("a1"));
  // One holder at a time; a waiter whose context ends gets its own error.
  auto rel = s->lockFolderList(Context());
  ASSERT_TRUE(rel);
  {
    auto [c, cancel] = WithTimeout(Context(), 20ms);
    auto second = s->lockFolderList(c);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(DeadlineExceeded()));
    cancel();
  }
  (*rel)();
  (*rel)();  // a second release does nothing
  auto again = s->lockFolderList(Context());
  ASSERT_TRUE(again);
  (*again)();
  {
    auto [c, cancel] = WithCancel(Context());
    cancel();
    auto r = s->lockFolderList(c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(Canceled()));
  }

  // Viewed folders queue their sync at priority 2, the inbox by its fixed key.
  ASSERT_TRUE(rig.store->UpsertFolders(Context(), "a1",
                                       {{.Name = "Posteingang", .Delimiter = "/", .Role = model::RoleInbox,
                                         .Selectable = true},
                                        {.Name = "Work", .Delimiter = "/", .Selectable = true}}));
  ASSERT_TRUE(rig.store->UpsertFolders(Context(), "other", {{.Name = "Else", .Delimiter = "/", .Selectable = true}}));
  auto id = [&](const std::string& acct, const std::string& name) {
    auto r = rig.store->FolderByName(Context(), acct, name);
    EXPECT_TRUE(r);
    return r ? r->ID : 0;
  };
  auto queued = [&] {
    std::vector<std::string> keys;
    while (auto j = s->jobs().pop()) {
      keys.push_back(j->key + "@" + std::to_string(j->prio) + (j->force ? "f" : "") + (j->kicked ? "k" : ""));
    }
    return keys;
  };
  struct Step {
    int64_t viewed;
    std::vector<std::string> want;
  } steps[] = {
      {-1, {"sync:INBOX@2"}},
      {-1, {}},  // unchanged
      {0, {}},
      {id("a1", "Posteingang"), {"sync:INBOX@2"}},
      {id("a1", "Work"), {"sync:Work@2"}},
      {id("other", "Else"), {}},  // another account's folder
      {987654, {}},                // no such folder
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.viewed);
    s->setViewed(st.viewed);
    EXPECT_EQ(s->viewed(), st.viewed);
    EXPECT_EQ(queued(), st.want);
  }
  s->setViewed(id("a1", "Work"));
  (void)queued();
  s->enqueueViewed(true);
  EXPECT_EQ(queued(), std::vector<std::string>{"sync:Work@2f"});

  s->Stop();
  auto r = s->lockFolderList(Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(model::AsMailError(r.error())->Message, kNotRunningText);
  EXPECT_EQ(model::AsMailError(r.error())->Code, model::CodeOffline);
  s->enqueue(NoopJob("late"));  // a stopped session queues nothing
  EXPECT_TRUE(s->jobs().waiting().empty());
}

}  // namespace
}  // namespace orvesta::engine
