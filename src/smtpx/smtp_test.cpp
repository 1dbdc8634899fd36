// Submission against the real SMTP test server (aiosmtpd, tests/fixtures):
// every security mode, both password mechanisms, refusals at each step,
// time-outs, the size limit and the message data as the server records it.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "fixtures/mail_servers.h"
#include "model/errors.h"
#include "testutil/mail_error.h"
#include "testutil/tcp_proxy.h"
#include "smtpx/smtpx.h"

namespace orvesta::smtpx {
namespace {

using namespace std::chrono_literals;
using fixtures::Smtp;

// The security mode is passed on unchecked, so a test can pair a listener with a mode it does not
// speak, as StartTlsIsNeverSkipped does with SMTP_PORT and "starttls".
model::ServerConfig Server(const std::string& port_key, const std::string& security) {
  model::ServerConfig s;
  s.Host = Smtp().Get("SMTP_HOST");
  s.Port = Smtp().Port(port_key);
  s.Security = security;
  return s;
}

// A unique recipient, to find this test's record among the others.
std::string UniqueRcpt(const std::string& what = "rcpt") { return what + "-" + NewUUID() + "@example.test"; }

// Auth and Tokens stay unset, so Send logs in as alice with the password. Empty `data` selects the
// default text, so a test that wants an empty message has to clear Data afterwards.
Submission Message(const std::string& rcpt, std::string data = {}) {
  Submission sub;
  sub.Username = "alice";
  sub.Password = Smtp().Password("alice");
  sub.From = "alice@example.test";
  sub.To = {rcpt};
  sub.Data = data.empty() ? "From: alice@example.test\r\nTo: " + rcpt + "\r\nSubject: hi\r\n\r\nHello.\r\n" : data;
  return sub;
}

// Returns the first record that lists the recipient, which identifies one test's message only
// because each address carries a fresh UUID. Tests also use the nullopt result to show that the
// server recorded no delivery.
std::optional<nlohmann::json> RecordFor(const std::string& rcpt) {
  for (const auto& line : fixtures::SmtpRecords()) {
    // With exceptions turned off, a line that is not valid JSON gives a discarded value and is
    // skipped instead of ending the test.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    // On an object without "rcpt_tos", operator[] inserts null, and a loop over null runs zero
    // times, so such a record simply does not match.
    for (const auto& r : j["rcpt_tos"]) {
      if (r == rcpt) return j;
    }
  }
  return std::nullopt;
}

// Undecodable data becomes a marker text, so the comparison fails with a readable difference
// instead of reading an empty optional.
std::string RecordedData(const nlohmann::json& record) {
  return Base64Decode(record["data_b64"].get<std::string>()).value_or("<bad base64>");
}

using testutil::MailErr;

// Collects a wire trace.
struct Trace {
  std::string text;
  // The callback keeps a pointer to this Trace. The object must stay in place and outlive every
  // client dialled with these options, which is why tests declare it before the client.
  Options Opts() {
    Options o;
    o.trace = [this](std::string_view b) { text.append(b); };
    return o;
  }
  // Counts plain, case-sensitive substrings in the text of both directions, so "250-AUTH" finds a
  // server line and "AUTH PLAIN" a client line. The search resumes one character after each match,
  // so overlapping matches count too.
  size_t Count(std::string_view what) const {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }
};

// An empty security setting must act like "none": both rows expect the plain listener. The
// recorded listener name shows which port really took the message.
TEST(SmtpServer, DeliversOverEverySecurityMode) {
  struct Case {
    const char* port;
    const char* security;
    const char* listener;
  } cases[] = {{"SMTP_PORT", "none", "plain"},
               {"SMTP_PORT", "", "plain"},
               {"SMTP_STARTTLS_PORT", "starttls", "starttls"},
               {"SMTPS_PORT", "tls", "smtps"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listener);
    const std::string rcpt = UniqueRcpt();
    Submission sub = Message(rcpt);
    // Host white space is dropped, also for the certificate check.
    model::ServerConfig server = Server(c.port, c.security);
    server.Host = "  " + server.Host + " ";
    auto reply = Send(Context::Background(), server, sub);
    ASSERT_TRUE(reply) << reply.error().Message();
    // The reply text begins at the enhanced status code, without the three-digit reply code. Only
    // the prefix is compared because the queue id differs from run to run.
    EXPECT_TRUE(reply->starts_with("2.0.0 Ok: queued as ")) << *reply;
    auto rec = RecordFor(rcpt);
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)["listener"], c.listener);
    EXPECT_EQ((*rec)["auth_user"], "alice");
    EXPECT_EQ((*rec)["helo"], "localhost");
    EXPECT_EQ((*rec)["mail_from"], "alice@example.test");
    // Comparing the whole array also shows that an ASCII envelope adds no other MAIL parameter.
    // The declared size is the length of Data as handed to Send, before any transfer encoding.
    EXPECT_EQ((*rec)["mail_options"], nlohmann::json::array({"SIZE=" + std::to_string(sub.Data.size())}));
    EXPECT_EQ(RecordedData(*rec), sub.Data);
  }
}

TEST(SmtpServer, PlainAndLoginMechanisms) {
  // The default picks PLAIN; LOGIN runs through the same client directly.
  Trace plain;
  const std::string rcpt = UniqueRcpt();
  auto reply = Send(Context::Background(), Server("SMTPS_PORT", "tls"), Message(rcpt), plain.Opts());
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(plain.Count("AUTH PLAIN ***\r\n"), 1u);

  const Context ctx;
  const auto carol = Smtp().Password("carol");
  Trace login;
  // Submission has no setting that asks for LOGIN, so this half makes the calls of Send itself, in
  // the same order: dial, authenticate, MAIL, RCPT, DATA, QUIT.
  auto client = Dial(ctx, Server("SMTP_STARTTLS_PORT", "starttls"), login.Opts());
  ASSERT_TRUE(client) << client.error().Message();
  auto sasl = LoginClient("carol", carol);
  ASSERT_TRUE((*client)->Authenticate(ctx, *sasl));
  const std::string rcpt2 = UniqueRcpt();
  ASSERT_TRUE((*client)->Mail(ctx, "carol@example.test", 7, false));
  ASSERT_TRUE((*client)->Rcpt(ctx, rcpt2));
  ASSERT_TRUE((*client)->Data(ctx, "x: y\r\n\r\n"));
  EXPECT_TRUE((*client)->Quit(ctx));
  auto rec = RecordFor(rcpt2);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["auth_user"], "carol");
  // The line ends right after LOGIN, so there is no initial response, and the user name and
  // password follow as two separate answers.
  EXPECT_EQ(login.Count("AUTH LOGIN\r\n"), 1u);
  EXPECT_EQ(login.Count("***\r\n"), 2u);  // the user name and the password
}

TEST(SmtpServer, WrongPassword) {
  Submission sub = Message(UniqueRcpt());
  sub.Password = "wrong";
  auto reply = Send(Context::Background(), Server("SMTP_STARTTLS_PORT", "starttls"), sub);
  ASSERT_FALSE(reply);
  auto me = MailErr(reply.error());
  EXPECT_EQ(me->Code, "authFailed");
  EXPECT_EQ(me->Message, "SMTP login failed for alice — check the password (Gmail/iCloud/Yahoo need an app password)");
  EXPECT_FALSE(me->Retryable);
  // The server's own reply stays reachable inside the classified error, so a caller can still read
  // the numeric code that the user-facing message leaves out.
  ASSERT_TRUE(reply.error().Find<ReplyError>());
  EXPECT_EQ(reply.error().Find<ReplyError>()->Code(), 535);
}

// Send returns at the first refused recipient, even though an earlier one was accepted. Its
// deferred cleanup then just closes the connection, so the trace shows no DATA, RSET or QUIT.
TEST(SmtpServer, RefusedSecondRecipientEndsTheSend) {
  Trace trace;
  Submission sub = Message(UniqueRcpt());
  const std::string refused = "fault-rcpt-550-" + NewUUID() + "@example.test";
  const std::string later = UniqueRcpt("later");
  // The order matters: the accepted address comes first and `later` last, so two RCPT commands and
  // no trace of `later` prove that the loop stopped at the refusal.
  sub.To = {sub.To[0], refused, later};
  auto reply = Send(Context::Background(), Server("SMTP_PORT", "none"), sub, trace.Opts());
  ASSERT_FALSE(reply);
  auto me = MailErr(reply.error());
  EXPECT_EQ(me->Code, "serverRejected");
  // The prefix naming the recipient comes from rcptError, which Send uses for RCPT failures only;
  // other steps report the bare classification.
  EXPECT_EQ(me->Message, "recipient " + refused + " rejected: the server rejected the message (550): Fault injected at rcpt");
  EXPECT_EQ(trace.Count("RCPT TO:"), 2u);
  EXPECT_EQ(trace.Count(later), 0u);
  EXPECT_EQ(trace.Count("DATA"), 0u);
  EXPECT_EQ(trace.Count("RSET"), 0u);
  EXPECT_EQ(trace.Count("QUIT"), 0u);
}

TEST(SmtpServer, RefusalsAfterTheData) {
  // The rows cover three outcomes of a refusal: 554 is permanent, 451 is temporary and so
  // retryable, and 552 is reported as tooLarge, with the reply code left out of the message.
  struct Case {
    const char* action;
    const char* code;
    const char* message;
    bool retryable;
  } cases[] = {
      {"554", "serverRejected", "the server rejected the message (554): Fault injected at data", false},
      {"451", "temporary", "the server asked to try again later (451): Fault injected at data", true},
      {"552", "tooLarge", "the server rejected the message as too large: Fault injected at data", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    Trace trace;
    // The local part of the recipient tells the test server which fault to inject:
    // "fault-data-451-..." makes it answer the message data with 451. The UUID keeps the record
    // lookup unique.
    const std::string rcpt = "fault-data-" + std::string(c.action) + "-" + NewUUID() + "@example.test";
    auto reply = Send(Context::Background(), Server("SMTP_PORT", "none"), Message(rcpt), trace.Opts());
    ASSERT_FALSE(reply);
    auto me = MailErr(reply.error());
    EXPECT_EQ(me->Code, c.code);
    EXPECT_EQ(me->Message, c.message);
    EXPECT_EQ(me->Retryable, c.retryable);
    // One transaction, never retried.
    EXPECT_EQ(trace.Count("MAIL FROM:"), 1u);
    // The default body ends in "Hello.\r\n", where the dot does not follow a line break, so the
    // single match is the end-of-data mark itself.
    EXPECT_EQ(trace.Count("\r\n.\r\n"), 1u);
    EXPECT_FALSE(RecordFor(rcpt));
  }
}

// The reply to the data is waited for up to the data time-out, however
// short the stall limit: a server may check a message for minutes before it
// answers, and a cut then could report as not sent what it accepts.
TEST(SmtpServer, StallAfterTheDataEndsInTheDataTimeout) {
  Options opts;
  opts.data_timeout = 1500ms;
  opts.stall = 200ms;
  opts.stall_interval = 20ms;
  const std::string rcpt = "fault-data-stall-" + NewUUID() + "@example.test";
  auto reply = Send(Context::Background(), Server("SMTP_PORT", "none"), Message(rcpt), opts);
  ASSERT_FALSE(reply);
  auto me = MailErr(reply.error());
  EXPECT_EQ(me->Code, "network");
  // This text tells the two limits apart: a cut by the stall watchdog reads "could not reach the
  // SMTP server: ...", as the next test expects. Seeing the time-out text means the 200 ms stall
  // limit did not end the wait and the 1500 ms data time-out did.
  EXPECT_EQ(me->Message, "the SMTP server did not respond in time");
  EXPECT_TRUE(me->Retryable);
}

// A server gone silent while its reply is due, the connection staying up:
// the stall watchdog cuts it long before the step's time-out (60 s for a
// command), in the middle of a reply too.
TEST(SmtpServer, ServerSilentWhileAReplyIsDueIsCut) {
  struct Case {
    const char* name;
    const char* trigger;  // the proxy holds the connection after it
    size_t pass;          // bytes of the reply passed on first
    std::string rcpt;
  } cases[] = {
      {"in the middle of the EHLO reply", "EHLO", 8, UniqueRcpt()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TcpProxy proxy(Smtp().Get("SMTP_HOST"), static_cast<uint16_t>(Smtp().Port("SMTP_PORT")));
    if (*c.trigger) proxy.holdAfter(c.trigger, c.pass);
    auto server = Server("SMTP_PORT", "none");
    // Only the port changes, so the client talks to the proxy while the proxy talks to the real
    // listener.
    server.Port = proxy.port();
    Options opts;
    opts.stall = 1s;
    opts.stall_interval = 20ms;
    auto t0 = MonoClock::now();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);  // far above the stall time
    auto reply = Send(ctx, server, Message(c.rcpt), opts);
    cancel();
    auto took = MonoClock::now() - t0;
    ASSERT_FALSE(reply);
    // The bound lies below both the 30 s context and the 60 s command time-out, so neither of them
    // can have ended the wait in time; the 1 s stall limit must have.
    EXPECT_LT(took, 20s);
    // Shows that the hold took effect, so the error does not stem from a failure before EHLO.
    if (*c.trigger) EXPECT_EQ(proxy.held(), 1);
    auto me = MailErr(reply.error());
    EXPECT_EQ(me->Code, "network");
    EXPECT_TRUE(me->Message.starts_with("could not reach the SMTP server: ")) << me->Message;
    EXPECT_TRUE(me->Retryable);
    EXPECT_FALSE(RecordFor(c.rcpt));
  }
}

TEST(SmtpServer, CancelDuringTheDataReturnsCancelled) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The pause gives the session time to reach the stalled reply to the data. The stall limit of 90
  // s and the data time-out of 300 s are far longer than 300 ms, so the cancellation is what ends
  // the wait.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(300ms);
    c();
  });
  const std::string rcpt = "fault-data-stall-" + NewUUID() + "@example.test";
  auto reply = Send(ctx, Server("SMTPS_PORT", "tls"), Message(rcpt));
  // Join before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // std::thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(MailErr(reply.error())->Code, "cancelled");
  EXPECT_EQ(MailErr(reply.error())->Message, "cancelled");
}

TEST(SmtpServer, DroppedConnection) {
  const std::string at_data = "fault-data-drop-" + NewUUID() + "@example.test";
  auto reply = Send(Context::Background(), Server("SMTP_PORT", "none"), Message(at_data));
  ASSERT_FALSE(reply);
  // A connection lost after the data is reported as a network error, not as a rejection, since no
  // reply arrived to classify.
  EXPECT_EQ(MailErr(reply.error())->Code, "network");
  EXPECT_TRUE(MailErr(reply.error())->Message.starts_with("could not reach the SMTP server: "))
      << MailErr(reply.error())->Message;

  // At RCPT: a broken connection names no recipient.
  const std::string at_rcpt = "fault-rcpt-drop-" + NewUUID() + "@example.test";
  reply = Send(Context::Background(), Server("SMTPS_PORT", "tls"), Message(at_rcpt));
  ASSERT_FALSE(reply);
  EXPECT_EQ(MailErr(reply.error())->Code, "network");
  EXPECT_EQ(MailErr(reply.error())->Message.find("recipient"), std::string::npos);
}

// A message of `size` bytes in lines of at most 1000 bytes (CRLF included).
std::string MessageOfSize(const std::string& rcpt, size_t size) {
  // `size` must be at least the length of this header; for a smaller value the header is returned
  // as it is, longer than asked for.
  std::string m = "To: " + rcpt + "\r\nSubject: big\r\n\r\n";
  while (m.size() + 1000 <= size) m += std::string(998, 'a') + "\r\n";
  // Fewer than 1000 bytes are left here. With a header of 100 bytes and a size of 2350, two full
  // lines bring the text to 2100, and the remaining 250 become 248 "b" and CRLF.
  if (m.size() < size) {
    size_t left = size - m.size();
    if (left >= 2) m += std::string(left - 2, 'b') + "\r\n";
    else m += "c";  // one byte without a line end; the encoder adds CRLF
  }
  return m;
}

// Tests both sides of the boundary: Send refuses a message only when it is longer than the limit,
// so exactly `limit` bytes must pass and one more must fail.
TEST(SmtpServer, SizeLimit) {
  const auto limit = static_cast<size_t>(std::stoll(Smtp().Get("SMTP_SIZE_LIMIT")));
  const std::string rcpt = UniqueRcpt();
  Submission exact = Message(rcpt, MessageOfSize(rcpt, limit));
  // Guards the premise: if the helper missed the exact size, the rest of the test would not be
  // probing the boundary.
  ASSERT_EQ(exact.Data.size(), limit);
  auto ok = Send(Context::Background(), Server("SMTP_PORT", "none"), exact);
  ASSERT_TRUE(ok) << ok.error().Message();
  auto rec = RecordFor(rcpt);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["size"], limit);

  Trace trace;
  const std::string rcpt2 = UniqueRcpt();
  Submission over = Message(rcpt2, MessageOfSize(rcpt2, limit + 1));
  ASSERT_EQ(over.Data.size(), limit + 1);
  auto refused = Send(Context::Background(), Server("SMTP_PORT", "none"), over, trace.Opts());
  ASSERT_FALSE(refused);
  auto me = MailErr(refused.error());
  EXPECT_EQ(me->Code, "tooLarge");
  // Both numbers look the same because humanSize rounds to one decimal: 5242880 and 5242881 bytes
  // both print as 5.0 MiB.
  EXPECT_EQ(me->Message, "the message (5.0 MiB) exceeds the server limit of 5.0 MiB");
  // Send compares the size after the login and before MAIL, so the trace holds one AUTH and no
  // envelope.
  EXPECT_EQ(trace.Count("MAIL FROM"), 0u);
  EXPECT_EQ(trace.Count("AUTH PLAIN"), 1u);
}

TEST(SmtpServer, MessageDataArrivesIntact) {
  const std::string rcpt = UniqueRcpt();
  // A lone "." line, lines starting with ".", bare LF and a bare CR, a
  // smuggled end of data and no line end at the end.
  const std::string data =
      "Subject: dots\n\nfirst\n.\n..x\r\n.hidden\r\n\r\n.\r\nMAIL FROM:<evil@example.test>\n"
      "bare\rcr\nlast";
  // Each bare LF or bare CR arrives as CRLF, so "bare\rcr\nlast" becomes three lines, and a final
  // CRLF is added. Leading dots come back unchanged because SMTP doubles them in transit and the
  // receiver removes the extra one: "." travels as ".." and "..x" as "...x". The MAIL FROM line
  // therefore stays message text.
  const std::string want =
      "Subject: dots\r\n\r\nfirst\r\n.\r\n..x\r\n.hidden\r\n\r\n.\r\nMAIL FROM:<evil@example.test>\r\n"
      "bare\r\ncr\r\nlast\r\n";
  auto reply = Send(Context::Background(), Server("SMTP_STARTTLS_PORT", "starttls"), Message(rcpt, data));
  ASSERT_TRUE(reply) << reply.error().Message();
  auto rec = RecordFor(rcpt);
  ASSERT_TRUE(rec);
  EXPECT_EQ(RecordedData(*rec), want);
}

// The sender is ASCII here, so this also checks that one non-ASCII recipient is enough: Send sets
// its utf8 flag from every envelope address before it issues MAIL. Finding the record shows that
// the address arrived unchanged.
TEST(SmtpServer, NonAsciiAddressesUseSmtpUtf8) {
  const std::string rcpt = "jürgen-" + NewUUID() + "@exämple.test";
  auto reply = Send(Context::Background(), Server("SMTP_PORT", "none"), Message(rcpt));
  ASSERT_TRUE(reply) << reply.error().Message();
  auto rec = RecordFor(rcpt);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["smtputf8"], true);
}

TEST(SmtpServer, WireDebugMasksCredentials) {
  const std::string user = "carol";
  const std::string password = Smtp().Password("carol");
  std::string plain_ir;
  // The PLAIN response is an empty authorization identity, NUL, the user name, NUL and the
  // password. The NULs are appended as characters because a C string literal would end at the
  // first one.
  plain_ir += '\0';
  plain_ir += user;
  plain_ir += '\0';
  plain_ir += password;
  // These are the forms in which credentials could show up: the raw password, the two LOGIN
  // answers and the PLAIN response. The raw user name is left out because it rightly appears in
  // MAIL FROM.
  const std::string secrets[] = {password, Base64Encode(password), Base64Encode(plain_ir), Base64Encode(user)};

  for (const char* mechanism : {"PLAIN", "LOGIN"}) {
    SCOPED_TRACE(mechanism);
    // The variable is read at each dial, so it has to be set before Dial; changing it later would
    // not affect this client.
    ASSERT_EQ(setenv("ORVESTA_WIRE_DEBUG", "1", 1), 0);
    testing::internal::CaptureStderr();
    const Context ctx;
    const std::string rcpt = UniqueRcpt();
    auto client = Dial(ctx, Server("SMTPS_PORT", "tls"));
    ASSERT_TRUE(client);
    auto sasl = std::string(mechanism) == "PLAIN" ? PlainClient(user, password) : LoginClient(user, password);
    // The steps are chained through `st` instead of asserted one by one, so a failure among them
    // still reaches the code that ends the capture and unsets the variable. The result is asserted
    // after that.
    Status st = (*client)->Authenticate(ctx, *sasl);
    if (st) st = (*client)->Mail(ctx, "carol@example.test", std::nullopt, false);
    if (st) st = (*client)->Rcpt(ctx, rcpt);
    if (st) {
      auto data = (*client)->Data(ctx, "Subject: traced\r\n\r\nbody\r\n");
      // Data returns the reply text rather than a Status, so its error has to be carried over by
      // hand.
      if (!data) st = Fail(data.error());
    }
    (*client)->Close();
    std::string err = testing::internal::GetCapturedStderr();
    unsetenv("ORVESTA_WIRE_DEBUG");
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_NE(err.find("EHLO localhost\r\n"), std::string::npos) << err;
    EXPECT_NE(err.find("AUTH " + std::string(mechanism)), std::string::npos);
    EXPECT_NE(err.find("235 "), std::string::npos);
    EXPECT_NE(err.find("MAIL FROM:<carol@example.test>"), std::string::npos);
    EXPECT_NE(err.find("Subject: traced\r\n\r\nbody\r\n.\r\n"), std::string::npos);
    for (const auto& s : secrets) EXPECT_EQ(err.find(s), std::string::npos) << "leaked " << s << " in\n" << err;
  }

  // Only exactly "1" turns the trace on.
  for (const char* value : {"true", "01", "yes"}) {
    setenv("ORVESTA_WIRE_DEBUG", value, 1);
    testing::internal::CaptureStderr();
    auto reply = Send(Context::Background(), Server("SMTP_PORT", "none"), Message(UniqueRcpt()));
    std::string err = testing::internal::GetCapturedStderr();
    unsetenv("ORVESTA_WIRE_DEBUG");
    // The send must succeed, otherwise a missing EHLO would only mean that no session took place.
    EXPECT_TRUE(reply);
    EXPECT_EQ(err.find("EHLO"), std::string::npos) << value;
  }
}

TEST(SmtpServer, StartTlsIsNeverSkipped) {
  // The plain listener offers no STARTTLS: an error, not a plain session.
  Trace trace;
  // The refusal happens in Dial, before Send gets to Auth, so the password does not leave the
  // process even though the server advertises AUTH.
  auto reply = Send(Context::Background(), Server("SMTP_PORT", "starttls"), Message(UniqueRcpt()), trace.Opts());
  ASSERT_FALSE(reply);
  auto me = MailErr(reply.error());
  EXPECT_EQ(me->Code, "unsupported");
  EXPECT_EQ(me->Message,
            "the SMTP server does not offer STARTTLS; use implicit TLS (port 465) or change the security mode");
  EXPECT_EQ(trace.Count("250-AUTH"), 1u);  // offered in the clear, still not used
  EXPECT_EQ(trace.Count("AUTH PLAIN"), 0u);
  EXPECT_EQ(trace.Count("STARTTLS"), 0u);
  EXPECT_EQ(trace.Count("MAIL"), 0u);
}

TEST(SmtpServer, TlsFailures) {
  // Implicit TLS against a listener that speaks plain text.
  auto reply = Send(Context::Background(), Server("SMTP_PORT", "tls"), Message(UniqueRcpt()));
  ASSERT_FALSE(reply);
  EXPECT_EQ(MailErr(reply.error())->Code, "tls") << MailErr(reply.error())->Message;
  EXPECT_TRUE(MailErr(reply.error())->Message.starts_with("TLS connection to the SMTP server failed: "));

  // A certificate from an authority this process does not trust.
  const std::string ca = std::getenv("SSL_CERT_FILE") ? std::getenv("SSL_CERT_FILE") : "";
  setenv("SSL_CERT_FILE", "/nonexistent-ca.pem", 1);
  setenv("SSL_CERT_DIR", "/nonexistent-ca-dir", 1);
  for (const char* mode : {"tls", "starttls"}) {
    SCOPED_TRACE(mode);
    auto r = Send(Context::Background(),
                  Server(std::string(mode) == "tls" ? "SMTPS_PORT" : "SMTP_STARTTLS_PORT", mode),
                  Message(UniqueRcpt()));
    ASSERT_FALSE(r);
    auto me = MailErr(r.error());
    EXPECT_EQ(me->Code, "tls");
    // The "x509:" text shows that certificate verification failed, not some other part of the
    // handshake. Both modes must verify, so STARTTLS is no weaker than implicit TLS.
    EXPECT_NE(me->Message.find("x509:"), std::string::npos) << me->Message;
  }
  setenv("SSL_CERT_FILE", ca.c_str(), 1);
  unsetenv("SSL_CERT_DIR");
}

TEST(SmtpServer, AuthErrors) {
  const Context ctx;
  auto client = Dial(ctx, Server("SMTP_PORT", "none"));
  ASSERT_TRUE(client);
  // A source that always yields a token, so the second case gets past the missing-source check and
  // fails on what the server offers.
  struct Tokens : model::TokenSource {
    Result<std::string> Token(const Context&) override { return std::string("token"); }
  } tokens;
  // The first two rows also fix the order of the checks: this server does not offer XOAUTH2 in
  // either case, yet without a token source the missing source is what gets reported.
  struct Case {
    const char* method;
    model::TokenSource* tokens;
    const char* code;
    const char* message;
    const char* field;
  } cases[] = {
      {"xoauth2", nullptr, "unsupported", "OAuth2 (XOAUTH2) accounts need a token source; none is configured", ""},
      {"xoauth2", &tokens, "unsupported", "the SMTP server does not offer XOAUTH2 (offers: LOGIN PLAIN)", ""},
      {"kerberos", nullptr, "invalidInput", "unknown auth method \"kerberos\"", "auth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto st = Auth(ctx, client->get(), c.method, "alice", "", c.tokens);
    ASSERT_FALSE(st);
    auto me = MailErr(st.error());
    EXPECT_EQ(me->Code, c.code);
    EXPECT_EQ(me->Message, c.message);
    EXPECT_EQ(me->Field, c.field);
    EXPECT_FALSE(me->Retryable);
  }
  // The client is still usable after refusals made before any AUTH.
  EXPECT_TRUE(Auth(ctx, client->get(), "password", "alice", Smtp().Password("alice"), nullptr));

  // A null client must give an "internal" error instead of being dereferenced.
  auto nil = Auth(ctx, nullptr, "password", "alice", "x", nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(MailErr(nil.error())->Code, "internal");
  EXPECT_EQ(MailErr(nil.error())->Message, "smtpx: nil client");
}

// A listener of our own that must never see a connection.
class Untouched {
 public:
  Untouched() {
    // Non-blocking, so that accept in Connected returns at once when nothing is waiting instead of
    // hanging the test.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Nothing has to accept while a test runs: the kernel completes connections into the backlog,
    // where Connected finds them afterwards.
    EXPECT_EQ(::listen(fd_, 4), 0);
    // The port was left at zero in bind, so the kernel picked a free one; getsockname reads back
    // which.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Untouched() { ::close(fd_); }
  int Port() const { return port_; }
  // Takes one waiting connection off the queue and closes it, so a second call does not report the
  // same connection again.
  bool Connected() const {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c >= 0;
  }

 private:
  int fd_;
  int port_;
};

TEST(SmtpServer, InputCheckedBeforeConnecting) {
  Untouched listener;
  auto server = [&](std::string host, int64_t port, std::string security) {
    model::ServerConfig s;
    s.Host = std::move(host);
    s.Port = port;
    s.Security = std::move(security);
    return s;
  };
  Submission ok = Message(UniqueRcpt());
  Submission none = ok;
  none.To.clear();
  Submission cr = ok;
  // Written into RCPT TO:<...> unchecked, this address would close the bracket and start a second
  // RCPT command on a line of its own.
  cr.To.push_back("bob@example.test>\r\nRCPT TO:<eve@example.test");
  Submission lf = ok;
  lf.From = "alice@example.test\nDATA";
  // Some rows break two rules to fix the order of the checks: "no recipients" also has a bogus
  // security mode, and "empty host" also has port 0. The last two security rows show that "ssl" is
  // no alias and that the mode is case-sensitive.
  struct Case {
    const char* name;
    model::ServerConfig server;
    // A reference, so the submissions declared above must outlive the table.
    const Submission& sub;
    const char* code;
    const char* message;
    const char* field;
  } cases[] = {
      {"no recipients", server("127.0.0.1", listener.Port(), "bogus"), none, "invalidInput", "no recipients", "to"},
      {"empty host", server(" \t", 0, "tls"), ok, "invalidInput", "SMTP host is empty", "smtp.host"},
      {"port 0", server("127.0.0.1", 0, "tls"), ok, "invalidInput", "SMTP port must be between 1 and 65535",
       "smtp.port"},
      {"port 65536", server("127.0.0.1", 65536, "tls"), ok, "invalidInput", "SMTP port must be between 1 and 65535",
       "smtp.port"},
      {"security ssl", server("127.0.0.1", listener.Port(), "ssl"), ok, "invalidInput",
       "unknown SMTP security \"ssl\"", "smtp.security"},
      {"security TLS", server("127.0.0.1", listener.Port(), "TLS"), ok, "invalidInput",
       "unknown SMTP security \"TLS\"", "smtp.security"},
      {"CR LF in a recipient", server("127.0.0.1", listener.Port(), "none"), cr, "invalidInput",
       "an address contains a line break", ""},
      {"LF in the sender", server("127.0.0.1", listener.Port(), "none"), lf, "invalidInput",
       "an address contains a line break", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = Send(Context::Background(), c.server, c.sub);
    ASSERT_FALSE(reply);
    auto me = MailErr(reply.error());
    EXPECT_EQ(me->Code, c.code);
    EXPECT_EQ(me->Message, c.message);
    EXPECT_EQ(me->Field, c.field);
  }
  // The recipient, security and line-break rows point at this listener's port, so a connection
  // made before their checks would be waiting in its backlog.
  EXPECT_FALSE(listener.Connected());
}

TEST(SmtpServer, ConnectFailures) {
  int port = 0;
  {
    // Borrowing a port from the kernel and closing the listener gives an address where nothing
    // listens, so the connect is refused quickly instead of running into the connect time-out.
    Untouched closed;  // a port that is free once this scope ends
    port = closed.Port();
  }
  model::ServerConfig s;
  s.Host = "127.0.0.1";
  s.Port = port;
  s.Security = "none";
  auto reply = Send(Context::Background(), s, Message(UniqueRcpt()));
  ASSERT_FALSE(reply);
  EXPECT_EQ(MailErr(reply.error())->Code, "network");
  EXPECT_TRUE(MailErr(reply.error())->Message.starts_with("could not reach the SMTP server: dial "))
      << MailErr(reply.error())->Message;

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the dial starts: the server is reachable, so the error must come from the
  // context and read "cancelled", not "network".
  cancel();
  auto dialed = Dial(ctx, Server("SMTP_PORT", "none"));
  ASSERT_FALSE(dialed);
  EXPECT_EQ(MailErr(dialed.error())->Code, "cancelled");
}

}  // namespace
}  // namespace orvesta::smtpx
