// The encrypted secrets file: `secrets.enc`, a JSON object mapping entry
// names to base64(nonce || AES-256-GCM ciphertext || tag), with the entry
// name as additional data, and its raw 32-byte key in `secrets.key` beside
// it. Both files are owner-only and written atomically. Knows nothing of
// accounts or protocols, only of names and their text values.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "secrets/aead.h"

namespace orvesta::secrets {

class fileStore {
 public:
  // Touches no file.
  explicit fileStore(const std::string& dir);

  fileStore(const fileStore&) = delete;
  fileStore& operator=(const fileStore&) = delete;

  // The value stored under `name`, or nullopt when the file does not hold
  // it (the key file is then not read).
  Result<std::optional<std::string>> Get(std::string_view name);
  // Stores `value` under `name` with a fresh nonce; makes the key file when
  // there is none. On failure the files stay as they were.
  Status Put(std::string_view name, std::string_view value);
  // Removes the entry; removes secrets.enc when it was the last one. A name
  // that is not held is no error and nothing is written.
  Status Delete(std::string_view name);
  // Whether secrets.enc exists (any failure to find it counts as no).
  bool Exists() const;

  const std::string& EncPath() const { return encPath_; }
  const std::string& KeyPath() const { return keyPath_; }

 private:
  using Entries = std::map<std::string, std::string, std::less<>>;
  Result<Entries> read() const;
  Status write(const Entries& entries) const;
  Result<Aead> aead(bool create) const;

  std::mutex mu_;
  std::string encPath_;
  std::string keyPath_;
};

}  // namespace orvesta::secrets
