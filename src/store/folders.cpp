// Folder rows: the account's folder list, renames, deletion, the user's
// order, sync state and the syncing marks runs left behind, the cached
// window's floor, purging, account deletion.
#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "model/errors.h"
#include "store/internal.h"

namespace orvesta::store {

namespace {

// Keeps the folder rows of each account in step with the listings, renames and sync results handed
// to it, and answers queries on them. Reads run through withReader, single-statement writes
// through withWriter, and changes that must hold together through withTx. The helpers that take a
// Conn run on their caller's connection, so what they write belongs to the caller's transaction.
// Where a folder is removed by listing or by id, the queued operations that touch it go first. The
// syncing marks that could not be written are held in left_marks_, under marks_mu_, until a later
// sync-state write succeeds.
constexpr char kHWMKey[] = "folder_id_hwm";

Error emptyAccount() { return model::Invalid("accountId", "store: empty account id"); }

}  // namespace

// The column order is a contract with scanFolder, which reads by index: a column added or moved
// here must be moved there too. Callers append their own WHERE clause and refer to the table as f.
// A folder without a row in folder_counts reads as 0 cached messages instead of NULL.
const char* const kFolderSelect =
    "SELECT f.id, f.account_id, f.name, f.delimiter, f.role, f.selectable, f.total, f.unseen, "
    "f.uidvalidity, f.uidnext, f.highest_modseq, f.floor_uid, f.complete, f.last_sync, "
    "f.last_reconcile, f.syncing, f.sync_error, f.position, f.attrs, "
    "COALESCE((SELECT c.cached FROM folder_counts c WHERE c.folder_id = f.id), 0) "
    "FROM folders f";

// Expects a row of kFolderSelect, columns 0 to 19 in that order. The mod-sequence is stored as a
// signed 64-bit integer and cast back here, the reverse of the cast in SetFolderSync.
FolderRow scanFolder(const Stmt& st) {
  FolderRow f;
  f.ID = st.Int64(0);
  f.AccountID = st.Text(1);
  f.Name = st.Text(2);
  f.Delimiter = st.Text(3);
  f.Role = st.Text(4);
  f.Selectable = st.Bool(5);
  f.Total = st.Int64(6);
  f.Unseen = st.Int64(7);
  f.UIDValidity = static_cast<uint32_t>(st.Int64(8));
  f.UIDNext = static_cast<uint32_t>(st.Int64(9));
  f.HighestModSeq = static_cast<uint64_t>(st.Int64(10));
  f.FloorUID = static_cast<uint32_t>(st.Int64(11));
  f.Complete = st.Bool(12);
  f.LastSyncAt = st.Int64(13);
  f.LastReconcile = st.Int64(14);
  f.Syncing = st.Bool(15);
  f.SyncError = st.Text(16);
  f.Position = st.Int64(17);
  // The attributes are one text column, split into words here; the one that matters to the row is
  // matched without regard to case.
  for (const std::string& a : Fields(st.Text(18))) {
    if (EqualFold(a, "\\Noinferiors")) f.NoInferiors = true;
  }
  f.Cached = st.Int64(19);
  return f;
}

// An unknown folder is a not-found error, so callers need no check of their own for an empty
// result.
Result<std::string> accountOf(Conn& q, int64_t folder_id) {
  auto row = TRY(q.QueryRow("SELECT account_id FROM folders WHERE id = ?", folder_id));
  if (!row) return Fail(notFound("folder"));
  return row->Text(0);
}

// Adds n to the stored count rather than counting the messages again, so each writer has to report
// exactly the rows it changed. It only updates: where the folder has no counts row, nothing is
// written and no error is given.
Status addShownRows(Conn& tx, int64_t folder_id, int64_t n) {
  if (n == 0) return {};
  if (auto r = tx.Exec("UPDATE folder_counts SET cached = cached + ? WHERE folder_id = ?", n, folder_id); !r)
    return Fail(r.error());
  return {};
}

// Takes one more than the larger of the stored high-water mark and the largest id in use, then
// stores it as the new mark. With a mark of 7 and a largest id of 5 the result is 8, so ids 6 and
// 7 of deleted folders are not given out again. Without a mark or folders the first id is 1. It
// must run in the transaction that inserts the folder, or two callers could get the same id.
Result<int64_t> nextFolderID(Conn& tx) {
  auto row =
      TRY(tx.QueryRow("SELECT MAX(COALESCE((SELECT value FROM meta WHERE key = ?), 0), "
                      "COALESCE((SELECT MAX(id) FROM folders), 0)) + 1",
                      kHWMKey));
  // The id is copied out before the row is let go, and the row is let go before the write on the
  // same connection.
  int64_t id = row->Int64(0);
  row.reset();
  if (auto r = tx.Exec("INSERT INTO meta (key, value) VALUES (?, ?) "
                       "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                       kHWMKey, id);
      !r)
    return Fail(r.error());
  return id;
}

// Removes the queued operations that act in one of the folders, and the moves that lead into one.
// Call it before the folders are deleted, in the same transaction, so that either both happen or
// neither.
Status dropOpsForFolders(Conn& tx, std::string_view account_id, const std::set<int64_t>& folder_ids) {
  if (folder_ids.empty()) return {};
  auto ops = TRY(queuedOps(tx, account_id));
  for (const Op& op : ops) {
    bool own = op.FolderID != 0 && folder_ids.count(op.FolderID) > 0;
    // An operation inside a vanishing folder counts as its own even if it is also a move into
    // another one: its message belongs to a folder that is going away, so there is nothing to show
    // again.
    bool into = !own && op.Kind == model::OpMove && op.Payload.DestFolderID != 0 && folder_ids.count(op.Payload.DestFolderID) > 0;
    if (!own && !into) continue;
    // Each dropped move takes one off the message's pending count, held at 0 or above. The message
    // is unhidden only if the operation's undo data says so; otherwise its hidden mark stays as it
    // is.
    if (into && op.FolderID != 0) {
      // The move can no longer happen: its message is shown again.
      if (auto r = tx.Exec("UPDATE messages SET pending = MAX(pending - 1, 0), "
                           "hidden = CASE WHEN ? THEN 0 ELSE hidden END "
                           "WHERE folder_id = ? AND uid = ?",
                           op.Undo.Hidden, op.FolderID, op.UID);
          !r)
        return Fail(r.error());
    }
    TRY(tx.Exec("DELETE FROM ops WHERE id = ?", op.ID));
  }
  return {};
}

// Only a uniqueness error becomes an invalid-input error that names the folder; any other error
// passes through unchanged.
Error folderNameTaken(const Error& err, std::string_view name) {
  if (!isUniqueError(err)) return err;
  return model::Wrap(err, model::CodeInvalidInput,
                     fmt::format("store: a folder named {} is already cached", Quote(name)));
}

// ---- Writing the folder list ----

Result<bool> Store::UpsertFolders(const Context& ctx, std::string_view account_id,
                                  const std::vector<FolderInput>& in) {
  // The listing is taken as complete: a stored folder it does not name is deleted, so an empty
  // listing deletes every folder of the account. The result is true when a folder was added or
  // removed or its role changed; a new delimiter, attribute or selectable flag alone is written
  // but does not set it.
  if (account_id.empty()) return Fail(emptyAccount());
  bool changed = false;
  auto s = withTx(ctx, "upsert folders", [&](Conn& tx) -> Status {
    struct Stored {
      int64_t id;
      std::string delimiter, attrs, role;
      bool selectable;
    };
    // Keyed by name, since a listing carries no ids. A folder renamed elsewhere therefore looks
    // like one that vanished and one that is new.
    std::unordered_map<std::string, Stored> stored;
    {
      // The whole list is read before the first write, and the block ends the statement, so that
      // the loop below does not change a table still being read.
      auto st = TRY(tx.Query("SELECT id, name, delimiter, attrs, role, selectable FROM folders WHERE account_id = ?",
                             account_id));
      for (;;) {
        auto more = TRY(st.Step());
        if (!more) break;
        stored.emplace(st.Text(1), Stored{st.Int64(0), st.Text(2), st.Text(3), st.Text(4), st.Bool(5)});
      }
    }
    std::unordered_set<std::string> named;
    for (const FolderInput& f : in) {
      // Entries without a name are skipped, and of entries with the same name the first wins.
      if (f.Name.empty() || !named.insert(f.Name).second) continue;
      auto it = stored.find(f.Name);
      if (it != stored.end()) {
        const Stored& old = it->second;
        if (old.role != f.Role) changed = true;
        // An unchanged folder costs no write, which matters because the same listing may come in
        // again and again.
        if (old.delimiter == f.Delimiter && old.attrs == f.Attrs && old.role == f.Role &&
            old.selectable == f.Selectable)
          continue;  // nothing to write
        if (auto r = tx.Exec("UPDATE folders SET delimiter = ?, attrs = ?, role = ?, selectable = ? WHERE id = ?",
                             f.Delimiter, f.Attrs, f.Role, f.Selectable, old.id);
            !r)
          return Fail(r.error());
        continue;
      }
      // The id is chosen here rather than by the database, so that the high-water mark moves with
      // every insert.
      auto id = TRY(nextFolderID(tx));
      if (auto r = tx.Exec("INSERT INTO folders (id, account_id, name, delimiter, attrs, role, selectable) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?)",
                           id, account_id, f.Name, f.Delimiter, f.Attrs, f.Role, f.Selectable);
          !r)
        return Fail(r.error());
      changed = true;
    }
    std::set<int64_t> vanished;
    for (const auto& [name, old] : stored) {
      if (!named.count(name)) vanished.insert(old.id);
    }
    if (vanished.empty()) return {};
    changed = true;
    // Must come before the deletes: a queued move from a folder that stays into one that vanishes
    // has to give its message back.
    TRY(dropOpsForFolders(tx, account_id, vanished));
    for (int64_t id : vanished) {
      TRY(tx.Exec("DELETE FROM folders WHERE id = ?", id));
    }
    return {};
  });
  if (!s) return Fail(s.error());
  return changed;
}

// Renames the folder and then each folder below it, in one transaction, so a name clash halfway
// leaves no half-renamed tree.
Status Store::RenameFolder(const Context& ctx, std::string_view account_id, int64_t folder_id,
                           std::string_view old_name, std::string_view new_name, std::string_view delimiter) {
  if (account_id.empty()) return Fail(emptyAccount());
  if (old_name.empty() || new_name.empty()) return Fail(model::Invalid("name", "store: empty folder name"));
  std::string old_prefix = std::string(old_name) + std::string(delimiter);
  // The delimiter is part of the test: with "/" a rename of "A" to "A/B" is refused, while "A" to
  // "AB" is allowed.
  if (!delimiter.empty() && new_name.starts_with(old_prefix))
    return Fail(model::Invalid("name", "store: a folder cannot be renamed below itself"));
  return withTx(ctx, "rename folder", [&](Conn& tx) -> Status {
    // The old name in the condition guards against a stale caller: if the folder has another name
    // by now, no row matches and the call fails with not found.
    auto r = tx.Exec("UPDATE folders SET name = ? WHERE id = ? AND account_id = ? AND name = ?", new_name, folder_id,
                     account_id, old_name);
    if (!r) return Fail(folderNameTaken(r.error(), new_name));
    if (auto nf = affectedOrNotFound(*r, "folder"); !nf) return nf;
    // Without a delimiter there is no hierarchy to follow, so only the folder itself is renamed.
    if (delimiter.empty()) return {};
    // Subfolders by a byte-exact prefix of the old name: read in full first.
    std::vector<std::pair<int64_t, std::string>> subs;
    {
      auto st = TRY(
          tx.Query("SELECT id, name FROM folders WHERE account_id = ? AND id != ? ORDER BY id", account_id, folder_id));
      for (;;) {
        auto more = TRY(st.Step());
        if (!more) break;
        std::string name = st.Text(1);
        if (name.starts_with(old_prefix)) subs.emplace_back(st.Int64(0), std::move(name));
      }
    }
    // Shortest names first. Only a rename to an ancestor's name maps one of
    // these folders onto another's current name, and it shortens every name
    // by the same amount: each target belongs to a shorter name, which has
    // moved on by then (P.b -> P with P.b.b and P.b.b.b: P.b.b becomes P.b
    // before P.b.b.b takes P.b.b).
    std::stable_sort(subs.begin(), subs.end(),
                     [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
    for (const auto& [id, name] : subs) {
      // The part after the old prefix is kept as it is: for "A" to "B" with "/", "A/x/y" loses its
      // first two bytes and becomes "B/x/y".
      std::string renamed = std::string(new_name) + std::string(delimiter) + name.substr(old_prefix.size());
      if (auto u = tx.Exec("UPDATE folders SET name = ? WHERE id = ?", renamed, id); !u)
        return Fail(folderNameTaken(u.error(), renamed));
    }
    return {};
  });
}

Status Store::DeleteFolder(const Context& ctx, std::string_view account_id, int64_t folder_id) {
  if (account_id.empty()) return Fail(emptyAccount());
  return withTx(ctx, "delete folder", [&](Conn& tx) -> Status {
    auto acc = TRY(accountOf(tx, folder_id));
    // A folder of another account gives the same error as one that does not exist.
    if (acc != account_id) return Fail(notFound("folder"));
    if (auto d = dropOpsForFolders(tx, account_id, {folder_id}); !d) return d;
    TRY(tx.Exec("DELETE FROM folders WHERE id = ?", folder_id));
    return {};
  });
}

// Positions count from 1 in list order: ids 30, 10 give folder 30 position 1 and folder 10
// position 2. An id given twice ends at its last place, and folders not in the list keep their old
// position. One id that is unknown or of another account fails the whole call.
Status Store::SetFolderPositions(const Context& ctx, std::string_view account_id, const std::vector<int64_t>& ids) {
  if (account_id.empty()) return Fail(emptyAccount());
  return withTx(ctx, "set folder positions", [&](Conn& tx) -> Status {
    int64_t pos = 0;
    for (int64_t id : ids) {
      auto r = TRY(tx.Exec("UPDATE folders SET position = ? WHERE id = ? AND account_id = ?", ++pos, id, account_id));
      if (auto nf = affectedOrNotFound(r, "folder"); !nf) return nf;
    }
    return {};
  });
}

// Sets position 0, a value SetFolderPositions does not assign. An account without folders is not
// an error.
Status Store::ResetFolderPositions(const Context& ctx, std::string_view account_id) {
  return withWriter(ctx, "reset folder positions", [&](Conn& c) -> Status {
    if (auto r = c.Exec("UPDATE folders SET position = 0 WHERE account_id = ?", account_id); !r)
      return Fail(r.error());
    return {};
  });
}

// Counts the queued operations that touch the folder, each once even if it matches in two ways,
// such as a move from the folder into itself. An unknown folder gives 0, not an error.
Result<int64_t> Store::FolderOps(const Context& ctx, int64_t folder_id) {
  int64_t n = 0;
  auto s = withReader(ctx, "folder ops", [&](Conn& q) -> Status {
    auto row = TRY(q.QueryRow("SELECT account_id, name FROM folders WHERE id = ?", folder_id));
    if (!row) return {};
    std::string account = row->Text(0), name = row->Text(1);
    row.reset();
    auto ops = TRY(queuedOps(q, account));
    for (const Op& op : ops) {
      if (op.FolderID == folder_id) {
        n++;
      } else if (op.Kind == model::OpMove && op.Payload.DestFolderID == folder_id) {
        // Append operations carry their target as a mailbox name, so they are compared with the
        // folder's present name instead of its id.
        n++;
      } else if ((op.Kind == model::OpAppendSent || op.Kind == model::OpAppendDraft) && !op.Payload.Mailbox.empty() &&
                 op.Payload.Mailbox == name) {
        n++;
      }
    }
    return {};
  });
  if (!s) return Fail(s.error());
  return n;
}

// ---- Reading folders ----

Result<std::vector<model::Folder>> Store::Folders(const Context& ctx, std::string_view account_id) {
  std::vector<model::Folder> out;
  auto s = withReader(ctx, "folders", [&](Conn& q) -> Status {
    auto st = TRY(q.Query(std::string(kFolderSelect) + " WHERE f.account_id = ? ORDER BY f.name", account_id));
    // Rows are read in the full form and cut down to model::Folder, so this list and the
    // single-folder calls share one column order.
    return st.ForEach([&](const Stmt& row) { out.push_back(static_cast<model::Folder>(scanFolder(row))); });
  });
  if (!s) return Fail(s.error());
  return out;
}

Result<FolderRow> Store::Folder(const Context& ctx, int64_t folder_id) {
  FolderRow out;
  auto s = withReader(ctx, "folder", [&](Conn& q) -> Status {
    auto f = TRY(folderWhere(q, "f.id = ?", folder_id));
    out = std::move(f);
    return {};
  });
  if (!s) return Fail(s.error());
  return out;
}

Result<FolderRow> Store::FolderByName(const Context& ctx, std::string_view account_id, std::string_view name) {
  FolderRow out;
  auto s = withReader(ctx, "folder by name", [&](Conn& q) -> Status {
    auto f = TRY(folderWhere(q, "f.account_id = ? AND f.name = ?", account_id, name));
    out = std::move(f);
    return {};
  });
  if (!s) return Fail(s.error());
  return out;
}

// A missing folder is an empty result here, not an error. If several folders have the role, the
// one with the lowest id is taken, so the answer is stable. An empty role returns at once, as it
// would otherwise match the folders without a role.
Result<std::optional<FolderRow>> Store::FolderByRole(const Context& ctx, std::string_view account_id,
                                                     std::string_view role) {
  std::optional<FolderRow> out;
  if (role.empty()) return out;
  auto s = withReader(ctx, "folder by role", [&](Conn& q) -> Status {
    auto f = folderWhere(q, "f.account_id = ? AND f.role = ? ORDER BY f.id LIMIT 1", account_id, role);
    if (f) {
      out = std::move(*f);
      return {};
    }
    // Only not found is turned into an empty result; a failed read is still reported.
    if (auto me = model::AsMailError(f.error()); me && me->Code == model::CodeNotFound) return {};
    return Fail(f.error());
  });
  if (!s) return Fail(s.error());
  return out;
}

Result<std::vector<FolderRow>> Store::InboxFolders(const Context& ctx, const std::vector<std::string>& account_ids) {
  std::vector<FolderRow> out;
  if (account_ids.empty()) return out;
  auto s = withReader(ctx, "inbox folders", [&](Conn& q) -> Status {
    // One placeholder is written per account, and the values are bound afterwards: the role is
    // parameter 1, so account i goes to i + 2.
    std::string sql = std::string(kFolderSelect) + " WHERE f.role = ? AND f.account_id IN (" +
                      placeholders(static_cast<int64_t>(account_ids.size())) + ")";
    auto st = TRY(q.Prepare(sql));
    if (auto b = st.BindOne(1, model::RoleInbox); !b) return b;
    for (size_t i = 0; i < account_ids.size(); i++) {
      if (auto b = st.BindOne(static_cast<int>(i + 2), account_ids[i]); !b) return b;
    }
    return st.ForEach([&](const Stmt& row) { out.push_back(scanFolder(row)); });
  });
  if (!s) return Fail(s.error());
  // By the first place of the account in the list, then by folder id.
  std::unordered_map<std::string, size_t> place;
  // emplace keeps the first place of an account listed twice. Every returned row has a place,
  // because the query lets through only accounts of this list.
  for (size_t i = 0; i < account_ids.size(); i++) place.emplace(account_ids[i], i);
  std::stable_sort(out.begin(), out.end(), [&](const FolderRow& a, const FolderRow& b) {
    size_t pa = place.at(a.AccountID), pb = place.at(b.AccountID);
    if (pa != pb) return pa < pb;
    return a.ID < b.ID;
  });
  return out;
}

// ---- Sync state ----

Status Store::SetFolderSync(const Context& ctx, int64_t folder_id, const FolderSync& s) {
  // The unseen count is the server's with the effect of the folder's
  // read / unread changes still queued (each op's undo holds the mark it
  // replaced), read in the same statement: a count the server gave before
  // a change was replayed, or before it was even queued, does not undo the
  // change the folder's count already shows.
  return withWriter(ctx, "set folder sync", [&](Conn& c) -> Status {
    // Each queued change adds 1 if it removes the mark from a read message, takes 1 off if it sets
    // it on an unread one, and otherwise counts 0. With 5 unseen on the server, two queued reads
    // and one queued unread, the count becomes 5 - 2 + 1 = 4. The result is held between 0 and the
    // total.
    auto r = TRY(c.Exec(
        "UPDATE folders SET uidvalidity = ?1, uidnext = ?2, floor_uid = ?3, highest_modseq = ?4, total = ?5, "
        "unseen = MAX(0, MIN(?5, ?6 + (SELECT COALESCE(SUM((kind = ?12) - (json_extract(undo, '$.seen') = 0)), 0) "
        "FROM ops WHERE folder_id = ?11 AND kind IN (?12, ?13) AND json_extract(undo, '$.seen') IS NOT NULL))), "
        "complete = ?7, last_sync = ?8, last_reconcile = ?9, sync_error = ?10 WHERE id = ?11",
        s.UIDValidity, s.UIDNext, s.FloorUID, static_cast<int64_t>(s.HighestModSeq), s.Total, s.Unseen, s.Complete,
        s.LastSyncAt, s.LastReconcile, s.SyncError, folder_id, model::OpFlagDel, model::OpFlagAdd));
    // This write has just succeeded, so the store is writable and marks left earlier can go now.
    // Their outcome does not affect the result of this call.
    clearLeftMarks(c);
    return affectedOrNotFound(r, "folder");
  });
}

Status Store::SetFolderSyncing(const Context& ctx, int64_t folder_id, bool syncing, std::string_view sync_error) {
  return withWriter(ctx, "set folder syncing", [&](Conn& c) -> Status {
    auto r = c.Exec("UPDATE folders SET syncing = ?, sync_error = ? WHERE id = ?", syncing, sync_error, folder_id);
    if (!r) {
      // The sync has ended all the same: its mark goes once the store can
      // write again.
      if (!syncing) leaveMark(folder_id, std::string(sync_error));
      return Fail(r.error());
    }
    // Must come before clearLeftMarks: an older mark for this folder would otherwise overwrite the
    // state just written, and set syncing back to 0 for a sync that has just begun.
    dropLeftMark(folder_id);
    clearLeftMarks(c);
    return affectedOrNotFound(*r, "folder");
  });
}

// The latest mark for a folder replaces an earlier one. Without an error text, the sync_error
// already stored is left alone when the mark is cleared.
void Store::leaveMark(int64_t folder_id, std::optional<std::string> sync_error) {
  std::lock_guard lk(marks_mu_);
  left_marks_.insert_or_assign(folder_id, std::move(sync_error));
}

void Store::dropLeftMark(int64_t folder_id) {
  std::lock_guard lk(marks_mu_);
  left_marks_.erase(folder_id);
}

void Store::clearLeftMarks(Conn& writer) {
  std::map<int64_t, std::optional<std::string>> left;
  {
    std::lock_guard lk(marks_mu_);
    if (left_marks_.empty()) return;
    // Works on a copy, so that the lock is not held during database writes and dropLeftMark can
    // take it below.
    left = left_marks_;
  }
  for (const auto& [id, error] : left) {
    auto r = error ? writer.Exec("UPDATE folders SET syncing = 0, sync_error = ? WHERE id = ?", *error, id)
                   : writer.Exec("UPDATE folders SET syncing = 0 WHERE id = ?", id);
    // Still unwritable: the marks wait for the next write.
    if (!r) return;
    // Dropped only after its own write succeeded, so a failure partway keeps the remaining marks.
    // A folder that is gone matches no row and its mark is dropped as well.
    dropLeftMark(id);
  }
}

// No sync can be running when the store opens, so any mark found belongs to a run that did not
// finish.
void Store::clearMarksAtOpen(const Context& ctx) {
  auto cleared = withWriter(ctx, "clear syncing marks", [&](Conn& c) -> Status {
    auto r = c.Exec("UPDATE folders SET syncing = 0 WHERE syncing <> 0");
    if (r) return {};
    // A store that cannot write opens all the same (it reads, and its writes
    // fail on their own); the marks are cleared by its first sync-state
    // write that succeeds.
    auto q = TRY(c.Query("SELECT id FROM folders WHERE syncing <> 0"));
    // No error text is given, so the folder's stored error outlives the clearing.
    if (auto f = q.ForEach([&](const Stmt& row) { leaveMark(row.Int64(0), std::nullopt); }); !f) return f;
    return Fail(r.error());
  });
  (void)cleared;
}

// Sets the floor and takes sparse rows into the window if they lie between the floor and the
// highest window uid. With a floor of 50 and a highest window uid of 200, a sparse row 70 joins
// and a sparse row 300 stays sparse. With no window rows the upper bound is 0.
Status Store::SetFloor(const Context& ctx, int64_t folder_id, uint32_t floor_uid, bool complete) {
  return withTx(ctx, "set floor", [&](Conn& tx) -> Status {
    auto r =
        TRY(tx.Exec("UPDATE folders SET floor_uid = ?, complete = ? WHERE id = ?", floor_uid, complete, folder_id));
    if (auto nf = affectedOrNotFound(r, "folder"); !nf) return nf;
    // Sparse rows that the window now covers become window rows. Found
    // through the index of rows aside: walking the key range instead would
    // read every window row above the floor, on every call.
    if (auto u = tx.Exec(std::string("UPDATE messages INDEXED BY messages_aside SET sparse = 0 WHERE folder_id = ? AND ") +
                             kAsideTerm +
                             " AND sparse = 1 AND uid >= ? AND "
                             "uid <= (SELECT COALESCE(MAX(uid), 0) FROM messages WHERE folder_id = ? AND sparse = 0)",
                         folder_id, floor_uid, folder_id);
        !u)
      return Fail(u.error());
    return {};
  });
}

// Empties the folder but keeps its row, so its id, name, role and position survive. The uid-based
// state is set back to 0 because it means nothing under a new uidvalidity.
Status Store::PurgeFolder(const Context& ctx, int64_t folder_id, uint32_t uidvalidity) {
  return withTx(ctx, "purge folder", [&](Conn& tx) -> Status {
    TRY(tx.Exec("DELETE FROM messages WHERE folder_id = ?", folder_id));
    auto r =
        TRY(tx.Exec("UPDATE folders SET uidvalidity = ?, uidnext = 0, highest_modseq = 0, floor_uid = 0, complete = 0, "
                    "total = 0, unseen = 0, last_reconcile = 0, sync_error = '' WHERE id = ?",
                    uidvalidity, folder_id));
    return affectedOrNotFound(r, "folder");
  });
}

// Removes the account's rows from four tables in one transaction. An account that has none
// succeeds too.
Status Store::DeleteAccount(const Context& ctx, std::string_view account_id) {
  return withTx(ctx, "delete account", [&](Conn& tx) -> Status {
    for (const char* sql : {"DELETE FROM folders WHERE account_id = ?", "DELETE FROM ops WHERE account_id = ?",
                            "DELETE FROM ops_blobs WHERE account_id = ?", "DELETE FROM outbox WHERE account_id = ?"}) {
      TRY(tx.Exec(sql, account_id));
    }
    return {};
  });
}

}  // namespace orvesta::store
