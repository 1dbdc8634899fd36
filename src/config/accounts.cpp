/*
 * Keeps the mail accounts in memory and as one JSON array on disk. Load decodes the file into
 * accounts_; after that Upsert, Delete and Reorder share one path: lock mu_, build a changed list,
 * pass it to writeLocked and move it into accounts_. The changed list is separate, so an early
 * return leaves the store as it was. writeLocked sorts a copy, so the order in the file can differ
 * from that of accounts_ until the next Load. Accounts and Get take the same lock and return
 * copies.
 */
#include "config/accounts.h"

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include "base/files.h"
#include "config/atomic_write.h"
#include "config/dir.h"
#include "model/errors.h"
#include "model/json.h"

namespace orvesta::config {

namespace {

// The accounts file holds settings only; anything larger is not one.
constexpr size_t kMaxAccountsBytes = 16 << 20;

// The whole file; std::nullopt when it does not exist. The error names the
// path once.
Result<std::optional<std::string>> ReadWhole(const std::string& path) {
  auto data = ReadRegularFile(path, kMaxAccountsBytes);
  if (data) return std::optional<std::string>(std::move(*data));
  // Only a missing file counts as "no accounts". Any other failure must stop Load, or the next
  // change would replace an unreadable file with a nearly empty list.
  if (IsNotExist(data.error())) return std::optional<std::string>();
  return Fail(Annotate(path + ": " + data.error().Message(), data.error()));
}

}  // namespace

Result<std::shared_ptr<Config>> Load(const std::string& dir) {
  std::string path = AccountsPath(dir);
  auto content = ReadWhole(path);
  if (!content) return Fail(Prefix("config: read accounts", content.error()));
  std::vector<model::AccountConfig> accounts;
  // Only a file of zero bytes is skipped. One holding a single space goes to the parser and fails
  // there.
  if (content->has_value() && !(*content)->empty()) {
    auto decoded = model::FromJSON<std::vector<model::AccountConfig>>(**content);
    if (!decoded) return Fail(Prefix("config: parse " + path, decoded.error()));
    accounts = std::move(*decoded);
  }
  // The constructor is private and open to Load as a friend, which std::make_shared could not use.
  return std::shared_ptr<Config>(new Config(dir, std::move(accounts)));
}

std::vector<model::AccountConfig> sortedCopy(const std::vector<model::AccountConfig>& list) {
  std::vector<model::AccountConfig> out = list;
  std::stable_sort(out.begin(), out.end(), [](const model::AccountConfig& a, const model::AccountConfig& b) {
    if (a.Position != b.Position) return a.Position < b.Position;
    return a.CreatedAt < b.CreatedAt;
  });
  return out;
}

Result<std::string> EncodeAccounts(const std::vector<model::AccountConfig>& list) {
  // Turns an exception from the JSON encoder into a Result, so that writeLocked can report it like
  // a failed write.
  try {
    return model::ToJSON(list, 2) + "\n";
  } catch (const std::exception& e) {
    return Fail(NewErr(e.what()));
  }
}

std::vector<model::AccountConfig> Config::Accounts() const {
  std::lock_guard lk(mu_);
  return sortedCopy(accounts_);
}

std::optional<model::AccountConfig> Config::Get(std::string_view id) const {
  std::lock_guard lk(mu_);
  for (const auto& a : accounts_) {
    if (a.ID == id) return a;
  }
  return std::nullopt;
}

Status Config::Upsert(const model::AccountConfig& account) {
  if (account.ID.empty()) return Fail(model::Invalid("id", "account id is required"));
  std::lock_guard lk(mu_);
  // A full copy, so that a failed write needs no undoing.
  std::vector<model::AccountConfig> next = accounts_;
  auto it = std::find_if(next.begin(), next.end(), [&](const auto& a) { return a.ID == account.ID; });
  if (it != next.end()) {
    *it = account;
  } else {
    next.push_back(account);
  }
  if (auto st = writeLocked(next); !st) return st;
  accounts_ = std::move(next);
  return {};
}

// Unlike Upsert it does not refuse an empty id, which removes the accounts stored without one.
Status Config::Delete(std::string_view id) {
  std::lock_guard lk(mu_);
  std::vector<model::AccountConfig> next;
  for (const auto& a : accounts_) {
    if (a.ID != id) next.push_back(a);
  }
  if (auto st = writeLocked(next); !st) return st;
  accounts_ = std::move(next);
  return {};
}

Status Config::Reorder(const std::vector<std::string>& ids) {
  std::lock_guard lk(mu_);
  std::vector<model::AccountConfig> next = accounts_;
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < next.size(); ++i) index.emplace(next[i].ID, i);  // first of a repeated id

  std::vector<bool> placed(next.size(), false);
  // Runs on through both loops, so the positions end up as 0 to n-1 without gaps. With a, b, c
  // stored and the ids b, x, b, account b gets 0, a gets 1 and c gets 2; the skipped ids use up no
  // number.
  int64_t counter = 0;
  for (const std::string& id : ids) {
    auto found = index.find(id);
    if (found == index.end() || placed[found->second]) continue;
    placed[found->second] = true;
    next[found->second].Position = counter++;
  }

  // The rest, in the sorted order of their current positions.
  std::vector<size_t> rest;
  for (size_t i = 0; i < next.size(); ++i) {
    if (!placed[i]) rest.push_back(i);
  }
  // The sort reads the old positions, so the remaining accounts are renumbered only after it. A
  // later account with a repeated id is among them, as the index knows only the first.
  std::stable_sort(rest.begin(), rest.end(), [&](size_t a, size_t b) {
    if (next[a].Position != next[b].Position) return next[a].Position < next[b].Position;
    return next[a].CreatedAt < next[b].CreatedAt;
  });
  for (size_t i : rest) next[i].Position = counter++;

  if (auto st = writeLocked(next); !st) return st;
  accounts_ = std::move(next);
  return {};
}

// std::mutex is not recursive, so nothing called from here may lock mu_ again, as Accounts()
// would.
Status Config::writeLocked(const std::vector<model::AccountConfig>& list) {
  auto bytes = EncodeAccounts(sortedCopy(list));
  if (!bytes) return Fail(Prefix("config: encode accounts", bytes.error()));
  if (auto st = writeFileAtomic(AccountsPath(dir_), *bytes, 0600); !st) {
    return Fail(Prefix("config: write accounts", st.error()));
  }
  return {};
}

}  // namespace orvesta::config
