/*
 * Issues and redeems the one-use tokens that let an account be deleted. A request first resolves
 * the account, then takes the password path or the device path depending on whether a password was
 * given, and either one must succeed before a token is drawn and stored. The deletion later hands
 * the token back, which removes it from the list. One mutex guards both the token list and the
 * record of wrong passwords; it is not recursive, so the password check releases it before the
 * token is stored. The caller's dependencies are completed with filled() on entry to the public
 * calls.
 */
#include "engine/delete_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/text.h"
#include "model/enums.h"
#include "model/errors.h"
#include "secrets/secrets.h"

namespace orvesta::engine {

namespace {

constexpr char kMethodPassword[] = "password";
constexpr char kMethodDevice[] = "device";

using Digest = std::array<unsigned char, 32>;

Digest sha256(const std::string& s) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

// A copy of the error's MailError with the account id set.
Error stamped(const Error& err, const std::string& accountID) {
  if (model::AccountIDTooLong(accountID)) return model::AccountIDTooLongError();
  auto copy = std::make_shared<model::MailError>(*model::AsMailError(err));
  copy->AccountID = accountID;
  return Error(copy);
}

}  // namespace

Result<std::string> newDeleteToken() {
  std::string raw(32, '\0');
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from the bytes already filled. Any other error gives up and no token is made.
  while (got < raw.size()) {
    ssize_t r = getrandom(raw.data() + got, raw.size() - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoErr("getrandom", errno));
    }
    got += static_cast<size_t>(r);
  }
  return Base64URLEncode(raw);
}

model::DeviceAuthInfo deleteAuth::DeviceAuthInfo(const AccountDeps& rawDeps) const {
  const AccountDeps deps = rawDeps.filled();
  devauth::Info info = deps.deviceAuthProbe();
  return model::DeviceAuthInfo{
      .Available = info.Available,
      .Kind = info.Kind.empty() ? "none" : info.Kind,
      .Reason = info.Reason,
  };
}

Result<model::DeleteAuth> deleteAuth::AuthorizeDelete(const AccountDeps& rawDeps, const Context& ctx,
                                                      const std::string& accountID, const std::string& password) {
  const AccountDeps deps = rawDeps.filled();
  std::optional<model::AccountConfig> acct = deps.account(accountID);
  if (!acct) return Fail(unknownAccount(accountID));

  std::string method;
  if (!password.empty()) {
    // This comes before the password is looked at, so a password typed while device authentication
    // is available is refused without counting as a wrong one.
    TRY(passwordPathAllowed(deps, *acct));
    TRY(checkDeletePassword(deps, password, *acct));
    method = kMethodPassword;
  } else {
    TRY(authenticateDevice(deps, ctx, *acct));
    method = kMethodDevice;
  }

  auto token = newDeleteToken();
  if (!token) {
    Error e = model::Wrap(token.error(), model::CodeInternal, "cannot create a confirmation token");
    model::AsMailError(e)->AccountID = accountID;
    return Fail(e);
  }
  const MonoTime expires = deps.clock->Mono() + kDeleteTokenLifetime;
  {
    std::lock_guard lk(mu);
    const MonoTime now = deps.clock->Mono();
    // Expired tokens are dropped only here, when a new one is added. The bound matches
    // ConsumeDeleteToken: a token issued at 0 s is accepted at 59.999 s and is gone or refused at
    // 60 s.
    std::erase_if(tokens, [&](const deleteToken& t) { return t.expires <= now; });
    tokens.push_back(deleteToken{*token, accountID, expires});
  }
  deps.log->Info("engine: account delete authorized", {A("account", accountID), A("method", method)});

  // The wall-clock expiry for the interface: now plus the time left.
  const int64_t wall = deps.clock->Wall();
  // The time left is measured on the monotonic clock and added to the wall time. With the full 60
  // s left and a wall time of 1000000, the caller gets 1060000.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(expires - deps.clock->Mono());
  return model::DeleteAuth{.Token = std::move(*token), .ExpiresAt = wall + left.count(), .Method = method};
}

Status deleteAuth::ConsumeDeleteToken(const AccountDeps& rawDeps, const std::string& accountID,
                                      const std::string& token) {
  const AccountDeps deps = rawDeps.filled();
  bool accepted = false;
  {
    std::lock_guard lk(mu);
    // Every entry is compared, each in constant time; the match (if any)
    // is removed whatever the outcome.
    size_t match = tokens.size();
    for (size_t i = 0; i < tokens.size(); ++i) {
      const std::string& t = tokens[i].token;
      // CRYPTO_memcmp needs equal lengths, so the sizes are compared first. An empty token matches
      // nothing.
      if (!token.empty() && t.size() == token.size() && CRYPTO_memcmp(t.data(), token.data(), t.size()) == 0) {
        match = i;
      }
    }
    const MonoTime now = deps.clock->Mono();
    if (match < tokens.size()) {
      // Copied before the erase, which would leave a reference into the vector invalid. A token
      // shown for the wrong account is therefore spent as well.
      const deleteToken found = tokens[match];
      tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(match));
      accepted = found.accountID == accountID && now < found.expires;
    }
  }
  if (!accepted) return Fail(accountError(accountID, model::CodeAuthFailed, "Confirm it's you first"));
  return {};
}

Status deleteAuth::passwordPathAllowed(const AccountDeps& deps, const model::AccountConfig& acct) const {
  if (!DeviceAuthInfo(deps).Available) return {};
  deps.log->Info("engine: account password refused for delete; device authentication is available",
                 {A("account", acct.ID)});
  Error e = model::Invalid("deviceAuth",
                           "Confirm with Face ID, Touch ID or your device passcode or password instead. The account "
                           "password is only used when those aren't available.");
  model::AsMailError(e)->AccountID = acct.ID;
  return Fail(e);
}

Status deleteAuth::checkDeletePassword(const AccountDeps& deps, const std::string& password,
                                       const model::AccountConfig& acct) {
  std::lock_guard lk(mu);
  const MonoTime now = deps.clock->Mono();
  auto it = failures.find(acct.ID);
  if (it != failures.end()) {
    // A failure counts for just under 300 s: one made at 0 s is dropped at exactly 300 s. With
    // five failures at 0 to 4 s, the account opens again at 300 s, when four remain.
    std::erase_if(it->second, [&](MonoTime t) { return now - t >= kDeleteFailureWindow; });
    if (it->second.empty()) {
      failures.erase(it);
      it = failures.end();
    }
  }
  // Refused before the stored password is read and without recording a failure, so attempts during
  // the lock do not prolong it.
  if (it != failures.end() && it->second.size() >= kDeleteFailureLimit) {
    return Fail(accountError(acct.ID, model::CodeAuthFailed, "Too many attempts, try again later"));
  }

  // Starting from "not found" makes a missing credential store give the same answer as an account
  // with no saved password.
  Result<std::string> stored = Fail(secrets::ErrSecretNotFound());
  if (deps.secrets) stored = deps.secrets->Get(acct.ID, "imap", acct.SecretBackend);
  if ((!stored && stored.error().Is(secrets::ErrSecretNotFound())) || (stored && stored->empty())) {
    Error e = model::Invalid("password",
                             "No password is saved in Orvesta for this account. Enter it in the account form and "
                             "save, then delete the account.");
    model::AsMailError(e)->AccountID = acct.ID;
    return Fail(e);
  }
  if (!stored) return Fail(WithAccount(stored.error(), acct.ID));

  // Hashing gives both sides 32 bytes, so passwords of different lengths can go through one
  // fixed-length comparison.
  const Digest want = sha256(*stored);
  const Digest got = sha256(password);
  if (CRYPTO_memcmp(want.data(), got.data(), want.size()) != 0) {
    // Indexed afresh because the account's entry may not exist or may have been erased above.
    failures[acct.ID].push_back(now);
    deps.log->Warn("engine: wrong password to confirm account delete", {A("account", acct.ID)});
    return Fail(accountError(acct.ID, model::CodeAuthFailed, "Wrong password"));
  }
  failures.erase(acct.ID);
  return {};
}

Status deleteAuth::authenticateDevice(const AccountDeps& deps, const Context& ctx,
                                      const model::AccountConfig& acct) const {
  Status st = deps.deviceAuth(ctx, "delete the account " + acct.Email + " from Orvesta");
  if (st) return {};
  const Error& failure = st.error();
  Error e;
  // The context is tested too, because a cancelled prompt may come back from the device layer as
  // some other error.
  if (failure.Is(devauth::ErrDeviceAuthCancelled()) || ctx.Err()) {
    e = model::Wrap(failure, model::CodeCancelled, "cancelled");
  } else if (failure.Is(devauth::ErrDeviceAuthUnavailable())) {
    // The probe is asked again: if it still reports the device as available, the failure is taken
    // as passing and the user may retry.
    e = DeviceAuthInfo(deps).Available
            ? model::Wrap(failure, model::CodeTemporary, "Your device couldn't confirm it's you just now. Try again.")
            : model::Wrap(failure, model::CodeAuthUnavailable, "Face ID, Touch ID or a device passcode is not available");
  } else {
    e = model::Wrap(failure, model::CodeAuthFailed, "Authentication failed");
  }
  deps.log->Info("engine: device authentication did not pass",
                 {A("account", acct.ID), A("code", model::AsMailError(e)->Code)});
  return Fail(stamped(e, acct.ID));
}

}  // namespace orvesta::engine
