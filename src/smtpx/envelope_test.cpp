// The envelope and the end of a dialogue: addresses that would add MAIL or
// RCPT parameters are refused by the client itself, QUIT is bounded as a
// whole, and the pre-standard "AUTH=" line of EHLO counts.
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "fixtures/mail_servers.h"
#include "model/errors.h"
#include "smtpx/smtpx.h"

namespace orvesta::smtpx {
namespace {

using namespace std::chrono_literals;
using fixtures::Smtp;

model::ServerConfig PlainServer() {
  model::ServerConfig s;
  s.Host = Smtp().Get("SMTP_HOST");
  s.Port = Smtp().Port("SMTP_PORT");
  s.Security = "none";
  return s;
}

// Addresses that end the address early: what follows would go on the wire
// as parameters of the writer's choosing.
const char* const kBadAddresses[] = {
    "me@x.org> RET=HDRS ENVID=x", "me@x.org>", "<me@x.org", "me @x.org", "me@x.org\tNOTIFY=NEVER",
    "me@x.org\x01",               "me@x.org\x7f",
};

TEST(Envelope, CheckRefusesWhatWouldEndTheAddress) {
  for (const char* bad : kBadAddresses) {
    auto st = CheckEnvelopeAddress(bad);
    ASSERT_FALSE(st) << Quote(bad);
    EXPECT_EQ(st.error().Message(),
              "smtpx: an envelope address must not contain spaces, angle brackets or control characters");
    auto me = model::AsMailError(Classify(st.error()));
    EXPECT_EQ(me->Code, "invalidInput");
    EXPECT_EQ(me->Message, "an address contains a space, an angle bracket or a control character");
  }
  EXPECT_EQ(CheckEnvelopeAddress("a@b\r\nRSET").error().Message(), "smtpx: an address must not contain CR or LF");
  for (const char* good : {"me@x.org", "\"quoted\"@x.org", "j\xC3\xB6rg@x.org", "", "a+tag@[127.0.0.1]"}) {
    EXPECT_TRUE(CheckEnvelopeAddress(good)) << Quote(good);
  }
}

// Send refuses before connecting; the client refuses at MAIL and RCPT
// without sending a byte, so the dialogue goes on as if nothing happened.
TEST(Envelope, RefusedBySendAndByTheClient) {
  Submission sub;
  sub.Username = "alice";
  sub.Password = Smtp().Password("alice");
  sub.From = "me@x.org> RET=HDRS ENVID=x";
  sub.To = {"bob@example.test"};
  sub.Data = "Subject: x\r\n\r\nx\r\n";
  std::string trace;
  Options opts;
  opts.trace = [&](std::string_view b) { trace.append(b); };
  auto sent = Send(Context::Background(), PlainServer(), sub, opts);
  ASSERT_FALSE(sent);
  EXPECT_EQ(model::AsMailError(sent.error())->Code, "invalidInput");
  EXPECT_EQ(trace, "") << "nothing is connected";

  sub.From = "alice@example.test";
  sub.To = {"bob@example.test", "eve@evil.example> NOTIFY=NEVER"};
  sent = Send(Context::Background(), PlainServer(), sub, opts);
  ASSERT_FALSE(sent);
  EXPECT_EQ(model::AsMailError(sent.error())->Message,
            "an address contains a space, an angle bracket or a control character");
  EXPECT_EQ(trace, "");

  auto client = Dial(Context::Background(), PlainServer(), opts);
  ASSERT_TRUE(client) << client.error().Message();
  for (const char* bad : kBadAddresses) {
    EXPECT_FALSE((*client)->Mail(Context::Background(), bad, 10, false)) << Quote(bad);
    EXPECT_FALSE((*client)->Rcpt(Context::Background(), bad)) << Quote(bad);
  }
  EXPECT_EQ(trace.find("MAIL"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("RCPT"), std::string::npos) << trace;
  // The server saw none of it: a proper envelope is accepted in order.
  ASSERT_TRUE((*client)->Mail(Context::Background(), "alice@example.test", 10, false));
  ASSERT_TRUE((*client)->Rcpt(Context::Background(), "bob@example.test"));
  EXPECT_TRUE((*client)->Quit(Context::Background()));
}

// QUIT's limit covers the write and the reply together: a write that uses
// up the limit leaves no time for the reply, however fast it comes.
constexpr auto kLimit = 1000ms;

TEST(Envelope, QuitIsBoundedAsAWhole) {
  for (bool bounded : {false, true}) {
    SCOPED_TRACE(bounded ? "bounded" : "default limit");
    Options opts;
    // The trace runs just before each write: sleeping there at QUIT stands
    // for a write that takes longer than the limit.
    opts.trace = [](std::string_view b) {
      if (b.starts_with("QUIT")) std::this_thread::sleep_for(kLimit + 300ms);
    };
    auto client = Dial(Context::Background(), PlainServer(), opts);
    ASSERT_TRUE(client) << client.error().Message();
    if (bounded) (*client)->SetCommandTimeout(kLimit);
    auto st = (*client)->Quit(Context::Background());
    if (bounded) {
      ASSERT_FALSE(st) << "the reply came after the whole limit had passed";
      EXPECT_TRUE(st.error().Is(DeadlineExceeded()) || model::AsMailError(Classify(st.error()))->Code == "network")
          << st.error().Message();
    } else {
      EXPECT_TRUE(st) << st.error().Message();
    }
  }
}

TEST(Envelope, LegacyAuthLine) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    const char* auth;  // null: no AUTH
  } cases[] = {
      {"legacy only", {"mx.example", "SIZE 100", "AUTH=PLAIN LOGIN"}, "PLAIN LOGIN"},
      {"legacy, one mechanism", {"mx.example", "auth=login"}, "login"},
      {"standard wins", {"mx.example", "AUTH=LOGIN", "AUTH PLAIN CRAM-MD5"}, "PLAIN CRAM-MD5"},
      {"standard first", {"mx.example", "AUTH PLAIN", "AUTH=LOGIN"}, "PLAIN"},
      {"none", {"mx.example", "AUTHX PLAIN"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply ehlo{250, c.lines};
    auto ext = ParseExtensions(ehlo);
    auto it = ext.find("AUTH");
    if (c.auth == nullptr) {
      EXPECT_EQ(it, ext.end());
    } else {
      ASSERT_NE(it, ext.end());
      EXPECT_EQ(it->second, c.auth);
    }
    EXPECT_EQ(ext.count("AUTH=PLAIN"), 0u);
  }
}

}  // namespace
}  // namespace orvesta::smtpx
