// The client and its operations against broken or hostile servers: data
// that does not parse, answers that come after their command was given up,
// unsolicited FETCH data in the middle of a fetch, floods, silent
// greetings, endless SASL challenges, and number sets too large to expand.
#include <gtest/gtest.h>

#include "base/sync.h"
#include "base/text.h"
#include "imapx/changes.h"
#include "imapx/classify.h"
#include "imapx/conn.h"
#include "imapx/dial.h"
#include "imapx/errors.h"
#include "imapx/fetch.h"
#include "imapx/mailboxes.h"
#include "imapx/ops_test_util.h"
#include "model/errors.h"

namespace orvesta::imapx {
namespace {

using namespace std::chrono_literals;
using testing::FakeImap;
using testing::Peer;
using testing::ScriptServer;

// Sets the client, and in one test a slot, against servers that misbehave. Unreadable data must
// fail its command as bad data while the connection lives on, stray data must not end up in
// another command's result, and replies that flood or fail to end must run into a limit. FakeImap
// answers command by command from a callback; ScriptServer plays a dialogue line by line where the
// greeting or the timing matters. A Noop after a failure shows that client and server are still in
// step.
std::string Summary(int seq, int uid) {
  // Holds all the items a fetch needs to accept a response as a summary. This function hides the
  // type of the same name, which is why the tests write imapx::Summary for the type.
  return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) +
         " FLAGS (\\Seen) INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" RFC822.SIZE 10 "
         "ENVELOPE (NIL \"s\" NIL NIL NIL NIL NIL NIL NIL NIL) "
         "BODYSTRUCTURE (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 10 1))\r\n";
}

// Drops the value of a result and keeps its error, so that operations with different result types
// fit the one signature of the case table.
template <class T>
Status St(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return {};
}

// A body structure nested `depth` multiparts deep.
std::string DeepBody(int depth) {
  // DeepBody(2) opens two brackets, adds the text part and closes with "MIXED" twice, giving a
  // text part inside two multiparts.
  std::string s;
  for (int i = 0; i < depth; i++) s += "(";
  s += "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1)";
  for (int i = 0; i < depth; i++) s += " \"MIXED\")";
  return s;
}

TEST(Hostile, UnreadableUntaggedDataFailsTheCommandAndKeepsTheConnection) {
  // Each reply spoils one line: a flag list without its closing bracket, 4294967296, which is one
  // above the uint32_t range, a letter in place of a count, and a structure 80 levels deep between
  // two good messages. The command still ends in OK, so the failure has to come from the
  // unreadable line.
  struct Case {
    const char* name;
    std::string reply;  // to the command under test
    std::function<Status(Client&)> run;
  } cases[] = {
      {"LIST with one broken entry",
       "* LIST () \"/\" INBOX\r\n* LIST (\\HasNoChildren \"/\" Broken\r\n* LIST () \"/\" Sent\r\n$T OK done\r\n",
       [](Client& c) { return St(ListMailboxes(Context(), c, CapSet(), {})); }},
      {"SEARCH number out of range", "* SEARCH 9 10 11 4294967296\r\n$T OK done\r\n",
       [](Client& c) { return St(SearchUIDs(Context(), c, nullptr, false)); }},
      {"STATUS that does not parse", "* STATUS INBOX (MESSAGES x)\r\n$T OK done\r\n",
       [](Client& c) { return St(c.MailboxStatus(Context(), "INBOX", {"MESSAGES"})); }},
      {"body structure deeper than the cap", Summary(1, 7) + "* 2 FETCH (UID 8 BODYSTRUCTURE " + DeepBody(80) +
                                                 ")\r\n" + Summary(3, 9) + "$T OK done\r\n",
       [](Client& c) {
         return FetchSummaries(Context(), c, NumSet::Range(1, 0), true, 100,
                               [](std::vector<imapx::Summary>) -> Status { return {}; });
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // NOOP is kept out of the broken replies because it checks the connection at the end.
    FakeImap srv("IMAP4rev1", [&](const std::string& cmd) -> std::string {
      if (cmd == "NOOP") return "";
      return tc.reply;
    });
    auto c = srv.Connect();
    ASSERT_TRUE(c);
    Status st = tc.run(*c);
    ASSERT_FALSE(st) << "an unreadable response must not pass as success";
    ASSERT_TRUE(AsBadData(st.error())) << st.error().Message();
    // Its own error kind: not retryable, not a lost connection.
    auto me = model::AsMailError(Classify(st.error()));
    // Retrying would fetch the same unreadable data again, so the classified error must not invite
    // it.
    EXPECT_EQ(me->Code, model::CodeServerRejected);
    EXPECT_FALSE(me->Retryable);
    EXPECT_TRUE(me->Message.starts_with("the IMAP server sent a response that cannot be read: ")) << me->Message;
    // Still told apart once classified.
    EXPECT_TRUE(AsBadData(Classify(st.error())));
    // A connection counted as dead would be given up, so bad data must not count as such, whether
    // or not the error was classified before.
    EXPECT_FALSE(IsDead(c.get(), st.error()));
    EXPECT_FALSE(IsDead(nullptr, Classify(st.error())));
    EXPECT_TRUE(c->Noop(Context()));
  }
}

TEST(Hostile, UnreadableMessageKeepsTheSlotConnected) {
  FakeImap srv("IMAP4rev1", [](const std::string& cmd) -> std::string {
    if (cmd.starts_with("UID FETCH")) return "* 5 FETCH (UID 42 BODYSTRUCTURE " + DeepBody(80) + ")\r\n$T OK done\r\n";
    return "";
  });
  // Counts connections: still 1 after two calls to Do means that the slot kept its first one.
  int dials = 0;
  auto slot = NewConn(
      "sync",
      [&](const Context&) -> Result<DialResult> {
        dials++;
        return DialResult{srv.Connect(), CapSet()};
      },
      nullptr);
  Status st = slot->Do(Context(), [](Client& c, const CapSet&) {
    return FetchSummaries(Context(), c, NumSet::Range(1, 0), true, 100,
                          [](std::vector<imapx::Summary>) -> Status { return {}; });
  });
  ASSERT_FALSE(st);
  // The bad-data error has to survive the way through the slot, since it carries the sequence
  // number and UID of the message.
  auto bad = AsBadData(st.error());
  ASSERT_TRUE(bad);
  // The synchroniser skips the one message it names.
  EXPECT_EQ(bad->Seq(), 5u);
  EXPECT_EQ(bad->UID(), 42u);
  EXPECT_TRUE(slot->Connected());
  EXPECT_TRUE(slot->Do(Context(), [](Client& c, const CapSet&) { return c.Noop(Context()); }));
  EXPECT_EQ(dials, 1);
}

TEST(Hostile, AbandonedCommandsDataNeverReachesTheNextCommand) {
  // Holds back the server's late answer until the client has given up on the first command, so the
  // order does not depend on chance.
  Signal late;
  ScriptServer srv([&](Peer& p, int) {
    p.Send("* OK [CAPABILITY IMAP4rev1] hi\r\n");
    p.ReadLine();  // A1 UID SEARCH ALL, given up on by the client
    late.Receive(Context(), 10s);
    p.Send("* SEARCH 1 2 3 4 5 6\r\nA1 OK done\r\n");
    p.ReadLine();  // A2 UID SEARCH UNSEEN
    p.Send("* SEARCH 6\r\nA2 OK done\r\n");
  });
  auto conn = net::Conn::Dial(Context(), "127.0.0.1", srv.Port());
  ASSERT_TRUE(conn);
  Client c(std::move(*conn));
  ASSERT_TRUE(c.ReadGreeting(Context()));
  {
    // The server is still waiting for the signal, so this search can end by its deadline alone.
    auto [ctx, cancel] = WithTimeout(Context(), 50ms);
    auto all = SearchUIDs(ctx, c, nullptr, false);
    ASSERT_FALSE(all);
    EXPECT_TRUE(all.error().Is(DeadlineExceeded()));
  }
  // From here on the answer to A1, with six UIDs, arrives ahead of the answer to A2.
  late.Notify();
  SearchCriteria unseen;
  unseen.without_flags = {"\\Seen"};
  auto n = CountUIDs(Context(), c, &unseen, false);
  ASSERT_TRUE(n) << n.error().Message();
  // The unseen search found UID 6 alone. A higher count would mean that numbers from the abandoned
  // search were added.
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(c.PendingCount(), 0u);
}

TEST(Hostile, AbandonedCommandThatNeverEndsEndsTheConnection) {
  ScriptServer srv([](Peer& p, int) {
    p.Send("* OK [CAPABILITY IMAP4rev1] hi\r\n");
    p.ReadLine();  // never answered
  });
  auto conn = net::Conn::Dial(Context(), "127.0.0.1", srv.Port());
  ASSERT_TRUE(conn);
  ClientOptions o;
  // Limits how long a later command may wait for the end of an abandoned one.
  o.abandoned_drain = 100ms;
  Client c(std::move(*conn), std::move(o));
  ASSERT_TRUE(c.ReadGreeting(Context()));
  {
    auto [ctx, cancel] = WithTimeout(Context(), 50ms);
    ASSERT_FALSE(c.Noop(ctx));
  }
  // This command has no deadline of its own; it must fail because the earlier one is still
  // unanswered, and the client must then be in the logout state.
  auto st = c.Noop(Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(c.State(), ConnState::Logout);
  EXPECT_TRUE(IsDead(&c, st.error()));
}

TEST(Hostile, UnsolicitedFetchDataIsNoSummaryAndNoFlagItem) {
  // Declared ahead of the client because the handler keeps a reference to it.
  std::vector<FetchData> unsolicited;
  ClientOptions o;
  o.on_fetch = [&](const FetchData& f) { unsolicited.push_back(f); };
  FakeImap srv("IMAP4rev1", [](const std::string& cmd) -> std::string {
    if (cmd.starts_with("UID FETCH 1:* (UID ENVELOPE")) {
      // Message 2 has a UID inside the requested set but no envelope, size or structure, so it is
      // a flag update and not a summary.
      return Summary(1, 10) + "* 2 FETCH (UID 11 FLAGS (\\Seen))\r\n" + Summary(3, 12) + "$T OK done\r\n";
    }
    if (cmd.starts_with("FETCH 1:3")) {
      // A sequence-number fetch: the message without a UID is no summary.
      return Summary(1, 10) + "* 2 FETCH (FLAGS () ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL))\r\n$T OK done\r\n";
    }
    if (cmd.starts_with("UID FETCH 10:12 (UID FLAGS)")) {
      // Just UID 10 belongs to the command: UID 99 lies outside 10:12 and the last response has no
      // UID.
      return "* 1 FETCH (UID 10 FLAGS ())\r\n* 9 FETCH (UID 99 FLAGS (\\Deleted))\r\n* 4 FETCH (FLAGS ())\r\n$T OK done\r\n";
    }
    return "";
  });
  auto c = srv.Connect(std::move(o));
  ASSERT_TRUE(c);
  std::vector<uint32_t> uids;
  auto collect = [&](std::vector<imapx::Summary> b) -> Status {
    for (const auto& s : b) uids.push_back(s.UID);
    return {};
  };
  ASSERT_TRUE(FetchSummaries(Context(), *c, NumSet::Range(1, 0), true, 100, collect));
  EXPECT_EQ(uids, (std::vector<uint32_t>{10, 12}));
  ASSERT_EQ(unsolicited.size(), 1u);
  EXPECT_EQ(unsolicited[0].uid, 11u);

  uids.clear();
  ASSERT_TRUE(FetchSummaries(Context(), *c, NumSet::Range(1, 3), false, 100, collect));
  EXPECT_EQ(uids, std::vector<uint32_t>{10});

  // The sequence-number fetch may have added an entry of its own, so the list is emptied before
  // the two expected from the flag fetch are counted.
  unsolicited.clear();
  auto flags = FetchFlags(Context(), *c, NumSet::Range(10, 12), 0);
  ASSERT_TRUE(flags);
  ASSERT_EQ(flags->size(), 1u);
  EXPECT_EQ(flags->front().UID, 10u);
  EXPECT_EQ(unsolicited.size(), 2u);
}

TEST(Hostile, FloodsAreCut) {
  auto flood = [](const std::string& line, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += line;
    return out;
  };
  FakeImap srv("IMAP4rev1 IDLE", [&](const std::string& cmd) -> std::string {
    if (cmd.starts_with("LIST")) return flood("* LIST () \"/\" Box\r\n", 3000) + "$T OK done\r\n";
    if (cmd.starts_with("UID FETCH")) return flood("* 1 FETCH (UID 1 FLAGS (\\Seen \\Answered))\r\n", 3000) + "$T OK done\r\n";
    return "";
  });
  // 3000 LIST lines meet a cap of 1000 mailboxes, and 3000 FETCH lines meet a max_collected of 64
  // << 10, which is 65536. The FETCH lines all repeat UID 1, so the limit has to count responses
  // and not distinct messages.
  ClientOptions o;
  o.limits.max_mailboxes = 1000;
  o.limits.max_collected = 64 << 10;
  {
    auto c = srv.Connect(o);
    auto l = c->List(Context(), "", "*");
    ASSERT_FALSE(l);
    EXPECT_TRUE(AsBadData(l.error())) << l.error().Message();
    EXPECT_EQ(model::AsMailError(Classify(l.error()))->Code, model::CodeServerRejected);
    // The rest of a flood is not read: the connection ends.
    EXPECT_EQ(c->State(), ConnState::Logout);
  }
  {
    // Needs a client of its own, since the first one ended its connection.
    auto c = srv.Connect(o);
    auto f = FetchFlags(Context(), *c, NumSet::Range(1, 0), 0);
    ASSERT_FALSE(f);
    EXPECT_TRUE(AsBadData(f.error())) << f.error().Message();
  }
}

TEST(Hostile, IdleIsNotCutByTheCaps) {
  Signal done_sent;
  ScriptServer srv([&](Peer& p, int) {
    p.Send("* OK [CAPABILITY IMAP4rev1 IDLE] hi\r\n");
    p.ReadLine();  // IDLE
    // 2000 lines of at least 12 bytes make over 24000 bytes, far beyond the limit of 1024 set
    // below. An idle may run for a long time, so its data must not add up towards that limit.
    std::string burst = "+ idling\r\n";
    for (int i = 1; i <= 2000; i++) burst += "* " + std::to_string(i) + " EXISTS\r\n";
    p.Send(burst);
    p.ReadLine();  // DONE
    p.Send("A1 OK idle done\r\n");
  });
  auto conn = net::Conn::Dial(Context(), "127.0.0.1", srv.Port());
  ASSERT_TRUE(conn);
  ClientOptions o;
  o.limits.max_collected = 1024;
  uint32_t last = 0;
  o.on_exists = [&](uint32_t n) { last = n; };
  Client c(std::move(*conn), std::move(o));
  ASSERT_TRUE(c.ReadGreeting(Context()));
  ASSERT_TRUE(c.IdleStart(Context()));
  // One wait need not cover the whole burst, so it repeats until the handler has seen the last
  // number. The 5 seconds keep a lost line from hanging the test.
  while (last < 2000) {
    auto ev = c.IdleWait(Context(), 5s);
    ASSERT_TRUE(ev) << ev.error().Message();
  }
  EXPECT_TRUE(c.IdleDone(Context()));
  EXPECT_NE(c.State(), ConnState::Logout);
}

TEST(Hostile, SilentGreetingEndsTheDialWithinItsLimit) {
  // The server accepts the connection but sends no greeting.
  ScriptServer srv([](Peer& p, int) { p.Drain(); });
  model::ServerConfig s;
  s.Host = "127.0.0.1";
  s.Port = srv.Port();
  s.Security = model::SecurityNone;
  DialOptions o;
  o.dialer = net::ConnectOptions{.timeout = 300ms};
  // No deadline on the context: the dial's own limit ends it.
  auto c = Dial(Context::Background(), s, &o);
  ASSERT_FALSE(c);
  // Running out of time while waiting for the greeting is reported as a network error with a
  // readable message, not as a bare deadline error.
  auto me = model::AsMailError(c.error());
  EXPECT_EQ(me->Code, model::CodeNetwork);
  EXPECT_EQ(me->Message, "the IMAP server did not respond in time");
}

TEST(Hostile, EndlessSaslChallengesEndTheLogin) {
  struct Case {
    const char* name;
    const char* caps;
    bool plain;
  } cases[] = {{"PLAIN with SASL-IR", "SASL-IR AUTH=PLAIN", true},
               {"PLAIN without SASL-IR", "AUTH=PLAIN", true},
               {"LOGIN", "AUTH=LOGIN", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Atomic because the server's script counts while the client runs in the test.
    std::atomic<int> cancels{0}, lines{0};
    ScriptServer srv([&](Peer& p, int) {
      p.Send(std::string("* OK [CAPABILITY IMAP4rev1 ") + tc.caps + "] hi\r\n");
      // Every line the client sends gets another challenge.
      for (;;) {
        // The first challenge goes out before any command was read, so one is already waiting for
        // the client at each step.
        if (!p.Send("+ \r\n")) return;
        std::string l = p.ReadLine();
        if (p.AtEnd()) return;
        lines++;
        // A line with a lone "*" is how a client cancels a SASL exchange.
        if (l == "*") cancels++;
        // Ends the script should the client keep answering, so that the test fails on its counts
        // instead of running on.
        if (lines > 100) return;
      }
    });
    auto conn = net::Conn::Dial(Context(), "127.0.0.1", srv.Port());
    ASSERT_TRUE(conn);
    Client c(std::move(*conn));
    ASSERT_TRUE(c.ReadGreeting(Context()));
    Status st = tc.plain ? c.AuthenticatePlain(Context(), "u", "p") : c.AuthenticateLogin(Context(), "u", "p");
    ASSERT_FALSE(st);
    c.Close();
    EXPECT_LE(cancels.load(), 1);
    // The longest exchange is LOGIN: the command, the user name, the password and one cancel make
    // four lines.
    EXPECT_LE(lines.load(), 4);
  }
}

TEST(Hostile, ESearchThatCannotBeExpandedIsAnError) {
  // The first range is finite but far too large to expand, the second has no upper end, and the
  // third hides its open end behind a plain number.
  for (const char* all : {"1:20000000", "1:*", "5,7:*"}) {
    SCOPED_TRACE(all);
    FakeImap srv("IMAP4rev1 ESEARCH", [&](const std::string& cmd) -> std::string {
      if (cmd.starts_with("UID SEARCH RETURN (ALL)")) return std::string("* ESEARCH (TAG \"$T\") UID ALL ") + all + "\r\n$T OK done\r\n";
      return "";
    });
    auto c = srv.Connect();
    auto r = SearchUIDs(Context(), *c, nullptr, true);
    // An empty list would tell the caller that the mailbox has no matching messages, which is a
    // different statement from not knowing.
    ASSERT_FALSE(r) << "no UIDs is not an answer";
    EXPECT_TRUE(AsBadData(r.error())) << r.error().Message();
    EXPECT_TRUE(c->Noop(Context()));
  }
}

}  // namespace
}  // namespace orvesta::imapx
