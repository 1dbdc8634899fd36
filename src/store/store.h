// The mail store: the one local SQLite cache of every account's folders,
// messages, bodies, queued server operations, outbox and sender logos.
//
// Owns `cache.db` and its schema. May call: base, model, SQLite. Knows
// nothing of IMAP, SMTP or the interface.
//
// Shape of the store:
// - one writer connection behind a FIFO lock (a waiting caller whose context
//   ends leaves at once); every write and every transaction runs on it;
// - a pool of up to four reader connections for plain reads beside it; each
//   read runs in one read transaction, so a record read by several
//   statements comes from one snapshot;
// - every transaction is immediate (`withTx`), every error passes `wrapErr`:
//   a MailError comes through unchanged, a cancellation too, a busy database
//   becomes "temporary" "store: <op>: database is busy", anything else
//   "store: <op>: <cause>";
// - `Close` may run while other threads still call the store: running
//   statements are stopped, waiting callers leave, later calls fail.
//
// The code of the store is spread over one file per topic (folders.cpp,
// sender_logos.cpp, outbox.cpp, ...); helpers shared between those files are
// in store/internal.h. A new operation is a method here whose work runs as a
// body of withTx (transactions), withWriter (single statements) or
// withReader (plain reads); the body gets the `Conn` (the "querier" of the
// other operations: inside withTx it is the open transaction) and returns
// raw errors, which the wrapper maps with wrapErr under the operation text.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "model/enums.h"
#include "model/records.h"
#include "store/db.h"
#include "store/messages.h"
#include "store/ops.h"
#include "store/sqlite.h"

namespace orvesta::store {

// The schema version this program writes and reads.
inline constexpr int kSchemaVersion = 4;
// A version that development builds wrote for the same tables with more
// indexes; such a file is read and marked kSchemaVersion again.
inline constexpr int kDevSchemaVersion = 5;

// ---- Records ----

// A stored folder: the shared record plus the sync state that only the
// synchroniser reads.
struct FolderRow : model::Folder {
  uint32_t UIDNext = 0;
  uint64_t HighestModSeq = 0;
  int64_t LastReconcile = 0;  // Unix ms
};

// One mailbox as the server lists it.
struct FolderInput {
  std::string Name;  // the full mailbox name
  std::string Delimiter;
  model::FolderRole Role;
  bool Selectable = true;
  std::string Attrs;  // the listed attributes joined by single spaces
};

// The sync state that SetFolderSync writes.
struct FolderSync {
  uint32_t UIDValidity = 0;
  uint32_t UIDNext = 0;
  uint32_t FloorUID = 0;
  uint64_t HighestModSeq = 0;
  int64_t Total = 0;
  int64_t Unseen = 0;
  bool Complete = false;
  int64_t LastSyncAt = 0;     // Unix ms
  int64_t LastReconcile = 0;  // Unix ms
  std::string SyncError;
};

// One cached sender-logo lookup, found or not.
struct SenderLogoRow {
  std::string Domain;  // the organisation's domain; the key
  std::string Source;  // where the logo was found; empty when nothing was found
  std::string ContentType;
  model::Bytes Data;      // the image; empty when nothing was found
  int64_t FetchedAt = 0;  // Unix ms
  int64_t ExpiresAt = 0;  // Unix ms; the row is used only while this lies ahead

  friend bool operator==(const SenderLogoRow&, const SenderLogoRow&) = default;
};

// One send in progress.
struct OutboxRow {
  int64_t ID = 0;
  std::string SendID;
  std::string RequestID;
  std::string AccountID;
  model::SendPhase Phase;
  std::string Subject;
  std::optional<model::Bytes> Request;  // the ComposeRequest JSON; "{}" when absent
  std::optional<model::Bytes> Raw;      // the built message; absent until built
  std::string MessageID;
  std::string Error;
  int64_t CreatedAt = 0;  // Unix ms

  friend bool operator==(const OutboxRow&, const OutboxRow&) = default;
};

struct OpenOptions {
  // The store's clock; the system clock when null.
  std::shared_ptr<Clock> clock;
};

// ---- The store ----

class Store {
 public:
  // Opens (creating its directory and file, owner-only) and migrates the
  // database at `path`.
  static Result<std::shared_ptr<Store>> Open(const std::string& path, OpenOptions opts = {});

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the readers, then the writer. Calls running on other threads are
  // stopped (they fail with "database is closed"), waiting ones leave, later
  // ones fail. Returns the first error met; closing twice is no error.
  Status Close();

  // The path given to Open.
  const std::string& Path() const { return path_; }

  // The store's present time in Unix milliseconds.
  int64_t now() const;
  // Replaces the store's clock (tests).
  void SetClock(std::shared_ptr<Clock> clock);

  // A body must not call the store's own methods: the writer is one
  // connection, so a nested withTx or withWriter would wait for itself.
  //
  // Runs `body` in one immediate write transaction on the writer; a failure
  // of the body rolls back. Errors pass wrapErr under `op` (" begin" or
  // " commit" added when the transaction could not start or commit).
  Status withTx(const Context& ctx, std::string_view op, const std::function<Status(Conn&)>& body);
  // How many callers wait for the writer now.
  size_t writersWaiting() const;

  // Runs `body` on the writer connection outside a transaction (single
  // statements). Errors pass wrapErr under `op`.
  Status withWriter(const Context& ctx, std::string_view op, const std::function<Status(Conn&)>& body);

  // Runs `body` on a reader connection inside one read transaction, so all
  // its statements read the same committed state. Errors pass wrapErr under
  // `op`.
  Status withReader(const Context& ctx, std::string_view op, const std::function<Status(Conn&)>& body);

  // ---- Folders ----

  Result<bool> UpsertFolders(const Context& ctx, std::string_view account_id, const std::vector<FolderInput>& in);
  Status RenameFolder(const Context& ctx, std::string_view account_id, int64_t folder_id, std::string_view old_name,
                      std::string_view new_name, std::string_view delimiter);
  Status DeleteFolder(const Context& ctx, std::string_view account_id, int64_t folder_id);
  Status SetFolderPositions(const Context& ctx, std::string_view account_id, const std::vector<int64_t>& ids);
  Status ResetFolderPositions(const Context& ctx, std::string_view account_id);
  Result<int64_t> FolderOps(const Context& ctx, int64_t folder_id);
  Result<std::vector<model::Folder>> Folders(const Context& ctx, std::string_view account_id);
  Result<FolderRow> Folder(const Context& ctx, int64_t folder_id);
  Result<FolderRow> FolderByName(const Context& ctx, std::string_view account_id, std::string_view name);
  Result<std::optional<FolderRow>> FolderByRole(const Context& ctx, std::string_view account_id,
                                                std::string_view role);
  Result<std::vector<FolderRow>> InboxFolders(const Context& ctx, const std::vector<std::string>& account_ids);
  // Writes the sync state; `s.Unseen` is the server's count, which the
  // folder takes with the effect of its read / unread changes still queued
  // (within 0 and the total).
  Status SetFolderSync(const Context& ctx, int64_t folder_id, const FolderSync& s);
  Status SetFolderSyncing(const Context& ctx, int64_t folder_id, bool syncing, std::string_view sync_error);
  Status SetFloor(const Context& ctx, int64_t folder_id, uint32_t floor_uid, bool complete);
  Status PurgeFolder(const Context& ctx, int64_t folder_id, uint32_t uidvalidity);
  Status DeleteAccount(const Context& ctx, std::string_view account_id);
  // After the account moved to another incoming server: deletes its
  // folders with their messages and the queued operations that name those
  // messages, and how many operations went. The outbox and the queued
  // uploads (Sent copies, drafts) with their bytes stay, for the new
  // server; a draft upload no longer replaces a draft of the old one.
  Result<int64_t> ClearAccountCache(const Context& ctx, std::string_view account_id);

  // Decodes, once per file, the encoded words ("=?utf-8?B?...?=") that
  // earlier versions stored raw in subjects and in the names of sender and
  // recipients. Later calls find the file marked and change nothing. How
  // many message rows changed.
  using WordDecoder = std::function<std::string(std::string_view)>;
  Result<int64_t> DecodeStoredWords(const Context& ctx, const WordDecoder& decode);

  // ---- Message rows ----

  // Writes summaries (window rows, or sparse rows when `sparse`) and reads
  // every given row back as stored, in the given order.
  Result<std::vector<model::MessageSummary>> UpsertSummaries(const Context& ctx, int64_t folder_id,
                                                             const std::vector<store::SummaryRow>& rows, bool sparse);
  // Applies the server's flags; the changes of the five shown flags.
  Result<std::vector<model::FlagChange>> ApplyFlags(const Context& ctx, int64_t folder_id,
                                                    const std::vector<FlagRow>& rows);
  Result<uint32_t> MaxUID(const Context& ctx, int64_t folder_id);
  Result<std::vector<uint32_t>> CachedUIDs(const Context& ctx, int64_t folder_id, uint32_t from_uid);
  Result<MessageCounts> Counts(const Context& ctx, int64_t folder_id);
  Result<std::vector<uint32_t>> DeleteNotIn(const Context& ctx, int64_t folder_id, uint32_t lowest_uid,
                                            const std::vector<uint32_t>& keep);
  Result<std::vector<uint32_t>> DeleteAllMessages(const Context& ctx, int64_t folder_id);
  Status DeleteUIDs(const Context& ctx, int64_t folder_id, const std::vector<uint32_t>& uids);
  Status SetSnippet(const Context& ctx, const model::MessageRef& ref, std::string_view snippet);

  // ---- Lists and local search ----

  // One page of a folder, or of the unified inbox of `account_ids` when the
  // request names neither account nor folder.
  Result<model::ListPage> List(const Context& ctx, const model::ListRequest& req,
                               const std::vector<std::string>& account_ids);
  // Summaries of the cached UIDs among `uids`, hidden rows included / left out.
  Result<std::vector<model::MessageSummary>> Summaries(const Context& ctx, int64_t folder_id,
                                                       const std::vector<uint32_t>& uids);
  Result<std::vector<model::MessageSummary>> VisibleSummaries(const Context& ctx, int64_t folder_id,
                                                              const std::vector<uint32_t>& uids);
  Result<model::MessageSummary> Summary(const Context& ctx, const model::MessageRef& ref);
  Result<store::SummaryRow> SummaryRow(const Context& ctx, const model::MessageRef& ref);
  Result<std::vector<model::MessageSummary>> LocalSearch(const Context& ctx, const model::SearchRequest& req,
                                                         const std::vector<std::string>& account_ids);

  // ---- Bodies ----

  // The stored body, or nothing when none is stored.
  Result<std::optional<Body>> GetBody(const Context& ctx, const model::MessageRef& ref);
  // Stores a body (null fails with "nil body").
  Status PutBody(const Context& ctx, const model::MessageRef& ref, const Body* body);
  // The message's attachment rows in part order.
  Result<std::vector<model::PartInfo>> Attachments(const Context& ctx, const model::MessageRef& ref);
  // Drops raw copies above 2 MiB and evicts bodies older than `max_age_ms`
  // or beyond the `keep` newest of their folder (each limit off when <= 0).
  Result<int64_t> EvictBodies(const Context& ctx, int64_t keep, int64_t max_age_ms);

  // ---- Queued operations ----
  //
  // Each enqueue changes the cached rows and queues its operations in one
  // transaction: a failure on any reference leaves nothing changed.

  // Sets (add) or clears a flag on each message and queues a flagAdd /
  // flagDel per message; the changes per folder, in the order of the refs.
  // A \Seen change moves the folder's unseen count with the messages whose
  // mark changed.
  Result<std::map<int64_t, std::vector<model::FlagChange>>> EnqueueFlagOp(const Context& ctx,
                                                                           const std::vector<model::MessageRef>& refs,
                                                                           std::string_view flag, bool add,
                                                                           std::string_view action);
  // Hides each message and queues a move to `dest_folder_id` per message.
  Status EnqueueMoveOp(const Context& ctx, const std::vector<model::MessageRef>& refs, int64_t dest_folder_id,
                       std::string_view action);
  // Hides each message and queues an expunge per message.
  Status EnqueueExpungeOp(const Context& ctx, const std::vector<model::MessageRef>& refs, std::string_view action);
  // Hides every visible row of the folder and queues one expungeAll; the
  // UIDs it hid, ascending.
  Result<std::vector<uint32_t>> EnqueueExpungeAllOp(const Context& ctx, std::string_view account_id,
                                                    int64_t folder_id, std::string_view action);
  // Stores the raw message as a blob and queues its upload; the op's id.
  Result<int64_t> EnqueueAppendOp(const Context& ctx, std::string_view account_id, std::string_view kind,
                                  const model::Bytes& raw, const OpPayload& payload);
  // The account's oldest queued operations, at most `limit` (50 when <= 0).
  Result<std::vector<Op>> NextOps(const Context& ctx, std::string_view account_id, int limit);
  // The raw message of an append's blob.
  Result<model::Bytes> OpBlob(const Context& ctx, int64_t blob_id);
  // The number of the account's queued operations.
  Result<int64_t> PendingOps(const Context& ctx, std::string_view account_id);
  // The queued moves and expunges of the account and the oldest one's action.
  Result<PendingRemovalsInfo> PendingRemovals(const Context& ctx, std::string_view account_id);

  // Settling. The record passed in is used as the caller holds it (the
  // replay may have changed a move's destination); it is settled only while
  // the table still holds that very operation (id, kind, creation time,
  // account, folder and UID). A late settlement of an operation already
  // dropped changes nothing and fails with "notFound" "op not found", which
  // the replay counts as settled.

  // The local change becomes final; a flag op's change, a move's copy.
  Result<AckResult> AckOp(const Context& ctx, const Op& op, const OpResult& result);
  // The local change is undone from the undo data; the restored row's flags.
  // A restored \Seen mark moves the folder's unseen count back.
  Result<std::optional<model::FlagChange>> FailOp(const Context& ctx, const Op& op);
  // Counts an attempt and remembers the error; the op stays queued.
  Status DeferOp(const Context& ctx, const Op& op, std::string_view error_text);
  // Drops every operation queued on the folder, without undoing anything;
  // the dropped operations in id order.
  Result<std::vector<Op>> FailFolderOps(const Context& ctx, int64_t folder_id);

  // ---- Sender logos ----

  Result<std::optional<SenderLogoRow>> GetSenderLogo(const Context& ctx, std::string_view domain);
  Status PutSenderLogo(const Context& ctx, const SenderLogoRow& row);
  Result<int64_t> EvictSenderLogos(const Context& ctx);

  // ---- Outbox ----

  Result<int64_t> PutOutbox(const Context& ctx, const OutboxRow& row);
  Result<std::optional<OutboxRow>> OutboxByRequest(const Context& ctx, std::string_view request_id);
  Status SetOutboxPhase(const Context& ctx, int64_t id, std::string_view phase, std::string_view error_text,
                        const std::optional<model::Bytes>& raw, std::string_view message_id);
  Status DeleteOutbox(const Context& ctx, int64_t id);
  Result<std::vector<OutboxRow>> ListOutbox(const Context& ctx);

 private:
  Store(std::string path, std::shared_ptr<Clock> clock);

  // Folders whose syncing mark a failed write left set, each with the sync
  // error to record (none: the stored error stays). The next sync-state
  // write that succeeds clears them (clearLeftMarks); a later write of the
  // folder's own mark drops its entry. Changed only on the writer.
  void leaveMark(int64_t folder_id, std::optional<std::string> sync_error);
  void dropLeftMark(int64_t folder_id);
  void clearLeftMarks(Conn& writer);
  // At open: no sync runs yet, so every syncing mark is one that a run
  // which ended without clearing it left behind.
  void clearMarksAtOpen(const Context& ctx);

  // The shared body of Summaries and VisibleSummaries.
  Result<std::vector<model::MessageSummary>> summaries(const Context& ctx, int64_t folder_id,
                                                       const std::vector<uint32_t>& uids, bool visible_only);

  std::string path_;
  std::atomic<bool> closing_{false};
  std::unique_ptr<Pool> writer_;
  std::unique_ptr<Pool> reader_;
  std::atomic<std::shared_ptr<Clock>> clock_;
  std::mutex close_mu_;
  bool closed_ = false;
  std::mutex marks_mu_;
  std::map<int64_t, std::optional<std::string>> left_marks_;
};

// ---- Helpers shared by the store's files (and its tests) ----

// The error mapping of every store operation (see the header comment).
Error wrapErr(std::string_view op, const Error& err);

// A "notFound" MailError: "<what> not found".
Error notFound(std::string_view what);

// Nothing when `changes` > 0, else notFound(what).
Status affectedOrNotFound(int64_t changes, std::string_view what);

// SQLite failed with a foreign-key violation.
bool isFKError(const Error& err);
// SQLite failed with a unique or primary-key violation.
bool isUniqueError(const Error& err);

// Whether `text` contains `part`, ignoring letter case.
bool containsFold(std::string_view text, std::string_view part);

// "NULL" for n <= 0, else n parameter marks joined by commas ("?,?,?").
std::string placeholders(int64_t n);

inline int64_t b2i(bool b) { return b ? 1 : 0; }

// The statements of a migration script, cut at ";" and trimmed.
std::vector<std::string> splitStatements(std::string_view script);

// The migration scripts, script n bringing the schema to version n.
const std::vector<std::string_view>& MigrationScripts();

// Migrates the database on `c` to kSchemaVersion, one transaction per script.
Status migrate(const Context& ctx, Conn& c);

}  // namespace orvesta::store
