// Classification of every SMTP failure into a MailError: server replies by
// their reply code and enhanced status code, broken connections, TLS
// failures, cancellations and the client's own refusals by kind or text.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "smtpx/reply.h"

namespace orvesta::smtpx {

// No error for no error; else an error holding a MailError: the one in the
// chain unchanged, or a new one (through model::Wrap) with `err` as cause.
Error Classify(const Error& err);

// A server reply found in the chain of `err`.
Error classifySMTP(const Error& err, const ReplyError& reply);

// As Classify, except that a failure after `ctx` ended (that is not a
// server's refusal and holds no MailError) is reported as the context's
// error, the operation's text kept in the cause.
Error classifyCtx(const Context& ctx, const Error& err);

// A refused RCPT: the classification, with the recipient named.
Error rcptError(const Context& ctx, std::string_view rcpt, const Error& err);

bool isTLSError(const Error& err);
bool isNetworkError(const Error& err);

}  // namespace orvesta::smtpx
