// The confirmation that the user may delete an account: either the
// platform's device authentication or the account's stored IMAP password
// earns a one-use token, valid for 60 s and bound to the account, which the
// deletion must present. Wrong passwords are limited to five in 300 s per
// account. Tokens and failures live in memory only.
//
// Token lifetimes and the failure window run on the monotonic clock, so a
// changed system time neither extends nor ends them; the expiry handed out
// in Unix milliseconds is the wall time now plus the time left. Tokens and
// passwords are compared in constant time and never logged.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/account_deps.h"
#include "model/records.h"

namespace orvesta::engine {

inline constexpr Duration kDeleteTokenLifetime = std::chrono::seconds(60);
inline constexpr Duration kDeleteFailureWindow = std::chrono::seconds(300);
inline constexpr size_t kDeleteFailureLimit = 5;

// The engine holds one (its `delAuth`); every call takes the engine's
// account dependencies. Safe to use from several threads.
class deleteAuth {
 public:
  // Whether the platform can confirm the user; the kind is "none" when the
  // device layer names none.
  model::DeviceAuthInfo DeviceAuthInfo(const AccountDeps& deps) const;

  // A token for deleting the account: with a password, checked against the
  // stored IMAP password (method "password"); with an empty one, through
  // device authentication (method "device").
  Result<model::DeleteAuth> AuthorizeDelete(const AccountDeps& deps, const Context& ctx,
                                            const std::string& accountID, const std::string& password);

  // Accepts a token issued for this account that has not expired. The
  // token is used up whether or not it is accepted.
  Status ConsumeDeleteToken(const AccountDeps& deps, const std::string& accountID, const std::string& token);

 private:
  struct deleteToken {
    std::string token;
    std::string accountID;
    MonoTime expires;
  };

  Status passwordPathAllowed(const AccountDeps& deps, const model::AccountConfig& acct) const;
  Status checkDeletePassword(const AccountDeps& deps, const std::string& password, const model::AccountConfig& acct);
  Status authenticateDevice(const AccountDeps& deps, const Context& ctx, const model::AccountConfig& acct) const;

  std::mutex mu;  // held for a whole password check, the credential read included
  // Scanned whole on every use (a handful at most): each entry is compared
  // in constant time, so the look-up tells nothing about a near miss.
  std::vector<deleteToken> tokens;
  std::map<std::string, std::vector<MonoTime>> failures;  // recent wrong passwords by account
};

// 32 random bytes in unpadded URL-safe base64: 43 characters.
Result<std::string> newDeleteToken();

}  // namespace orvesta::engine
