// The system keychain behind the credential store: a secret kept under a
// service name and a user name. The default back end is the Secret Service
// (libsecret); tests put their own in its place.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace orvesta::secrets {

// The service name of every entry (also the single-instance identifier).
inline constexpr char kServiceName[] = "net.halvane.orvesta";

// The largest secret the keychain takes, in bytes.
inline constexpr size_t kMaxSecretBytes = 2560;

// Reading or deleting an entry that does not exist.
const Error& ErrKeyringNotFound();
// A secret larger than kMaxSecretBytes.
const Error& ErrKeyringTooBig();

class Keyring {
 public:
  virtual ~Keyring() = default;
  // Creates or replaces the entry. ErrKeyringTooBig for an oversized secret.
  virtual Status Set(const std::string& service, const std::string& user, std::string_view secret) = 0;
  // ErrKeyringNotFound when there is no such entry.
  virtual Result<std::string> Get(const std::string& service, const std::string& user) = 0;
  // ErrKeyringNotFound when there is no such entry.
  virtual Status Delete(const std::string& service, const std::string& user) = 0;
};

// The Secret Service on the session bus. Every call ends within `timeout`
// (a locked or stalled keyring gives a time-out error instead of blocking);
// without a session bus every call fails at once.
std::shared_ptr<Keyring> NewSecretServiceKeyring(Duration timeout = std::chrono::seconds(5));

}  // namespace orvesta::secrets
