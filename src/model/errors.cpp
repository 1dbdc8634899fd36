/*
 * Builds MailError records as nodes of Error chains and finds them again. NewError and Wrap derive
 * Retryable from the code, while Invalid leaves it false. Wrap searches the chain first and adds a
 * record only when there is none, so an earlier classification is kept.
 */
#include "model/errors.h"

namespace orvesta::model {

bool RetryableCode(std::string_view code) {
  return code == CodeNetwork || code == CodeTemporary || code == CodeOffline;
}

std::vector<orvesta::Error> MailError::Causes() const {
  if (!Cause) return {};
  return {Cause};
}

orvesta::Error MailError::ToError() const {
  // lock() gives null for a record that no shared_ptr owns. In a const method it points to a const
  // record, hence the cast.
  if (auto self = weak_from_this().lock()) {
    return orvesta::Error(std::const_pointer_cast<MailError>(self));
  }
  return orvesta::Error(std::make_shared<MailError>(*this));
}

orvesta::Error NewError(ErrorCode code, std::string message) {
  auto e = std::make_shared<MailError>(std::move(code), std::move(message));
  // Reads e->Code because `code` has been moved from.
  e->Retryable = RetryableCode(e->Code);
  return orvesta::Error(std::move(e));
}

orvesta::Error Wrap(const orvesta::Error& cause, ErrorCode code, std::string message) {
  if (auto found = AsMailError(cause)) return orvesta::Error(std::move(found));
  auto e = std::make_shared<MailError>(std::move(code), std::move(message));
  e->Retryable = RetryableCode(e->Code);
  e->Cause = cause;
  return orvesta::Error(std::move(e));
}

orvesta::Error Invalid(std::string field, std::string message) {
  auto e = std::make_shared<MailError>(CodeInvalidInput, std::move(message));
  e->Field = std::move(field);
  return orvesta::Error(std::move(e));
}

MailErrorPtr AsMailError(const orvesta::Error& err) { return err.Find<MailError>(); }

bool AccountIDTooLong(std::string_view accountID) { return accountID.size() > kMaxAccountIDBytes; }

orvesta::Error AccountIDTooLongError() {
  return Invalid("accountId", fmt::format("the account id is longer than {} bytes", kMaxAccountIDBytes));
}

}  // namespace orvesta::model
