// Dialling: settings checks, cancellation that returns at once and leaks
// no descriptor, time-outs, the stall watchdog, and each security mode and
// failure against the Dovecot test server.
#include "imapx/dial.h"

#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "fixtures/mail_servers.h"
#include "imapx/classify.h"
#include "imapx/conn.h"
#include "imapx/login.h"
#include "imapx/scripted_test.h"
#include "net/errors.h"
#include "model/errors.h"
#include "testutil/tcp_proxy.h"

namespace orvesta::imapx {
namespace {

namespace fx = orvesta::fixtures;
using namespace std::chrono_literals;
using testing::OpenFds;
using testing::Peer;
using testing::ScriptServer;

model::MailErrorPtr DialErr(const Context& ctx, model::ServerConfig sc, const DialOptions* o = nullptr) {
  auto r = Dial(ctx, sc, o);
  EXPECT_FALSE(r);
  if (r) return nullptr;
  auto me = model::AsMailError(r.error());
  EXPECT_TRUE(me) << r.error().Message();
  return me;
}

TEST(Dial, RefusesBadSettings) {
  struct Case {
    const char* host;
    int64_t port;
    const char* security;
    const char* field;
    const char* msg;
  } cases[] = {
      {"", 993, "tls", "imap.host", "IMAP host is empty"},
      {" \t ", 993, "tls", "imap.host", "IMAP host is empty"},
      {"", 0, "tls", "imap.host", "IMAP host is empty"},
      {"mail.example.com", 0, "tls", "imap.port", "IMAP port must be between 1 and 65535"},
      {"mail.example.com", 65536, "tls", "imap.port", "IMAP port must be between 1 and 65535"},
      {"mail.example.com", -1, "none", "imap.port", "IMAP port must be between 1 and 65535"},
      {"mail.example.com", 993, "TLS", "imap.security", "IMAP security must be \"tls\", \"starttls\" or \"none\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.host) + ":" + std::to_string(tc.port));
    auto me = DialErr(Context(), {.Host = tc.host, .Port = tc.port, .Security = tc.security});
    ASSERT_TRUE(me);
    EXPECT_EQ(me->Code, "invalidInput");
    EXPECT_EQ(me->Field, tc.field);
    EXPECT_EQ(me->Message, tc.msg);
  }
}

TEST(Dial, ConnectionFailuresAreNetworkErrors) {
  // A port that nobody listens on.
  uint16_t port;
  { ScriptServer gone([](Peer&, int) {}, false); port = gone.Port(); }
  auto me = DialErr(Context(), {.Host = " 127.0.0.1 ", .Port = port, .Security = "none"});
  ASSERT_TRUE(me);
  EXPECT_EQ(me->Code, "network");
  EXPECT_TRUE(me->Retryable);
  EXPECT_EQ(me->Message, "lost the connection to the IMAP server: dial 127.0.0.1:" + std::to_string(port) +
                             ": Connection refused");
  // An IPv6 literal is dialled in brackets.
  me = DialErr(Context(), {.Host = "::1", .Port = 1, .Security = "tls"});
  ASSERT_TRUE(me);
  EXPECT_EQ(me->Code, "network");
  EXPECT_NE(me->Message.find("[::1]:1"), std::string::npos) << me->Message;

  // A server that refuses with BYE in its greeting.
  ScriptServer bye([](Peer& p, int) { p.Send("* BYE too many connections\r\n"); });
  me = DialErr(Context(), {.Host = "127.0.0.1", .Port = bye.Port(), .Security = "none"});
  ASSERT_TRUE(me);
  EXPECT_EQ(me->Code, "network");
  EXPECT_NE(me->Message.find("too many connections"), std::string::npos) << me->Message;
}

TEST(Dial, SilentServerRunsIntoTheDeadline) {
  ScriptServer silent([](Peer&, int) {}, false);
  for (const char* sec : {"none", "tls", "starttls"}) {
    SCOPED_TRACE(sec);
    auto [ctx, cancel] = WithTimeout(Context(), 200ms);
    auto me = DialErr(ctx, {.Host = "127.0.0.1", .Port = silent.Port(), .Security = sec});
    ASSERT_TRUE(me);
    EXPECT_EQ(me->Code, "network");
    EXPECT_EQ(me->Message, "the IMAP server did not respond in time");
    EXPECT_TRUE(me->Retryable);
  }
}

TEST(Dial, CancellationReturnsAtOnceAndLeaksNothing) {
  // Connections complete in the kernel and then hear nothing: the greeting
  // (plain, STARTTLS) or the TLS handshake waits until cancelled.
  ScriptServer silent([](Peer&, int) {}, false);
  for (const char* sec : {"none", "tls", "starttls"}) {
    SCOPED_TRACE(sec);
    auto [ctx, cancel] = WithCancel(Context());
    (void)ctx.Fd();
    int before = OpenFds();
    auto fut = std::async(std::launch::async, [&, c = ctx] {
      return Dial(c, {.Host = "127.0.0.1", .Port = silent.Port(), .Security = sec});
    });
    EXPECT_EQ(fut.wait_for(150ms), std::future_status::timeout);
    auto t0 = MonoClock::now();
    cancel();
    auto r = fut.get();
    auto took = MonoClock::now() - t0;
    std::printf("dial (%s) returned %lld us after cancel\n", sec,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    // The context has no deadline: without the cancellation the dial would
    // wait for ever. The bound only tells a return on cancel from that wait.
    // The TLS case takes a few ms quiet, but 0.2-0.3 s on a core shared with
    // three busy loops and 1.4 s once on two loaded cores under the
    // sanitiser, so the time is printed above, not asserted.
    EXPECT_LT(took, 10s);
    ASSERT_FALSE(r);
    EXPECT_EQ(model::AsMailError(r.error())->Code, "cancelled");
    EXPECT_EQ(model::AsMailError(r.error())->Message, "cancelled");
    EXPECT_EQ(OpenFds(), before);
  }
  auto [done, cancel] = WithCancel(Context());
  cancel();
  auto me = DialErr(done, {.Host = "127.0.0.1", .Port = silent.Port(), .Security = "none"});
  EXPECT_EQ(me->Code, "cancelled");
}

TEST(Dial, CancellationDuringTheTcpConnect) {
  // A listener whose accept queue is full: the next connect stays pending.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  auto [ctx, cancel] = WithCancel(Context());
  (void)ctx.Fd();
  int before = OpenFds();
  auto fut = std::async(std::launch::async, [&, c = ctx] {
    return Dial(c, {.Host = "127.0.0.1", .Port = ntohs(a.sin_port), .Security = "tls"});
  });
  EXPECT_EQ(fut.wait_for(150ms), std::future_status::timeout);
  auto t0 = MonoClock::now();
  cancel();
  auto r = fut.get();
  EXPECT_LT(MonoClock::now() - t0, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(model::AsMailError(r.error())->Code, "cancelled");
  EXPECT_EQ(OpenFds(), before);
  ::close(filler);
  ::close(lfd);
}

TEST(Dial, ImplicitTlsOffersImapThroughAlpn) {
  struct Case {
    std::vector<std::string> alpn;
    std::string want, not_want;
  } cases[] = {
      {{}, std::string("\x04imap"), "x-other"},
      {{"x-other"}, std::string("\x07x-other"), std::string("\x04imap")},
  };
  for (const auto& tc : cases) {
    std::promise<std::string> hello;
    // The dial is given up as soon as the server has the client's hello
    // (the deadline only guards against a hello that never comes).
    auto [ctx, cancel] = WithTimeout(Context(), 10s);
    ScriptServer srv([&, stop = cancel](Peer& p, int) {
      hello.set_value(p.ReadSome(4096));
      stop();
    });
    DialOptions o;
    if (!tc.alpn.empty()) o.tls = net::TlsConfig{.server_name = "127.0.0.1", .alpn = tc.alpn};
    auto r = Dial(ctx, {.Host = "127.0.0.1", .Port = srv.Port(), .Security = "tls"}, &o);
    EXPECT_FALSE(r);
    std::string ch = hello.get_future().get();
    EXPECT_NE(ch.find(tc.want), std::string::npos);
    EXPECT_EQ(ch.find(tc.not_want), std::string::npos);
  }
}

TEST(Dial, StallWatchdogCutsAnUnansweredCommandButNotAQuietIdle) {
  ScriptServer srv([](Peer& p, int) {
    p.Send("* OK [CAPABILITY IMAP4rev1 IDLE] hi\r\n");
    std::string line = p.ReadLine();  // IDLE
    p.Send("+ idling\r\n");
    p.ReadLine();  // DONE: never answered
    p.Drain();
  });
  // The greeting is watched too, so the stall leaves room for a loaded
  // machine to schedule the server's thread.
  DialOptions o;
  o.stall = 2s;
  o.stall_interval = 100ms;
  auto c = Dial(Context(), {.Host = "127.0.0.1", .Port = srv.Port(), .Security = "none"}, &o);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE((*c)->IdleStart(Context()));
  // Nothing written since the last byte came: silence past the stall is fine.
  auto w = (*c)->IdleWait(Context(), 2500ms);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(*w, IdleEvent::Timeout);
  EXPECT_NE((*c)->State(), ConnState::Logout);
  // DONE goes unanswered: the watchdog closes the connection (the bound
  // only tells that from a wait without end).
  auto t0 = MonoClock::now();
  auto d = (*c)->IdleDone(Context());
  ASSERT_FALSE(d);
  EXPECT_LT(MonoClock::now() - t0, 15s);
  EXPECT_TRUE(IsDead(c->get(), d.error()));
  EXPECT_EQ(model::AsMailError(Classify(d.error()))->Code, "network");
}

// ---- against Dovecot ----

model::ServerConfig Dovecot(const char* sec) {
  const auto& env = fx::Dovecot();
  return {.Host = env.Get("IMAP_HOST"),
          .Port = env.Port(std::string(sec) == "tls" ? "IMAPS_PORT" : "IMAP_PORT"),
          .Security = sec};
}

TEST(DialDovecot, LoginOverEveryMode) {
  for (const char* sec : {"none", "starttls", "tls"}) {
    SCOPED_TRACE(sec);
    auto sc = Dovecot(sec);
    sc.Host = "  " + sc.Host + " ";  // trimmed for the address and the certificate check
    auto c = Dial(Context(), sc);
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ((*c)->Conn().IsTLS(), std::string(sec) != "none");
    auto caps = Auth(Context(), **c, "password", "carol", fx::Dovecot().Password("carol"), nullptr);
    ASSERT_TRUE(caps) << caps.error().Message();
    EXPECT_EQ(CapList(*caps),
              (std::vector<std::string>{"IDLE", "MOVE", "UIDPLUS", "CONDSTORE", "SPECIAL-USE", "ESEARCH"}));
    EXPECT_TRUE((*c)->Logout(Context()));
  }
}

TEST(DialDovecot, WrongPasswordIsAuthFailed) {
  auto c = Dial(Context(), Dovecot("tls"));
  ASSERT_TRUE(c) << c.error().Message();
  auto r = Auth(Context(), **c, "password", "alice", "wrong", nullptr);
  ASSERT_FALSE(r);
  auto me = model::AsMailError(r.error());
  EXPECT_EQ(me->Code, "authFailed");
  EXPECT_FALSE(me->Retryable);
  EXPECT_TRUE(me->Message.starts_with(
      "IMAP login failed \xE2\x80\x94 check the user name and password (Gmail/iCloud/Yahoo need an app password): "
      "Authentication failed."))
      << me->Message;
}

TEST(DialDovecot, UnverifiedCertificateIsTlsWithoutFallback) {
  // A certificate from an authority that is not trusted, and one for
  // another name (it names localhost and 127.0.0.1/2), fail for implicit
  // TLS and STARTTLS alike; nothing falls back to plain text.
  for (const char* sec : {"tls", "starttls"}) {
    SCOPED_TRACE(sec);
    DialOptions other;
    other.tls = net::TlsConfig{.server_name = "mail.example.com"};
    auto wrong_name = Dial(Context(), Dovecot(sec), &other);
    ASSERT_FALSE(wrong_name);
    auto te = wrong_name.error().Find<net::TlsError>();
    ASSERT_TRUE(te) << wrong_name.error().Message();
    EXPECT_TRUE(te->IsVerifyFailure());
    EXPECT_EQ(model::AsMailError(wrong_name.error())->Code, "tls");
  }
  // Without the test CA the server's certificate cannot be verified.
  std::string saved = std::getenv("SSL_CERT_FILE") ? std::getenv("SSL_CERT_FILE") : "";
  ::setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
  ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
  for (const char* sec : {"tls", "starttls"}) {
    SCOPED_TRACE(sec);
    auto me = DialErr(Context(), Dovecot(sec));
    ASSERT_TRUE(me);
    EXPECT_EQ(me->Code, "tls");
    EXPECT_FALSE(me->Retryable);
    EXPECT_TRUE(me->Message.starts_with("TLS connection to the IMAP server failed: ")) << me->Message;
  }
  ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
}

// A server that stops in the middle of a long answer while the connection
// stays up: the command is not left waiting; the stall watchdog cuts the
// connection as dead, and a new one gets the whole answer. (The watchdog
// starts after the login, which a failed login elsewhere can slow down.)
TEST(DialDovecot, ServerSilentMidResponseIsCut) {
  auto login = fx::NewUser("imapstall");
  fx::Mailctl({"seed", login.user, "-n", "300"});
  testutil::TcpProxy proxy(fx::Dovecot().Get("IMAP_HOST"), static_cast<uint16_t>(fx::Dovecot().Port("IMAP_PORT")));
  auto fetchAll = [&](int& got) -> Status {
    got = 0;
    auto conn = net::Conn::Dial(Context(), fx::Dovecot().Get("IMAP_HOST"), proxy.port());
    if (!conn) return Fail(conn.error());
    Client c(std::move(*conn));
    if (auto g = c.ReadGreeting(Context()); !g) return g;
    if (auto l = c.Login(Context(), login.user, login.password); !l) return l;
    c.Conn().StartWatchdog(300ms, 20ms);
    if (auto mb = c.Select(Context(), "INBOX", true); !mb) return Fail(mb.error());
    // A bound far above the stall time, so that only the watchdog can end
    // the wait in time.
    auto [ctx, cancel] = WithTimeout(Context(), 20s);
    ScopedCancel sc(cancel);
    auto st = c.Fetch(ctx, NumSet::Range(1, 300), false, "(UID FLAGS ENVELOPE)", [&](FetchData&&) -> Status {
      got++;
      return {};
    });
    if (!st && !IsDead(&c, st.error())) ADD_FAILURE() << "the connection was kept: " << st.error().Message();
    return st;
  };
  // The answer stops after some of its responses.
  proxy.holdAfter("FETCH 1:300", 6000);
  int got = 0;
  auto t0 = MonoClock::now();
  auto st = fetchAll(got);
  auto took = MonoClock::now() - t0;
  ASSERT_FALSE(st);
  EXPECT_EQ(proxy.held(), 1) << st.error().Message();
  EXPECT_GT(got, 0);
  EXPECT_LT(got, 300);
  EXPECT_LT(took, 10s);
  auto me = model::AsMailError(Classify(st.error()));
  EXPECT_EQ(me->Code, "network") << me->Message;
  EXPECT_TRUE(me->Retryable);
  // The command never answered is asked again on a new connection.
  st = fetchAll(got);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(got, 300);
}

// A middlebox that strips STARTTLS from the capabilities and the command:
// the server's refusal is named for what it is, and no login follows.
TEST(DialDovecot, RefusedStartTLSIsNamed) {
  testutil::TcpProxy proxy(fx::Dovecot().Get("IMAP_HOST"), static_cast<uint16_t>(fx::Dovecot().Port("IMAP_PORT")));
  proxy.rewrite("STARTTLS", "XXXXXXXX");
  auto sc = Dovecot("starttls");
  sc.Port = proxy.port();
  auto me = DialErr(Context(), sc);
  ASSERT_TRUE(me);
  EXPECT_EQ(me->Code, "unsupported");
  EXPECT_FALSE(me->Retryable);
  EXPECT_EQ(me->Message,
            "the IMAP server does not offer STARTTLS; use implicit TLS (port 993) or change the security mode");
  // The same server over the same proxy, without STARTTLS asked, is fine.
  auto plain = Dovecot("none");
  plain.Port = proxy.port();
  auto c = Dial(Context(), plain);
  ASSERT_TRUE(c) << c.error().Message();
}

// The engine's way of dialling: Dial, then Auth, closing the client when
// the login fails.
DialFn DovecotDial(const fx::Login& login, std::atomic<int>& dials) {
  return [login, &dials](const Context& ctx) -> Result<DialResult> {
    dials++;
    auto c = Dial(ctx, Dovecot("none"));
    if (!c) return Fail(c.error());
    auto caps = Auth(ctx, **c, "password", login.user, login.password, nullptr);
    if (!caps) {
      (*c)->Close();
      return Fail(caps.error());
    }
    return DialResult{.client = std::move(*c), .caps = std::move(*caps)};
  };
}

TEST(SlotDovecot, KickedConnectionIsRedialled) {
  auto login = fx::NewUser("imapconn-kick");
  std::atomic<int> dials{0};
  auto clock = std::make_shared<FakeClock>();
  auto slot = NewConn("sync", DovecotDial(login, dials), nullptr, {.clock = clock});
  uint64_t first = 0, second = 0;
  auto noop = [](uint64_t& id) {
    return [&id](Client& c, const CapSet&) -> Status {
      id = c.Id();
      return c.Noop(Context());
    };
  };
  ASSERT_TRUE(slot->Do(Context(), noop(first)));
  fx::Mailctl({"kick", login.user});
  // Idle for over two minutes: the probe finds the connection gone and the
  // callback runs on a new one.
  clock->Advance(121s);
  auto st = slot->Do(Context(), noop(second));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_NE(first, second);
  EXPECT_EQ(dials, 2);

  // Without a probe the callback meets the dead connection; the slot drops
  // it and the next Do dials.
  fx::Mailctl({"kick", login.user});
  std::this_thread::sleep_for(200ms);
  auto lost = slot->Do(Context(), noop(second));
  ASSERT_FALSE(lost);
  EXPECT_EQ(model::AsMailError(Classify(lost.error()))->Code, "network");
  EXPECT_FALSE(slot->Connected());
  ASSERT_TRUE(slot->Do(Context(), noop(second)));
  EXPECT_EQ(dials, 3);
  slot->Close(3s);
}

TEST(SlotDovecot, BusySlotIsClosedWithinItsLimit) {
  auto login = fx::NewUser("imapconn-busy");
  std::atomic<int> dials{0};
  auto slot = NewConn("idle", DovecotDial(login, dials), nullptr);
  Signal idling;
  auto fut = std::async(std::launch::async, [&] {
    return slot->Do(Context(), [&](Client& c, const CapSet&) -> Status {
      if (auto s = slot->Select(Context(), c, "INBOX", true, false); !s) return Fail(s.error());
      if (auto s = c.IdleStart(Context()); !s) return s;
      idling.Notify();
      auto w = c.IdleWait(Context(), 60s);
      if (!w) return Fail(w.error());
      return c.IdleDone(Context());
    });
  });
  ASSERT_TRUE(idling.Receive(Context()));
  EXPECT_EQ(slot->Selected(), "INBOX");
  auto t0 = MonoClock::now();
  slot->Close(200ms);
  auto took = MonoClock::now() - t0;
  std::printf("busy slot closed in %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 2s);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsDead(nullptr, r.error()));
  EXPECT_FALSE(slot->Connected());
  EXPECT_EQ(slot->Selected(), "");
}

}  // namespace
}  // namespace orvesta::imapx
