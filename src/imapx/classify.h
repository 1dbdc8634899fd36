// Error classification of the IMAP layer: every error that comes out of an
// IMAP exchange (a server refusal, a broken connection, a TLS failure, an
// ended context, an error of this program) becomes a model::MailError
// here, and IsDead decides whether the connection that produced it must be
// dropped. The slot, the dialler and the login apply these rules, and so do
// the callers of Conn::Do to what their callbacks return.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "model/errors.h"

namespace orvesta::imapx {

class Client;

// A mechanism or command that the server or the account cannot use; its
// text is the message. Classify reports it as "unsupported".
class UnsupportedError : public ErrorNode {
 public:
  explicit UnsupportedError(std::string msg) : msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

Error NewUnsupported(std::string msg);

// The MailError for an error (null for no error). A MailError anywhere in
// the chain comes back unchanged (the very record); everything else becomes
// a new MailError whose cause is the error, retryable for "network" and
// "temporary". A BadDataError (the server sent data that cannot be read)
// becomes "serverRejected" "the IMAP server sent a response that cannot be
// read: <detail>", not retryable.
Error Classify(const Error& err);

// The error as the user sees it, naming its account: Classify's MailError
// (none for no error), returned as a fresh copy with the account id filled
// in when it had none. The record in the chain is never changed, since
// other threads may hold it. An account id over model::kMaxAccountIDBytes
// gives model::AccountIDTooLongError instead.
Error WithAccount(const Error& err, std::string_view accountID);

// Classify, except that a context that has ended speaks first: an error
// without a MailError and without a server refusal, arriving after the
// context ended, becomes the context's classification ("cancelled", or
// "network" "the IMAP server did not respond in time") whose cause joins
// the context's error and the operation's error.
Error classifyCtx(const Context& ctx, const Error& err);

// Whether the connection is gone: the client has logged out or lost its
// connection, or the error (the cause inside a MailError) is a network
// failure. Server answers, data that cannot be read, cancellation and
// deadlines leave it alive.
bool IsDead(const Client* client, const Error& err);

// Whether the server went silent rather than closing the connection: the
// stall watchdog cut it, the wait for an answer ran out of time, or TCP
// keep-alive probes went unanswered. Then the link itself may be gone.
bool EndedInSilence(const Client* client, const Error& err);

bool isNetworkError(const Error& err);
bool isTLSError(const Error& err);

}  // namespace orvesta::imapx
