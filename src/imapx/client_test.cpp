// The client against scripted loopback servers: replies that a real server
// cannot be made to give on demand (out-of-order completions, a literal
// refused, hostile sizes, BYE mid-command).
#include "imapx/client.h"

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "base/text.h"
#include "imapx/errors.h"
#include "net/errors.h"
#include "testutil/script_server.h"

namespace orvesta::imapx {
namespace {

using namespace std::chrono_literals;

using testutil::Peer;

// One connection to a scripted server.
class Scripted {
 public:
  // The script gets only the first connection, index 0; for later ones the handler returns at once
  // without sending. Whatever a script captures by reference has to outlive this object, so the
  // tests declare such variables before it.
  explicit Scripted(std::function<void(Peer&)> script)
      : server_([s = std::move(script)](Peer& p, int i) {
          if (i == 0) s(p);
        }) {}

  // Dials the loopback port and blocks until the greeting is read, so each script must send a
  // greeting before it reads anything. The returned client is ready for its first command, which
  // carries tag A1.
  std::unique_ptr<Client> Connect(ClientOptions opts = {}) {
    auto c = net::Conn::Dial(Context(), "127.0.0.1", server_.Port());
    EXPECT_TRUE(c);
    auto cl = std::make_unique<Client>(std::move(*c), std::move(opts));
    auto g = cl->ReadGreeting(Context());
    EXPECT_TRUE(g) << g.error().Message();
    return cl;
  }

 private:
  testutil::ScriptServer server_;
};

// Default greeting, with no AUTH mechanisms and no SASL-IR. The SASL tests send their own, because
// the capability list decides how the exchange starts.
constexpr char kGreeting[] = "* OK [CAPABILITY IMAP4rev1 IDLE] ready\r\n";

// Null when no ImapError is in the error chain, so it serves both to inspect a NO or BAD and to
// show that a failure was not a server refusal.
std::shared_ptr<ImapError> Refused(const Error& e) { return e.Find<ImapError>(); }

// Sends A1 to A3 together and has them completed in the order A2, A3, A1. Waiting for A1 must
// therefore file away the other two results instead of dropping them or taking them for its own.
TEST(Client, PipelinedCommandsCompleteOutOfOrder) {
  std::vector<std::string> got;
  Scripted srv([&](Peer& p) {
    p.Send(kGreeting);
    // All three commands arrive before any reply is sent.
    for (int i = 0; i < 3; i++) got.push_back(p.ReadRawLine());
    // Untagged data is mixed between the completions, and A1 comes last, so the Wait for A1 has to
    // read through all of it.
    p.Send("* 4 EXISTS\r\nA2 OK second done\r\n* LIST () \"/\" x\r\nA3 BAD [CLIENTBUG] third bad\r\n");
    p.Send("A1 NO [TRYCREATE] Mailbox doesn't exist: Nope\r\n");
    // The fourth line is stored before its reply goes out, so got is complete once the Noop in the
    // test body returns.
    got.push_back(p.ReadRawLine());
    p.Send("A4 OK noop\r\n");
  });
  std::vector<uint32_t> exists;
  ClientOptions o;
  o.on_exists = [&](uint32_t n) { exists.push_back(n); };
  auto c = srv.Connect(std::move(o));
  Command sub("SUBSCRIBE");
  sub.Sp().Mailbox("Nope");
  auto t1 = c->Send(Context(), sub);
  auto t2 = c->Send(Context(), Command("NOOP"));
  auto t3 = c->Send(Context(), Command("CHECK"));
  ASSERT_TRUE(t1 && t2 && t3);
  EXPECT_EQ(c->PendingCount(), 3u);
  // Nothing is read until a Wait: no command has an answer yet.
  EXPECT_EQ(c->Answered(*t2), std::nullopt);
  auto r1 = c->Wait(Context(), *t1);
  ASSERT_FALSE(r1);
  // Reading up to the first command's completion read the others' too.
  EXPECT_EQ(c->Answered(*t2), std::optional<bool>(true));
  EXPECT_EQ(c->Answered(*t3), std::optional<bool>(false));
  EXPECT_EQ(c->Answered(*t1), std::optional<bool>(false));  // awaited: unknown now
  auto e1 = Refused(r1.error());
  ASSERT_TRUE(e1);
  EXPECT_TRUE(e1->IsNo());
  EXPECT_EQ(e1->Code(), "TRYCREATE");
  EXPECT_EQ(e1->Text(), "Mailbox doesn't exist: Nope");
  EXPECT_EQ(r1.error().Message(), "imap: NO [TRYCREATE] Mailbox doesn't exist: Nope");
  // The script is now blocked reading a fourth command and sends nothing more, so these two Waits
  // can succeed only from the results kept by the first one.
  auto r2 = c->Wait(Context(), *t2);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->text, "second done");
  auto r3 = c->Wait(Context(), *t3);
  ASSERT_FALSE(r3);
  EXPECT_TRUE(Refused(r3.error())->IsBad());
  EXPECT_EQ(r3.error().Message(), "imap: BAD [CLIENTBUG] third bad");
  EXPECT_EQ(exists, (std::vector<uint32_t>{4}));
  // Still usable after refusals.
  EXPECT_TRUE(c->Noop(Context()));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "A1 SUBSCRIBE Nope\r\n");
  EXPECT_EQ(got[3], "A4 NOOP\r\n");
  EXPECT_NE(c->State(), ConnState::Logout);
}

// Two identical searches are in flight and the answers come in reverse. Matching by arrival order
// would give n1 the 5; matching by the TAG inside each ESEARCH gives n1 = 3 and n2 = 5.
TEST(Client, PipelinedESearchFollowsItsTag) {
  Scripted srv([](Peer& p) {
    p.Send(kGreeting);
    p.ReadRawLine();
    p.ReadRawLine();
    p.Send("* ESEARCH (TAG \"A2\") UID COUNT 5\r\n* ESEARCH (TAG \"A1\") UID COUNT 3\r\nA1 OK\r\nA2 OK\r\n");
  });
  auto c = srv.Connect();
  std::optional<uint32_t> n1, n2;
  // Builds a response handler that stores the count and returns true for ESEARCH data, false for
  // anything else. It keeps a reference, so the target must live until the command has completed.
  auto grab = [](std::optional<uint32_t>& into) {
    return [&into](Response& r) {
      auto* e = std::get_if<ESearchData>(&r);
      if (!e) return false;
      into = e->count;
      return true;
    };
  };
  Command q("UID SEARCH");
  q.Raw(" RETURN (COUNT) ALL");
  auto t1 = c->Send(Context(), q, grab(n1));
  auto t2 = c->Send(Context(), q, grab(n2));
  ASSERT_TRUE(t1 && t2);
  ASSERT_TRUE(c->Wait(Context(), *t1));
  ASSERT_TRUE(c->Wait(Context(), *t2));
  EXPECT_EQ(n1, 3u);
  EXPECT_EQ(n2, 5u);
}

// APPEND announces its literal as {5} and must hold the bytes back until the server sends a "+"
// line. A tagged NO in its place ends the command, and the message must then not be sent at all.
TEST(Client, LiteralRefusedWithTaggedNoKeepsTheConnection) {
  Scripted srv([](Peer& p) {
    p.Send(kGreeting);
    EXPECT_EQ(p.ReadRawLine(), "A1 APPEND Drafts (\\Seen) {5}\r\n");
    p.Send("A1 NO [TOOBIG] Message too large\r\n");
    // This read also shows that nothing of the refused literal was sent: a stray "hello" would
    // turn up here ahead of A2. With no flags the parenthesised list is left out altogether.
    EXPECT_EQ(p.ReadRawLine(), "A2 APPEND Drafts {5}\r\n");
    p.Send("+ go ahead\r\n");
    // Seven bytes: the five of the literal, then the CRLF that ends the command line.
    EXPECT_EQ(p.ReadExact(7), "hello\r\n");
    p.Send("A2 OK [APPENDUID 77 12] Append completed.\r\n");
    EXPECT_EQ(p.ReadRawLine(), "A3 NOOP\r\n");
    p.Send("A3 OK fine\r\n");
  });
  auto c = srv.Connect();
  auto r = c->Append(Context(), "Drafts", {"\\Seen"}, 0, "hello");
  ASSERT_FALSE(r);
  ASSERT_TRUE(Refused(r.error()));
  EXPECT_EQ(Refused(r.error())->Code(), "TOOBIG");
  auto ok = c->Append(Context(), "Drafts", {}, 0, "hello");
  ASSERT_TRUE(ok) << ok.error().Message();
  // Success and the UID data are checked separately: ok says that the append worked, *ok that the
  // reply carried an APPENDUID.
  ASSERT_TRUE(*ok);
  EXPECT_EQ((*ok)->uid_validity, 77u);
  EXPECT_EQ((*ok)->uid, 12u);
  EXPECT_TRUE(c->Noop(Context()));
}

// Follows one connection through select, move, reselect and a failed select, checking how the
// client's selection record changes at each step.
TEST(Client, SelectionsMoveAndHostileSets) {
  Scripted srv([](Peer& p) {
    p.Send(kGreeting);
    p.ReadRawLine();
    p.Send("* FLAGS (\\Seen)\r\n* 3 EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY 99] x\r\n* OK [UIDNEXT 40] x\r\n"
           "* OK [HIGHESTMODSEQ 7] x\r\nA1 OK [READ-WRITE] Select completed.\r\n");
    EXPECT_EQ(p.ReadRawLine(), "A2 UID MOVE 5:7 Archive\r\n");
    // Each EXPUNGE renumbers the messages behind it, so removing all three messages is reported as
    // number 1 three times. The COPYUID pairs three source UIDs with a destination range covering
    // nearly all 32-bit values.
    p.Send("* OK [COPYUID 12 5:7 1:4294967295] Moved UIDs.\r\n* 1 EXPUNGE\r\n* 1 EXPUNGE\r\n* 1 EXPUNGE\r\nA2 OK Move completed.\r\n");
    EXPECT_EQ(p.ReadRawLine(), "A3 EXAMINE INBOX\r\n");
    p.Send("* 0 EXISTS\r\nA3 OK [READ-ONLY] Examine completed.\r\n");
    p.ReadRawLine();
    p.Send("A4 NO Mailbox doesn't exist: Gone\r\n");
  });
  auto c = srv.Connect();
  auto mb = c->Select(Context(), "INBOX", false, false);
  ASSERT_TRUE(mb) << mb.error().Message();
  EXPECT_EQ((*mb)->exists, 3u);
  EXPECT_EQ((*mb)->uid_validity, 99u);
  EXPECT_EQ((*mb)->uid_next, 40u);
  EXPECT_EQ((*mb)->highest_modseq, 7u);
  EXPECT_FALSE((*mb)->read_only);
  EXPECT_EQ(c->State(), ConnState::Selected);

  auto mv = c->Move(Context(), NumSet::Range(5, 7), true, "Archive");
  ASSERT_TRUE(mv) << mv.error().Message();
  ASSERT_TRUE(*mv);
  EXPECT_EQ((*mv)->src.String(), "5:7");
  // The server's absurd destination set is two numbers, and refuses to expand.
  EXPECT_EQ((*mv)->dst.Ranges().size(), 1u);
  // Expand takes an upper bound on the count. Three is the size of the source set 5:7, and the
  // destination range is far larger, so it fails instead of building billions of entries.
  EXPECT_FALSE((*mv)->dst.Expand(3));
  // The Mailbox from Select is live: the three expunges took its count from 3 to 0 without a new
  // SELECT.
  EXPECT_EQ((*mb)->exists, 0u);

  // The lower-case name goes out as INBOX, as the script expects. Selecting the same mailbox again
  // still gives a new selection_id, so state tied to the old selection can be told apart.
  auto ro = c->Select(Context(), "inbox", true);
  ASSERT_TRUE(ro);
  EXPECT_TRUE((*ro)->read_only);
  EXPECT_NE((*ro)->selection_id, (*mb)->selection_id);
  EXPECT_EQ(c->Selected(), *ro);

  // A failed SELECT also ends the previous selection, so the client drops to Authenticated and
  // does not go on reporting INBOX. The NO has no bracketed code, which gives an empty Code().
  auto gone = c->Select(Context(), "Gone", false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(Refused(gone.error())->Code(), "");
  EXPECT_EQ(c->Selected(), nullptr);
  EXPECT_EQ(c->State(), ConnState::Authenticated);
}

// Each case answers a NOOP with one broken reply and closes. Whatever the cause, the client must
// end in Logout and must not report the failure as a server refusal.
TEST(Client, BrokenServersEndTheClient) {
  struct Case {
    const char* name;
    std::string reply;
    bool protocol;  // a reader failure rather than a lost connection
  } cases[] = {
      {"bye then close", "* BYE going away\r\n", false},
      {"garbage", "what is this\r\n", true},
      {"long line", "* OK " + std::string(5000, 'x') + "\r\n", true},
      {"huge literal", "* 1 FETCH (BODY[] {99999999999}\r\n", true},
      {"stray continuation", "+ nobody asked\r\n", true},
      {"close mid-literal", "* 1 FETCH (BODY[] {100}\r\nabc", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Scripted srv([&](Peer& p) {
      p.Send(kGreeting);
      p.ReadRawLine();
      p.Send(tc.reply);
      p.Close();
    });
    ClientOptions o;
    // The limits sit below the hostile inputs: the 5000-character line exceeds 4096, and the
    // announced literal of 99999999999 bytes exceeds 1048576, so it is rejected on its size,
    // before any of its data arrives.
    o.limits.max_line = 4096;
    o.limits.max_literal = 1 << 20;
    auto c = srv.Connect(std::move(o));
    auto r = c->Execute(Context(), Command("NOOP"));
    ASSERT_FALSE(r);
    EXPECT_EQ(c->State(), ConnState::Logout);
    EXPECT_FALSE(Refused(r.error()));
    if (tc.protocol) {
      // Data that cannot be read, or a reply out of step with the client.
      EXPECT_TRUE(r.error().Find<BadDataError>() || r.error().Find<ProtocolError>()) << r.error().Message();
    } else {
      EXPECT_TRUE(net::IsNetwork(r.error())) << r.error().Message();
      // After a BYE, and also in the middle of a literal (3 of 100 bytes), the reported error is
      // the end of the stream.
      EXPECT_TRUE(r.error().Message().ends_with("EOF")) << r.error().Message();
    }
    // Later commands fail at once with the same error.
    auto again = c->Noop(Context());
    ASSERT_FALSE(again);
  }
}

// A response that is well framed but has bad contents costs only its own command. The reader has
// to skip to the true end of that response, past the literal, to stay in step.
TEST(Client, UnparsableFetchFailsTheCommandNotTheConnection) {
  Scripted srv([](Peer& p) {
    p.Send(kGreeting);
    p.ReadRawLine();
    // The second response breaks inside BODYSTRUCTURE: the {3} literal "abc" is followed by "oops"
    // and the list is never closed. Its UID comes earlier, which is why the error can still name
    // UID 2.
    p.Send("* 1 FETCH (UID 1 FLAGS (\\Seen))\r\n* 2 FETCH (UID 2 BODYSTRUCTURE (\"text\" {3}\r\nabc oops\r\n"
           "* 3 FETCH (UID 3 FLAGS ())\r\nA1 OK Fetch completed.\r\n");
    p.ReadRawLine();
    p.Send("A2 OK\r\n");
  });
  auto c = srv.Connect();
  std::vector<uint32_t> uids;
  auto st = c->Fetch(Context(), NumSet::Range(1, 3), true, "(UID FLAGS BODYSTRUCTURE)", [&](FetchData&& f) -> Status {
    uids.push_back(f.uid.value_or(0));
    return {};
  });
  ASSERT_FALSE(st);
  auto bad = AsBadData(st.error());
  ASSERT_TRUE(bad) << st.error().Message();
  EXPECT_EQ(bad->Name(), "FETCH");
  EXPECT_EQ(bad->Seq(), 2u);
  EXPECT_EQ(bad->UID(), 2u);
  EXPECT_TRUE(bad->Detail().starts_with("FETCH of message 2 (UID 2): ")) << bad->Detail();
  // Message 3 is well formed but is not handed to the callback: delivery stops at the first
  // response that fails to parse.
  EXPECT_EQ(uids, std::vector<uint32_t>{1});
  EXPECT_TRUE(c->Noop(Context()));
}

TEST(Client, ContextEndLeavesTheCommandPending) {
  // Holds the server's reply back until the first Wait has timed out, which makes the order
  // certain. The 5s limit in the script keeps a failed test from hanging.
  Signal go;
  Scripted srv([&](Peer& p) {
    p.Send(kGreeting);
    p.ReadRawLine();
    go.Receive(Context(), 5s);
    p.Send("* 2 EXISTS\r\nA1 OK late\r\n");
  });
  auto c = srv.Connect();
  auto t = c->Send(Context(), Command("NOOP"));
  ASSERT_TRUE(t);
  auto [ctx, cancel] = WithTimeout(Context(), 50ms);
  auto r = c->Wait(ctx, *t);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(DeadlineExceeded()));
  EXPECT_NE(c->State(), ConnState::Logout);
  go.Notify();
  // The timeout ended only the Wait, not the command, so the same ticket can be awaited again and
  // collects the late reply.
  auto r2 = c->Wait(Context(), *t);
  ASSERT_TRUE(r2) << r2.error().Message();
  EXPECT_EQ(r2->text, "late");
}

// The script reads the command and never answers it, so Execute is still blocked when the other
// thread calls Abort after 50ms.
TEST(Client, AbortFromAnotherThreadUnblocksAWait) {
  Scripted srv([](Peer& p) {
    p.Send(kGreeting);
    p.ReadRawLine();
  });
  auto c = srv.Connect();
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    c->Abort();
  });
  auto r = c->Execute(Context(), Command("NOOP"));
  // Join before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // joinable std::thread terminates the process.
  t.join();
  ASSERT_FALSE(r);
  // Closing from this side is reported as closed, not as the EOF that a server hanging up
  // produces.
  EXPECT_TRUE(net::IsClosed(r.error())) << r.error().Message();
  EXPECT_EQ(c->State(), ConnState::Logout);
}

// A refused PLAIN leaves the client unauthenticated but usable, so LOGIN follows on the same
// connection as A2. With SASL-IR offered, PLAIN fits on one line; LOGIN answers two challenges,
// user name first.
TEST(Client, SaslExchanges) {
  std::vector<std::string> lines;
  Scripted srv([&](Peer& p) {
    p.Send("* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN AUTH=LOGIN] hi\r\n");
    lines.push_back(p.ReadRawLine());  // PLAIN with the initial response
    p.Send("A1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
    lines.push_back(p.ReadRawLine());  // LOGIN
    p.Send("+ VXNlcm5hbWU6\r\n");
    lines.push_back(p.ReadRawLine());
    p.Send("+ UGFzc3dvcmQ6\r\n");
    lines.push_back(p.ReadRawLine());
    p.Send("A2 OK [CAPABILITY IMAP4rev1 IDLE MOVE] Logged in\r\n");
  });
  auto c = srv.Connect();
  auto r = c->AuthenticatePlain(Context(), "bob", "pw");
  ASSERT_FALSE(r);
  EXPECT_EQ(Refused(r.error())->Code(), "AUTHENTICATIONFAILED");
  EXPECT_EQ(c->State(), ConnState::NotAuthenticated);
  auto ok = c->AuthenticateLogin(Context(), "bob", "pw");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(c->State(), ConnState::Authenticated);
  ASSERT_TRUE(c->KnownCapabilities());
  // The list in the tagged OK replaces the one from the greeting, which had no MOVE. The lookup
  // ignores case.
  EXPECT_TRUE(c->KnownCapabilities()->Has("move"));
  ASSERT_EQ(lines.size(), 4u);
  // The length is given because the string starts with a NUL and has another inside: 1 + 3 + 1 + 2
  // = 7 bytes. Without it the string would be empty.
  EXPECT_EQ(lines[0], "A1 AUTHENTICATE PLAIN " + Base64Encode(std::string("\0bob\0pw", 7)) + "\r\n");
  EXPECT_EQ(lines[1], "A2 AUTHENTICATE LOGIN\r\n");
  EXPECT_EQ(lines[2], Base64Encode("bob") + "\r\n");
  EXPECT_EQ(lines[3], Base64Encode("pw") + "\r\n");
}

// Without SASL-IR the initial response waits for the server's empty "+". The next challenge goes
// to the callback, whose failure makes the client send "*" to cancel and then read the tagged NO.
TEST(Client, SaslErrorChallengeIsCancelled) {
  std::string answer;
  Scripted srv([&](Peer& p) {
    p.Send("* OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2] hi\r\n");
    EXPECT_EQ(p.ReadRawLine(), "A1 AUTHENTICATE XOAUTH2\r\n");
    p.Send("+\r\n");
    answer = p.ReadRawLine();  // the initial response, without SASL-IR
    p.Send("+ " + Base64Encode("{\"status\":\"401\"}") + "\r\n");
    answer += p.ReadRawLine();
    p.Send("A1 NO [AUTHENTICATIONFAILED] Invalid credentials\r\n");
    EXPECT_EQ(p.ReadRawLine(), "A2 NOOP\r\n");
    p.Send("A2 OK\r\n");
  });
  auto c = srv.Connect();
  std::string seen;
  // The literal is split after \x01 because a hex escape takes every hex digit that follows, and
  // the "a" of "auth" would become part of it.
  auto r = c->Authenticate(Context(), "XOAUTH2", std::string("user=a\x01" "auth=Bearer t\x01\x01"),
                           [&](std::string_view ch) -> Result<std::string> {
                             seen = std::string(ch);
                             return Fail(NewErr("xoauth2: " + seen));
                           });
  ASSERT_FALSE(r);
  // The caller gets the callback's own error, which holds the server's details, and not the NO
  // that answers the cancellation.
  EXPECT_EQ(r.error().Message(), "xoauth2: {\"status\":\"401\"}");
  EXPECT_EQ(answer, Base64Encode("user=a\x01" "auth=Bearer t\x01\x01") + "\r\n*\r\n");
  EXPECT_TRUE(c->Noop(Context()));
}

// Takes one IDLE through a timeout, arriving data and a cancelled wait. None of these ends the
// IDLE; it lasts until IdleDone sends DONE and reads the tagged completion.
TEST(Client, IdleWaitsForDataTimeoutAndDone) {
  Signal push;
  Scripted srv([&](Peer& p) {
    p.Send(kGreeting);
    EXPECT_EQ(p.ReadRawLine(), "A1 IDLE\r\n");
    p.Send("+ idling\r\n");
    push.Receive(Context(), 5s);
    p.Send("* 7 EXISTS\r\n* 2 EXPUNGE\r\n");
    EXPECT_EQ(p.ReadRawLine(), "DONE\r\n");
    p.Send("A1 OK Idle completed.\r\n");
  });
  std::vector<uint32_t> exists, expunged;
  ClientOptions o;
  o.on_exists = [&](uint32_t n) { exists.push_back(n); };
  o.on_expunge = [&](uint32_t n) { expunged.push_back(n); };
  auto c = srv.Connect(std::move(o));
  ASSERT_TRUE(c->IdleStart(Context()));
  auto w = c->IdleWait(Context(), 50ms);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, IdleEvent::Timeout);
  push.Notify();
  auto d = c->IdleWait(Context(), 5s);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(*d, IdleEvent::Data);
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  auto cw = c->IdleWait(ctx, 5s);
  // Both outcomes are valid: the EXPUNGE may still be unread and count as data, or the earlier
  // wait may have taken it already, leaving only the cancellation.
  ASSERT_TRUE(cw.has_value() || cw.error().Is(Canceled()));
  auto done = c->IdleDone(Context());
  ASSERT_TRUE(done) << done.error().Message();
  // Checked only after IdleDone, since by then everything sent ahead of the tagged OK has been
  // read and passed to the callbacks.
  EXPECT_EQ(exists, (std::vector<uint32_t>{7}));
  EXPECT_EQ(expunged, (std::vector<uint32_t>{2}));
}

TEST(Client, IdleEndsAtEndOfStream) {
  Scripted srv([&](Peer& p) {
    p.Send(kGreeting);
    p.ReadRawLine();
    p.Send("+ idling\r\n* BYE Disconnected for inactivity.\r\n");
    p.Close();
  });
  auto c = srv.Connect();
  ASSERT_TRUE(c->IdleStart(Context()));
  auto w = c->IdleWait(Context(), 5s);
  ASSERT_FALSE(w);
  // The BYE is not reported as an event of its own; the wait ends with the EOF that follows it.
  EXPECT_TRUE(net::IsEOF(w.error())) << w.error().Message();
  EXPECT_EQ(c->State(), ConnState::Logout);
}

TEST(Client, EachClientHasItsOwnId) {
  Scripted a([](Peer& p) { p.Send(kGreeting); });
  Scripted b([](Peer& p) { p.Send(kGreeting); });
  auto ca = a.Connect();
  auto cb = b.Connect();
  EXPECT_NE(ca->Id(), cb->Id());
  EXPECT_GT(ca->Id(), 0u);
}

}  // namespace
}  // namespace orvesta::imapx
