// The process-wide select cache and the folder reset.
//
// The cache remembers, per IMAP client, the mailbox last selected through
// the synchroniser: its name, its UIDVALIDITY, whether the server opened it
// read-only, and the client's selected-mailbox object of that selection
// (imapx::Client makes a new one at every SELECT/EXAMINE, so identity with
// it proves that no other selection happened since). On-demand reads use it
// to skip a SELECT when the connection still has their mailbox open.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "imapx/client.h"
#include "imapx/conn.h"
#include "model/errors.h"
#include "syncer/syncer.h"

namespace orvesta::syncer {

struct SelEntry {
  std::string name;
  uint32_t validity = 0;
  bool read_only = false;  // the server answered [READ-ONLY]
  std::shared_ptr<const imapx::Mailbox> mb;
};

// Records the client's selection, or clears its entry when the name is
// empty, the mailbox object is absent or bears another name. Entries of
// clients whose selection object is gone (the client ended, or selected
// again) are dropped first.
void rememberSelect(const imapx::Client* client, std::string_view name, uint32_t validity,
                    const std::shared_ptr<const imapx::Mailbox>& mb);
// The client's entry, if any.
std::optional<SelEntry> cachedSelect(const imapx::Client* client);
// Drops the client's entry.
void forgetSelect(const imapx::Client* client);

// The mailbox's UIDVALIDITY, selecting it (read-write, no CONDSTORE) only
// when the slot, the client and the cache do not all say it is still open.
// `reused`, when given, tells whether the cached selection was used.
Result<uint32_t> selectValidity(const Context& ctx, imapx::Conn& slot, imapx::Client& client,
                                std::string_view name, bool* reused = nullptr);

// Before an on-demand read of a folder: selects it when needed and fails
// with "notFound" "the folder was reset on the server; it is being
// refreshed" (after resetting the folder) when its UIDVALIDITY changed.
// `reused`, when given, tells whether the connection kept a selection made
// earlier: the server may not have shown it changes made since (new
// messages, flags set by another client) until its next command.
Status checkFetchFolder(const Context& ctx, const Deps& deps, imapx::Conn& slot, std::string_view account_id,
                        imapx::Client& client, const store::FolderRow& row, bool* reused = nullptr);

// A fetch on a kept selection that found no message: a server that only
// tells a connection of new mail at a command's end (Dovecot) answers a
// UID FETCH of a message that arrived since with nothing. Such an answer
// is checked once more after a NOOP has brought the selection up to date,
// so that a message the server has just announced is never reported gone.
template <class F>
auto fetchOnFreshSelection(const Context& ctx, imapx::Client& client, bool reused, F&& fetch) -> decltype(fetch()) {
  auto got = fetch();
  if (got || !reused || !isCode(got.error(), model::CodeNotFound)) return got;
  if (auto st = client.Noop(ctx); !st) return got;
  return fetch();
}

// Fails the folder's queued operations and purges its cache, unless the
// stored folder is gone or was already reset by someone else. `row` is not
// changed.
Status resetFolder(const Context& ctx, const Deps& deps, const store::FolderRow& row, std::string_view account_id,
                   uint32_t new_validity);

// Drops the folder's queued operations and reports each as failed with
// "serverRejected" "folder was reset"; mail:ops-progress once when a
// removal was among them.
Status failFolderOps(const Context& ctx, const Deps& deps, int64_t folder_id);

}  // namespace orvesta::syncer
