// MailError: the one error record that the user and the interface see.
//
// Every layer reports failures the interface may show as a MailError, built
// on the runtime's Error chains: a MailError is an ErrorNode, so it can stand
// anywhere in a chain, and its cause stays searchable below it. A MailError
// is handled by reference: AsMailError yields the very record in the chain,
// and setting its AccountID or Retryable changes that record for everyone
// holding the chain. When a record may be shared across threads, stamp a copy
// (std::make_shared<MailError>(*found)) instead.
//
//   return Fail(model::NewError(model::CodeNotFound, "folder not found"));
//   return Fail(model::Errorf(model::CodeInvalidInput, "bad name {}", Quote(n)));
//   return Fail(model::Wrap(err, model::CodeNetwork, "could not connect"));
//   if (auto me = model::AsMailError(err)) me->AccountID = id;
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "model/enums.h"

namespace orvesta::model {

// True for the codes that NewError, Errorf and Wrap make retryable:
// "network", "temporary" and "offline".
bool RetryableCode(std::string_view code);

namespace detail {
// Gives MailError its error text through ErrorNode::Message while leaving
// the name `Message` free for MailError's field.
class MailErrorText : public ErrorNode {
 public:
  std::string Message() const final { return MessageText(); }

 protected:
  virtual std::string MessageText() const = 0;
};
}  // namespace detail

class MailError final : public detail::MailErrorText,
                        public std::enable_shared_from_this<MailError> {
 public:
  MailError() = default;
  // A record built field by field: not retryable unless the caller sets it.
  MailError(ErrorCode code, std::string message)
      : Code(std::move(code)), Message(std::move(message)) {}
  // A copy carries every field (the cause too) and is a record of its own.

  ErrorCode Code;         // the class of the failure
  std::string AccountID;  // the account concerned; may be empty
  std::string Message;    // the text shown to the user; the error's whole text
  bool Retryable = false;
  std::string Field;      // for form errors, the field at fault
  orvesta::Error Cause;   // the lower-level error this one classifies; never serialised

  // The cause, so that chain searches see through this record.
  const orvesta::Error& Unwrap() const { return Cause; }
  std::vector<orvesta::Error> Causes() const override;

  // An Error holding this record. When the record is owned by a shared_ptr
  // (as every record found in a chain is), the Error holds this very record;
  // a record on the stack is copied into a new node.
  orvesta::Error ToError() const;

 protected:
  std::string MessageText() const override { return Message; }
};

using MailErrorPtr = std::shared_ptr<MailError>;

// A new MailError with the code and message, retryable by RetryableCode, no
// account, no field and no cause.
orvesta::Error NewError(ErrorCode code, std::string message);

// NewError with the message formatted from a {fmt} format and its arguments.
template <class... Args>
orvesta::Error Errorf(ErrorCode code, fmt::format_string<Args...> f, Args&&... args) {
  return NewError(std::move(code), fmt::format(f, std::forward<Args>(args)...));
}

// The first MailError in the cause's chain, unchanged (the very record; the
// code and message given are then dropped), or else a new MailError with the
// code and message, retryable by RetryableCode, whose cause is `cause`.
// Wrapping no error gives a new MailError without a cause.
orvesta::Error Wrap(const orvesta::Error& cause, ErrorCode code, std::string message);

// The form error of a field: "invalidInput", the message, Field set, not
// retryable, no cause.
orvesta::Error Invalid(std::string field, std::string message);

// The first MailError in the error's chain (depth first), or null. The
// pointer shares the record with the chain.
MailErrorPtr AsMailError(const orvesta::Error& err);

// An account id is at most this long. Errors echo the account id they
// concern; a longer one names no account and is refused instead of being
// sent back.
inline constexpr size_t kMaxAccountIDBytes = 256;
bool AccountIDTooLong(std::string_view accountID);
// "invalidInput" on the field accountId, without the id.
orvesta::Error AccountIDTooLongError();

}  // namespace orvesta::model
