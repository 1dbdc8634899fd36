// The connection slot against a scripted server: lazy dial, the liveness
// probe (idle rule on a fake clock, stale mark), drops, the selection
// record, and Close's bounded waits.
#include "imapx/conn.h"

#include <future>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "imapx/classify.h"
#include "imapx/dial.h"
#include "imapx/errors.h"
#include "imapx/login.h"
#include "imapx/scripted_test.h"
#include "model/errors.h"

namespace orvesta::imapx {
namespace {

using namespace std::chrono_literals;
using testing::Peer;
using testing::ScriptServer;
using testing::Transcript;

// Silent and Close both end the script for that connection: Silent leaves it open with no answers,
// so the client has to give up by itself, while Close makes its read fail at once.
enum class Act { Reply, Silent, Close };

// Answers like a small IMAP server; `policy` may make a command of a given
// connection go unanswered or close the connection instead.
class SlotServer {
 public:
  // Asked once for each command, login included. `conn` is 0 for the first connection, and `cmd`
  // is the line without its tag but with its arguments. Set it before the first dial, since the
  // script reads it without a lock.
  std::function<Act(int conn, const std::string& cmd)> policy;
  // When false, LOGIN gets a bare OK, so the client has to send CAPABILITY to learn what holds
  // after login.
  bool login_announces_caps = true;
  // Holds whole lines with their tags, added before `policy` is asked, so a command left
  // unanswered is counted too.
  Transcript seen;

  uint16_t Port() { return srv_.Port(); }
  int Connections() { return srv_.Accepted(); }

 private:
  void Run(Peer& p, int conn) {
    // The greeting leaves out MOVE, so a set that contains MOVE can only come from the login or
    // from CAPABILITY.
    p.Send("* OK [CAPABILITY IMAP4rev1 IDLE] hi\r\n");
    for (;;) {
      std::string line = p.ReadLine();
      if (p.AtEnd()) return;
      seen.Add(line);
      // "a1 SELECT INBOX" gives the tag "a1" and the command "SELECT INBOX". For a line without a
      // space, npos + 1 wraps to 0 and both parts are the whole line.
      auto sp = line.find(' ');
      std::string tag = line.substr(0, sp), cmd = line.substr(sp + 1);
      Act a = policy ? policy(conn, cmd) : Act::Reply;
      if (a == Act::Silent) {
        p.Drain();
        return;
      }
      if (a == Act::Close) {
        p.Close();
        return;
      }
      if (cmd.starts_with("LOGIN")) {
        p.Send(tag + (login_announces_caps ? " OK [CAPABILITY IMAP4rev1 IDLE MOVE] in\r\n" : " OK in\r\n"));
      } else if (cmd == "CAPABILITY") {
        p.Send("* CAPABILITY IMAP4rev1 IDLE MOVE\r\n" + tag + " OK done\r\n");
      } else if (cmd.starts_with("SELECT \"Missing\"") || cmd.starts_with("EXAMINE \"Missing\"") ||
                 cmd.starts_with("SELECT Missing") || cmd.starts_with("EXAMINE Missing")) {
        // This branch has to stand before the general SELECT one, whose shorter prefix matches
        // these commands as well. Both the quoted and the bare spelling of the name are taken.
        p.Send(tag + " NO Mailbox doesn't exist: Missing\r\n");
      } else if (cmd.starts_with("SELECT") || cmd.starts_with("EXAMINE")) {
        // The untagged data goes before the tagged OK, which ends the command for the client. The
        // tests check the 3 messages and the UIDVALIDITY of 7.
        p.Send("* 3 EXISTS\r\n* OK [UIDVALIDITY 7] v\r\n* OK [UIDNEXT 4] n\r\n" + tag + " OK [READ-WRITE] done\r\n");
      } else if (cmd == "LOGOUT") {
        p.Send("* BYE bye\r\n" + tag + " OK done\r\n");
        return;
      } else {
        p.Send(tag + " OK done\r\n");
      }
    }
  }
  // Declared last, so it is built after the members that Run uses and destroyed before them.
  ScriptServer srv_{[this](Peer& p, int conn) { Run(p, conn); }};
};

// One scripted server with one slot dialling it. `conn` is declared last and so is released first,
// while the server, clock and logger still exist. The dial function holds `this`, so the slot must
// not outlive this struct.
struct Slot {
  SlotServer server;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<MemoryLogger> log = std::make_shared<MemoryLogger>();
  // Atomic because a Do started with std::async dials on another thread.
  std::atomic<int> dials{0};
  bool give_caps = true;
  ConnOptions opts;
  std::shared_ptr<Conn> conn;

  // A test that leaves the probe unanswered passes a short limit, so as not to sit out 20 s.
  explicit Slot(Duration probe_timeout = 20s) {
    opts.clock = clock;
    opts.probe_timeout = probe_timeout;
  }
  // Kept apart from the constructor so that a test can first set the server's policy and the
  // options, which are handed over here.
  void Make() {
    conn = NewConn("sync", [this](const Context& ctx) { return DialLogin(ctx); }, log, opts);
  }
  Result<DialResult> DialLogin(const Context& ctx) {
    // Counted before anything can fail, so failed dials count as well.
    dials++;
    model::ServerConfig sc{.Host = "127.0.0.1", .Port = server.Port(), .Security = "none"};
    auto c = Dial(ctx, sc);
    if (!c) return Fail(c.error());
    auto caps = Auth(ctx, **c, "password", "u", "p", nullptr);
    // A client whose login failed never reaches the slot, so it has to be closed here, as DialFn
    // demands.
    if (!caps) {
      (*c)->Close();
      return Fail(caps.error());
    }
    DialResult r{.client = std::move(*c)};
    // Left absent, this makes the slot ask the client for its capabilities.
    if (give_caps) r.caps = *caps;
    return r;
  }
};

// A callback that records the client it ran on.
Conn::Callback Record(uint64_t& id) {
  // Holds a reference to the caller's variable, which must live until the last Do with this
  // callback has returned.
  return [&id](Client& c, const CapSet&) -> Status {
    id = c.Id();
    return {};
  };
}

TEST(ConnSlot, IdleRuleAndStaleMark) {
  Slot s;
  s.Make();
  uint64_t first = 0, id = 0;
  ASSERT_TRUE(s.conn->Do(Context(), Record(first)));
  EXPECT_TRUE(s.conn->Connected());
  s.clock->Advance(120s);  // exactly the limit: no probe
  ASSERT_TRUE(s.conn->Do(Context(), Record(id)));
  EXPECT_EQ(s.server.seen.Count("NOOP"), 0);
  // One nanosecond past the limit, which pins the comparison as strict.
  s.clock->Advance(120s + 1ns);
  ASSERT_TRUE(s.conn->Do(Context(), Record(id)));
  EXPECT_EQ(s.server.seen.Count("NOOP"), 1);
  s.conn->MarkStale();
  ASSERT_TRUE(s.conn->Do(Context(), Record(id)));
  EXPECT_EQ(s.server.seen.Count("NOOP"), 2);
  // The clock has not moved since the last big step, so a third NOOP here would mean that the mark
  // survived or that a use does not restart the idle time.
  ASSERT_TRUE(s.conn->Do(Context(), Record(id)));  // the mark was cleared
  EXPECT_EQ(s.server.seen.Count("NOOP"), 2);
  // A probe that succeeds keeps the connection: the same client id throughout, and one dial.
  EXPECT_EQ(id, first);
  EXPECT_EQ(s.dials, 1);

  // Stale on an empty slot: a plain dial, and the mark is gone.
  Slot e;
  e.Make();
  e.conn->MarkStale();
  ASSERT_TRUE(e.conn->Do(Context(), Record(id)));
  // Had the dial left the mark in place, this second Do would send a NOOP.
  ASSERT_TRUE(e.conn->Do(Context(), Record(id)));
  EXPECT_EQ(e.dials, 1);
  EXPECT_EQ(e.server.seen.Count("NOOP"), 0);
}

TEST(ConnSlot, FailedProbeRedialsAndRunsOnTheNewClient) {
  for (Act a : {Act::Close, Act::Silent}) {
    SCOPED_TRACE(a == Act::Close ? "closed on NOOP" : "NOOP unanswered");
    Slot s(200ms);
    // Only connection 0 misbehaves; the redialled one is number 1 and answers normally. The silent
    // case ends when the 200 ms probe limit passes, the closed one without that wait.
    s.server.policy = [](int conn, const std::string& cmd) {
      return conn == 0 && cmd == "NOOP" ? Act::Silent : Act::Reply;
    };
    if (a == Act::Close) {
      s.server.policy = [](int conn, const std::string& cmd) {
        return conn == 0 && cmd == "NOOP" ? Act::Close : Act::Reply;
      };
    }
    s.Make();
    uint64_t first = 0, second = 0;
    ASSERT_TRUE(s.conn->Do(Context(), Record(first)));
    // Forces the probe without moving the fake clock.
    s.conn->MarkStale();
    auto st = s.conn->Do(Context(), Record(second));
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_NE(second, first);
    EXPECT_EQ(s.dials, 2);
    EXPECT_TRUE(s.conn->Connected());
    auto recs = s.log->Records();
    ASSERT_FALSE(recs.empty());
    // Index 0 also shows that the lazy dial and the first Do logged nothing.
    EXPECT_EQ(recs[0].msg, "imapx: liveness NOOP failed, redialing");
    EXPECT_EQ(recs[0].level, LogLevel::Debug);
    EXPECT_EQ(recs[0].Attr("slot"), "sync");
    EXPECT_FALSE(recs[0].Attr("err").empty());
  }
}

TEST(ConnSlot, RefusalKeepsTheConnectionAndLossDropsIt) {
  Slot s;
  s.server.policy = [](int conn, const std::string& cmd) {
    return conn == 0 && cmd == "CHECK" ? Act::Close : Act::Reply;
  };
  s.Make();
  auto sel = [&](const char* box, bool ro) {
    // `box` and `ro` are copied because the returned callback outlives this call's parameters. It
    // selects through the slot, not the client, since only the slot's Select records the mailbox.
    return [&, box, ro](Client& c, const CapSet&) -> Status {
      auto r = s.conn->Select(Context(), c, box, ro, false);
      if (!r) return Fail(r.error());
      EXPECT_EQ((*r)->uid_validity, 7u);
      EXPECT_EQ((*r)->exists, 3u);
      return {};
    };
  };
  ASSERT_TRUE(s.conn->Do(Context(), sel("INBOX", true)));
  EXPECT_EQ(s.conn->Selected(), "INBOX");
  EXPECT_EQ(s.server.seen.Count("EXAMINE"), 1);
  // A refused SELECT: the error unchanged, nothing recorded, slot live.
  auto r = s.conn->Do(Context(), sel("Missing", false));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().Find<ImapError>());
  // The earlier INBOX must go too: after a failed SELECT, IMAP leaves no mailbox selected.
  EXPECT_EQ(s.conn->Selected(), "");
  EXPECT_TRUE(s.conn->Connected());

  ASSERT_TRUE(s.conn->Do(Context(), sel("Work/Sub", false)));
  // A predicate that does not match leaves the record alone; the next one matches "Work/Sub" by
  // its prefix.
  s.conn->ForgetSelected([](std::string_view n) { return n == "Other"; });
  EXPECT_EQ(s.conn->Selected(), "Work/Sub");
  s.conn->ForgetSelected([](std::string_view n) { return n.starts_with("Work/"); });
  EXPECT_EQ(s.conn->Selected(), "");

  // The connection closes under a command: the slot empties, the next Do dials.
  auto lost = s.conn->Do(Context(), [](Client& c, const CapSet&) -> Status {
    auto r = c.Execute(Context(), Command("CHECK"));
    if (!r) return Fail(r.error());
    return {};
  });
  ASSERT_FALSE(lost);
  EXPECT_EQ(model::AsMailError(Classify(lost.error()))->Code, "network");
  EXPECT_FALSE(s.conn->Connected());
  EXPECT_TRUE(s.log->Has("imapx: connection dead, dropping"));
  // Dropping does not dial by itself; the count moves from 1 to 2 only with the next Do.
  EXPECT_EQ(s.dials, 1);
  ASSERT_TRUE(s.conn->Do(Context(), [](Client&, const CapSet&) -> Status { return {}; }));
  EXPECT_EQ(s.dials, 2);
}

TEST(ConnSlot, ExceptionInTheCallbackBecomesInternal) {
  Slot s;
  s.Make();
  auto r = s.conn->Do(Context(), [](Client&, const CapSet&) -> Status { throw std::runtime_error("boom"); });
  ASSERT_FALSE(r);
  auto me = model::AsMailError(r.error());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->Code, "internal");
  EXPECT_EQ(me->Message, "internal error: boom");
  EXPECT_FALSE(me->Retryable);
  EXPECT_FALSE(s.conn->Connected());
  auto recs = s.log->Records();
  // Exactly one record: the drop after an exception adds no "connection dead" line.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, LogLevel::Error);
  EXPECT_EQ(recs[0].msg, "imapx: panic in connection callback, dropping connection");
  EXPECT_EQ(recs[0].Attr("panic"), "boom");
  EXPECT_FALSE(recs[0].Attr("stack").empty());
  // The lock was released and the slot dials again.
  ASSERT_TRUE(s.conn->Do(Context(), [](Client&, const CapSet&) -> Status { return {}; }));
  EXPECT_EQ(s.dials, 2);
}

TEST(ConnSlot, DialProblemsAndEndedContexts) {
  // Shared by all the cases below and checked once at the end: none of these failures may reach
  // the callback.
  bool called = false;
  auto cb = [&](Client&, const CapSet&) -> Status {
    called = true;
    return {};
  };
  auto no_dial = NewConn("fetch", nullptr, nullptr);
  auto r = no_dial->Do(Context(), cb);
  EXPECT_EQ(model::AsMailError(r.error())->Message, "imapx: no DialFn");
  EXPECT_EQ(model::AsMailError(r.error())->Code, "internal");

  // A dial that reports success with a null client has to come back as an error, not reach the
  // callback as a null reference.
  auto no_client = NewConn("fetch", [](const Context&) -> Result<DialResult> { return DialResult{}; }, nullptr);
  r = no_client->Do(Context(), cb);
  EXPECT_EQ(model::AsMailError(r.error())->Message, "imapx: DialFn returned no client");

  Error dial_err = model::NewError(model::CodeOffline, "offline");
  auto failing = NewConn("fetch", [&](const Context&) -> Result<DialResult> { return Fail(dial_err); }, nullptr);
  r = failing->Do(Context(), cb);
  // Compares the error itself, not only its text, to show that Do neither wraps nor classifies a
  // dial error.
  EXPECT_EQ(r.error(), dial_err);
  EXPECT_FALSE(failing->Connected());

  int dials = 0;
  auto counting = NewConn("fetch", [&](const Context&) -> Result<DialResult> {
    dials++;
    return DialResult{};
  }, nullptr);
  auto [cctx, cancel] = WithCancel(Context());
  cancel();
  r = counting->Do(cctx, cb);
  EXPECT_EQ(model::AsMailError(r.error())->Code, "cancelled");
  auto [dctx, dcancel] = WithTimeout(Context(), 1ns);
  // Waits until the 1 ns deadline has really passed, so that Do starts with an ended context. A
  // passed deadline and a cancellation give different errors.
  dctx.Wait();
  r = counting->Do(dctx, cb);
  EXPECT_EQ(model::AsMailError(r.error())->Message, "the IMAP server did not respond in time");
  // An ended context is noticed before the slot dials.
  EXPECT_EQ(dials, 0);
  EXPECT_FALSE(called);
}

TEST(ConnSlot, AsksTheClientWhenTheDialGivesNoCapabilities) {
  Slot s;
  s.give_caps = false;
  s.server.login_announces_caps = false;
  s.Make();
  bool move = false;
  ASSERT_TRUE(s.conn->Do(Context(), [&](Client&, const CapSet& caps) -> Status {
    move = HasCap(caps, "MOVE");
    return {};
  }));
  EXPECT_TRUE(move);
  // Known to the client since the login asked; not asked twice.
  EXPECT_EQ(s.server.seen.Count("CAPABILITY"), 1);
}

TEST(ConnSlot, StateCallsDoNotWaitForTheOperation) {
  Slot s;
  s.Make();
  Signal entered, release;
  auto fut = std::async(std::launch::async, [&] {
    return s.conn->Do(Context(), [&](Client& c, const CapSet&) -> Status {
      auto r = s.conn->Select(Context(), c, "INBOX", false, true);
      // Sent after the Select, so the main thread finds the mailbox recorded, and before the wait,
      // so the operation lock is still held.
      entered.Notify();
      EXPECT_TRUE(release.Receive(Context()));
      return r ? Status() : Fail(r.error());
    });
  });
  ASSERT_TRUE(entered.Receive(Context()));
  EXPECT_EQ(s.conn->Selected(), "INBOX");
  EXPECT_TRUE(s.conn->Connected());
  // The callback returns only after the release further down, so a state call that waited for the
  // operation lock would hang the test here.
  s.conn->MarkStale();
  s.conn->ForgetSelected([](std::string_view) { return true; });
  EXPECT_EQ(s.conn->Selected(), "");
  release.Notify();
  EXPECT_TRUE(fut.get());
  EXPECT_EQ(s.server.seen.Count("SELECT INBOX (CONDSTORE)"), 1);
}

TEST(ConnSlot, CloseWaitsWithinItsLimits) {
  {  // An empty slot: nothing sent, nothing dialled.
    Slot s;
    s.Make();
    auto t0 = MonoClock::now();
    s.conn->Close(3s);
    // Far below the 3 s limit, so an empty slot cannot have waited it out.
    EXPECT_LT(MonoClock::now() - t0, 1s);
    EXPECT_EQ(s.dials, 0);
  }
  {  // A live idle slot: LOGOUT, then empty; usable again.
    Slot s;
    s.Make();
    ASSERT_TRUE(s.conn->Do(Context(), [](Client&, const CapSet&) -> Status { return {}; }));
    s.conn->Close(3s);
    EXPECT_FALSE(s.conn->Connected());
    EXPECT_EQ(s.server.seen.Count("LOGOUT"), 1);
    ASSERT_TRUE(s.conn->Do(Context(), [](Client&, const CapSet&) -> Status { return {}; }));
    EXPECT_EQ(s.dials, 2);
  }
  {  // LOGOUT unanswered: logged, and the slot is emptied after the limit.
    Slot s;
    s.server.policy = [](int, const std::string& cmd) { return cmd == "LOGOUT" ? Act::Silent : Act::Reply; };
    s.Make();
    ASSERT_TRUE(s.conn->Do(Context(), [](Client&, const CapSet&) -> Status { return {}; }));
    auto t0 = MonoClock::now();
    s.conn->Close(200ms);
    auto took = MonoClock::now() - t0;
    // The lower bound shows that the limit was waited for, with 50 ms of slack; the upper one only
    // rules out a hang.
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(s.log->Has("imapx: LOGOUT timed out, closing"));
    EXPECT_FALSE(s.conn->Connected());
  }
  {  // A callback that outlasts the limit: its client is closed, Do
     // returns, the dead slot is emptied and no LOGOUT is sent.
    Slot s;
    s.server.policy = [](int, const std::string& cmd) { return cmd == "NOOP" ? Act::Silent : Act::Reply; };
    s.Make();
    Signal entered;
    auto fut = std::async(std::launch::async, [&] {
      return s.conn->Do(Context(), [&](Client& c, const CapSet&) -> Status {
        entered.Notify();
        // This context has no deadline and the server stays silent, so only Close, by closing the
        // client, can end the call.
        return c.Noop(Context());
      });
    });
    ASSERT_TRUE(entered.Receive(Context()));
    auto t0 = MonoClock::now();
    s.conn->Close(200ms);
    auto took = MonoClock::now() - t0;
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 2s);
    auto r = fut.get();
    ASSERT_FALSE(r);
    // With no client given, the error alone has to show that the connection is dead.
    EXPECT_TRUE(IsDead(nullptr, r.error()));
    EXPECT_FALSE(s.conn->Connected());
    EXPECT_EQ(s.server.seen.Count("LOGOUT"), 0);
  }
}

}  // namespace
}  // namespace orvesta::imapx
