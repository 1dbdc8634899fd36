/*
 * Checks how SMTP failures turn into MailErrors, without a server or a connection: the errors are
 * built in memory, from reply texts or from error constructors. They then go through Classify,
 * classifyCtx or rcptError, and ExpectMail compares the code, message and retry flag of the
 * result. Messages are compared whole, so a change of wording in the classification has to be made
 * here too. The tests share no mutable state and can run in any order.
 */
#include "smtpx/classify.h"

#include <gtest/gtest.h>

#include "model/errors.h"
#include "net/errors.h"

namespace orvesta::smtpx {
namespace {

// The text must be a complete reply with its line ends. It goes through ParseReply and FromReply,
// the conversion Client uses for unexpected codes, so the cases also depend on how a reply is
// split into codes and words.
Error ReplyErr(std::string_view text) {
  auto r = ParseReply(text);
  EXPECT_TRUE(r) << text;
  return ReplyError::FromReply(*r);
}

struct Want {
  std::string code;
  std::string message;
  bool retryable;
};

// A missing MailError ends this helper at the ASSERT, but the calling test goes on to its next
// case. The Cause is not compared here; tests that care about it look at it themselves.
void ExpectMail(const Error& got, const Want& want) {
  auto me = model::AsMailError(got);
  ASSERT_TRUE(me) << got.Message();
  EXPECT_EQ(me->Code, want.code);
  EXPECT_EQ(me->Message, want.message);
  EXPECT_EQ(me->Retryable, want.retryable);
}

// The wording without an account name, since Classify sees only the error. Auth in dial.cpp puts
// the user name in.
const char kLogin[] = "SMTP login failed — check the password (Gmail/iCloud/Yahoo need an app password)";

TEST(Classify, Replies) {
  struct Case {
    std::string reply;
    Want want;
  } cases[] = {
      {"535 5.7.8 Authentication credentials invalid\r\n", {"authFailed", kLogin, false}},
      {"534 5.7.9 Please log in with your web browser\r\n", {"authFailed", kLogin, false}},
      {"500 5.7.8 x\r\n", {"authFailed", kLogin, false}},
      {"550 5.3.4 Message too big\r\n", {"tooLarge", "the server rejected the message as too large: Message too big", false}},
      {"452 4.3.4 too big for now\r\n", {"tooLarge", "the server rejected the message as too large: too big for now", false}},
      {"552 Too much mail data\r\n", {"tooLarge", "the server rejected the message as too large: Too much mail data", false}},
      {"552 5.2.2 Mailbox full\r\n", {"serverRejected", "the server rejected the message (552): Mailbox full", false}},
      {"451 4.3.0 Try later\r\n", {"temporary", "the server asked to try again later (451): Try later", true}},
      {"421 closing\r\n", {"temporary", "the server asked to try again later (421): closing", true}},
      {"554 5.7.1 Relay denied\r\n", {"serverRejected", "the server rejected the message (554): Relay denied", false}},
      {"250 2.0.0 Ok\r\n", {"serverRejected", "unexpected SMTP reply (250): Ok", false}},
      {"550 5.1.1   \r\n", {"serverRejected", "the server rejected the message (550): SMTP error 550", false}},
      {"550-first\r\n550 second \r\n", {"serverRejected", "the server rejected the message (550): first\nsecond", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Error e = ReplyErr(c.reply);
    // The prefix puts the reply one level down the chain, so Classify has to search for it. No
    // expected message contains "smtpx: data": the wording comes from the reply alone.
    Error got = Classify(Prefix("smtpx: data", e));
    ExpectMail(got, c.want);
    // The reply stays reachable below the classification.
    EXPECT_TRUE(got.Find<ReplyError>());
  }
}

// Failures that carry no usable server reply, told apart by kind or by text. "x509:" in a plain
// error is enough for the tls code. A NetError of kind Limit must stay internal: as a network
// error it would be marked retryable, though the cause is an overlong line and not a lost
// connection.
TEST(Classify, KindsAndTexts) {
  struct Case {
    const char* name;
    Error err;
    Want want;
  } cases[] = {
      {"canceled", Prefix("read", Canceled()), {"cancelled", "cancelled", false}},
      {"deadline", DeadlineExceeded(), {"network", "the SMTP server did not respond in time", true}},
      {"xoauth2", NewErr("xoauth2: {\"status\":\"401\"}"),
       {"authFailed", "SMTP OAuth2 login was rejected — the access token may have expired: {\"status\":\"401\"}", false}},
      {"tls verify", net::NewTlsErr("failed to verify certificate: x509: unable to get local issuer certificate", 20),
       {"tls", "TLS connection to the SMTP server failed: tls: failed to verify certificate: x509: unable to get local "
               "issuer certificate", false}},
      {"tls by text", NewErr("handshake: x509: bad cert"),
       {"tls", "TLS connection to the SMTP server failed: handshake: x509: bad cert", false}},
      {"eof", net::EofErr(), {"network", "could not reach the SMTP server: EOF", true}},
      {"closed", net::ClosedErr(), {"network", "could not reach the SMTP server: use of closed network connection", true}},
      {"refused", net::NewNetErr(net::NetErrKind::Io, "dial 127.0.0.1:1", ECONNREFUSED),
       {"network", "could not reach the SMTP server: dial 127.0.0.1:1: Connection refused", true}},
      {"timeout", net::NewNetErr(net::NetErrKind::Timeout, "read 127.0.0.1:25"),
       {"network", "could not reach the SMTP server: read 127.0.0.1:25: i/o timeout", true}},
      {"starttls", NewErr("smtpx: the server doesn't support STARTTLS"),
       {"unsupported",
        "the SMTP server does not offer STARTTLS; use implicit TLS (port 465) or change the security mode", false}},
      {"line break", NewErr("smtpx: an address must not contain CR or LF"),
       {"invalidInput", "an address contains a line break", false}},
      {"smtputf8", NewErr("smtpx: the server does not support SMTPUTF8"),
       {"unsupported", "the SMTP server does not accept non-ASCII addresses (SMTPUTF8)", false}},
      {"limit is no network error", net::NewNetErr(net::NetErrKind::Limit, "read line", 0, "too long"),
       {"internal", "read line: too long", false}},
      {"unreadable reply", BadReply("malformed reply line {}", "\"hello\""),
       {"serverRejected", "the SMTP server sent a reply that cannot be read: malformed reply line \"hello\"", false}},
      {"other", NewErr("smtpx: nil client"), {"internal", "smtpx: nil client", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error got = Classify(c.err);
    ExpectMail(got, c.want);
    // The cause has to be the error passed in, with its prefixes, because the short message may
    // drop them: "cancelled" no longer says that a read was under way.
    EXPECT_TRUE(model::AsMailError(got)->Cause == c.err);
  }
}

TEST(Classify, NothingAndMailErrors) {
  EXPECT_FALSE(Classify(Error()));
  EXPECT_FALSE(classifyCtx(Context::Background(), Error()));
  Error mine = model::NewError(model::CodeNotFound, "folder not found");
  Error wrapped = Prefix("smtpx: x", mine);
  Error got = Classify(wrapped);
  // Comparing nodes and not texts proves that the existing record is handed back, without a second
  // MailError around it and without the "smtpx: x" prefix.
  EXPECT_EQ(got.Node(), mine.Node());
}

// Aborting a connection when its context ends surfaces as a closed connection or EOF. Reported as
// such, a cancellation by the user would look like a retryable network failure.
TEST(Classify, EndedContextSpeaksFirst) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Error got = classifyCtx(ctx, net::ClosedErr());
  ExpectMail(got, {"cancelled", "cancelled", false});
  auto cause = model::AsMailError(got)->Cause;
  // The context's text comes first and the operation's after it, while Is still finds the context
  // error in the combined cause.
  EXPECT_EQ(cause.Message(), "context canceled: use of closed network connection");
  EXPECT_TRUE(cause.Is(Canceled()));

  auto [dctx, dcancel] = WithTimeout(Context::Background(), std::chrono::nanoseconds(1));
  ScopedCancel guard(dcancel);
  // Waits until the deadline has really passed. With a context still alive, the EOF would be
  // classified as "could not reach the SMTP server".
  dctx.Wait();
  got = classifyCtx(dctx, net::EofErr());
  ExpectMail(got, {"network", "the SMTP server did not respond in time", true});
  EXPECT_EQ(model::AsMailError(got)->Cause.Message(), "context deadline exceeded: EOF");
  EXPECT_TRUE(model::AsMailError(got)->Cause.Is(DeadlineExceeded()));

  // A server's refusal is still the server's, even after the end.
  ExpectMail(classifyCtx(ctx, ReplyErr("451 4.3.0 later\r\n")),
             {"temporary", "the server asked to try again later (451): later", true});
  // While the context lives, the error is classified as it is.
  ExpectMail(classifyCtx(Context::Background(), net::EofErr()),
             {"network", "could not reach the SMTP server: EOF", true});
}

// Only a refusal by the server names the recipient; a broken connection, a TLS failure or a
// cancellation says nothing about the address and keeps its plain message. A bare 552 differs from
// Classify here: it gives serverRejected and not tooLarge, as no message data has been sent at
// RCPT. With 5.3.4 it is still tooLarge.
TEST(Classify, RefusedRecipient) {
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  const Context live;
  struct Case {
    const char* name;
    // A reference, so both contexts are declared before the table and outlive it.
    const Context& ctx;
    Error err;
    Want want;
  } cases[] = {
      {"550", live, ReplyErr("550 5.1.1 No such user\r\n"),
       {"serverRejected", "recipient bob@example.com rejected: the server rejected the message (550): No such user",
        false}},
      {"mailbox full", live, ReplyErr("552 5.2.2 Mailbox full\r\n"),
       {"serverRejected", "recipient bob@example.com rejected: the server refused it (552): Mailbox full", false}},
      {"552 without code", live, ReplyErr("552 too many recipients\r\n"),
       {"serverRejected", "recipient bob@example.com rejected: the server refused it (552): too many recipients",
        false}},
      {"too large", live, ReplyErr("552 5.3.4 Message too big\r\n"),
       {"tooLarge", "recipient bob@example.com rejected: the server rejected the message as too large: Message too big",
        false}},
      {"temporary", live, ReplyErr("450 4.2.1 greylisted\r\n"),
       {"temporary", "recipient bob@example.com rejected: the server asked to try again later (450): greylisted",
        true}},
      {"broken connection", live, net::EofErr(), {"network", "could not reach the SMTP server: EOF", true}},
      {"tls", live, net::NewTlsErr("bad record mac"),
       {"tls", "TLS connection to the SMTP server failed: tls: bad record mac", false}},
      {"cancelled", ended, net::ClosedErr(), {"cancelled", "cancelled", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectMail(rcptError(c.ctx, "bob@example.com", c.err), c.want);
  }
}

// Errors can share one MailError record. Adding the recipient must therefore work on a copy, or
// the caller's own error would change its message as well.
TEST(Classify, RefusedRecipientLeavesASharedRecordAlone) {
  Error mine = model::NewError(model::CodeTemporary, "busy");
  Error got = rcptError(Context::Background(), "a@b", mine);
  EXPECT_EQ(model::AsMailError(got)->Message, "recipient a@b rejected: busy");
  EXPECT_EQ(model::AsMailError(mine)->Message, "busy");
}

// TLS failures are found by kind or by text such as "tls:" inside a message; "STARTTLS refused"
// must not match, as it names the command and not a failed handshake. Network failures go by kind:
// the words "connection reset by peer" in a plain error are not enough.
TEST(Classify, TlsAndNetworkTests) {
  EXPECT_TRUE(isTLSError(Prefix("dial", net::NewTlsErr("alert"))));
  EXPECT_TRUE(isTLSError(NewErr("remote error: tls: handshake failure")));
  EXPECT_FALSE(isTLSError(NewErr("STARTTLS refused")));
  EXPECT_TRUE(isNetworkError(Prefix("rcpt", net::EofErr())));
  EXPECT_FALSE(isNetworkError(NewErr("connection reset by peer")));
}

}  // namespace
}  // namespace orvesta::smtpx
