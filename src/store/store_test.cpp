/*
 * Checks the SQLite-backed store from outside: opening and migrating files, the small SQL and
 * error helpers, transactions, locks between threads and processes, closing under load, and reads
 * from a damaged file. The migration tests shape a file through a bare Conn, let Store::Open bring
 * it up to date, and look at the result through the store or through a bare Conn again. One test
 * needs a second process, so the program can start itself again as the holder of a database lock.
 * Several threaded tests wait on a Signal to know that a transaction or query has begun, and join
 * their threads before reading what those threads recorded.
 */
#include "store/store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "model/errors.h"
#include "store/testutil.h"
#include "testutil/eventually.h"

namespace orvesta::store {
namespace {

using testing::StoreTest;
using testing::TempDir;

// When this test program is started with ORVESTA_STORE_HOLD_LOCK set to a
// database path, it takes that file's write lock, says "locked" on stdout
// and holds the lock until stdin closes: the "other process" of the busy
// test. It runs before the tests start.
const bool kLockHelper = [] {
  const char* path = std::getenv("ORVESTA_STORE_HOLD_LOCK");
  // Without the variable this returns during static initialisation and the tests run as usual.
  // With it, the paths below end in _exit, so the helper process never reaches main. The exit
  // codes 2 to 5 differ by the step that failed.
  if (!path) return false;
  sqlite3* db = nullptr;
  if (sqlite3_open(path, &db) != SQLITE_OK) _exit(2);
  // IMMEDIATE takes the write lock at once. A plain BEGIN would put it off until the first write,
  // and "locked" would be announced too early.
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) _exit(3);
  if (write(1, "locked\n", 7) != 7) _exit(4);
  char buf[16];
  // Bytes that arrive are thrown away. What ends the loop is read returning 0, which happens once
  // no process has the write end of the pipe open.
  while (read(0, buf, sizeof buf) > 0) {
  }
  sqlite3_close_v2(db);
  _exit(0);
}();

// Starts this program as the lock holder; returns its pid and the pipe that
// keeps it holding.
struct LockHolder {
  pid_t pid = -1;
  int hold_fd = -1;

  explicit LockHolder(const std::string& db) {
    int in[2], out[2];
    // The pipe "in" becomes the child's stdin and keeps it holding; "out" becomes its stdout and
    // carries the "locked" message back.
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // The child must drop its own copy of the write end. If it kept one, its read of stdin would
      // never see the end of input and the parent's close would not release the lock.
      close(in[1]);
      close(out[0]);
      // Set after the fork, so the variable exists in the child alone and the test process keeps
      // its own environment.
      setenv("ORVESTA_STORE_HOLD_LOCK", db.c_str(), 1);
      // /proc/self/exe is the running binary on Linux. Execution comes back here only if execl
      // fails, hence the _exit on the next line.
      execl("/proc/self/exe", "lock-holder", static_cast<char*>(nullptr));
      _exit(5);
    }
    close(in[0]);
    // With the parent's copy closed, a child that dies before it reports makes the read below
    // return 0 instead of blocking for ever.
    close(out[1]);
    hold_fd = in[1];
    char buf[8] = {};
    // Blocks until the child has the lock, so a constructed LockHolder means that the database is
    // locked. The 7 bytes are "locked" and its newline, sent in one write.
    ssize_t n = read(out[0], buf, 7);
    close(out[0]);
    if (n != 7) throw std::runtime_error("lock holder did not start");
  }
  ~LockHolder() {
    // Closing comes before waiting: the child exits when its stdin ends, so waitpid placed first
    // would never return.
    close(hold_fd);
    int status = 0;
    waitpid(pid, &status, 0);
  }
};

// Returns the whole file byte for byte, for comparing a file before and after an open. A file that
// can't be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Reads the version through a bare Conn, so asking for it does not run the migrations that
// Store::Open would. It uses EXPECT because gtest's ASSERT macros need a function that returns
// void.
int64_t rawUserVersion(const std::string& path) {
  auto c = Conn::Open(path);
  EXPECT_TRUE(c);
  auto row = (*c)->QueryRow("PRAGMA user_version");
  EXPECT_TRUE(row && *row);
  return (*row)->Int64(0);
}

// Builds a file at `version` with the program's own scripts, as an older
// release left it.
void buildVersion(const std::string& path, int version) {
  // A failed ASSERT in this helper returns from the helper, not from the test that called it.
  auto c = Conn::Open(path);
  ASSERT_TRUE(c);
  // Script v takes a file from version v to v + 1. For version 2, scripts 0 and 1 run; for version
  // 0 none runs and the file stays without tables.
  for (int v = 0; v < version; v++) {
    for (const std::string& stmt : splitStatements(MigrationScripts()[v])) {
      auto r = (*c)->Exec(stmt);
      ASSERT_TRUE(r) << stmt << ": " << r.error().Message();
    }
  }
  // The version is written separately once the scripts have run, because this helper goes around
  // the store's own migration code.
  ASSERT_TRUE((*c)->ExecScript("PRAGMA user_version = " + std::to_string(version)));
}

// Lists the schema as sorted "type name" strings without SQLite's internal objects. It compares
// names alone, so two indexes with the same name and different columns look equal here.
std::vector<std::string> schemaObjects(Store& s) {
  std::vector<std::string> out;
  auto st = s.withReader(Context::Background(), "test", [&](Conn& c) -> Status {
    auto q = c.Query("SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY 1");
    if (!q) return Fail(q.error());
    // The loop ends when a step fails or when a step reports that there is no further row.
    while (auto r = q->Step()) {
      if (!*r) break;
      out.push_back(q->Text(0));
    }
    return {};
  });
  EXPECT_TRUE(st);
  return out;
}

TEST(OpenTest, MakesOwnerOnlyDirectoryAndFileAtTheCurrentVersion) {
  TempDir dir;
  // Neither a nor a/b exists yet, so Open has to create both levels, and both are checked for mode
  // 0700.
  std::string path = dir.file("a/b/cache.db");
  auto s = Store::Open(path);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Path(), path);
  struct stat sb;
  ASSERT_EQ(stat(dir.file("a").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(dir.file("a/b").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // The log is checked while the store is still open, because SQLite normally removes it when the
  // last connection closes.
  ASSERT_EQ(stat((path + "-wal").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // Must stay in byte order to match the query's ORDER BY: index before table before trigger, and
  // by name within each type.
  std::vector<std::string> want = {
      "index messages_aside",   "index messages_flagged", "index messages_list", "index messages_unread",
      "index messages_unseen",  "index ops_account",   "table attachments",     "table bodies",
      "table folder_counts",    "table folders",       "table messages",        "table meta",
      "table ops",              "table ops_blobs",     "table outbox",          "table parts",
      "table sender_logos",     "trigger folder_counts_folder_delete", "trigger folder_counts_folder_insert",
      "trigger folder_counts_message_delete", "trigger folder_counts_message_update"};
  EXPECT_EQ(schemaObjects(**s), want);
  ASSERT_TRUE((*s)->Close());
  EXPECT_EQ(rawUserVersion(path), kSchemaVersion);
  auto c = Conn::Open(path);
  auto hwm = (*c)->QueryRow("SELECT value FROM meta WHERE key = 'folder_id_hwm'");
  ASSERT_TRUE(hwm && *hwm);
  // With no folders yet the mark is 0. The upgrade test further down shows it starting from the
  // highest existing folder id instead.
  EXPECT_EQ((*hwm)->Int64(0), 0);
}

// A new file gets large pages; a file from before keeps its own, and its
// rows read as they were.
TEST(OpenTest, ANewFileHasLargePagesAndAnOlderFileKeepsItsOwn) {
  TempDir dir;
  // Asks through a new bare connection, so the answer comes from the file and not from settings of
  // an open store.
  auto pageSize = [](const std::string& path) {
    auto c = Conn::Open(path);
    EXPECT_TRUE(c);
    auto row = (*c)->QueryRow("PRAGMA page_size");
    EXPECT_TRUE(row && *row);
    return (*row)->Int64(0);
  };
  std::string fresh = dir.file("fresh.db");
  {
    auto s = Store::Open(fresh);
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_TRUE((*s)->Close());
  }
  EXPECT_EQ(pageSize(fresh), 16384);

  std::string old = dir.file("old.db");
  // Built without Store::Open, so the file gets the page size that a bare Conn uses.
  buildVersion(old, kSchemaVersion);
  {
    auto c = Conn::Open(old);
    ASSERT_TRUE((*c)->ExecScript("INSERT INTO folders (id, account_id, name) VALUES (3, 'a', 'INBOX')"));
  }
  const int64_t before = pageSize(old);
  // Guards the test itself: if a bare Conn also made pages of 16384 bytes, the last check could
  // not tell a kept size from a changed one.
  ASSERT_NE(before, 16384);
  auto s = Store::Open(old);
  ASSERT_TRUE(s) << s.error().Message();
  auto folders = (*s)->Folders(Context::Background(), "a");
  ASSERT_TRUE(folders);
  ASSERT_EQ(folders->size(), 1u);
  EXPECT_EQ((*folders)[0].ID, 3);
  ASSERT_TRUE((*s)->Close());
  EXPECT_EQ(pageSize(old), before);
}

TEST(OpenTest, KeepsAnExistingFileOwnerOnly) {
  TempDir dir;
  std::string path = dir.file("cache.db");
  { ASSERT_TRUE(Store::Open(path)); }
  // Widens the mode behind the store's back, so the 0600 seen below must come from the second
  // open.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  auto s = Store::Open(path);
  ASSERT_TRUE(s);
  struct stat sb;
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

TEST(OpenTest, RefusesAnEmptyPath) {
  auto s = Store::Open("");
  ASSERT_FALSE(s);
  auto me = model::AsMailError(s.error());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->Code, model::CodeInvalidInput);
  EXPECT_EQ(me->Message, "store: empty database path");
  EXPECT_EQ(me->Field, "path");
}

TEST(OpenTest, ARelativeFileColonPathIsAPlainFile) {
  TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // Read as an SQLite URI, this would mean a file cache.db opened read-only. The write that
  // succeeds and the file that carries the full literal name show that the string is taken as a
  // plain path.
  auto s = Store::Open("file:cache.db?mode=ro");
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE((*s)->PutSenderLogo(Context::Background(), SenderLogoRow{"d", "", "", "", 1, 2}));
  EXPECT_TRUE(std::filesystem::exists(dir.file("file:cache.db?mode=ro")));
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  ASSERT_EQ(chdir("/"), 0);
}

TEST(MigrateTest, Version1FileIsUpgradedKeepingItsFolders) {
  TempDir dir;
  std::string path = dir.file("cache.db");
  buildVersion(path, 1);
  {
    auto c = Conn::Open(path);
    ASSERT_TRUE((*c)->ExecScript("INSERT INTO folders (id, account_id, name) VALUES (3, 'a', 'INBOX'), (9, 'a', 'X')"));
  }
  auto s = Store::Open(path);
  ASSERT_TRUE(s) << s.error().Message();
  auto folders = (*s)->Folders(Context::Background(), "a");
  ASSERT_TRUE(folders);
  ASSERT_EQ(folders->size(), 2u);
  // Version 1 rows are expected to come out of the upgrade with position 0.
  for (auto& f : *folders) EXPECT_EQ(f.Position, 0);
  ASSERT_TRUE((*s)->Close());
  EXPECT_EQ(rawUserVersion(path), kSchemaVersion);
  auto c = Conn::Open(path);
  auto hwm = (*c)->QueryRow("SELECT value FROM meta WHERE key = 'folder_id_hwm'");
  ASSERT_TRUE(hwm && *hwm);
  // The mark is taken from the folders already in the file: with ids 3 and 9 it becomes 9.
  EXPECT_EQ((*hwm)->Int64(0), 9);
}

TEST(MigrateTest, EachOlderVersionReachesTheSameSchema) {
  TempDir dir;
  auto fresh = Store::Open(dir.file("fresh.db"));
  ASSERT_TRUE(fresh);
  // Compares the SQL text as well as the names, which is stricter than schemaObjects. Rows with no
  // SQL are left out; these are the indexes SQLite makes by itself for constraints.
  auto dump = [](Store& s) {
    std::vector<std::string> out;
    (void)s.withReader(Context::Background(), "test", [&](Conn& c) -> Status {
      auto q = c.Query("SELECT name, sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name");
      while (auto r = q->Step()) {
        if (!*r) break;
        out.push_back(q->Text(0) + ": " + q->Text(1));
      }
      return {};
    });
    return out;
  };
  auto want = dump(**fresh);
  // Starts at 0, a file with no tables, and ends one below the current version, so each upgrade
  // path is taken from its own starting point.
  for (int v = 0; v < kSchemaVersion; v++) {
    std::string path = dir.file("v" + std::to_string(v) + ".db");
    buildVersion(path, v);
    auto s = Store::Open(path);
    ASSERT_TRUE(s) << "from " << v << ": " << s.error().Message();
    EXPECT_EQ(dump(**s), want) << "from " << v;
    ASSERT_TRUE((*s)->Close());
    EXPECT_EQ(rawUserVersion(path), kSchemaVersion) << "from " << v;
  }
}

TEST(MigrateTest, TheFileStaysAtVersion4WithTheListIndexesMadeAtOpen) {
  TempDir dir;
  // A version-4 file as another reader of the format writes it: no list
  // indexes beyond the format's own.
  std::string plain = dir.file("plain.db");
  buildVersion(plain, 4);
  // A file that a development build marked 5 for the same tables and the
  // list indexes.
  std::string dev = dir.file("dev.db");
  buildVersion(dev, 4);
  {
    auto c = Conn::Open(dev);
    // messages_window is not among the objects of a fresh file, so opening has to drop it. The
    // other two share their names with wanted indexes.
    ASSERT_TRUE((*c)->ExecScript(
        "CREATE INDEX messages_window ON messages (folder_id, sparse, hidden, seen);"
        "CREATE INDEX messages_unread ON messages (folder_id, internal_date DESC, uid DESC) "
        "WHERE seen = 0 AND sparse = 0 AND hidden = 0;"
        "CREATE INDEX messages_flagged ON messages (folder_id, internal_date DESC, uid DESC) "
        "WHERE flagged = 1 AND sparse = 0 AND hidden = 0;"
        "INSERT INTO folders (id, account_id, name) VALUES (4, 'a', 'INBOX');"
        "PRAGMA user_version = 5"));
  }
  // The expected list comes from a store made on the spot, so it follows the schema when that
  // changes.
  auto fresh = Store::Open(dir.file("fresh.db"));
  ASSERT_TRUE(fresh);
  const auto want = schemaObjects(**fresh);
  for (const std::string& path : {plain, dev}) {
    for (int round = 0; round < 2; round++) {  // a second open changes nothing
      auto s = Store::Open(path);
      ASSERT_TRUE(s) << path << ": " << s.error().Message();
      EXPECT_EQ(schemaObjects(**s), want) << path;
      ASSERT_TRUE((*s)->Close());
      // The development file goes from 5 back to 4. Version 5 is thus accepted, while the refusal
      // test below shows that 6 is not.
      EXPECT_EQ(rawUserVersion(path), 4) << path;
    }
  }
  // The cleanup of the development file must not cost it any data, so its one folder is read back.
  auto s = Store::Open(dev);
  ASSERT_TRUE(s);
  auto folders = (*s)->Folders(Context::Background(), "a");
  ASSERT_TRUE(folders);
  ASSERT_EQ(folders->size(), 1u);
  EXPECT_EQ((*folders)[0].ID, 4);
}

// A file written before the counts were kept: its rows are counted once at
// open. From then on the counts follow updates and deletes also when a
// program that knows nothing of them writes the file, and the store counts
// the rows it inserts. A file whose insert trigger counted every insert
// (the previous form of the counts) loses that trigger at open, so that a
// stored summary is counted once.
TEST(MigrateTest, AFileWithoutKeptCountsIsCountedOnceAtOpen) {
  TempDir dir;
  std::string path = dir.file("cache.db");
  buildVersion(path, 4);
  {
    auto c = Conn::Open(path);
    // Five messages go into folder 3, but the sparse one and the hidden one do not count, so the
    // first open should find 3.
    ASSERT_TRUE((*c)->ExecScript(
        "INSERT INTO folders (id, account_id, name) VALUES (3, 'a', 'INBOX'), (9, 'a', 'Empty');"
        "INSERT INTO messages (folder_id, uid) VALUES (3, 1), (3, 2), (3, 5);"
        "INSERT INTO messages (folder_id, uid, sparse) VALUES (3, 7, 1);"
        "INSERT INTO messages (folder_id, uid, hidden) VALUES (3, 8, 1);"));
  }
  // Opens and closes the store on every call, so each count also passes through the work done at
  // open. A store_uid other than 0 stores one summary first. A failure gives -1, which no expected
  // count equals.
  auto cached = [&](int64_t id, uint32_t store_uid = 0) {
    auto s = Store::Open(path);
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return int64_t{-1};
    if (store_uid != 0) {
      SummaryRow r;
      r.UID = store_uid;
      auto up = (*s)->UpsertSummaries(Context::Background(), id, {r}, false);
      EXPECT_TRUE(up) << up.error().Message();
    }
    auto f = (*s)->Folder(Context::Background(), id);
    EXPECT_TRUE(f) << f.error().Message();
    EXPECT_TRUE((*s)->Close());
    return f ? f->Cached : -1;
  };
  EXPECT_EQ(cached(3), 3);
  EXPECT_EQ(cached(9), 0);
  {
    auto c = Conn::Open(path);
    // Runs without the store, so the triggers in the file must keep the counts. Folder 3 goes from
    // 3 to 4 when uid 7 stops being sparse, to 3 when uid 1 is deleted, to 4 when uid 8 is shown,
    // and to 3 when uid 2 moves to folder 9, which then has 1. The new folder 12 starts at 0.
    ASSERT_TRUE((*c)->ExecScript("UPDATE messages SET sparse = 0 WHERE folder_id = 3 AND uid = 7;"
                                 "DELETE FROM messages WHERE folder_id = 3 AND uid = 1;"
                                 "UPDATE messages SET hidden = 0 WHERE folder_id = 3 AND uid = 8;"
                                 "UPDATE messages SET folder_id = 9 WHERE folder_id = 3 AND uid = 2;"
                                 "INSERT INTO folders (id, account_id, name) VALUES (12, 'a', 'New');"
                                 // The counting insert trigger of the previous form.
                                 "CREATE TRIGGER folder_counts_message_insert AFTER INSERT ON messages "
                                 "WHEN NEW.sparse = 0 AND NEW.hidden = 0 BEGIN "
                                 "UPDATE folder_counts SET cached = cached + 1 WHERE folder_id = NEW.folder_id; END;"));
  }
  EXPECT_EQ(cached(3), 3);
  EXPECT_EQ(cached(9), 1);
  EXPECT_EQ(cached(12), 0);
  // One stored summary must give 1. If the old insert trigger were still in the file, it and the
  // store would both count the row and the result would be 2.
  EXPECT_EQ(cached(12, 40), 1);
  EXPECT_EQ(cached(12, 41), 2);
}

TEST(MigrateTest, NewerOrNegativeVersionIsRefusedAndTheFileUntouched) {
  struct Case {
    int version;
    std::string message;
  };
  // 5 is missing from the cases because the store accepts it, as the development file above shows.
  for (const Case& tc : std::vector<Case>{
           {6, "store: database schema version 6 is newer than supported 4"},
           {-1, "store: database schema version -1 is not valid"},
       }) {
    TempDir dir;
    std::string path = dir.file("cache.db");
    {
      // A rollback-journal file: switching it to the write-ahead log would
      // rewrite its header.
      auto c = Conn::Open(path);
      ASSERT_TRUE((*c)->ExecScript("CREATE TABLE x (y INTEGER); PRAGMA user_version = " +
                                   std::to_string(tc.version)));
    }
    // Taken after the bare connection has closed, so the bytes are settled before the store
    // touches the file.
    std::string before = readFile(path);
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    auto mode = sb.st_mode;
    auto s = Store::Open(path);
    ASSERT_FALSE(s) << tc.version;
    EXPECT_EQ(s.error().Message(), tc.message);
    EXPECT_EQ(readFile(path), before) << tc.version;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    // A supported file would have been set to 0600 by the open. A refused one keeps its mode, so
    // the version has to be checked before the permissions are changed.
    EXPECT_EQ(sb.st_mode, mode) << tc.version;
    EXPECT_FALSE(std::filesystem::exists(path + "-wal")) << tc.version;
    EXPECT_EQ(rawUserVersion(path), tc.version);
  }
}

TEST(MigrateTest, AFailedScriptLeavesThePreviousVersionAndResumes) {
  TempDir dir;
  std::string path = dir.file("cache.db");
  buildVersion(path, 2);
  {
    auto c = Conn::Open(path);
    // The step to version 3 creates a table of this name, so a table already in its place makes
    // exactly that step fail.
    ASSERT_TRUE((*c)->ExecScript("CREATE TABLE sender_logos (x INTEGER)"));
  }
  auto s = Store::Open(path);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("store: migrate to 3: table sender_logos already exists"))
      << s.error().Message();
  // The SQLite cause can still be found beneath the "store: migrate to 3" prefix.
  EXPECT_TRUE(s.error().Find<SqliteError>());
  EXPECT_EQ(rawUserVersion(path), 2);
  {
    auto c = Conn::Open(path);
    // With the obstacle gone, the next open goes on from version 2, where the failed step left the
    // file.
    ASSERT_TRUE((*c)->ExecScript("DROP TABLE sender_logos"));
  }
  auto again = Store::Open(path);
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_TRUE((*again)->Close());
  EXPECT_EQ(rawUserVersion(path), kSchemaVersion);
}

TEST(HelpersTest, SplitPlaceholdersAndNotFound) {
  // Statements lose their outer spaces and closing semicolon, and empty ones are dropped.
  EXPECT_EQ(splitStatements(" a ;\n;b;  "), (std::vector<std::string>{"a", "b"}));
  // Semicolons between BEGIN and END do not split a trigger. The expected text also shows that the
  // indent before c is lost while the one before b stays.
  EXPECT_EQ(splitStatements("a; CREATE TRIGGER t AFTER INSERT ON x BEGIN\n  b;\n  c;\nEND;\nd"),
            (std::vector<std::string>{"a", "CREATE TRIGGER t AFTER INSERT ON x BEGIN\n  b;\nc;\nEND", "d"}));
  // A count of zero or less still gives valid SQL: in an IN list, NULL matches no row.
  EXPECT_EQ(placeholders(0), "NULL");
  EXPECT_EQ(placeholders(-2), "NULL");
  EXPECT_EQ(placeholders(1), "?");
  EXPECT_EQ(placeholders(3), "?,?,?");
  EXPECT_TRUE(affectedOrNotFound(1, "folder"));
  auto nf = affectedOrNotFound(0, "folder");
  ASSERT_FALSE(nf);
  auto me = model::AsMailError(nf.error());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->Code, model::CodeNotFound);
  EXPECT_EQ(me->Message, "folder not found");
  EXPECT_FALSE(me->Retryable);
  EXPECT_TRUE(containsFold("FOREIGN KEY constraint", "foreign key"));
  EXPECT_FALSE(containsFold("abc", "abd"));
  EXPECT_EQ(b2i(true), 1);
  EXPECT_EQ(b2i(false), 0);
}

TEST(HelpersTest, ConstraintKinds) {
  struct Case {
    Error err;
    bool fk, unique;
  };
  // The second case has just the general constraint code, so its message must decide. The prefixed
  // case shows that the check looks through wrapping, and the last one that matching text is not
  // enough without an SQLite error.
  std::vector<Case> cases = {
      {SqliteErr(787, "FOREIGN KEY constraint failed"), true, false},
      {SqliteErr(SQLITE_CONSTRAINT, "FOREIGN KEY constraint failed"), true, false},
      {SqliteErr(2067, "UNIQUE constraint failed: folders.account_id, folders.name"), false, true},
      {SqliteErr(1555, "UNIQUE constraint failed: meta.key"), false, true},
      {SqliteErr(SQLITE_CONSTRAINT_NOTNULL, "NOT NULL constraint failed"), false, false},
      {Prefix("store: x", SqliteErr(2067, "UNIQUE constraint failed")), false, true},
      {NewErr("foreign key"), false, false},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(isFKError(cases[i].err), cases[i].fk) << i;
    EXPECT_EQ(isUniqueError(cases[i].err), cases[i].unique) << i;
  }
}

TEST(HelpersTest, WrapErrRules) {
  Error busy = SqliteErr(SQLITE_BUSY_SNAPSHOT, "database is locked");
  Error mail = model::NewError(model::CodeNotFound, "folder not found");
  // An empty error stays empty, so wrapping a success does not turn it into a failure.
  EXPECT_FALSE(wrapErr("x", Error()));
  // The mail error comes out bare, without "inner" or "x", so its message can reach the caller as
  // it was written.
  EXPECT_EQ(wrapErr("x", Prefix("inner", mail)), mail);
  EXPECT_EQ(wrapErr("x", Canceled()), Canceled());
  EXPECT_EQ(wrapErr("x", DeadlineExceeded()), DeadlineExceeded());
  // The variants of the busy code must be treated like the plain one; a test for equality with
  // SQLITE_BUSY alone would miss them.
  for (int code : {SQLITE_BUSY, SQLITE_BUSY_RECOVERY, SQLITE_BUSY_SNAPSHOT, SQLITE_BUSY_TIMEOUT}) {
    Error w = wrapErr("list", SqliteErr(code, "database is locked"));
    auto me = model::AsMailError(w);
    ASSERT_TRUE(me) << code;
    EXPECT_EQ(me->Code, model::CodeTemporary);
    EXPECT_TRUE(me->Retryable);
    EXPECT_EQ(me->Message, "store: list: database is busy");
    // The mail error is added on top of the SQLite error and does not replace it, so both can be
    // found.
    EXPECT_TRUE(w.Find<SqliteError>());
  }
  Error other = wrapErr("folders", SqliteErr(SQLITE_CORRUPT, "database disk image is malformed"));
  // Errors other than busy get the operation as a prefix and the SQLite code in brackets, and do
  // not become mail errors.
  EXPECT_EQ(other.Message(), "store: folders: database disk image is malformed (11)");
  EXPECT_FALSE(model::AsMailError(other));
  EXPECT_TRUE(other.Find<SqliteError>());
  (void)busy;
}

class TxTest : public StoreTest {};

TEST_F(TxTest, AMailErrorFromTheBodyRollsBackAndComesThroughUnchanged) {
  Error mine = model::NewError(model::CodeInvalidInput, "nope");
  auto s = store->withTx(bg, "test", [&](Conn& c) -> Status {
    // The insert succeeds, so the count of 0 at the end can come only from the rollback.
    auto r = c.Exec("INSERT INTO meta (key, value) VALUES ('k', 1)");
    if (!r) return Fail(r.error());
    return Fail(mine);
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), mine);
  EXPECT_EQ(s.error().Message(), "nope");
  EXPECT_EQ(QueryInt("SELECT count(*) FROM meta WHERE key = 'k'"), 0);
}

TEST_F(TxTest, APlainErrorIsPrefixedWithTheOperation) {
  auto s = store->withTx(bg, "do thing", [&](Conn& c) -> Status {
    auto r = c.Exec("INSERT INTO nowhere VALUES (1)");
    if (!r) return Fail(r.error());
    return {};
  });
  ASSERT_FALSE(s);
  // Compares the start alone, so whatever follows the SQLite message does not matter here.
  EXPECT_TRUE(s.error().Message().starts_with("store: do thing: no such table: nowhere")) << s.error().Message();
}

TEST_F(TxTest, ExceptionInTheBodyBecomesAnError) {
  auto s = store->withTx(bg, "boom", [&](Conn&) -> Status { throw std::runtime_error("bad"); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "store: boom: internal error: bad");
  // A write after the exception shows that the writer was given back; if it were still held, this
  // call could not go through.
  EXPECT_TRUE(store->PutSenderLogo(bg, SenderLogoRow{"d", "", "", "", 1, 2}));
}

TEST_F(TxTest, CancellingDuringATransactionRollsItBackAndReportsTheCancellation) {
  auto [ctx, cancel] = WithCancel(bg);
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto s = store->withTx(ctx, "test", [&](Conn& c) -> Status {
    if (auto r = c.Exec("INSERT INTO meta (key, value) VALUES ('k', 1)"); !r) return Fail(r.error());
    // The recursion has no limit, so this query never finishes by itself. It ends only when the
    // cancellation interrupts it.
    auto row = c.QueryRow("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
    if (!row) return Fail(row.error());
    return {};
  });
  // Joined before the first ASSERT, because an early return with a joinable std::thread would end
  // the program.
  canceller.join();
  ASSERT_FALSE(s);
  // The caller sees the cancellation and not SQLite's own error for an interrupted query.
  EXPECT_EQ(s.error(), Canceled());
  EXPECT_EQ(QueryInt("SELECT count(*) FROM meta WHERE key = 'k'"), 0);
  // The writer is free and sound afterwards.
  EXPECT_TRUE(store->PutSenderLogo(bg, SenderLogoRow{"d", "", "", "", 1, 2}));
}

TEST_F(TxTest, AWaiterForTheWriterLeavesWhenItsContextEnds) {
  Signal entered, release;
  std::thread holder([&] {
    (void)store->withTx(bg, "hold", [&](Conn&) -> Status {
      entered.Notify();
      (void)release.Receive(Context::Background());
      return {};
    });
  });
  // Goes on only when the other thread is inside its transaction, so the write below really has to
  // wait.
  ASSERT_TRUE(entered.Receive(bg));
  auto [ctx, cancel] = WithTimeout(bg, std::chrono::milliseconds(100));
  auto t0 = MonoClock::now();
  auto s = store->PutSenderLogo(ctx, SenderLogoRow{"d", "", "", "", 1, 2});
  auto waited = MonoClock::now() - t0;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), DeadlineExceeded());
  // The limit is far above the 100 ms timeout to allow for a slow machine, yet still tells leaving
  // the queue from waiting for the holder.
  EXPECT_LT(waited, std::chrono::seconds(2));
  // Reads do not wait for the writer.
  auto folders = store->Folders(bg, "a");
  EXPECT_TRUE(folders);
  // Must come before the join, since the holder's transaction lasts until this signal.
  release.Notify();
  holder.join();
  EXPECT_TRUE(store->PutSenderLogo(bg, SenderLogoRow{"d", "", "", "", 1, 2}));
}

TEST_F(TxTest, WritersGetTheLockInArrivalOrder) {
  Signal entered, release;
  std::thread holder([&] {
    (void)store->withTx(bg, "hold", [&](Conn&) -> Status {
      entered.Notify();
      (void)release.Receive(Context::Background());
      return {};
    });
  });
  ASSERT_TRUE(entered.Receive(bg));
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> writers;
  // The next thread starts once writersWaiting() reaches i + 1, which fixes the order of arrival.
  // The holder is not counted: after the first writer queues, the expected number is 1.
  for (int i = 0; i < 5; i++) {
    writers.emplace_back([&, i] {
      (void)store->withTx(bg, "w", [&](Conn&) -> Status {
        std::lock_guard lk(mu);
        order.push_back(i);
        return {};
      });
    });
    // Queue them one after another.
    EXPECT_TRUE(testutil::Eventually([&] { return store->writersWaiting() == static_cast<size_t>(i + 1); }));
  }
  release.Notify();
  holder.join();
  for (auto& t : writers) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(TxTest, AWriteLockHeldByAnotherProcessGivesTemporaryBusy) {
  // The constructor returns once the child has the lock, and the destructor releases it at the end
  // of the test.
  LockHolder other(store->Path());
  // A cancelled caller leaves the busy wait at once.
  {
    auto [ctx, cancel] = WithTimeout(bg, std::chrono::milliseconds(200));
    auto t0 = MonoClock::now();
    auto s = store->PutSenderLogo(ctx, SenderLogoRow{"d", "", "", "", 1, 2});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), DeadlineExceeded()) << s.error().Message();
    EXPECT_LT(MonoClock::now() - t0, std::chrono::seconds(2));
  }
  auto t0 = MonoClock::now();
  // This caller has no deadline, so it sits out the whole busy wait. The check below expects that
  // to take at least 4.9 seconds.
  auto s = store->PutSenderLogo(bg, SenderLogoRow{"d", "", "", "", 1, 2});
  auto waited = MonoClock::now() - t0;
  ASSERT_FALSE(s);
  auto me = model::AsMailError(s.error());
  ASSERT_TRUE(me) << s.error().Message();
  EXPECT_EQ(me->Code, model::CodeTemporary);
  EXPECT_TRUE(me->Retryable);
  // The word "begin" shows that the lock is asked for when the transaction starts, before any
  // statement of its body runs.
  EXPECT_EQ(me->Message, "store: put sender logo begin: database is busy");
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  // Reads go on beside the other process's write lock.
  EXPECT_TRUE(store->GetSenderLogo(bg, "d"));
}

TEST_F(TxTest, CloseWhileOtherThreadsUseTheStore) {
  std::atomic<bool> go{true};
  std::vector<std::thread> threads;
  Signal long_started;
  Status long_result;
  threads.emplace_back([&] {
    // Reads with a query that never ends, so Close must interrupt it. A Close that waited for
    // readers to finish would hang.
    long_result = store->withReader(bg, "long", [&](Conn& c) -> Status {
      long_started.Notify();
      auto row =
          c.QueryRow("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
      if (!row) return Fail(row.error());
      return {};
    });
  });
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&, i] {
      // Results are not checked: each call either works or fails cleanly.
      while (go.load()) {
        // Threads 1 and 3 write while 0 and 2 read, so Close meets both kinds of call.
        if (i % 2) {
          (void)store->PutSenderLogo(bg, SenderLogoRow{"d" + std::to_string(i), "", "", "", 1, 2});
        } else {
          (void)store->GetSenderLogo(bg, "d1");
        }
      }
    });
  }
  ASSERT_TRUE(long_started.Receive(bg));
  // The signal is sent just before the query starts; the pause gives the query time to be running
  // when Close comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto t0 = MonoClock::now();
  ASSERT_TRUE(store->Close());
  EXPECT_LT(MonoClock::now() - t0, std::chrono::seconds(3));
  // Cleared after Close, so the four threads may also call the store once it is closed.
  go = false;
  for (auto& t : threads) t.join();
  // Read after the join, because the reader thread writes this variable without a lock.
  ASSERT_FALSE(long_result);
  EXPECT_EQ(long_result.error().Message(), "store: long: database is closed");
  auto after = store->Folders(bg, "a");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "store: folders: database is closed");
  EXPECT_TRUE(store->Close());  // twice is fine
}

TEST_F(TxTest, ConcurrentReadersAndWritersSeeNoErrors) {
  constexpr int kRounds = 200;
  std::atomic<int> errors{0};
  std::string first_error;
  std::mutex mu;
  // The count is atomic, but the message is a string shared by the threads and needs the mutex.
  // The first message is kept for the final report.
  auto note = [&](const Error& e) {
    errors++;
    std::lock_guard lk(mu);
    if (first_error.empty()) first_error = e.Message();
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; w++) {
    threads.emplace_back([&, w] {
      std::string account = "acc" + std::to_string(w);
      for (int i = 0; i < kRounds; i++) {
        // The second name runs from F0 to F6, so a round replaces the folder of the round before:
        // F0 gives way to F1. The list should therefore hold two folders after every round.
        std::vector<FolderInput> in = {{"INBOX", "/", model::RoleInbox, true, ""},
                                       {"F" + std::to_string(i % 7), "/", "", true, ""}};
        if (auto r = store->UpsertFolders(bg, account, in); !r) note(r.error());
        if (auto r = store->PutSenderLogo(bg, {account, "bimi", "image/svg+xml", "x", 1, clock->Wall() + 60000}); !r)
          note(r.error());
      }
    });
  }
  for (int r = 0; r < 6; r++) {
    threads.emplace_back([&, r] {
      std::string account = "acc" + std::to_string(r % 2);
      for (int i = 0; i < kRounds; i++) {
        auto f = store->Folders(bg, account);
        // Before the first write the list may be empty; after that a reader must see exactly two
        // folders. One or three would mean that it saw an upsert half done.
        if (!f) note(f.error());
        else if (!f->empty() && f->size() != 2) note(NewErr("a half-written folder list was seen"));
        if (auto g = store->GetSenderLogo(bg, account); !g) note(g.error());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0) << first_error;
}

// A read that fails part-way through its rows names its operation once:
// "store: next ops: <cause>", not "store: next ops: ops: <cause>".
TEST(ReadErrorTest, AFailedRowReadNamesItsOperationOnce) {
  TempDir dir;
  std::string path = dir.file("cache.db");
  Context bg;
  int64_t folder = 0;
  {
    auto s = Store::Open(path);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->UpsertFolders(bg, "a", {{"INBOX", "/", model::RoleInbox, true, ""}}));
    folder = (*s)->FolderByName(bg, "a", "INBOX")->ID;
    SummaryRow r;
    r.UID = 1;
    ASSERT_TRUE((*s)->UpsertSummaries(bg, folder, {r}, false));
    ASSERT_TRUE((*s)->EnqueueExpungeOp(bg, {{"a", folder, 1}}, "delete"));
    ASSERT_TRUE((*s)->Close());  // the last connection folds the log into the file
  }
  // Overwrite the root pages of the two tables with garbage.
  {
    auto c = Conn::Open(path);
    ASSERT_TRUE(c);
    std::vector<int64_t> pages;
    for (const char* name : {"ops", "messages"}) {
      // The root page is looked up because its number depends on how the file was built.
      auto row = (*c)->QueryRow("SELECT rootpage FROM sqlite_master WHERE name = ?", name);
      ASSERT_TRUE(row && *row);
      pages.push_back((*row)->Int64(0));
    }
    auto size = (*c)->QueryRow("PRAGMA page_size");
    ASSERT_TRUE(size && *size);
    int64_t page_size = (*size)->Int64(0);
    // The row and then the connection are let go before the file is written directly, so that no
    // SQLite handle of this test is still open on it.
    size->reset();
    c->reset();
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string junk(static_cast<size_t>(page_size), '\xff');
    // SQLite numbers pages from 1, so page p starts at (p - 1) * page_size: with pages of 16384
    // bytes, page 3 starts at byte 32768.
    for (int64_t p : pages) ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), (p - 1) * page_size), page_size);
    ::close(fd);
  }
  auto s = Store::Open(path);
  // Opening still works, since the damage lies in the pages of two tables and not in the schema.
  // The failure comes when their rows are read.
  ASSERT_TRUE(s) << s.error().Message();
  auto ops = (*s)->NextOps(bg, "a", 10);
  ASSERT_FALSE(ops);
  EXPECT_TRUE(ops.error().Message().starts_with("store: next ops: database disk image is malformed"))
      << ops.error().Message();
  // A second operation on the other damaged table, to show that the single prefix is not special
  // to the ops query.
  auto uids = (*s)->CachedUIDs(bg, folder, 0);
  ASSERT_FALSE(uids);
  EXPECT_TRUE(uids.error().Message().starts_with("store: cached uids: database disk image is malformed"))
      << uids.error().Message();
}

}  // namespace
}  // namespace orvesta::store
