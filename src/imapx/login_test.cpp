// Login mechanisms, the XOAUTH2 exchange and the capability test.
#include "imapx/login.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "imapx/dial.h"
#include "imapx/scripted_test.h"
#include "model/errors.h"

namespace orvesta::imapx {
namespace {

using namespace std::chrono_literals;
using testing::Peer;
using testing::ScriptServer;
using testing::Transcript;

// Whole lists are compared, so order and spelling count. IMAP4rev2 implies four of the seven
// status entries and names itself, which gives five; the last row is shuffled and in mixed case,
// yet comes back in the fixed order.
TEST(Caps, ImpliedCapabilitiesAndCapList) {
  struct Case {
    std::vector<std::string> set;
    std::vector<std::string> list;
  } cases[] = {
      {{"IMAP4rev2"}, {"IDLE", "MOVE", "UIDPLUS", "ESEARCH", "IMAP4rev2"}},
      {{"QRESYNC"}, {"CONDSTORE"}},
      {{}, {}},
      {{"imap4rev1", "special-use", "Idle", "CONDSTORE", "MOVE", "UIDPLUS", "ESEARCH"},
       {"IDLE", "MOVE", "UIDPLUS", "CONDSTORE", "SPECIAL-USE", "ESEARCH"}},
  };
  for (const auto& tc : cases) EXPECT_EQ(CapList(CapSet(tc.set)), tc.list);

  CapSet rev2({"IMAP4rev2"});
  for (const char* c : {"NAMESPACE", "UNSELECT", "SEARCHRES", "ENABLE", "SASL-IR", "LIST-EXTENDED", "LIST-STATUS",
                        "LITERAL-", "STATUS=SIZE", "CHILDREN"}) {
    EXPECT_TRUE(HasCap(rev2, c)) << c;
  }
  // None of these may follow from IMAP4rev2. If LOGINDISABLED did, Auth would never use LOGIN on
  // such a server.
  for (const char* c : {"CONDSTORE", "SPECIAL-USE", "AUTH=PLAIN", "LOGINDISABLED", "LITERAL+"}) {
    EXPECT_FALSE(HasCap(rev2, c)) << c;
  }
  EXPECT_TRUE(HasCap(CapSet({"LITERAL+"}), "LITERAL-"));
  EXPECT_FALSE(HasCap(CapSet({"LITERAL-"}), "LITERAL+"));
  EXPECT_TRUE(HasCap(CapSet({"UTF8=ONLY"}), "UTF8=ACCEPT"));
  EXPECT_TRUE(HasCap(CapSet({"auth=plain"}), "AUTH=PLAIN"));
}

TEST(XOAuth2, InitialResponseAndChallenges) {
  XOAuth2Client x("me@example.com", "tok3n");
  auto [mech, ir] = x.Start();
  EXPECT_EQ(mech, "XOAUTH2");
  // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
  // and the "a" of "auth" is one.
  EXPECT_EQ(ir, std::string("user=me@example.com\x01" "auth=Bearer tok3n\x01\x01"));
  // The fixed part is 20 bytes: 5 for "user=", 1 for the first separator, 12 for "auth=Bearer "
  // and 2 for the closing separators.
  EXPECT_EQ(ir.size(), 20 + std::string("me@example.com").size() + std::string("tok3n").size());
  auto first = x.Next("{\"status\":\"401\"}");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "");
  EXPECT_EQ(x.Challenge(), "{\"status\":\"401\"}");
  // The second call must fail with its own text, not with the challenge kept from the first.
  auto second = x.Next("again");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "xoauth2: again");
}

// A token source with a fixed outcome: each Token call returns a copy of the stored result, be it
// a token or an error, and ignores the context.
class Tokens : public model::TokenSource {
 public:
  explicit Tokens(Result<std::string> r) : r_(std::move(r)) {}
  Result<std::string> Token(const Context&) override { return r_; }

 private:
  Result<std::string> r_;
};

// A login server: greets with `greeting`, answers CAPABILITY with `caps`,
// LOGIN and the SASL mechanisms with OK (recording the decoded SASL
// responses), or runs `custom` for a command it is given.
struct LoginServer {
  std::string greeting;
  std::string caps = "IMAP4rev1";
  // The capabilities after login come from this reply: the password tests expect IDLE and MOVE
  // back although no CAPABILITY command follows the login.
  std::string ok = "OK [CAPABILITY IMAP4rev1 IDLE MOVE] Logged in";
  // Returns true when it has dealt with the command itself; false hands the command on to the
  // built-in answers in Run.
  std::function<bool(Peer&, const std::string& tag, const std::string& cmd)> custom;
  Transcript seen;

  // Serves one connection, a command line at a time, until the client closes it. The transcript
  // keeps the command lines with their tags and the SASL answers with a "sasl:" mark, in the order
  // they arrive.
  void Run(Peer& p) {
    p.Send(greeting + "\r\n");
    for (;;) {
      std::string line = p.ReadLine();
      // Checked before the line is recorded, so the read that meets the end of the connection adds
      // nothing to the transcript.
      if (p.AtEnd()) return;
      seen.Add(line);
      auto sp = line.find(' ');
      // Splits at the first space only: "a1 LOGIN bob x" gives the tag "a1" and the command "LOGIN
      // bob x".
      std::string tag = line.substr(0, sp), cmd = line.substr(sp + 1);
      if (custom && custom(p, tag, cmd)) continue;
      if (cmd == "CAPABILITY") {
        p.Send("* CAPABILITY " + caps + "\r\n" + tag + " OK done\r\n");
      } else if (cmd.starts_with("LOGIN ")) {
        p.Send(tag + " " + ok + "\r\n");
      } else if (cmd.starts_with("AUTHENTICATE PLAIN") || cmd.starts_with("AUTHENTICATE XOAUTH2")) {
        // "AUTHENTICATE " is 13 characters long, so the search starts at the mechanism name, and a
        // space found after it means that an initial response follows.
        if (cmd.find(' ', 13) == std::string::npos) {  // no initial response in the command
          p.Send("+ \r\n");
          // An answer that is not valid Base64 is recorded as "sasl:?", which shows up as a
          // mismatch in the test and does not stop the server.
          seen.Add("sasl:" + Base64Decode(p.ReadLine()).value_or("?"));
        }
        p.Send(tag + " " + ok + "\r\n");
      } else if (cmd == "AUTHENTICATE LOGIN") {
        p.Send("+ VXNlcm5hbWU6\r\n");
        // This mechanism takes two rounds, the user name and then the password, so it leaves two
        // entries in the transcript where PLAIN leaves one.
        seen.Add("sasl:" + Base64Decode(p.ReadLine()).value_or("?"));
        p.Send("+ UGFzc3dvcmQ6\r\n");
        seen.Add("sasl:" + Base64Decode(p.ReadLine()).value_or("?"));
        p.Send(tag + " " + ok + "\r\n");
      } else {
        p.Send(tag + " BAD unexpected\r\n");
      }
    }
  }
};

std::unique_ptr<Client> Connect(uint16_t port) {
  model::ServerConfig sc{.Host = "127.0.0.1", .Port = port, .Security = "none"};
  auto c = Dial(Context(), sc);
  // A fatal gtest assertion cannot be used in a function that returns a value, so a failed dial is
  // recorded here and returned as null, and the callers stop on their own ASSERT_TRUE.
  EXPECT_TRUE(c) << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

// Drops the tag. For a line without a space, npos + 1 wraps to 0 and the whole line is returned.
std::string Cmd(const std::string& line) { return line.substr(line.find(' ') + 1); }

TEST(Auth, PasswordMechanismFollowsTheCapabilities) {
  const std::string pw = "s3cret pw";
  struct Case {
    const char* name;
    const char* greeting;
    const char* method;
    // PLAIN answers contain NUL bytes, so their expected strings are built with an explicit
    // length: 5 for "sasl:", 1 for a NUL, 3 for "bob", 1 for a NUL and 9 for the password make 19.
    std::vector<std::string> want;  // commands (without tags) and decoded SASL responses
  } cases[] = {
      {"LOGIN even with AUTH=PLAIN", "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] hi", "password",
       {"LOGIN bob \"s3cret pw\""}},
      {"empty method is the password", "* OK [CAPABILITY IMAP4rev1] hi", "", {"LOGIN bob \"s3cret pw\""}},
      {"LOGINDISABLED with PLAIN", "* OK [CAPABILITY IMAP4rev1 LOGINDISABLED AUTH=PLAIN AUTH=LOGIN] hi", "password",
       {"AUTHENTICATE PLAIN", std::string("sasl:\0bob\0s3cret pw", 19)}},
      {"LOGINDISABLED with LOGIN only", "* OK [CAPABILITY IMAP4rev1 LOGINDISABLED AUTH=LOGIN] hi", "password",
       {"AUTHENTICATE LOGIN", "sasl:bob", "sasl:s3cret pw"}},
      // No capabilities in the greeting: the client asks first.
      {"asked for", "* OK ready", "password",
       {"CAPABILITY", "AUTHENTICATE PLAIN", std::string("sasl:\0bob\0s3cret pw", 19)}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LoginServer ls{.greeting = tc.greeting};
    // This greeting names no capabilities, so the reply to CAPABILITY alone has to steer the
    // client away from LOGIN and to PLAIN.
    if (std::string(tc.greeting) == "* OK ready") ls.caps = "IMAP4rev1 LOGINDISABLED AUTH=PLAIN";
    {
      // The server lives in an inner scope that ends before the transcript is read, while ls is
      // declared outside it because the server's callback refers to it.
      ScriptServer srv([&](Peer& p, int) { ls.Run(p); });
      auto c = Connect(srv.Port());
      ASSERT_TRUE(c);
      auto caps = Auth(Context(), *c, tc.method, "bob", pw, nullptr);
      ASSERT_TRUE(caps) << caps.error().Message();
      EXPECT_EQ(CapList(*caps), (std::vector<std::string>{"IDLE", "MOVE"}));
      c->Close();
    }
    std::vector<std::string> got;
    // SASL entries carry no tag and must stay whole: Cmd would cut "sasl:s3cret pw" down to "pw".
    for (const auto& l : ls.seen.Lines()) got.push_back(l.starts_with("sasl:") ? l : Cmd(l));
    EXPECT_EQ(got, tc.want);
  }
}

// Each row passes the checks that come before the one it is about. The row without a token source
// has a server that offers XOAUTH2, and the row without XOAUTH2 has a working source.
TEST(Auth, FailsBeforeSendingWhatCannotWork) {
  Tokens tokens(std::string("t"));
  struct Case {
    const char* name;
    const char* greeting;
    const char* method;
    model::TokenSource* tokens;
    std::string msg;
  } cases[] = {
      {"LOGINDISABLED alone", "* OK [CAPABILITY IMAP4rev1 LOGINDISABLED] hi", "password", nullptr,
       "the server disabled LOGIN and offers no PLAIN/LOGIN authentication (an encrypted connection may be "
       "required)"},
      {"no token source", "* OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2] hi", "xoauth2", nullptr,
       "OAuth2 accounts need a token source; none is configured"},
      {"no XOAUTH2", "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] hi", "xoauth2", &tokens,
       "the server does not offer XOAUTH2 authentication"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LoginServer ls{.greeting = tc.greeting};
    {
      ScriptServer srv([&](Peer& p, int) { ls.Run(p); });
      auto c = Connect(srv.Port());
      ASSERT_TRUE(c);
      auto r = Auth(Context(), *c, tc.method, "bob", "pw", tc.tokens);
      ASSERT_FALSE(r);
      auto me = model::AsMailError(r.error());
      ASSERT_TRUE(me);
      EXPECT_EQ(me->Code, "unsupported");
      EXPECT_EQ(me->Message, tc.msg);
      EXPECT_FALSE(me->Retryable);
      c->Close();
    }
    // Nothing at all was sent, not even CAPABILITY, since the greeting had already named the set.
    EXPECT_TRUE(ls.seen.Lines().empty());
  }
}

TEST(Auth, XOAuth2Exchanges) {
  // The initial response that Auth must build from the user "bob" and the token "tok"; the
  // scripted servers below compare against it.
  const std::string ir = std::string("user=bob\x01" "auth=Bearer tok\x01\x01");
  struct Case {
    const char* name;
    const char* greeting;
    // What the server does after the command (with or without SASL-IR).
    std::function<bool(Peer&, const std::string&, const std::string&)> custom;
    const char* want_code;  // empty: success
    std::string want_msg;
  } cases[] = {
      {"SASL-IR and OAUTHBEARER only: XOAUTH2 is sent", "* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=OAUTHBEARER] hi",
       [&](Peer& p, const std::string& tag, const std::string& cmd) {
         if (!cmd.starts_with("AUTHENTICATE")) return false;
         // With SASL-IR offered, the initial response travels Base64-encoded on the command line
         // itself.
         EXPECT_EQ(cmd, "AUTHENTICATE XOAUTH2 " + Base64Encode(ir));
         p.Send(tag + " OK [CAPABILITY IMAP4rev1 IDLE] ok\r\n");
         return true;
       },
       "", ""},
      {"refused token: error details, empty answer, tagged NO", "* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2] hi",
       [](Peer& p, const std::string& tag, const std::string& cmd) {
         if (!cmd.starts_with("AUTHENTICATE")) return false;
         p.Send("+ " + Base64Encode("{\"status\":\"401\"}") + "\r\n");
         // The empty line is the answer of Next to the first challenge. Only after it does the
         // server send the tagged NO, whose text ends up in the error message.
         EXPECT_EQ(p.ReadLine(), "");
         p.Send(tag + " NO [AUTHENTICATIONFAILED] Invalid credentials\r\n");
         return true;
       },
       "authFailed",
       "IMAP login failed \xE2\x80\x94 check the user name and password (Gmail/iCloud/Yahoo need an app password): "
       "Invalid credentials"},
      {"second challenge", "* OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2] hi",
       [&](Peer& p, const std::string& tag, const std::string& cmd) {
         if (!cmd.starts_with("AUTHENTICATE")) return false;
         EXPECT_EQ(cmd, "AUTHENTICATE XOAUTH2");
         // Without SASL-IR the server first prompts for the initial response. That prompt does not
         // reach Next, or "first" below would already count as the second challenge and fail.
         p.Send("+ \r\n");
         EXPECT_EQ(Base64Decode(p.ReadLine()), ir);
         p.Send("+ " + Base64Encode("first") + "\r\n");
         EXPECT_EQ(p.ReadLine(), "");
         p.Send("+ " + Base64Encode("second") + "\r\n");
         // Next fails on the second challenge and the client cancels the exchange with "*". The
         // reported error carries the text "second", not the server's BAD line.
         EXPECT_EQ(p.ReadLine(), "*");
         p.Send(tag + " BAD exchange cancelled\r\n");
         return true;
       },
       "authFailed", "IMAP OAuth2 login was rejected \xE2\x80\x94 the access token may have expired: second"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LoginServer ls{.greeting = tc.greeting, .custom = tc.custom};
    ScriptServer srv([&](Peer& p, int) { ls.Run(p); });
    auto c = Connect(srv.Port());
    ASSERT_TRUE(c);
    Tokens tokens(std::string("tok"));
    auto r = Auth(Context(), *c, "xoauth2", "bob", "unused", &tokens);
    if (std::string(tc.want_code).empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      // IDLE is only in the scripted OK reply and not in the greeting, so this shows that the set
      // from after the login is returned.
      EXPECT_EQ(CapList(*r), std::vector<std::string>{"IDLE"});
    } else {
      ASSERT_FALSE(r);
      auto me = model::AsMailError(r.error());
      EXPECT_EQ(me->Code, tc.want_code);
      EXPECT_EQ(me->Message, tc.want_msg);
    }
    c->Close();
  }
}

// Both logins share one connection, which works because a token failure ends Auth before
// AUTHENTICATE is sent.
TEST(Auth, TokenSourceFailures) {
  LoginServer ls{.greeting = "* OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2] hi"};
  ScriptServer srv([&](Peer& p, int) { ls.Run(p); });
  auto c = Connect(srv.Port());
  ASSERT_TRUE(c);
  Tokens plain(Fail(NewErr("refresh token revoked")));
  auto r = Auth(Context(), *c, "xoauth2", "bob", "", &plain);
  ASSERT_FALSE(r);
  // An ordinary error from the source is given the authFailed code and a prefix in front of its
  // own text.
  EXPECT_EQ(model::AsMailError(r.error())->Code, "authFailed");
  EXPECT_EQ(model::AsMailError(r.error())->Message, "could not obtain an OAuth2 access token: refresh token revoked");
  Error own = model::NewError(model::CodeOffline, "no network for the token");
  Tokens mail(Fail(own));
  auto r2 = Auth(Context(), *c, "xoauth2", "bob", "", &mail);
  ASSERT_FALSE(r2);
  // A source error that is already a MailError must come through unchanged, so being offline is
  // not reported as a refused login.
  EXPECT_EQ(model::AsMailError(r2.error()), model::AsMailError(own));
  c->Close();
}

TEST(Auth, ContextEndsDuringOrRightAfterLogin) {
  // Cancelled while the server answers the capability request that follows
  // a successful login.
  auto [ctx, cancel] = WithCancel(Context());
  // The greeting names the capabilities and this OK does not, so the only CAPABILITY command is
  // the one after the login, and the cancel below falls exactly there.
  LoginServer ls{.greeting = "* OK [CAPABILITY IMAP4rev1] hi", .ok = "OK Logged in"};
  ls.custom = [cancel = cancel](Peer& p, const std::string& tag, const std::string& cmd) {
    if (cmd != "CAPABILITY") return false;
    // Cancelling before the reply is sent makes the outcome certain: the context has ended by the
    // time the client can read the answer.
    cancel();
    p.Send("* CAPABILITY IMAP4rev1 IDLE\r\n" + tag + " OK done\r\n");
    return true;
  };
  {
    ScriptServer srv([&](Peer& p, int) { ls.Run(p); });
    auto c = Connect(srv.Port());
    ASSERT_TRUE(c);
    auto r = Auth(ctx, *c, "password", "bob", "pw", nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(model::AsMailError(r.error())->Code, "cancelled");
    c->Close();
  }

  // A server that never answers LOGIN: the deadline ends the login and
  // closes the connection.
  LoginServer silent{.greeting = "* OK [CAPABILITY IMAP4rev1] hi"};
  silent.custom = [](Peer& p, const std::string&, const std::string& cmd) {
    if (!cmd.starts_with("LOGIN")) return false;
    p.Drain();
    return true;
  };
  ScriptServer srv([&](Peer& p, int) { silent.Run(p); });
  auto c = Connect(srv.Port());
  ASSERT_TRUE(c);
  auto [tctx, tcancel] = WithTimeout(Context(), 200ms);
  auto r = Auth(tctx, *c, "password", "bob", "pw", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(model::AsMailError(r.error())->Code, "network");
  EXPECT_EQ(model::AsMailError(r.error())->Message, "the IMAP server did not respond in time");
  // The Logout state shows that the deadline did more than end the wait: the connection is closed
  // and the client cannot be used for another login.
  EXPECT_EQ(c->State(), ConnState::Logout);
  auto [dctx, dcancel] = WithCancel(Context());
  dcancel();
  // The client is already closed here, so "cancelled" rather than a network error shows that the
  // context is checked before the client is used.
  auto r2 = Auth(dctx, *c, "password", "bob", "pw", nullptr);
  EXPECT_EQ(model::AsMailError(r2.error())->Code, "cancelled");
}

}  // namespace
}  // namespace orvesta::imapx
