// Helpers shared by the store's files: the common folder read, the folder
// checks inside transactions, and the few facts about queued operations that
// the folder operations need. Not for use outside src/store.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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
  auto row = q.QueryRow(sql, args...);
  if (!row) return Fail(row.error());
  if (!*row) return Fail(notFound("folder"));
  return scanFolder(**row);
}

// The account of a folder; notFound("folder") when it does not exist.
Result<std::string> accountOf(Conn& q, int64_t folder_id);

// A fresh folder id from the high-water mark (inside a transaction).
Result<int64_t> nextFolderID(Conn& tx);

// Drops the account's queued operations of the given folders; a move into
// one of them from a surviving folder releases its message first.
Status dropOpsForFolders(Conn& tx, std::string_view account_id, const std::set<int64_t>& folder_ids);

// A unique-constraint failure becomes "store: a folder named %q is already
// cached"; other errors pass unchanged.
Error folderNameTaken(const Error& err, std::string_view name);

// The facts of a queued operation that the folder operations read.
struct QueuedOp {
  int64_t ID = 0;
  std::string Kind;
  int64_t FolderID = 0;
  uint32_t UID = 0;
  int64_t DestFolderID = 0;  // payload "destFolderId"
  std::string Mailbox;       // payload "mailbox"
  bool UndoHidden = false;   // undo "hidden"
};

// The account's queued operations in queue order.
Result<std::vector<QueuedOp>> queuedOps(Conn& q, std::string_view account_id);

}  // namespace orvesta::store
