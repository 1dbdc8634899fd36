/*
 * Turns a failed SMTP exchange into a model::MailError with a code and a text for the user.
 * Classify runs its tests in a fixed order: a record already made, a server reply, an unreadable
 * reply, cancellation or timeout, then the kind and wording of the error. classifyCtx lets an
 * ended context decide first when neither a record nor a reply explains the failure, and rcptError
 * adds the recipient on top. The order matters, since one error can match several tests.
 */
#include "smtpx/classify.h"

#include <fmt/format.h>

#include "base/text.h"
#include "model/errors.h"
#include "net/errors.h"

namespace orvesta::smtpx {

namespace {

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The reply's text for messages: trimmed, or the reply error's own text
// when nothing is left.
std::string ReplyText(const ReplyError& reply) {
  std::string_view t = TrimSpace(reply.Text());
  if (t.empty()) return reply.Message();
  return std::string(t);
}

std::string Code3(int code) { return fmt::format("{:03d}", code); }

// A copy of the MailError in `e` with another message, so that a record
// another holder may share is never changed.
Error WithMessage(const Error& e, std::string message) {
  // e must already carry a MailError, as the pointer is used without a check.
  auto me = model::AsMailError(e);
  auto copy = std::make_shared<model::MailError>(*me);
  copy->Message = std::move(message);
  return Error(std::move(copy));
}

}  // namespace

bool isTLSError(const Error& err) {
  if (net::IsTLS(err)) return true;
  std::string text = err.Message();
  return Contains(text, "tls:") || Contains(text, "x509:");
}

bool isNetworkError(const Error& err) { return net::IsNetwork(err); }

Error classifySMTP(const Error& err, const ReplyError& reply) {
  const int code = reply.Code();
  const EnhancedCode& en = reply.Enhanced();
  const std::string t = ReplyText(reply);
  // 534 and 535 count as a failed login whatever the enhanced code, and 5.7.8 or 5.7.9 does so
  // under another code: a 550 with 5.7.8 ends here, not as a plain rejection.
  if (code == 534 || code == 535 || (en.klass == 5 && en.subject == 7 && (en.detail == 8 || en.detail == 9))) {
    return model::Wrap(err, model::CodeAuthFailed,
                       "SMTP login failed — check the password (Gmail/iCloud/Yahoo need an app password)");
  }
  // The pair 3.4 counts with any class, so 452 4.3.4 is too large rather than temporary. A bare
  // 552 is too large as well, but 552 5.2.2 has subject 2, the mailbox group, and falls through to
  // the 5xx case.
  if ((en.Present() && en.subject == 3 && en.detail == 4) || (code == 552 && en.subject != 2)) {
    return model::Wrap(err, model::CodeTooLarge, "the server rejected the message as too large: " + t);
  }
  if (code >= 400 && code <= 499) {
    return model::Wrap(err, model::CodeTemporary,
                       "the server asked to try again later (" + Code3(code) + "): " + t);
  }
  if (code >= 500 && code <= 599) {
    return model::Wrap(err, model::CodeServerRejected, "the server rejected the message (" + Code3(code) + "): " + t);
  }
  return model::Wrap(err, model::CodeServerRejected, "unexpected SMTP reply (" + Code3(code) + "): " + t);
}

Error Classify(const Error& err) {
  if (!err) return Error();
  if (model::AsMailError(err)) return model::Wrap(err, model::CodeInternal, "");
  // The reply goes before the text tests below, as a server's wording could contain "tls:" by
  // chance.
  if (auto reply = err.Find<ReplyError>()) return classifySMTP(err, *reply);
  if (auto bad = err.Find<BadReplyError>()) {
    return model::Wrap(err, model::CodeServerRejected, "the SMTP server sent a reply that cannot be read: " + bad->Detail());
  }
  if (err.Is(Canceled())) return model::Wrap(err, model::CodeCancelled, "cancelled");
  if (err.Is(DeadlineExceeded())) {
    return model::Wrap(err, model::CodeNetwork, "the SMTP server did not respond in time");
  }
  const std::string text = err.Message();
  // The prefix is 8 characters long: from "xoauth2: denied" the user sees "denied".
  if (text.starts_with("xoauth2:")) {
    std::string_view rest = std::string_view(text).substr(8);
    if (rest.starts_with(' ')) rest.remove_prefix(1);
    return model::Wrap(err, model::CodeAuthFailed,
                       "SMTP OAuth2 login was rejected — the access token may have expired: " + std::string(rest));
  }
  // TLS goes before network, so an error that passes both tests is reported as TLS.
  if (isTLSError(err)) return model::Wrap(err, model::CodeTLS, "TLS connection to the SMTP server failed: " + text);
  if (isNetworkError(err)) return model::Wrap(err, model::CodeNetwork, "could not reach the SMTP server: " + text);
  if (Contains(text, "doesn't support STARTTLS")) {
    return model::Wrap(err, model::CodeUnsupported,
                       "the SMTP server does not offer STARTTLS; use implicit TLS (port 465) or change the "
                       "security mode");
  }
  // This must stay above the next test: "envelope address must not contain CR or LF" matches both
  // and would otherwise lose the line-break text.
  if (Contains(text, "must not contain CR or LF")) {
    return model::Wrap(err, model::CodeInvalidInput, "an address contains a line break");
  }
  if (Contains(text, "envelope address must not contain")) {
    return model::Wrap(err, model::CodeInvalidInput,
                       "an address contains a space, an angle bracket or a control character");
  }
  if (Contains(text, "does not support SMTPUTF8")) {
    return model::Wrap(err, model::CodeUnsupported, "the SMTP server does not accept non-ASCII addresses (SMTPUTF8)");
  }
  return model::Wrap(err, model::CodeInternal, text);
}

Error classifyCtx(const Context& ctx, const Error& err) {
  if (!err) return Error();
  // Once the context has ended, its own error decides the code, and the text of the original
  // survives in Cause. A reply is kept, because the server did answer.
  if (!model::AsMailError(err) && ctx.Done() && !err.Find<ReplyError>()) {
    Error ctxErr = ctx.Err();
    Error result = Classify(ctxErr);
    auto me = model::AsMailError(result);
    me->Cause = Annotate(ctxErr.Message() + ": " + err.Message(), ctxErr);
    return result;
  }
  return Classify(err);
}

Error rcptError(const Context& ctx, std::string_view rcpt, const Error& err) {
  Error result = classifyCtx(ctx, err);
  if (!result) return result;
  auto me = model::AsMailError(result);
  // At RCPT a 552 is about the recipient (a full mailbox, too many
  // recipients) unless its enhanced code says the message is too large.
  auto reply = err.Find<ReplyError>();
  if (reply && (me->Code == model::CodeTooLarge || reply->Code() == 552)) {
    // So 552 5.2.2 and a bare 552 become a refusal of this recipient, while 552 5.3.4 stays too
    // large.
    if (!(reply->Enhanced().subject == 3 && reply->Enhanced().detail == 4)) {
      auto replaced = std::make_shared<model::MailError>(
          model::CodeServerRejected, "the server refused it (" + Code3(reply->Code()) + "): " + ReplyText(*reply));
      replaced->Cause = err;
      me = replaced;
      result = Error(std::move(replaced));
    }
  }
  // These concern the connection or the whole send, not the address, so the recipient is not
  // named.
  if (me->Code == model::CodeTLS || me->Code == model::CodeNetwork || me->Code == model::CodeCancelled) {
    return result;
  }
  return WithMessage(result, "recipient " + std::string(rcpt) + " rejected: " + me->Message);
}

}  // namespace orvesta::smtpx
