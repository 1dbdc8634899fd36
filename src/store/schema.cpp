// The schema of cache.db and its migrations. Script n brings the file from
// version n - 1 to n; each runs in its own transaction, which also sets
// user_version, so an interrupted run resumes at the next start. The scripts
// are cut at every ";", except inside a CREATE TRIGGER, which runs to its
// END.
#include <fmt/format.h>

#include "base/text.h"
#include "store/store.h"

namespace orvesta::store {

namespace {

constexpr std::string_view kScript1 = R"sql(
CREATE TABLE folders (
  id INTEGER PRIMARY KEY,
  account_id TEXT NOT NULL,
  name TEXT NOT NULL,
  delimiter TEXT NOT NULL DEFAULT '',
  attrs TEXT NOT NULL DEFAULT '',
  role TEXT NOT NULL DEFAULT '',
  selectable INTEGER NOT NULL DEFAULT 1,
  uidvalidity INTEGER NOT NULL DEFAULT 0,
  uidnext INTEGER NOT NULL DEFAULT 0,
  highest_modseq INTEGER NOT NULL DEFAULT 0,
  floor_uid INTEGER NOT NULL DEFAULT 0,
  complete INTEGER NOT NULL DEFAULT 0,
  total INTEGER NOT NULL DEFAULT 0,
  unseen INTEGER NOT NULL DEFAULT 0,
  last_sync INTEGER NOT NULL DEFAULT 0,
  last_reconcile INTEGER NOT NULL DEFAULT 0,
  syncing INTEGER NOT NULL DEFAULT 0,
  sync_error TEXT NOT NULL DEFAULT '',
  UNIQUE (account_id, name)
);
CREATE TABLE messages (
  folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  uid INTEGER NOT NULL,
  message_id TEXT NOT NULL DEFAULT '',
  in_reply_to TEXT NOT NULL DEFAULT '',
  references_json TEXT NOT NULL DEFAULT '[]',
  subject TEXT NOT NULL DEFAULT '',
  from_name TEXT NOT NULL DEFAULT '',
  from_addr TEXT NOT NULL DEFAULT '',
  to_json TEXT NOT NULL DEFAULT '[]',
  cc_json TEXT NOT NULL DEFAULT '[]',
  bcc_json TEXT NOT NULL DEFAULT '[]',
  reply_to_json TEXT NOT NULL DEFAULT '[]',
  date INTEGER NOT NULL DEFAULT 0,
  internal_date INTEGER NOT NULL DEFAULT 0,
  size INTEGER NOT NULL DEFAULT 0,
  seen INTEGER NOT NULL DEFAULT 0,
  flagged INTEGER NOT NULL DEFAULT 0,
  answered INTEGER NOT NULL DEFAULT 0,
  forwarded INTEGER NOT NULL DEFAULT 0,
  draft INTEGER NOT NULL DEFAULT 0,
  deleted INTEGER NOT NULL DEFAULT 0,
  flags TEXT NOT NULL DEFAULT '',
  has_attachments INTEGER NOT NULL DEFAULT 0,
  snippet TEXT NOT NULL DEFAULT '',
  text_section TEXT NOT NULL DEFAULT '',
  html_section TEXT NOT NULL DEFAULT '',
  pending INTEGER NOT NULL DEFAULT 0,
  hidden INTEGER NOT NULL DEFAULT 0,
  sparse INTEGER NOT NULL DEFAULT 0,
  body_cached INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (folder_id, uid)
) WITHOUT ROWID;
CREATE INDEX messages_list ON messages (folder_id, internal_date DESC, uid DESC);
CREATE INDEX messages_unseen ON messages (folder_id, seen) WHERE seen = 0;
CREATE TABLE bodies (
  folder_id INTEGER NOT NULL,
  uid INTEGER NOT NULL,
  text_body TEXT NOT NULL DEFAULT '',
  html_body TEXT NOT NULL DEFAULT '',
  raw BLOB,
  list_unsubscribe TEXT NOT NULL DEFAULT '',
  warnings_json TEXT NOT NULL DEFAULT '[]',
  fetched_at INTEGER NOT NULL,
  PRIMARY KEY (folder_id, uid),
  FOREIGN KEY (folder_id, uid) REFERENCES messages(folder_id, uid) ON DELETE CASCADE
) WITHOUT ROWID;
CREATE TABLE attachments (
  folder_id INTEGER NOT NULL,
  uid INTEGER NOT NULL,
  part TEXT NOT NULL,
  filename TEXT NOT NULL DEFAULT '',
  content_type TEXT NOT NULL DEFAULT 'application/octet-stream',
  content_id TEXT NOT NULL DEFAULT '',
  disposition TEXT NOT NULL DEFAULT '',
  encoding TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (folder_id, uid, part),
  FOREIGN KEY (folder_id, uid) REFERENCES messages(folder_id, uid) ON DELETE CASCADE
) WITHOUT ROWID;
CREATE TABLE parts (
  folder_id INTEGER NOT NULL,
  uid INTEGER NOT NULL,
  content_id TEXT NOT NULL,
  content_type TEXT NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY (folder_id, uid, content_id),
  FOREIGN KEY (folder_id, uid) REFERENCES messages(folder_id, uid) ON DELETE CASCADE
) WITHOUT ROWID;
CREATE TABLE ops (
  id INTEGER PRIMARY KEY,
  account_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  folder_id INTEGER NOT NULL DEFAULT 0,
  uid INTEGER NOT NULL DEFAULT 0,
  payload TEXT NOT NULL DEFAULT '{}',
  blob_id INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '',
  undo TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX ops_account ON ops (account_id, id);
CREATE TABLE ops_blobs (
  id INTEGER PRIMARY KEY,
  account_id TEXT NOT NULL,
  raw BLOB NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE outbox (
  id INTEGER PRIMARY KEY,
  send_id TEXT NOT NULL UNIQUE,
  request_id TEXT NOT NULL UNIQUE,
  account_id TEXT NOT NULL,
  phase TEXT NOT NULL,
  subject TEXT NOT NULL DEFAULT '',
  request BLOB NOT NULL,
  raw BLOB,
  message_id TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
)sql";

constexpr std::string_view kScript2 = R"sql(
CREATE TABLE meta (
  key TEXT PRIMARY KEY,
  value INTEGER NOT NULL
) WITHOUT ROWID;
INSERT INTO meta (key, value) SELECT 'folder_id_hwm', COALESCE(MAX(id), 0) FROM folders;
)sql";

constexpr std::string_view kScript3 = R"sql(
CREATE TABLE sender_logos (
  domain TEXT PRIMARY KEY,
  source TEXT NOT NULL,
  content_type TEXT NOT NULL,
  data BLOB NOT NULL,
  fetched_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
) WITHOUT ROWID;
)sql";

constexpr std::string_view kScript4 = R"sql(
ALTER TABLE folders ADD COLUMN position INTEGER NOT NULL DEFAULT 0;
)sql";

// Indexes beside the file format's own, made when the store opens (they
// change no row and no reader of the format needs them): the rows outside
// the shown window (sparse or hidden, few of them), so that the window's
// UIDs and counts are the list index's less these, read from narrow
// indexes instead of every row, while a new window row writes no entry
// here (an index over every row's window state cost a large load a sixth
// of its writing); and the unread and the flagged rows of the list in list
// order, so that a filtered first page with few matches does not walk the
// whole folder. A file from before loses the index on every row's window
// state.
constexpr std::string_view kListIndexes = R"sql(
DROP INDEX IF EXISTS messages_window;
CREATE INDEX IF NOT EXISTS messages_aside ON messages (folder_id, uid, sparse, hidden, seen) WHERE sparse <> 0 OR hidden <> 0;
CREATE INDEX IF NOT EXISTS messages_unread ON messages (folder_id, internal_date DESC, uid DESC) WHERE seen = 0 AND sparse = 0 AND hidden = 0;
CREATE INDEX IF NOT EXISTS messages_flagged ON messages (folder_id, internal_date DESC, uid DESC) WHERE flagged = 1 AND sparse = 0 AND hidden = 0;
)sql";

// The number of each folder's window rows that a list shows (sparse = 0,
// hidden = 0), kept beside the folder rows so that reading a folder does
// not count a large folder's rows, which with a cold page cache reads its
// whole index from disk. The counts change in the transaction that changes
// the rows: triggers follow every delete and every update of a row's
// folder or window state, whichever statement makes it, and the store's
// writers of new rows add what they inserted (addShownRows), since a
// trigger on each insert made the statement write a statement journal and
// run a sub-program per row, a third of a summary's write. A file from
// before, whose insert trigger counted, loses it here. A file that has no
// counts yet gets them counted once (kFolderCountsFill).
constexpr std::string_view kFolderCounts = R"sql(
CREATE TABLE IF NOT EXISTS folder_counts (
  folder_id INTEGER PRIMARY KEY,
  cached INTEGER NOT NULL DEFAULT 0
);
CREATE TRIGGER IF NOT EXISTS folder_counts_folder_insert AFTER INSERT ON folders BEGIN
  INSERT OR IGNORE INTO folder_counts (folder_id, cached) VALUES (NEW.id, 0);
END;
CREATE TRIGGER IF NOT EXISTS folder_counts_folder_delete AFTER DELETE ON folders BEGIN
  DELETE FROM folder_counts WHERE folder_id = OLD.id;
END;
DROP TRIGGER IF EXISTS folder_counts_message_insert;
CREATE TRIGGER IF NOT EXISTS folder_counts_message_delete AFTER DELETE ON messages
WHEN OLD.sparse = 0 AND OLD.hidden = 0 BEGIN
  UPDATE folder_counts SET cached = cached - 1 WHERE folder_id = OLD.folder_id;
END;
CREATE TRIGGER IF NOT EXISTS folder_counts_message_update AFTER UPDATE OF folder_id, sparse, hidden ON messages
WHEN OLD.folder_id IS NOT NEW.folder_id OR (OLD.sparse = 0 AND OLD.hidden = 0) IS NOT (NEW.sparse = 0 AND NEW.hidden = 0)
BEGIN
  UPDATE folder_counts SET cached = cached - 1 WHERE folder_id = OLD.folder_id AND OLD.sparse = 0 AND OLD.hidden = 0;
  UPDATE folder_counts SET cached = cached + 1 WHERE folder_id = NEW.folder_id AND NEW.sparse = 0 AND NEW.hidden = 0;
END;
)sql";

constexpr std::string_view kFolderCountsFill = R"sql(
INSERT OR REPLACE INTO folder_counts (folder_id, cached)
SELECT f.id, (SELECT COUNT(*) FROM messages m INDEXED BY messages_list WHERE m.folder_id = f.id) -
              (SELECT COUNT(*) FROM messages m INDEXED BY messages_aside
               WHERE m.folder_id = f.id AND (m.sparse <> 0 OR m.hidden <> 0))
FROM folders f;
)sql";

Result<bool> hasTable(Conn& c, std::string_view name) {
  auto row = TRY(c.QueryRow("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", name));
  return static_cast<bool>(row);
}

}  // namespace

const std::vector<std::string_view>& MigrationScripts() {
  static const std::vector<std::string_view> scripts = {kScript1, kScript2, kScript3, kScript4};
  return scripts;
}

std::vector<std::string> splitStatements(std::string_view script) {
  std::vector<std::string> out;
  size_t start = 0;
  std::string trigger;  // a CREATE TRIGGER statement up to its END
  while (start <= script.size()) {
    size_t end = script.find(';', start);
    if (end == std::string_view::npos) end = script.size();
    std::string_view piece = TrimSpace(script.substr(start, end - start));
    start = end + 1;
    if (!trigger.empty()) {
      trigger += ";\n";
      trigger += piece;
      if (piece == "END") out.push_back(std::move(trigger)), trigger.clear();
      continue;
    }
    if (piece.starts_with("CREATE TRIGGER")) {
      trigger = std::string(piece);
      continue;
    }
    if (!piece.empty()) out.emplace_back(piece);
  }
  if (!trigger.empty()) out.push_back(std::move(trigger));
  return out;
}

Status migrate(const Context& ctx, Conn& c) {
  int64_t version = 0;
  {
    auto row = c.QueryRow("PRAGMA user_version");
    if (!row) return Fail(Prefix("store: read user_version", row.error()));
    if (*row) version = (**row).Int64(0);
  }
  if (version > kSchemaVersion && version != kDevSchemaVersion)
    return Fail(Errf("store: database schema version {} is newer than supported {}", version, kSchemaVersion));
  if (version < 0) return Fail(Errf("store: database schema version {} is not valid", version));
  (void)ctx;  // the connection carries the caller's context
  const auto& scripts = MigrationScripts();
  while (version < kSchemaVersion) {
    int64_t to = version + 1;
    auto tx = Tx::Begin(c);
    if (!tx) return Fail(Prefix("store: migrate begin", tx.error()));
    for (const std::string& stmt : splitStatements(scripts[static_cast<size_t>(version)])) {
      if (auto r = c.Exec(stmt); !r) {
        tx->Rollback();
        return Fail(Prefix(fmt::format("store: migrate to {}", to), r.error()));
      }
    }
    // The version is one of this program's own constants, never outside input.
    if (auto r = c.Exec(fmt::format("PRAGMA user_version = {}", to)); !r) {
      tx->Rollback();
      return Fail(Prefix("store: set user_version", r.error()));
    }
    if (auto r = tx->Commit(); !r) return Fail(Prefix("store: migrate commit", r.error()));
    version = to;
  }
  // The list indexes, and the version of a file that a development build
  // marked with the next number for them: its tables are those of the
  // current version, so it is marked current again.
  auto tx = Tx::Begin(c);
  if (!tx) return Fail(Prefix("store: create indexes begin", tx.error()));
  auto counted = hasTable(c, "folder_counts");
  if (!counted) {
    tx->Rollback();
    return Fail(Prefix("store: create indexes", counted.error()));
  }
  std::vector<std::string> stmts = splitStatements(kListIndexes);
  for (std::string& s : splitStatements(kFolderCounts)) stmts.push_back(std::move(s));
  if (!*counted) {
    for (std::string& s : splitStatements(kFolderCountsFill)) stmts.push_back(std::move(s));
  }
  for (const std::string& stmt : stmts) {
    if (auto r = c.Exec(stmt); !r) {
      tx->Rollback();
      return Fail(Prefix("store: create indexes", r.error()));
    }
  }
  if (version != kSchemaVersion) {
    if (auto r = c.Exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion)); !r) {
      tx->Rollback();
      return Fail(Prefix("store: set user_version", r.error()));
    }
  }
  if (auto r = tx->Commit(); !r) return Fail(Prefix("store: create indexes commit", r.error()));
  return {};
}

}  // namespace orvesta::store
