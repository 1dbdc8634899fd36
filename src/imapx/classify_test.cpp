// Classification of IMAP errors into MailErrors, and the dead-connection test.
#include "imapx/classify.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "imapx/client.h"
#include "imapx/errors.h"
#include "model/errors.h"
#include "net/errors.h"

namespace orvesta::imapx {
namespace {

// A listed login code brings the app password hint; a match on the wording alone brings the
// shorter kAuthText.
const std::string kAuthHint =
    "IMAP login failed \xE2\x80\x94 check the user name and password (Gmail/iCloud/Yahoo need an app password): ";
const std::string kAuthText = "IMAP login failed \xE2\x80\x94 check the user name and password: ";

// Builds a refusal with an empty code argument and the fixed command name "CMD", since the
// expected messages depend on neither.
Error Refusal(RespStatus st, std::string code, std::string text) {
  return Error(std::make_shared<ImapError>(st, std::move(code), "", std::move(text), "CMD"));
}

// Walks the branches of the refusal rules one row at a time: listed codes, then login wording,
// then BAD wording, then the fallback. Rows that share a text but differ in status or code pin
// down the order of the checks, as "MOVE not supported" does with NO and with BAD.
TEST(Classify, ServerRefusals) {
  constexpr auto NO = RespStatus::No;
  constexpr auto BAD = RespStatus::Bad;
  struct Case {
    RespStatus st;
    const char* code;
    const char* text;
    const char* want_code;
    std::string want_msg;
  } cases[] = {
      {NO, "INUSE", "Mailbox is locked", "temporary", "the server is temporarily unavailable: Mailbox is locked"},
      {NO, "UNAVAILABLE", " try later  ", "temporary", "the server is temporarily unavailable: try later"},
      // A passing server-side fault (Dovecot's lock time-out) is worth a retry.
      {NO, "SERVERBUG", "Internal error occurred. Refer to server log", "temporary",
       "the server is temporarily unavailable: Internal error occurred. Refer to server log"},
      {NO, "EXPIRED", "Password expired", "authFailed", kAuthHint + "Password expired"},
      {NO, "AUTHORIZATIONFAILED", "no", "authFailed", kAuthHint + "no"},
      {NO, "AUTHENTICATIONFAILED", "Authentication failed.", "authFailed", kAuthHint + "Authentication failed."},
      {NO, "TRYCREATE", "Mailbox doesn't exist: X", "notFound",
       "the mailbox does not exist on the server: Mailbox doesn't exist: X"},
      {NO, "NONEXISTENT", "gone", "notFound", "the mailbox does not exist on the server: gone"},
      {NO, "PRIVACYREQUIRED", "Use TLS", "unsupported", "the server requires an encrypted connection: Use TLS"},
      // The code wins over the text.
      {NO, "TRYCREATE", "password", "notFound", "the mailbox does not exist on the server: password"},
      // Texts without a listed code, in any case, also outside a login.
      {NO, "", "  LOGIN FAILED for you ", "authFailed", kAuthText + "LOGIN FAILED for you"},
      {NO, "", "Authentication required", "authFailed", kAuthText + "Authentication required"},
      {NO, "", "bad Credentials", "authFailed", kAuthText + "bad Credentials"},
      {NO, "", "Invalid login", "authFailed", kAuthText + "Invalid login"},
      {BAD, "CLIENTBUG", "your PASSWORD", "authFailed", kAuthText + "your PASSWORD"},
      {BAD, "", "Unknown command FOO", "unsupported", "the server does not support this command: Unknown command FOO"},
      {BAD, "", "MOVE not supported", "unsupported", "the server does not support this command: MOVE not supported"},
      {BAD, "", "Unsupported thing", "unsupported", "the server does not support this command: Unsupported thing"},
      {NO, "", "MOVE not supported", "serverRejected", "the IMAP server rejected the command: MOVE not supported"},
      {NO, "NOPERM", "Permission denied", "serverRejected", "the IMAP server rejected the command: Permission denied"},
      // Without text: the refusal's own text form.
      {NO, "CANNOT", "", "serverRejected", "the IMAP server rejected the command: imap: NO [CANNOT] <unknown>"},
      {BAD, "", "", "serverRejected", "the IMAP server rejected the command: imap: BAD <unknown>"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.code) + " / " + tc.text);
    // The prefix puts the refusal one level down, so the row also shows that Classify searches the
    // chain. No expected message contains "syncer: select", because the message is built from the
    // refusal's text.
    Error in = Prefix("syncer: select", Refusal(tc.st, tc.code, tc.text));
    auto me = model::AsMailError(Classify(in));
    ASSERT_TRUE(me);
    EXPECT_EQ(me->Code, tc.want_code);
    EXPECT_EQ(me->Message, tc.want_msg);
    // None of these rows gives "network", so "temporary" is the one retryable code here.
    EXPECT_EQ(me->Retryable, me->Code == "temporary");
    // The cause is the whole prefixed error, not the refusal inside it, so the context added on
    // the way up is kept.
    EXPECT_EQ(me->Cause, in);
    // A refusal proves that the server answered. With a null client the error alone decides, and
    // it must leave the connection alive.
    EXPECT_FALSE(IsDead(nullptr, in));
  }
}

// Covers the errors that are not refusals, both as typed errors and as plain text, because
// Classify falls back to wording when no type matches.
TEST(Classify, OtherErrors) {
  struct Case {
    const char* name;
    Error err;
    const char* want_code;
    std::string want_msg;
    // Kept apart from the code, since the two can differ: the deadline row is "network" and still
    // not dead, as a late answer does not prove that the connection is lost.
    bool dead;
  } cases[] = {
      {"unsupported", Prefix("login", NewUnsupported("no way")), "unsupported", "no way", false},
      {"cancelled", Prefix("fetch", Canceled()), "cancelled", "cancelled", false},
      {"deadline", DeadlineExceeded(), "network", "the IMAP server did not respond in time", false},
      {"xoauth2", NewErr("xoauth2: {\"status\":\"401\"}"), "authFailed",
       "IMAP OAuth2 login was rejected \xE2\x80\x94 the access token may have expired: {\"status\":\"401\"}", false},
      {"tls verify", net::NewTlsErr("failed to verify certificate: x509: unable to get local issuer certificate", 20),
       "tls",
       "TLS connection to the IMAP server failed: tls: failed to verify certificate: x509: unable to get local "
       "issuer certificate",
       false},
      {"tls text", NewErr("remote error: tls: handshake failure"), "tls",
       "TLS connection to the IMAP server failed: remote error: tls: handshake failure", false},
      {"x509 text", NewErr("x509: certificate has expired"), "tls",
       "TLS connection to the IMAP server failed: x509: certificate has expired", false},
      {"eof", Prefix("imap: wait", net::EofErr()), "network", "lost the connection to the IMAP server: imap: wait: EOF",
       true},
      {"closed", net::ClosedErr(), "network",
       "lost the connection to the IMAP server: use of closed network connection", true},
      {"refused", net::NewNetErr(net::NetErrKind::Io, "dial 127.0.0.1:1", ECONNREFUSED), "network",
       "lost the connection to the IMAP server: dial 127.0.0.1:1: Connection refused", true},
      {"reset text", NewErr("read: connection reset by peer"), "network",
       "lost the connection to the IMAP server: read: connection reset by peer", true},
      {"pipe text", NewErr("write: broken pipe"), "network", "lost the connection to the IMAP server: write: broken pipe",
       true},
      {"greeting text", NewErr("imap: connection lost before greeting"), "network",
       "lost the connection to the IMAP server: imap: connection lost before greeting", true},
      {"ends with EOF", NewErr("unexpected EOF"), "network", "lost the connection to the IMAP server: unexpected EOF",
       true},
      {"reader", NewProtocolErr("bad line"), "network",
       "lost the connection to the IMAP server: imap: response reader: bad line", true},
      {"other", NewErr("imapx: STATUS returned no MESSAGES count"), "internal",
       "imapx: STATUS returned no MESSAGES count", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto me = model::AsMailError(Classify(tc.err));
    ASSERT_TRUE(me);
    EXPECT_EQ(me->Code, tc.want_code);
    EXPECT_EQ(me->Message, tc.want_msg);
    // None of these rows gives "temporary", so here retryable means "network" and nothing else.
    EXPECT_EQ(me->Retryable, me->Code == "network");
    EXPECT_EQ(me->Cause, tc.err);
    EXPECT_EQ(IsDead(nullptr, tc.err), tc.dead);
  }
  // No error stays no error, and without a client to ask it does not count as a dead connection.
  EXPECT_FALSE(Classify(Error()));
  EXPECT_FALSE(IsDead(nullptr, Error()));
}

// A MailError met further down the chain must come back as the same record, and IsDead must look
// through it to its cause.
TEST(Classify, MailErrorsComeBackUnchanged) {
  // The engine's dial errors: a MailError over a network error.
  Error net = net::NewNetErr(net::NetErrKind::Io, "dial 10.0.0.1:993", ECONNREFUSED);
  Error dial = model::Wrap(net, model::CodeOffline, "could not reach the server");
  auto rec = model::AsMailError(dial);
  // Set through rec after wrapping, so finding "acc-1" in the result shows that the record itself
  // came back and not a rebuilt one.
  rec->AccountID = "acc-1";
  Error out = Classify(Prefix("engine: connect", dial));
  // Compares the records by identity; equal fields in a copy would not pass.
  EXPECT_EQ(model::AsMailError(out), rec);
  EXPECT_EQ(model::AsMailError(out)->AccountID, "acc-1");
  EXPECT_TRUE(IsDead(nullptr, dial));  // through its cause
  // The cause is a refusal, so the wrapped error is as harmless to the connection as the bare one.
  EXPECT_FALSE(IsDead(nullptr, model::Wrap(Refusal(RespStatus::No, "", "x"), model::CodeServerRejected, "x")));
  EXPECT_FALSE(IsDead(nullptr, model::Wrap(Canceled(), model::CodeCancelled, "cancelled")));
  // Without a cause, its own text decides.
  EXPECT_TRUE(IsDead(nullptr, model::NewError(model::CodeNetwork, "lost the connection to the IMAP server: EOF")));
  EXPECT_FALSE(IsDead(nullptr, model::NewError(model::CodeInternal, "boom")));
}

// Every layer names the account on its errors through WithAccount: the
// user sees the classified record with the account filled in, and the
// record found in the chain, which other threads may hold, stays as it was.
TEST(Classify, WithAccountStampsACopy) {
  // One record has no account and the other already names "b2", which gives the two cases of
  // stamping: fill in, or leave alone.
  Error shared = model::NewError(model::CodeServerRejected, "refused");
  Error owned = model::NewError(model::CodeNetwork, "down");
  model::AsMailError(owned)->AccountID = "b2";
  struct Case {
    Error in;
    std::string account, code, msg, want_account;
  } cases[] = {
      {shared, "a1", "serverRejected", "refused", "a1"},
      {Prefix("while moving", shared), "a1", "serverRejected", "refused", "a1"},
      {owned, "a1", "network", "down", "b2"},
      {NewErr("disk on fire"), "a1", "internal", "disk on fire", "a1"},
      {Refusal(RespStatus::No, "TRYCREATE", "gone"), "a1", "notFound", "the mailbox does not exist on the server: gone",
       "a1"},
      {Canceled(), "a1", "cancelled", "cancelled", "a1"},
      {shared, "", "serverRejected", "refused", ""},
      // An id too long to name an account is refused, never echoed.
      {shared, std::string(model::kMaxAccountIDBytes + 1, 'x'), "invalidInput",
       "the account id is longer than 256 bytes", ""},
  };
  // Three rows with account "a1" or none use the shared record in turn. If a stamp leaked into it,
  // the later row with an empty account would show "a1" instead of nothing.
  for (const auto& c : cases) {
    auto out = model::AsMailError(WithAccount(c.in, c.account));
    ASSERT_TRUE(out) << c.in.Message();
    EXPECT_EQ(out->Code, c.code) << c.in.Message();
    EXPECT_EQ(out->Message, c.msg);
    EXPECT_EQ(out->AccountID, c.want_account) << c.in.Message();
    // For inputs that hold no MailError the right side is null, so the check has force for the
    // shared and owned rows.
    EXPECT_NE(out, model::AsMailError(c.in)) << "a record of the chain came back";
  }
  EXPECT_TRUE(model::AsMailError(shared)->AccountID.empty()) << "the shared record was changed";
  EXPECT_EQ(model::AsMailError(owned)->AccountID, "b2");
  EXPECT_FALSE(WithAccount(Error(), "a1"));
}

// Checks who decides when an operation fails after its context ended: the context for plain
// errors, the error itself for refusals and MailErrors.
TEST(Classify, ContextSpeaksFirst) {
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::nanoseconds(1));
  // Waiting here makes sure the one-nanosecond deadline has passed before classifyCtx looks at the
  // context.
  ctx.Wait();
  Error op = net::ClosedErr();
  auto me = model::AsMailError(classifyCtx(ctx, op));
  ASSERT_TRUE(me);
  EXPECT_EQ(me->Code, "network");
  // The code alone would prove little, because a closed connection is "network" too. This message
  // can come only from the deadline.
  EXPECT_EQ(me->Message, "the IMAP server did not respond in time");
  EXPECT_TRUE(me->Cause.Is(DeadlineExceeded()));
  // Both errors must be found in the joined cause, so that the operation's own failure is not lost
  // for diagnosis.
  EXPECT_TRUE(me->Cause.Is(op));

  auto [cctx, ccancel] = WithCancel(Context());
  ccancel();
  // The same operation error now gives "cancelled", which shows that the kind of context end picks
  // the code.
  EXPECT_EQ(model::AsMailError(classifyCtx(cctx, op))->Code, "cancelled");
  // A server reply speaks for itself, and so does a MailError.
  EXPECT_EQ(model::AsMailError(classifyCtx(cctx, Refusal(RespStatus::No, "TRYCREATE", "x")))->Code, "notFound");
  Error mine = model::NewError(model::CodeAuthFailed, "nope");
  EXPECT_EQ(classifyCtx(cctx, mine), mine);
  // A live context changes nothing.
  EXPECT_EQ(model::AsMailError(classifyCtx(Context(), op))->Code, "network");
  // An ended context does not turn a success into a failure.
  EXPECT_FALSE(classifyCtx(cctx, Error()));
}

// Shows that the state of the client outranks the error handed to IsDead.
TEST(Classify, ClientThatLoggedOutIsDead) {
  int sv[2];
  // A socket pair gives the client a real descriptor without a network. Nothing is ever sent on
  // it, and no greeting is read.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // The client's socket takes over sv[0], so the test closes only sv[1] by hand.
  Client c(std::make_unique<net::Conn>(std::make_shared<net::Socket>(sv[0])));
  // A client that was just made is not in the Logout state, so a null error leaves it alive.
  EXPECT_FALSE(IsDead(&c, Error()));
  EXPECT_FALSE(IsDead(&c, Refusal(RespStatus::No, "", "x")));
  // Abort sets the Logout state, and that is what the next two checks see.
  c.Abort();
  EXPECT_TRUE(IsDead(&c, Error()));
  // The same kind of refusal left the client alive a moment ago; now the state is checked before
  // the error is looked at.
  EXPECT_TRUE(IsDead(&c, Refusal(RespStatus::No, "", "x")));
  ::close(sv[1]);
}

}  // namespace
}  // namespace orvesta::imapx
