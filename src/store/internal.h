// Helpers shared by the store's files: the common folder read, the folder
// checks inside transactions, and the few facts about queued operations that
// the folder operations need. Not for use outside src/store.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/ops.h"
#include "store/store.h"

namespace orvesta::store {

// The columns of the common folder read, in order, ending with the count of
// the folder's visible window rows (20 values).
extern const char* const kFolderSelect;

// Reads one row of the common folder read.
FolderRow scanFolder(const Stmt& st);

// One folder by the common read filtered by `where` (which may end with an
// ORDER BY); notFound("folder") when there is none.
template <class... A>
Result<FolderRow> folderWhere(Conn& q, std::string_view where, const A&... args) {
  std::string sql = std::string(kFolderSelect) + " WHERE " + std::string(where);
  auto row = TRY(q.QueryRow(sql, args...));
  if (!row) return Fail(notFound("folder"));
  return scanFolder(*row);
}

// The account of a folder; notFound("folder") when it does not exist.
Result<std::string> accountOf(Conn& q, int64_t folder_id);
// Adds `n` window rows that a list shows (sparse = 0, hidden = 0) to the
// folder's kept count. Inserts into messages are counted by their writer:
// a trigger on every insert cost a third of a summary's write. Deletes and
// updates are counted by the schema's triggers.
Status addShownRows(Conn& tx, int64_t folder_id, int64_t n);

// A fresh folder id from the high-water mark (inside a transaction).
Result<int64_t> nextFolderID(Conn& tx);

// Drops the account's queued operations of the given folders; a move into
// one of them from a surviving folder releases its message first.
Status dropOpsForFolders(Conn& tx, std::string_view account_id, const std::set<int64_t>& folder_ids);

// A unique-constraint failure becomes "store: a folder named %q is already
// cached"; other errors pass unchanged.
Error folderNameTaken(const Error& err, std::string_view name);

// The eleven columns of every operation read, in scanOp's order.
extern const char* const kOpColumns;

// Reads one row of kOpColumns; payload and undo texts that do not decode
// keep what decoded.
Op scanOp(const Stmt& st);
Result<std::vector<Op>> scanOps(Stmt& st);

// The account's queued operations in queue order.
Result<std::vector<Op>> queuedOps(Conn& q, std::string_view account_id);

// Inserts an operation (attempts 0, created now) and gives its id.
Result<int64_t> insertOp(Conn& q, int64_t created_at, std::string_view account_id, std::string_view kind,
                         int64_t folder_id, uint32_t uid, const OpPayload& payload, int64_t blob_id,
                         const OpUndo& undo);

// The account owning the ref's folder; notFound("folder") when it is
// missing or the ref names another account (an empty ref account matches).
Result<std::string> refAccount(Conn& q, const model::MessageRef& ref);

// The message column a flag maps to (case-insensitively), or "".
std::string_view flagColumn(std::string_view flag);

// The list without `flag` in any letter case, plus `flag` at the end when set.
std::vector<std::string> withFlag(const std::vector<std::string>& list, std::string_view flag, bool set);

// Settling: copies a message row with its body, attachments and inline
// parts to (dest_folder, dest_uid) as a window row when it extends the
// window, else a sparse one; folder counts are left alone.
Status copyMessage(Conn& tx, int64_t src_folder, uint32_t src_uid, int64_t dest_folder, uint32_t dest_uid);
// Deletes a row (with what hangs off it) and lowers its folder's counts;
// nothing when the row is gone.
Status removeRowCounted(Conn& tx, int64_t folder_id, uint32_t uid);
// total / unseen (when unseen_too) + delta, never below 0.
Status adjustFolderCounts(Conn& tx, int64_t folder_id, int delta, bool unseen_too);

}  // namespace orvesta::store
