// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the
// ciphertext (OpenSSL 3 EVP). Used by the encrypted secrets file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvesta::secrets {

class Aead {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;

  // Fails unless `key` holds exactly kKeySize bytes.
  static Result<Aead> New(std::string_view key);

  Aead(const Aead&) = default;
  Aead& operator=(const Aead&) = default;
  Aead(Aead&&) = default;
  Aead& operator=(Aead&&) = default;
  ~Aead();

  // The ciphertext of `plaintext` followed by the tag; `aad` is
  // authenticated but not encrypted. `nonce` must hold kNonceSize bytes.
  Result<std::string> Seal(std::string_view nonce, std::string_view plaintext,
                           std::string_view aad) const;
  // The plaintext, or "message authentication failed" when the key, the
  // nonce, the additional data or the sealed bytes do not match (a sealed
  // text shorter than the tag included).
  Result<std::string> Open(std::string_view nonce, std::string_view sealed,
                           std::string_view aad) const;

 private:
  explicit Aead(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

}  // namespace orvesta::secrets
