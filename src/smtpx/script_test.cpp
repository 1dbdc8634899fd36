// The client against scripted servers, for replies the test server cannot
// be made to give: HELO only, other AUTH lists, XOAUTH2, a silent QUIT,
// bytes ahead of the TLS handshake, oversized replies.
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "model/errors.h"
#include "testutil/mail_error.h"
#include "smtpx/smtpx.h"
#include "testutil/script_server.h"

namespace orvesta::smtpx {
namespace {

using namespace std::chrono_literals;

using testutil::Step;

// The shared scripted server, with the settings that reach it.
class ScriptServer : public testutil::StepServer {
 public:
  using StepServer::StepServer;
  // Points a client at this script without TLS, so that the steps can be written as plain SMTP
  // text. A test that needs another mode changes the returned copy.
  model::ServerConfig Config() const {
    model::ServerConfig s;
    s.Host = "127.0.0.1";
    s.Port = Port();
    s.Security = "none";
    return s;
  }
};

// A step pairs what the client is expected to send with what the server answers. The greeting
// expects nothing, because in SMTP the server speaks first.
const Step kGreeting{"", "220 script ESMTP\r\n"};

// An EHLO reply with the extensions given, separated by ";".
Step Ehlo(const std::string& extensions) {
  std::vector<std::string> lines{"script"};
  size_t pos = 0;
  // Adds the piece before each ";"; the piece after the last one is added below the loop, so a
  // list without ";" still gives one extension.
  for (size_t at; (at = extensions.find(';', pos)) != std::string::npos; pos = at + 1) {
    lines.push_back(extensions.substr(pos, at - pos));
  }
  lines.push_back(extensions.substr(pos));
  std::string reply;
  // Only the last line gets "250 " and ends the reply. "STARTTLS;AUTH PLAIN" becomes "250-script",
  // "250-STARTTLS", "250 AUTH PLAIN".
  for (size_t i = 0; i < lines.size(); i++) reply += (i + 1 == lines.size() ? "250 " : "250-") + lines[i] + "\r\n";
  return {"EHLO localhost", reply};
}

using testutil::MailErr;

// A 502 to EHLO makes Dial go on with HELO. The connection is then usable but has no extension
// list, so Auth must fail for want of AUTH, without sending a command the script does not have.
TEST(Script, HeloFallbackKnowsNoExtensions) {
  ScriptServer server({kGreeting, {"EHLO localhost", "502 5.5.1 what?\r\n"}, {"HELO localhost", "250 ok\r\n"}});
  const Context ctx;
  auto client = Dial(ctx, server.Config());
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_FALSE((*client)->Extended());
  EXPECT_TRUE((*client)->Extensions().empty());
  auto st = Auth(ctx, client->get(), "", "u", "p", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(MailErr(st.error())->Code, "unsupported");
  EXPECT_EQ(MailErr(st.error())->Message,
            "the SMTP server does not offer authentication (AUTH); check the port and the TLS mode");
  (*client)->Close();
  // The client closes and the server is joined before Mismatch is read, so the check covers the
  // whole dialogue.
  server.Join();
  EXPECT_EQ(server.Mismatch(), "");
}

// A 421 is no sign of an old server, so there is no HELO step to fall back to: Dial fails and
// reports the reply as temporary. The enhanced code 4.3.2 is not part of the message shown.
TEST(Script, EhloRefusedOtherwiseIsAnError) {
  ScriptServer server({kGreeting, {"EHLO localhost", "421 4.3.2 going down\r\n"}});
  auto client = Dial(Context::Background(), server.Config());
  ASSERT_FALSE(client);
  EXPECT_EQ(MailErr(client.error())->Code, "temporary");
  EXPECT_EQ(MailErr(client.error())->Message, "the server asked to try again later (421): going down");
}

TEST(Script, GreetingRefused) {
  ScriptServer server(std::vector<Step>{{"", "554 5.7.1 no service for you\r\n"}});
  auto client = Dial(Context::Background(), server.Config());
  ASSERT_FALSE(client);
  EXPECT_EQ(MailErr(client.error())->Code, "serverRejected");
  EXPECT_EQ(MailErr(client.error())->Message, "the server rejected the message (554): no service for you");
}

// Each row is an AUTH list, the dialogue it must lead to and the outcome. "CRAM-MD5 only" has no
// steps, since the client must give up before it sends AUTH. In "endless challenges" the LOGIN
// client fails at the third challenge, the exchange is cancelled with "*", and the error reported
// is that failure, not the server's 501.
TEST(Script, MechanismChoice) {
  // The length is passed because the text starts with a NUL: built from the pointer alone, the
  // string would be empty.
  const std::string plain_ir = Base64Encode(std::string("\0u\0p", 4));
  struct Case {
    const char* name;
    std::string auth;
    std::vector<Step> exchange;
    bool ok;
    std::string message;
  } cases[] = {
      {"lower-case list gets PLAIN", "AUTH login plain", {{"AUTH PLAIN " + plain_ir + "\r\n", "235 ok\r\n"}}, true, ""},
      {"LOGIN only",
       "AUTH LOGIN",
       {{"AUTH LOGIN\r\n", "334 VXNlcm5hbWU6\r\n"},
        {Base64Encode("u") + "\r\n", "334 UGFzc3dvcmQ6\r\n"},
        {Base64Encode("p") + "\r\n", "235 ok\r\n"}},
       true,
       ""},
      {"CRAM-MD5 only", "AUTH CRAM-MD5", {}, false, "no supported SMTP AUTH mechanism (server offers: CRAM-MD5)"},
      {"refused", "AUTH PLAIN", {{"AUTH PLAIN", "535 5.7.8 no\r\n"}}, false,
       "SMTP login failed for u — check the password (Gmail/iCloud/Yahoo need an app password)"},
      {"endless challenges", "AUTH LOGIN",
       {{"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"},
        {Base64Encode("u"), "334 UGFzc3dvcmQ6\r\n"},
        {Base64Encode("p"), "334 eA==\r\n"},
        {"*\r\n", "501 cancelled\r\n"}},
       false, "smtpx: unexpected server challenge during AUTH LOGIN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Step> steps{kGreeting, Ehlo(c.auth)};
    // The row's exchange follows a greeting and EHLO that are alike for all rows but for the AUTH
    // list.
    steps.insert(steps.end(), c.exchange.begin(), c.exchange.end());
    ScriptServer server(steps);
    const Context ctx;
    auto client = Dial(ctx, server.Config());
    ASSERT_TRUE(client) << client.error().Message();
    auto st = Auth(ctx, client->get(), "password", "u", "p", nullptr);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      EXPECT_EQ(MailErr(st.error())->Message, c.message);
    }
    (*client)->Close();
    server.Join();
    EXPECT_EQ(server.Mismatch(), "");
  }
}

// Gives the same result at each call. It holds a Result rather than a string so that a test can
// also make the token source fail.
struct FixedToken : model::TokenSource {
  explicit FixedToken(Result<std::string> t) : token(std::move(t)) {}
  Result<std::string> Token(const Context&) override { return token; }
  Result<std::string> token;
};

TEST(Script, XOAuth2) {
  // The literal is split after "\x01" so that the hex escape does not take in the "a" of "auth".
  // It holds no NUL, so no length is needed here.
  const std::string ir = Base64Encode(std::string("user=u\x01" "auth=Bearer tok\x01\x01"));
  {
    // PLAIN is offered as well, but the "xoauth2" argument decides, and the empty password plays
    // no part.
    ScriptServer server({kGreeting, Ehlo("AUTH PLAIN XOAUTH2"), {"AUTH XOAUTH2 " + ir + "\r\n", "235 ok\r\n"}});
    FixedToken tokens(std::string("tok"));
    const Context ctx;
    auto client = Dial(ctx, server.Config());
    ASSERT_TRUE(client);
    EXPECT_TRUE(Auth(ctx, client->get(), "xoauth2", "u", "", &tokens));
    (*client)->Close();
    server.Join();
    EXPECT_EQ(server.Mismatch(), "");
  }
  {
    // A challenge is the server's refusal: the client cancels with "*".
    const std::string json = R"({"status":"401","schemes":"bearer"})";
    ScriptServer server({kGreeting, Ehlo("AUTH XOAUTH2"), {"AUTH XOAUTH2 ", "334 " + Base64Encode(json) + "\r\n"},
                         {"*\r\n", "535 5.7.8 Username and Password not accepted\r\n"}});
    FixedToken tokens(std::string("expired"));
    const Context ctx;
    auto client = Dial(ctx, server.Config());
    ASSERT_TRUE(client);
    auto st = Auth(ctx, client->get(), "xoauth2", "u", "", &tokens);
    ASSERT_FALSE(st);
    EXPECT_EQ(MailErr(st.error())->Code, "authFailed");
    // The cause carries the challenge after base64 decoding, as the client's Next received it. The
    // 535 that follows the cancel does not replace it.
    EXPECT_EQ(MailErr(st.error())->Cause.Message(), "xoauth2: " + json);
    (*client)->Close();
    server.Join();
    EXPECT_EQ(server.Mismatch(), "");
  }
  {
    // A failing token source is classified as it comes.
    ScriptServer server({kGreeting, Ehlo("AUTH XOAUTH2")});
    // The script stops after EHLO, because without a token there is no initial response to send.
    // The code must stay "offline": reporting "authFailed" would blame the login for a network
    // problem.
    FixedToken tokens(Fail(model::NewError(model::CodeOffline, "no network for the token")));
    const Context ctx;
    auto client = Dial(ctx, server.Config());
    ASSERT_TRUE(client);
    auto st = Auth(ctx, client->get(), "xoauth2", "u", "", &tokens);
    ASSERT_FALSE(st);
    EXPECT_EQ(MailErr(st.error())->Code, "offline");
    (*client)->Close();
  }
}

// The dialogue of a submission up to the 354 after DATA; `tail` adds the message data, the
// server's verdict on it and QUIT. The MAIL step expects "SIZE=" because this EHLO lists SIZE.
std::vector<Step> SubmissionSteps(std::vector<Step> tail) {
  std::vector<Step> steps{kGreeting, Ehlo("AUTH PLAIN;SIZE 0"), {"AUTH PLAIN", "235 ok\r\n"},
                          {"MAIL FROM:<a@example.test> SIZE=", "250 ok\r\n"}, {"RCPT TO:<b@example.test>", "250 ok\r\n"},
                          {"DATA\r\n", "354 go\r\n"}};
  steps.insert(steps.end(), tail.begin(), tail.end());
  return steps;
}

// User, sender and recipient have to agree with SubmissionSteps, whose MAIL and RCPT steps name
// the same two addresses.
smtpx::Submission Message() {
  smtpx::Submission sub;
  sub.Username = "u";
  sub.Password = "p";
  sub.From = "a@example.test";
  sub.To = {"b@example.test"};
  sub.Data = "Subject: x\r\n\r\nbody\r\n";
  return sub;
}

// The 250 after the data settles the submission, so Send must return its text as a success even
// though QUIT gets no answer. A failure here could make a caller send the same message twice.
TEST(Script, SilentQuitDoesNotHoldTheResult) {
  // SIZE 0 announces no limit; the server never answers QUIT.
  ScriptServer server(SubmissionSteps({{"", "", true}, {"", "250 2.0.0 queued as 42\r\n"}, {"QUIT\r\n", ""}}));
  Options opts;
  // Short, so that the test ends quickly; the bound on `took` below is loose to allow for a slow
  // machine.
  opts.quit_timeout = 200ms;
  auto started = MonoClock::now();
  auto reply = Send(Context::Background(), server.Config(), Message(), opts);
  auto took = MonoClock::now() - started;
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(*reply, "2.0.0 queued as 42");
  // Well below the 60 s command time-out that an unbounded QUIT would wait.
  EXPECT_LT(took, 30s);
  server.Join();
  EXPECT_EQ(server.Mismatch(), "");
}

// The acceptance text keeps the enhanced code on each line, unlike a ReplyError, which takes it
// off. The lines are joined by "\n".
TEST(Script, MultiLineAcceptanceText) {
  ScriptServer server(SubmissionSteps({{"", "", true}, {"", "250-2.0.0 first\r\n250 2.0.0 second\r\n"}, {"QUIT", "221 bye\r\n"}}));
  auto reply = Send(Context::Background(), server.Config(), Message());
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(*reply, "2.0.0 first\n2.0.0 second");
}

// 250 is a success code, but only 354 invites the message, so Send has to fail instead of writing
// the data. The steps are spelled out because DATA is answered differently here; with no SIZE in
// the EHLO list, the MAIL line ends right after the address.
TEST(Script, UnexpectedCodeAfterData) {
  ScriptServer server({kGreeting, Ehlo("AUTH PLAIN"), {"AUTH PLAIN", "235 ok\r\n"}, {"MAIL FROM:<a@example.test>\r\n", "250 ok\r\n"},
                       {"RCPT TO:", "250 ok\r\n"}, {"DATA\r\n", "250 2.0.0 whatever\r\n"}});
  auto reply = Send(Context::Background(), server.Config(), Message());
  ASSERT_FALSE(reply);
  EXPECT_EQ(MailErr(reply.error())->Code, "serverRejected");
  EXPECT_EQ(MailErr(reply.error())->Message, "unexpected SMTP reply (250): whatever");
}

// Bytes that arrive in the clear must not be read as replies inside TLS: the 250 lines here would
// pass for the answer to an EHLO sent after the handshake.
TEST(Script, BytesAheadOfTheTlsHandshakeAreRefused) {
  // The reply to STARTTLS comes with a second, injected reply behind it.
  ScriptServer server({kGreeting, Ehlo("STARTTLS;AUTH PLAIN"),
                       {"STARTTLS\r\n", "220 go ahead\r\n250-injected\r\n250 AUTH PLAIN\r\n"}});
  model::ServerConfig cfg = server.Config();
  cfg.Security = "starttls";
  auto client = Dial(Context::Background(), cfg);
  ASSERT_FALSE(client);
  EXPECT_EQ(MailErr(client.error())->Code, "tls");
  EXPECT_NE(MailErr(client.error())->Message.find("before the TLS handshake"), std::string::npos)
      << MailErr(client.error())->Message;
}

TEST(Script, OversizedRepliesAreCut) {
  std::string many;
  // 128 + 5 continued lines go over the line cap; the closing line is never needed.
  for (size_t i = 0; i < kMaxReplyLines + 5; i++) many += "250-X" + std::to_string(i) + "\r\n";
  many += "250 end\r\n";
  // 4 bytes of code and blank, 4106 of text and 2 of line end make 4112, over the cap of 4096.
  const std::string long_line = "250 " + std::string(kMaxReplyLineLength + 10, 'x') + "\r\n";
  for (const auto& reply : {many, long_line}) {
    ScriptServer server({kGreeting, {"EHLO", reply}});
    auto client = Dial(Context::Background(), server.Config());
    ASSERT_FALSE(client);
    EXPECT_EQ(MailErr(client.error())->Code, "serverRejected");
    EXPECT_FALSE(MailErr(client.error())->Retryable);
    // Both errors begin with "reply ": one goes on with "has more than", the other with "line
    // longer than". Neither is retryable, as the same server would answer the same way again.
    EXPECT_TRUE(MailErr(client.error())->Message.starts_with("the SMTP server sent a reply that cannot be read: reply "))
        << MailErr(client.error())->Message;
  }
}

TEST(Script, CommandTimeout) {
  // The server takes the EHLO and answers nothing. Dial includes the EHLO exchange, so the
  // time-out shows up as a failed Dial, not at a later command.
  ScriptServer server({kGreeting, {"EHLO localhost", ""}});
  Options opts;
  opts.command_timeout = 300ms;
  auto client = Dial(Context::Background(), server.Config(), opts);
  ASSERT_FALSE(client);
  EXPECT_EQ(MailErr(client.error())->Code, "network");
  EXPECT_EQ(MailErr(client.error())->Message, "the SMTP server did not respond in time");
}

}  // namespace
}  // namespace orvesta::smtpx

namespace orvesta::smtpx {
namespace {

// `closed` is shared by the three blocks: the first raises it to 1, and the other two must leave
// it there.
TEST(Watcher, ClosesOnlyWhileWatching) {
  std::atomic<int> closed{0};
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    Watcher w(ctx, [&] { closed++; });
    cancel();
    // Read straight after cancel returns, with no waiting, so the close has to have run by then.
    EXPECT_EQ(closed.load(), 1);
    w.Stop();  // after the end: returns at once, the close stays done
    w.Stop();
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    Watcher w(ctx, [&] { closed++; });
    // Stopped before the context ends, so the cancel that follows must not close anything.
    w.Stop();
    cancel();
    EXPECT_EQ(closed.load(), 1);
  }
  {
    // A context that can never end starts nothing.
    Watcher w(Context::Background(), [&] { closed++; });
  }
  EXPECT_EQ(closed.load(), 1);
}

}  // namespace
}  // namespace orvesta::smtpx
