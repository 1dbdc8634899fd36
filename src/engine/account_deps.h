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

// An account id is at most this long. Errors echo the account id they
// concern; a longer one names no account and is refused instead of being
// sent back.
inline constexpr size_t kMaxAccountIDBytes = 256;
bool accountIDTooLong(std::string_view accountID);
// "invalidInput" on the field accountId, without the id.
Error accountIDTooLongError();

// The MailError for any error (none for none): the one in the error's
// chain, else the IMAP layer's classification; returned as a fresh copy
// with the account id filled in when it had none. The record found in the
// chain is not changed. An account id over kMaxAccountIDBytes gives
// accountIDTooLongError instead.
Error acctErr(const Error& err, const std::string& accountID);

// Runs `fn`; an exception escaping it is stopped and logged as "engine:
// panic" with the place, its text and the stack. True when `fn` returned.
bool recoverPanic(Logger& log, const char* where, const std::function<void()>& fn);

// A new MailError with the code and message and the account id set
// (accountIDTooLongError for an id over kMaxAccountIDBytes).
Error accountError(const std::string& accountID, const char* code, std::string message);

}  // namespace orvesta::engine
