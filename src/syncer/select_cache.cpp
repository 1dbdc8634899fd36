/*
 * Keeps one record per client of the mailbox it last opened, and uses it to spare on-demand reads
 * a repeated SELECT. checkFetchFolder gets the UIDVALIDITY from selectValidity, which answers from
 * the record or selects and records anew, and compares it with the stored row. A mismatch runs
 * resetFolder, which fails the queued operations, purges the cached messages and emits the events.
 * The records are shared by all threads under one mutex, held only for the map access and never
 * across a server or store call.
 */
#include "syncer/select_cache.h"

#include <map>
#include <mutex>

#include "imapx/classify.h"
#include "syncer/events.h"

namespace orvesta::syncer {

namespace {

// Keyed by the client's process-unique id, so that a new client at the
// address of a destroyed one never inherits its entry. The selection
// object is held weakly: once the client selects again or is destroyed,
// the object dies and the entry is known to be stale.
struct Slot {
  std::string name;
  uint32_t validity = 0;
  bool read_only = false;
  std::weak_ptr<const imapx::Mailbox> mb;
};

std::mutex selMu;
// The reference outlives the lock, so callers take selMu first and keep it while they use the map.
std::map<uint64_t, Slot>& selCache() {
  static std::map<uint64_t, Slot> cache;
  return cache;
}

}  // namespace

void rememberSelect(const imapx::Client* client, std::string_view name, uint32_t validity,
                    const std::shared_ptr<const imapx::Mailbox>& mb) {
  if (client == nullptr) return;
  std::lock_guard lk(selMu);
  auto& cache = selCache();
  std::erase_if(cache, [](const auto& kv) { return kv.second.mb.expired(); });
  if (name.empty() || !mb || mb->name != name) {
    cache.erase(client->Id());
    return;
  }
  cache[client->Id()] = Slot{std::string(name), validity, mb->read_only, mb};
}

std::optional<SelEntry> cachedSelect(const imapx::Client* client) {
  if (client == nullptr) return std::nullopt;
  std::lock_guard lk(selMu);
  auto& cache = selCache();
  auto it = cache.find(client->Id());
  if (it == cache.end()) return std::nullopt;
  // The strong reference keeps the object alive while the caller compares pointers, so a later
  // mailbox object cannot turn up at the same address.
  auto mb = it->second.mb.lock();
  if (!mb) return std::nullopt;
  return SelEntry{it->second.name, it->second.validity, it->second.read_only, std::move(mb)};
}

void forgetSelect(const imapx::Client* client) { rememberSelect(client, {}, 0, nullptr); }

Result<uint32_t> selectValidity(const Context& ctx, imapx::Conn& slot, imapx::Client& client,
                                std::string_view name, bool* reused) {
  if (reused) *reused = false;
  if (!name.empty() && slot.Selected() == name) {
    auto cur = client.Selected();
    if (cur && cur->name == name) {
      auto e = cachedSelect(&client);
      // Equal names are not enough: a second SELECT of the same mailbox makes a new object, and
      // only the pointer comparison notices it.
      if (e && e->name == name && e->mb == cur) {
        if (reused) *reused = true;
        return e->validity;
      }
    }
  }
  auto mb = slot.Select(ctx, client, name, false, false);
  if (!mb) {
    forgetSelect(&client);
    return Fail(mb.error());
  }
  rememberSelect(&client, name, (*mb)->uid_validity, client.Selected());
  return (*mb)->uid_validity;
}

Status checkFetchFolder(const Context& ctx, const Deps& deps, imapx::Conn& slot, std::string_view account_id,
                        imapx::Client& client, const store::FolderRow& row, bool* reused) {
  auto v = selectValidity(ctx, slot, client, row.Name, reused);
  if (!v) return Fail(imapx::Classify(v.error()));
  // Zero on either side means there is nothing to compare. Otherwise any difference counts, so a
  // stored 7 against a server's 1007 resets the folder.
  if (row.UIDValidity == 0 || *v == 0 || *v == row.UIDValidity) return {};
  // A failed reset is only logged; the read fails either way, because the row's UIDs belong to the
  // old numbering.
  if (auto st = resetFolder(ctx, deps, row, account_id, *v); !st) {
    logOf(deps).Warn("syncer: cannot purge reset folder", {A("folder", row.ID), A("err", st.error())});
  }
  auto err = std::make_shared<model::MailError>(model::CodeNotFound,
                                                "the folder was reset on the server; it is being refreshed");
  err->AccountID = std::string(account_id);
  return Fail(Error(err));
}

Status resetFolder(const Context& ctx, const Deps& deps, const store::FolderRow& row, std::string_view account_id,
                   uint32_t new_validity) {
  auto stored = deps.Store->Folder(ctx, row.ID);
  if (!stored) {
    if (isCode(stored.error(), model::CodeNotFound)) return {};
    return Fail(stored.error());
  }
  // With two readers holding validity 7, the first purge stores 1007; the second then finds 1007
  // here and leaves the refilled cache alone.
  if (stored->UIDValidity != row.UIDValidity) return {};
  // Runs before the purge: if it fails, the stored validity is still the old one and the next
  // check tries the reset again.
  if (auto st = failFolderOps(ctx, deps, row.ID); !st) return st;
  if (auto st = deps.Store->PurgeFolder(ctx, row.ID, new_validity); !st) return st;
  logOf(deps).Info("syncer: folder UIDVALIDITY changed, cache purged",
                   {A("account", account_id), A("folder", row.ID)});
  emitRemoved(deps, account_id, row.ID, {}, true);
  emitCounts(ctx, deps, account_id, row.ID);
  return {};
}

Status failFolderOps(const Context& ctx, const Deps& deps, int64_t folder_id) {
  auto ops = TRY(deps.Store->FailFolderOps(ctx, folder_id));
  const store::Op* removal = nullptr;
  for (const auto& op : ops) {
    emitActionFailed(deps, op, model::CodeServerRejected, "folder was reset");
    if (!removal && (op.Kind == model::OpMove || op.Kind == model::OpExpunge || op.Kind == model::OpExpungeAll)) {
      removal = &op;
    }
  }
  // Queued seen, move and expunge operations thus give three failure events but one progress
  // event.
  if (removal) EmitOpsProgress(ctx, deps, removal->AccountID);
  return {};
}

}  // namespace orvesta::syncer
