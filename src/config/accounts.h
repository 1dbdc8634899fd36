// The accounts file accounts.json and its in-memory store.
//
// Load reads the file once at start-up; afterwards every change goes
// through Upsert, Delete or Reorder, each of which rewrites the whole file
// (atomically) under the store's mutex and replaces the in-memory list only
// after the write succeeded. The store keeps what it is given: account
// input is normalised (Normalize) by the caller first.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/records.h"

namespace orvesta::config {

class Config;

// Loads accounts.json of the configuration directory. A missing or empty
// file gives a store without accounts (the directory is not created).
// Errors: "config: read accounts: <cause>", "config: parse <path>: <cause>".
Result<std::shared_ptr<Config>> Load(const std::string& dir);

class Config {
 public:
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // The configuration directory the file lives in.
  const std::string& dir() const { return dir_; }

  // Copies of every account, by position, then creation time, then stored
  // order.
  std::vector<model::AccountConfig> Accounts() const;

  // A copy of the first stored account whose id equals `id` exactly.
  std::optional<model::AccountConfig> Get(std::string_view id) const;

  // Replaces the first stored account with the same id in place, or
  // appends it. An empty id is refused ("account id is required", field
  // "id") and nothing is written.
  Status Upsert(const model::AccountConfig& account);

  // Removes every account with the id; an unknown id still rewrites the
  // file and is no error.
  Status Delete(std::string_view id);

  // Gives the named accounts the positions 0, 1, ... in the order given
  // (unknown ids and repeats skipped), then the others the next positions
  // in their previous order.
  Status Reorder(const std::vector<std::string>& ids);

 private:
  friend Result<std::shared_ptr<Config>> Load(const std::string& dir);
  Config(std::string dir, std::vector<model::AccountConfig> accounts)
      : dir_(std::move(dir)), accounts_(std::move(accounts)) {}

  // Writes `list` (sorted) as the accounts file; the caller holds mu_.
  Status writeLocked(const std::vector<model::AccountConfig>& list);

  const std::string dir_;
  mutable std::mutex mu_;
  std::vector<model::AccountConfig> accounts_;
};

// Copies of `list` sorted stably by position, then creation time.
std::vector<model::AccountConfig> sortedCopy(const std::vector<model::AccountConfig>& list);

// The bytes of the accounts file for `list` in the order given: a JSON
// array with every field of every account, two-space indentation and a
// final line feed.
Result<std::string> EncodeAccounts(const std::vector<model::AccountConfig>& list);

}  // namespace orvesta::config
