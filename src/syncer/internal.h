// The synchroniser's internal steps, shared between its files and its
// tests.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "imapx/changes.h"
#include "imapx/fetch.h"
#include "imapx/numset.h"
#include "syncer/syncer.h"

namespace orvesta::syncer {

// A UID set sent in one command stays within this many bytes of text, so
// that a mailbox of scattered UIDs never makes a command line longer than
// a server accepts.
inline constexpr size_t kMaxSetBytes = 8192;

// Flag rows are written, and flag changes read back, this many at a time.
inline constexpr size_t kFlagChunk = 100;

// Which flags a reconcile fetches: a UID set and a CHANGEDSINCE value (0
// for none).
struct FlagFetchPlan {
  imapx::NumSet set;
  uint64_t changed_since = 0;
  bool Empty() const { return set.Empty(); }
};

FlagFetchPlan flagFetchPlan(const imapx::CapSet& caps, uint64_t highest_modseq, uint32_t floor,
                            const std::vector<uint32_t>& server_uids);

// Finds expunges and flag changes made on the server from the folder's
// floor up; updates the row's HighestModSeq.
Status reconcile(const Context& ctx, const Deps& deps, imapx::Client& client, const SyncAccount& acct,
                 const imapx::CapSet& caps, store::FolderRow* row, const imapx::Mailbox& sel);

// Writes the server's flags in chunks; returns the items of messages that
// have queued local operations (held: fetched again later).
Result<std::vector<imapx::FlagItem>> applyFlagItems(const Context& ctx, const Deps& deps, const store::FolderRow& row,
                                                    const SyncAccount& acct,
                                                    const std::vector<imapx::FlagItem>& items);

// Whether the mailbox selected on the client changed against the stored
// row (NOOP first, so that the server reports news).
Result<bool> selectedChanged(const Context& ctx, imapx::Client& client, const imapx::CapSet& caps,
                             const store::FolderRow& row);

// Whether a fetch failed because the server sent a message that cannot be
// read while the connection stayed in step (the client goes on).
bool isBadData(const imapx::Client& client, const Error& err);

// Fetches the summaries of a sequence range (lo..hi) or of the UIDs from lo
// up (uid, hi 0 for "*") in batches of 100 and hands each batch to
// `on_batch`. When a batch holds a message that cannot be read, that batch
// is fetched again one message at a time, the unreadable message is left
// out with a warning in the log, and the fetch goes on after it.
Status fetchSummaryBatches(const Context& ctx, const Deps& deps, imapx::Client& client, const SyncAccount& acct,
                           const store::FolderRow& row, bool uid, uint32_t lo, uint32_t hi,
                           const std::function<Status(std::vector<imapx::Summary>)>& on_batch);

// The steps of SyncFolder (sync.cpp); `sel` is the SELECT data.
Status initialWindow(const Context& ctx, const Deps& deps, const SyncAccount& acct, imapx::Client& client,
                     store::FolderRow* row, const imapx::Mailbox& sel);
Result<std::vector<model::MessageSummary>> fetchNewMail(const Context& ctx, const Deps& deps,
                                                        const SyncAccount& acct, imapx::Client& client,
                                                        const store::FolderRow& row, uint32_t above);
// Finishes a window whose first fill was cut off (window rows, floor 0):
// stores the messages above the highest cached UID `max_uid` as the
// window's, sets the floor to the lowest window row and the complete mark
// from the server's first message.
Status resumeWindow(const Context& ctx, const Deps& deps, const SyncAccount& acct, imapx::Client& client,
                    store::FolderRow* row, const imapx::Mailbox& sel, uint32_t max_uid);
void mergeFloor(const Context& ctx, const Deps& deps, store::FolderRow* row);
Status finishSync(const Context& ctx, const Deps& deps, store::FolderRow* row, const imapx::Mailbox& sel,
                  int64_t now);

}  // namespace orvesta::syncer
