// What the page keeps in the program while it runs, to be given back when
// it loads again after its web process ended: a few texts by key (the open
// compose sheets, the view), held in memory only. They live as long as the
// program, never on disk, and never hold secrets.
#include <map>
#include <mutex>

#include "model/errors.h"
#include "services/methods.h"

namespace orvesta::services {
namespace {

constexpr size_t kMaxKeys = 8;
constexpr size_t kMaxKeyBytes = 64;
constexpr size_t kMaxTextBytes = 16u << 20;

std::mutex keptMu;
std::map<std::string, std::string>& keptTexts() {
  static auto* m = new std::map<std::string, std::string>();
  return *m;
}

}  // namespace

Status AccountService_KeepForRestart(const Context&, const std::string& key, const std::string& text) {
  if (key.empty() || key.size() > kMaxKeyBytes) return Fail(model::Invalid("key", "the key is empty or too long"));
  if (text.size() > kMaxTextBytes) return Fail(model::Invalid("text", "too large to keep"));
  std::lock_guard lk(keptMu);
  auto& kept = keptTexts();
  if (text.empty()) {
    kept.erase(key);
    return {};
  }
  if (!kept.contains(key) && kept.size() >= kMaxKeys) return Fail(model::Invalid("key", "too many keys kept"));
  kept[key] = text;
  return {};
}

Result<std::string> AccountService_KeptForRestart(const Context&, const std::string& key) {
  std::lock_guard lk(keptMu);
  auto& kept = keptTexts();
  auto it = kept.find(key);
  return it == kept.end() ? std::string() : it->second;
}

}  // namespace orvesta::services
