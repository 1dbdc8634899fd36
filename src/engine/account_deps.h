// What the engine's account operations outside a session read: the
// connection test and the account-deletion confirmation. The engine fills
// one record from its options and hands it to each call; unset fields take
// the defaults noted (filled()).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/accounts.h"
#include "devauth/devauth.h"
#include "imapx/classify.h"
#include "model/records.h"
#include "secrets/secrets.h"

namespace orvesta::engine {

struct AccountDeps {
  std::shared_ptr<config::Config> config;   // the accounts file; none: no account is known
  std::shared_ptr<secrets::Store> secrets;  // none: no password can be read
  std::shared_ptr<Clock> clock;             // none: the system clock
  std::shared_ptr<Logger> log;              // none: nothing is logged
  // Access tokens of XOAUTH2 accounts, by account id.
  std::map<std::string, std::shared_ptr<model::TokenSource>> tokens;
  // The platform's confirmation of the user; none: devauth::Authenticate.
  std::function<Status(const Context&, std::string_view reason)> deviceAuth;
  // Whether that confirmation exists here; none: devauth::Probe.
  std::function<devauth::Info()> deviceAuthProbe;

  // This record with the clock, the logger and the device layer filled in.
  AccountDeps filled() const;
  // The account's token source, or null.
  std::shared_ptr<model::TokenSource> token(const std::string& accountID) const;
  // The stored account, when the accounts file has it.
  std::optional<model::AccountConfig> account(std::string_view accountID) const;
};

// The engine's errors name their account through the IMAP layer's
// classification (see imapx/classify.h).
using imapx::WithAccount;

// Runs `fn`; an exception escaping it is stopped and logged as "engine:
// panic" with the place, its text and the stack. True when `fn` returned.
bool recoverPanic(Logger& log, const char* where, const std::function<void()>& fn);

// A new MailError with the code and message and the account id set
// (model::AccountIDTooLongError for an id over model::kMaxAccountIDBytes).
Error accountError(const std::string& accountID, const char* code, std::string message);

// "notFound" "unknown account", carrying the account id.
Error unknownAccount(const std::string& accountID);

}  // namespace orvesta::engine
