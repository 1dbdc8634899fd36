#include "engine/account_deps.h"

#include <fmt/format.h>

#include <exception>

#include "base/stack.h"
#include "imapx/classify.h"
#include "model/errors.h"

namespace orvesta::engine {

AccountDeps AccountDeps::filled() const {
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

bool accountIDTooLong(std::string_view accountID) { return accountID.size() > kMaxAccountIDBytes; }

Error accountIDTooLongError() {
  return model::Invalid("accountId", fmt::format("the account id is longer than {} bytes", kMaxAccountIDBytes));
}

Error acctErr(const Error& err, const std::string& accountID) {
  if (!err) return {};
  if (accountIDTooLong(accountID)) return accountIDTooLongError();
  auto found = model::AsMailError(imapx::Classify(err));
  auto copy = std::make_shared<model::MailError>(*found);
  if (copy->AccountID.empty()) copy->AccountID = accountID;
  return Error(copy);
}

bool recoverPanic(Logger& log, const char* where, const std::function<void()>& fn) {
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
  if (accountIDTooLong(accountID)) return accountIDTooLongError();
  Error e = model::NewError(code, std::move(message));
  model::AsMailError(e)->AccountID = accountID;
  return e;
}

}  // namespace orvesta::engine
