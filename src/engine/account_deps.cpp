/*
 * Fills defaults into the dependency record, looks accounts and tokens up in it, and builds errors
 * that carry an account id. The lookups report absence as null or nullopt, leaving the caller to
 * choose the error.
 */
#include "engine/account_deps.h"

#include <fmt/format.h>

#include <exception>

#include "base/stack.h"
#include "imapx/classify.h"
#include "model/errors.h"

namespace orvesta::engine {

AccountDeps AccountDeps::filled() const {
  // Works on a copy, so the original keeps its unset fields. The config and secrets pointers are
  // not filled and may still be null afterwards.
  AccountDeps d = *this;
  if (!d.clock) d.clock = SystemClock();
  if (!d.log) d.log = DiscardLogger();
  if (!d.deviceAuth) d.deviceAuth = devauth::Authenticate;
  if (!d.deviceAuthProbe) d.deviceAuthProbe = devauth::Probe;
  return d;
}

std::shared_ptr<model::TokenSource> AccountDeps::token(const std::string& accountID) const {
  auto it = tokens.find(accountID);
  return it == tokens.end() ? nullptr : it->second;
}

std::optional<model::AccountConfig> AccountDeps::account(std::string_view accountID) const {
  if (!config || accountID.empty()) return std::nullopt;
  return config->Get(accountID);
}

bool recoverPanic(Logger& log, const char* where, const std::function<void()>& fn) {
  // Holds the text outside the try block, because the caught exception is gone once its handler
  // ends.
  std::string what;
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  log.Error("engine: panic", {A("where", where), A("panic", what), A("stack", StackText())});
  return false;
}

Error accountError(const std::string& accountID, const char* code, std::string message) {
  // Tested first: an overlong id replaces the requested code and message altogether.
  if (model::AccountIDTooLong(accountID)) return model::AccountIDTooLongError();
  auto e = std::make_shared<model::MailError>(code, std::move(message));
  e->Retryable = model::RetryableCode(code);
  e->AccountID = accountID;
  return Error(std::move(e));
}

Error unknownAccount(const std::string& accountID) {
  return accountError(accountID, model::CodeNotFound, "unknown account");
}

}  // namespace orvesta::engine
