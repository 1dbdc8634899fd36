/*
 * Turns the errors of an IMAP exchange into MailErrors with a code and a readable message, and
 * judges whether the connection behind them is gone. Classify goes from firm evidence to weak: a
 * MailError already in the chain, then typed errors, then the "xoauth2:" prefix, then TLS and
 * network signs, and "internal" when nothing matched. WithAccount and classifyCtx build on
 * Classify, while IsDead and Classify share isNetworkError. No state is kept between calls.
 */
#include "imapx/classify.h"

#include <cerrno>
#include <string_view>

#include "base/text.h"
#include "imapx/client.h"
#include "imapx/errors.h"
#include "net/errors.h"

namespace orvesta::imapx {

namespace {

using model::ErrorCode;

constexpr char kAppPasswordHint[] =
    "IMAP login failed \xE2\x80\x94 check the user name and password (Gmail/iCloud/Yahoo need an app password): ";
constexpr char kUnavailable[] = "the server is temporarily unavailable: ";
constexpr char kNoMailbox[] = "the mailbox does not exist on the server: ";

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool IsCtxErr(const Error& e) { return e.Is(Canceled()) || e.Is(DeadlineExceeded()); }

// A server refusal (tagged NO or BAD), by its response code, then its text.
Error ClassifyIMAP(const Error& err, const ImapError& ie) {
  // The trimmed text goes into the message as the server spelled it; the lower-cased copy serves
  // matching alone.
  const std::string t(TrimSpace(ie.Text()));
  const std::string l = ToLower(t);
  const std::string& code = ie.Code();
  auto wrap = [&](const char* c, std::string msg) { return model::Wrap(err, c, std::move(msg)); };

  if (code == "INUSE" || code == "UNAVAILABLE") return wrap(model::CodeTemporary, kUnavailable + t);
  // Dovecot reports passing server-side trouble (a lock time-out) this way;
  // it deserves another attempt, not a permanent refusal.
  if (code == "SERVERBUG") return wrap(model::CodeTemporary, kUnavailable + t);
  if (code == "EXPIRED" || code == "AUTHORIZATIONFAILED" || code == "AUTHENTICATIONFAILED") {
    return wrap(model::CodeAuthFailed, kAppPasswordHint + t);
  }
  if (code == "TRYCREATE" || code == "NONEXISTENT") return wrap(model::CodeNotFound, kNoMailbox + t);
  if (code == "PRIVACYREQUIRED") {
    return wrap(model::CodeUnsupported, "the server requires an encrypted connection: " + t);
  }
  // No listed code decided, so the wording does. "LOGIN FAILED for you" matches "login failed" and
  // gives authFailed, for NO and BAD alike because this runs before the BAD check.
  for (std::string_view w : {"authenticat", "credential", "login failed", "invalid login", "password"}) {
    if (Contains(l, w)) {
      return wrap(model::CodeAuthFailed, "IMAP login failed \xE2\x80\x94 check the user name and password: " + t);
    }
  }
  // A NO with the same words falls through: "MOVE not supported" is unsupported after BAD but
  // serverRejected after NO.
  if (ie.IsBad()) {
    for (std::string_view w : {"unknown command", "not supported", "unsupported"}) {
      if (Contains(l, w)) return wrap(model::CodeUnsupported, "the server does not support this command: " + t);
    }
  }
  return wrap(model::CodeServerRejected, "the IMAP server rejected the command: " + (t.empty() ? ie.Message() : t));
}

}  // namespace

Error NewUnsupported(std::string msg) { return Error(std::make_shared<UnsupportedError>(std::move(msg))); }

Error Classify(const Error& err) {
  if (!err) return {};
  // This must stay first: a MailError may wrap a network error or a refusal, and its own code has
  // to win over what its cause would give.
  if (auto me = model::AsMailError(err)) return Error(std::move(me));
  if (auto ie = err.Find<ImapError>()) return ClassifyIMAP(err, *ie);
  if (auto bd = err.Find<BadDataError>()) {
    return model::Wrap(err, model::CodeServerRejected,
                       "the IMAP server sent a response that cannot be read: " + bd->Detail());
  }
  if (auto ue = err.Find<UnsupportedError>()) return model::Wrap(err, model::CodeUnsupported, ue->Message());
  // Context errors are settled before the network check, so a cancellation never reads as a lost
  // connection.
  if (err.Is(Canceled())) return model::Wrap(err, model::CodeCancelled, "cancelled");
  if (err.Is(DeadlineExceeded())) {
    return model::Wrap(err, model::CodeNetwork, "the IMAP server did not respond in time");
  }
  const std::string text = err.Message();
  if (text.starts_with("xoauth2:")) {
    std::string_view rest(text);
    // The nine characters are the prefix and its space, so "xoauth2: abc" leaves "abc". Without
    // the space the text stays whole.
    if (rest.starts_with("xoauth2: ")) rest.remove_prefix(9);
    return model::Wrap(err, model::CodeAuthFailed,
                       "IMAP OAuth2 login was rejected \xE2\x80\x94 the access token may have expired: " +
                           std::string(rest));
  }
  if (isTLSError(err)) return model::Wrap(err, model::CodeTLS, "TLS connection to the IMAP server failed: " + text);
  if (isNetworkError(err)) {
    return model::Wrap(err, model::CodeNetwork, "lost the connection to the IMAP server: " + text);
  }
  return model::Wrap(err, model::CodeInternal, text);
}

Error WithAccount(const Error& err, std::string_view accountID) {
  if (!err) return {};
  if (model::AccountIDTooLong(accountID)) return model::AccountIDTooLongError();
  // Classify gives a MailError for every non-null error, which the dereference relies on.
  auto copy = std::make_shared<model::MailError>(*model::AsMailError(Classify(err)));
  if (copy->AccountID.empty()) copy->AccountID = std::string(accountID);
  return Error(std::move(copy));
}

Error classifyCtx(const Context& ctx, const Error& err) {
  if (!err) return {};
  Error done = ctx.Err();
  // Server answers and ready MailErrors say more than an ended context does, so they skip this
  // branch.
  if (done && !model::AsMailError(err) && !err.Find<ImapError>() && !err.Find<BadDataError>()) {
    Error out = Classify(done);
    // A fresh record made for this call: safe to change.
    model::AsMailError(out)->Cause = Join({done, err});
    return out;
  }
  return Classify(err);
}

bool IsDead(const Client* client, const Error& err) {
  if (client && client->State() == ConnState::Logout) return true;
  // The server answered (a refusal, or data this client cannot read): the
  // connection itself is fine unless the client was ended, seen above.
  if (!err || err.Find<ImapError>() || err.Find<BadDataError>()) return false;
  if (IsCtxErr(err)) return false;
  // The client was checked above, so the recursion passes null and judges the cause alone. A
  // MailError without a cause falls through to its own text.
  if (auto me = model::AsMailError(err); me && me->Cause) return IsDead(nullptr, me->Cause);
  return isNetworkError(err);
}

// The watchdog is asked first, since a fired one settles the question even with a null error.
bool EndedInSilence(const Client* client, const Error& err) {
  if (client) {
    const auto* wd = client->Conn().Watchdog();
    if (wd && wd->Fired()) return true;
  }
  if (!err) return false;
  if (err.Is(DeadlineExceeded())) return true;
  auto ne = err.Find<net::NetError>();
  return ne && (ne->Kind() == net::NetErrKind::Timeout || ne->Errno() == ETIMEDOUT);
}

// Typed errors are tried first, then the wording. The phrases match in any case, but the final
// "EOF" must be in capitals.
bool isNetworkError(const Error& err) {
  if (!err) return false;
  if (net::IsNetwork(err)) return true;  // EOF, closed, errno, time-out, lookup
  if (err.Find<ProtocolError>()) return true;
  const std::string text = err.Message();
  const std::string lower = AsciiLower(text);
  for (std::string_view w : {"imap: response reader", "closed network connection", "connection reset",
                             "broken pipe", "before greeting"}) {
    if (Contains(lower, w)) return true;
  }
  return text.ends_with("EOF");
}

bool isTLSError(const Error& err) {
  if (!err) return false;
  if (net::IsTLS(err)) return true;
  const std::string text = err.Message();
  return Contains(text, "tls:") || Contains(text, "x509:");
}

}  // namespace orvesta::imapx
