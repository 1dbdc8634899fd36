// The credential store: the IMAP and SMTP passwords of every account, kept
// outside the accounts file. It prefers the system keychain (back end
// "keyring": the Secret Service here) and falls back to the encrypted
// secrets file (back end "file") when the keychain cannot take a password.
// Both passwords of an account always live in one back end, which Put and
// Migrate return and the caller records in the account. A memory cache
// answers every read after the first.
//
// Entry names are "<account id>/imap" and "<account id>/smtp"; keychain
// entries carry the service name net.halvane.orvesta.
//
// Locking: one mutex per Store over each whole operation, keychain and file
// access included; the secrets file takes its own lock inside, always after
// the Store's. Every keychain call is bounded in time.
//
// Passwords never appear in a log line or an error text.
//
// Depends on base, model (MailError), config (atomic writes) and applog
// (the standard-error logger).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "secrets/file_store.h"
#include "secrets/keyring.h"

namespace orvesta::secrets {

inline constexpr char kBackendKeyring[] = "keyring";
inline constexpr char kBackendFile[] = "file";

// "secret not found": no password is stored. Compared by identity.
const Error& ErrSecretNotFound();

// The entry name of an account's password: "<id>/<proto>".
std::string keyringUser(std::string_view accountID, std::string_view proto);

struct Options {
  // The system keychain; the Secret Service when null.
  std::shared_ptr<Keyring> keyring;
  // Where warnings go; the process's plain standard-error logger
  // (applog::DefaultLogger) when null.
  std::shared_ptr<Logger> log;
};

// What Migrate returns: the back end that now holds the passwords, and the
// failure when they stayed in the file.
struct MigrateResult {
  std::string Backend;
  Error Err;
};

class Store {
 public:
  // A store over the configuration directory `dir`, with the secrets file
  // at secrets.enc and secrets.key there. Touches no file.
  static std::shared_ptr<Store> New(std::string dir, Options opts = {});

  Store(std::string dir, Options opts);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stores the password of `proto` ("imap" or "smtp") and returns the back
  // end that now holds the account's passwords.
  Result<std::string> Put(const std::string& accountID, const std::string& proto, const std::string& password);
  // The password; for "smtp" without its own entry, the IMAP password.
  // ErrSecretNotFound when none is stored.
  Result<std::string> Get(const std::string& accountID, const std::string& proto, const std::string& backend);
  // Removes both passwords of the account from every back end.
  Status Delete(const std::string& accountID);
  // Moves the account's passwords from the secrets file into the keychain.
  MigrateResult Migrate(const std::string& accountID);

 private:
  Status keyringSet(const std::string& accountID, const std::string& proto, std::string_view password);
  Status keyringSetUser(const std::string& user, std::string_view password);
  Result<std::string> keyringGetUser(const std::string& user);
  Status keyringDeleteUser(const std::string& user);

  Result<std::string> getLocked(const std::string& accountID, const std::string& proto, const std::string& backend);
  std::string afterFilePutLocked(const std::string& accountID, const std::string& proto);
  std::string afterKeyringPutLocked(const std::string& accountID, const std::string& proto,
                                    const std::string& password);

  std::string dir_;
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> mem_;
  fileStore file_;
  std::shared_ptr<Logger> log_;
  std::shared_ptr<Keyring> keyring_;
};

// A MailError with code "keyring" and "the system keychain is unavailable: "
// and the failure's text, retryable, with the account id when it has none.
Error keyringError(const std::string& accountID, const Error& failure);
// The form error "the password is too long for the system keychain" of the
// field "<proto>Password", with the keychain's failure as its cause.
Error tooBigError(const std::string& proto, const Error& failure);

}  // namespace orvesta::secrets
