// The first screen the start page draws before the interface has loaded:
// for each account (in the accounts' order), its inbox and the first rows of
// that inbox as the cache holds them. The page picks the account it starts
// on and draws those rows; the interface then reads everything again.
#include "engine/engine.h"
#include "services/methods.h"
#include "services/runtime.h"

namespace orvesta::services {
namespace {

// Enough rows for the tallest window's first screen, for the first few
// accounts; reading them must not hold the page for long.
constexpr int64_t kRows = 20;
constexpr size_t kAccounts = 8;
constexpr auto kBound = std::chrono::seconds(1);

}  // namespace

std::string FirstScreen(const Context& parent) {
  auto e = eng();
  if (!e) return "";
  engine::Engine& en = **e;
  auto [ctx, cancel] = WithTimeout(parent, kBound);
  model::Json accounts = model::Json::array();
  for (const model::Account& a : en.Accounts()) {
    if (accounts.size() == kAccounts) break;
    model::Json entry = {{"id", a.ID}, {"enabled", a.Enabled}};
    auto folders = en.Folders(ctx, a.ID);
    if (!folders) {
      cancel();
      return "";
    }
    const model::Folder* inbox = nullptr;
    for (const auto& f : *folders) {
      if (f.Role == "inbox" && f.Selectable) {
        inbox = &f;
        break;
      }
    }
    if (inbox) {
      model::ListRequest req;
      req.AccountID = a.ID;
      req.FolderID = inbox->ID;
      req.Limit = kRows;
      auto page = en.List(ctx, req);
      if (!page) {
        cancel();
        return "";
      }
      entry["folderId"] = inbox->ID;
      entry["rows"] = page->Items;
    }
    accounts.push_back(std::move(entry));
  }
  cancel();
  return model::Dump(model::Json{{"accounts", std::move(accounts)}});
}

}  // namespace orvesta::services
