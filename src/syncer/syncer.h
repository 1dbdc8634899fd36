// The synchroniser: the operations that bring the local mail store in line
// with one account's IMAP server (per-folder sync, reconcile and status
// sweep, folder list and role folders), and the events they publish.
//
// It owns no timer, queue or connection, and no thread that outlives a
// call: the engine calls these entry points from inside its jobs, on a
// slot's client that is already logged in (inside Conn::Do), and they
// return when the work is done. The one thread is Backfill's writer, which
// stores the fetched batches while the next are read and is joined before
// Backfill returns. The only state kept between calls is the process-wide
// select cache (select_cache.h). Events go out through Deps::Emitter
// (model/events.h). May call: base, model, store, imapx, mime, sanitize.
//
// Every entry point takes, in this order and leaving out what it does not
// need: the context; Deps; the connection slot (operations that select a
// mailbox); the SyncAccount; the logged-in client; its capability set; the
// folder row (updated in place); the operation's own arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "imapx/client.h"
#include "imapx/conn.h"
#include "model/events.h"
#include "model/model.h"
#include "store/store.h"

namespace orvesta::syncer {

// ---- Dependencies and account facts ----

// Releases a lock taken by Deps::LockFolderList.
using ReleaseFunc = std::function<void()>;

// The collaborators of every operation.
struct Deps {
  // Every read and write of folders, messages and queued operations.
  std::shared_ptr<store::Store> Store;
  // Every event; absent: events are dropped.
  std::shared_ptr<model::Emitter> Emitter;
  // Absent: the process-wide default logger (which discards).
  std::shared_ptr<Logger> Log;
  // The clock whose wall time stamps LastSyncAt, LastReconcile and fetch
  // times; absent: the system clock.
  std::shared_ptr<orvesta::Clock> Now;
  // Serialises the folder-list refreshes of one account: blocks until the
  // account's folder-list lock is free or the context ends, and returns the
  // function that releases it. Absent: refreshes are not serialised.
  std::function<Result<ReleaseFunc>(const Context&)> LockFolderList;
};

// The facts of the account an operation works for.
struct SyncAccount {
  std::string ID;
  std::string Email;
  std::vector<std::string> Aliases;
  // Newest messages a folder's first sync fetches; 0 or less means 500.
  int64_t InitialWindow = 0;
  // Configured mailbox names of the roles sent, drafts, trash, junk, archive.
  model::FolderRoles Roles;
};

// ---- Entry points ----

// Brings one folder in line with its mailbox (selects it through `slot`):
// new mail or the initial window, reconcile when due, counts, sync state,
// new-mail report for the inbox. `row` is updated in place. Returns the
// SELECT data.
Result<std::shared_ptr<const imapx::Mailbox>> SyncFolder(const Context& ctx, const Deps& deps, imapx::Conn& slot,
                                                         const SyncAccount& acct, imapx::Client& client,
                                                         const imapx::CapSet& caps, store::FolderRow* row,
                                                         bool forced, bool kicked);

// The folders whose server state differs from the cache (STATUS per folder,
// NOOP for the one selected on `slot`, which may be null), in name order.
Result<std::vector<store::FolderRow>> StatusSweep(const Context& ctx, const Deps& deps, imapx::Conn* slot,
                                                  const SyncAccount& acct, imapx::Client& client,
                                                  const imapx::CapSet& caps);

// Mirrors the server's mailbox list into the store under the account's
// folder-list lock; returns the account's folders as the store lists them.
Result<std::vector<model::Folder>> SyncFolderList(const Context& ctx, const Deps& deps, const SyncAccount& acct,
                                                  imapx::Client& client, const imapx::CapSet& caps);

// The folder that plays `role`, creating the role's default mailbox on the
// server when none exists; "noFolder" when there is none and none could be
// made.
Result<store::FolderRow> EnsureRoleFolder(const Context& ctx, const Deps& deps, const SyncAccount& acct,
                                          imapx::Client& client, const imapx::CapSet& caps,
                                          const model::FolderRole& role);

// Publishes mail:ops-progress with the account's queued removals.
void EmitOpsProgress(const Context& ctx, const Deps& deps, std::string_view account_id);

// ---- Helpers shared by the operations ----

// The wall time now in Unix milliseconds (Deps::Now, else the system clock).
int64_t nowMs(const Deps& deps);
// The logger of Deps, else the discarding default.
Logger& logOf(const Deps& deps);

// No error while the context is live; once done, its error classified
// ("cancelled" "cancelled", or "network" "the IMAP server did not respond
// in time").
Error ctxErr(const Context& ctx);

// True when a MailError anywhere in the error's chain carries `code`.
bool isCode(const Error& err, std::string_view code);

// ---- Older mail, bodies, parts and server search ----
//
// The reads the user causes, run on the fetch connection. Each checks
// first that the folder's UIDVALIDITY is unchanged (checkFetchFolder).

}  // namespace orvesta::syncer

#include "mime/part.h"

namespace orvesta::syncer {

// Loads up to `limit` (100 when 0 or less) messages below the folder's
// window as window rows and lowers the floor; marks the folder complete
// when the window reaches the mailbox's first message. Returns how many
// messages were stored (also beside an error: what earlier chunks stored
// stays).
struct BackfillResult {
  int64_t stored = 0;
  Error err;
};
BackfillResult Backfill(const Context& ctx, const Deps& deps, imapx::Conn& slot, const SyncAccount& acct,
                        imapx::Client& client, const imapx::CapSet& caps, store::FolderRow* row, int64_t limit);

// Fetches and stores a message's body (whole up to 10 MiB, else section by
// section without its attachments) and its snippet; returns the stored body.
Result<store::Body> FetchBody(const Context& ctx, const Deps& deps, imapx::Conn& slot, const SyncAccount& acct,
                              imapx::Client& client, const imapx::CapSet& caps, const store::FolderRow& row,
                              uint32_t uid);

// One decoded MIME part: from the cached raw copy when there is one, else
// from the server when `slot` and `client` are given, else "offline".
Result<mime::DecodedPart> FetchPart(const Context& ctx, const Deps& deps, imapx::Conn* slot, imapx::Client* client,
                                    const store::FolderRow& row, uint32_t uid, std::string_view part);

// Runs a search in one folder on the server and answers it from the store;
// matches the cache lacks are fetched (search rows outside the window).
Result<model::SearchResult> Search(const Context& ctx, const Deps& deps, imapx::Conn& slot, const SyncAccount& acct,
                                   imapx::Client& client, const imapx::CapSet& caps, const store::FolderRow& row,
                                   const model::SearchRequest& req);

}  // namespace orvesta::syncer

// ---- Replay of queued operations ----

namespace orvesta::syncer {

// What one replay pass did: the operations acknowledged, the folders to
// synchronise again (each once, in the order first requested; never absent)
// and the error that ended the pass (none when it ran to its end).
struct ApplyOpsOutcome {
  int64_t Applied = 0;
  std::vector<int64_t> Resync;
  Error Err;
};

// Replays one pass (at most 50) of the account's queued operations on the
// sync connection and settles each: acknowledged, failed (its local change
// undone and reported) or deferred.
ApplyOpsOutcome ApplyOpsResult(const Context& ctx, const Deps& deps, imapx::Conn& slot, const SyncAccount& acct,
                               imapx::Client& client, const imapx::CapSet& caps);

// The text of a server error without the timing note some servers end it
// with ("... (0.001 + 0.000 secs)."), so that repeated refusals compare
// equal and users never see it.
std::string withoutTiming(std::string_view text);

}  // namespace orvesta::syncer
