/*
 * Tests the SQLite layer and the connection pool against real database files, with a fresh
 * temporary directory for each test. The connection tests follow a value from binding to its SQL
 * type, a cached statement through release and reuse, and an endless query that a second thread
 * must end. The pool tests hold leases to check settings, waiting and what a returned lease leaves
 * behind. Locals are declared as directory, then connection or pool, then statements or leases, so
 * destruction in reverse order releases a statement before its connection.
 */
#include "store/sqlite.h"

#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "store/db.h"
#include "store/testutil.h"

namespace orvesta::store {
namespace {

using testing::TempDir;

// An endless query: only cancellation ends it.
constexpr char kEndless[] =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

std::unique_ptr<Conn> openConn(const std::string& path) {
  auto c = Conn::Open(path);
  // EXPECT_TRUE rather than ASSERT_TRUE, because the latter returns without a value and so does
  // not compile in a function that returns one.
  EXPECT_TRUE(c) << c.error().Message();
  return std::move(*c);
}

TEST(SqliteTest, BindsTextBlobAndNullByType) {
  TempDir dir;
  auto c = openConn(dir.file("t.db"));
  struct Case {
    const char* name;
    std::function<Result<Stmt>(Conn&)> query;
    std::string type;
    // The expected length(?1); a negative value means the result must be NULL, which is what
    // SQLite's length() gives for NULL.
    int64_t length;
  };
  const char* sql = "SELECT typeof(?1), length(?1)";
  // The explicit size 3 keeps the NUL byte inside the blob, where a plain C string would end after
  // "a". For integers length() counts the characters of the decimal text: 4294967295 gives 10,
  // while a value wrapped to -1 would give 2.
  std::vector<Case> cases = {
      {"empty blob is a zero-length blob", [&](Conn& k) { return k.Query(sql, Blob{std::string_view()}); }, "blob",
       0},
      {"blob", [&](Conn& k) { return k.Query(sql, Blob{std::string_view("a\0b", 3)}); }, "blob", 3},
      {"empty text is text", [&](Conn& k) { return k.Query(sql, std::string()); }, "text", 0},
      {"empty view is text", [&](Conn& k) { return k.Query(sql, std::string_view()); }, "text", 0},
      {"nullopt is null", [&](Conn& k) { return k.Query(sql, std::nullopt); }, "null", -1},
      {"absent blob is null", [&](Conn& k) { return k.Query(sql, std::optional<Blob>()); }, "null", -1},
      {"bool is an integer", [&](Conn& k) { return k.Query(sql, true); }, "integer", 1},
      {"uint32 stays unsigned", [&](Conn& k) { return k.Query(sql, uint32_t{4294967295u}); }, "integer", 10},
  };
  for (auto& tc : cases) {
    auto st = tc.query(*c);
    ASSERT_TRUE(st) << tc.name << ": " << st.error().Message();
    auto row = st->Step();
    // The first test rules out an error, the second a query that finished without a row.
    ASSERT_TRUE(row && *row) << tc.name;
    EXPECT_EQ(st->Text(0), tc.type) << tc.name;
    if (tc.length >= 0) {
      EXPECT_EQ(st->Int64(1), tc.length) << tc.name;
    } else {
      EXPECT_TRUE(st->IsNull(1)) << tc.name;
    }
  }
}

TEST(SqliteTest, StatementsAreResetWhenReleasedMidIteration) {
  TempDir dir;
  auto c = openConn(dir.file("t.db"));
  ASSERT_TRUE(c->ExecScript("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2), (3)"));
  {
    auto st = c->Query("SELECT x FROM t ORDER BY x");
    ASSERT_TRUE(st);
    auto row = st->Step();
    ASSERT_TRUE(row && *row);
    // Confirms that the statement really is mid-iteration; otherwise the check after the scope
    // would prove nothing.
    EXPECT_TRUE(sqlite3_stmt_busy(st->Raw()));
  }  // left after one row of three
  // Starting from null, this visits each statement still prepared on the connection, including one
  // kept in the cache.
  for (sqlite3_stmt* s = sqlite3_next_stmt(c->Raw(), nullptr); s; s = sqlite3_next_stmt(c->Raw(), s))
    EXPECT_FALSE(sqlite3_stmt_busy(s)) << sqlite3_sql(s);
  // The cached statement serves the next use from its first row.
  auto again = c->QueryRow("SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->Int64(0), 1);
}

TEST(SqliteTest, NestedUseOfOneTextGetsTwoStatements) {
  TempDir dir;
  auto c = openConn(dir.file("t.db"));
  ASSERT_TRUE(c->ExecScript("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2)"));
  auto outer = c->Query("SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(outer);
  int64_t sum = 0;
  // The inner query runs while the outer one stands on a row. Sharing one statement would disturb
  // the outer position; with two, the rounds add 10 + 1 and 20 + 1, 32 in all. An error also ends
  // the loop, and the sum then exposes it.
  while (auto r = outer->Step()) {
    if (!*r) break;
    auto inner = c->QueryRow("SELECT x FROM t ORDER BY x");
    ASSERT_TRUE(inner && *inner);
    sum += outer->Int64(0) * 10 + (*inner)->Int64(0);
  }
  EXPECT_EQ(sum, 10 + 1 + 20 + 1);
}

TEST(SqliteTest, APreparedStatementRunsAgainWithNewBindings) {
  TempDir dir;
  auto c = openConn(dir.file("t.db"));
  ASSERT_TRUE(c->ExecScript("CREATE TABLE t (x INTEGER, y TEXT)"));
  auto ins = c->Prepare("INSERT INTO t (x, y) VALUES (?, ?)");
  ASSERT_TRUE(ins);
  for (int i = 1; i <= 3; i++) {
    ASSERT_TRUE(ins->Bind(i, std::to_string(i * 11)));
    ASSERT_TRUE(ins->Run());
    // SQLite refuses new bindings on a statement stepped since its last reset, so this must come
    // before the next Bind.
    ins->Reset();
  }
  auto sum = c->QueryRow("SELECT sum(x), group_concat(y, ',') FROM t");
  ASSERT_TRUE(sum && *sum);
  EXPECT_EQ((*sum)->Int64(0), 6);
  EXPECT_EQ((*sum)->Text(1), "11,22,33");
}

TEST(SqliteTest, RefusesSeveralStatementsInOneQuery) {
  TempDir dir;
  auto c = openConn(dir.file("t.db"));
  // SQLite compiles only the first statement of a text, so without a refusal the second would be
  // dropped silently.
  auto st = c->Prepare("SELECT 1; SELECT 2");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("more than one statement"), std::string::npos);
}

TEST(SqliteTest, CancelStopsARunningStatement) {
  TempDir dir;
  auto c = openConn(dir.file("t.db"));
  auto [ctx, cancel] = WithCancel(Context::Background());
  c->BindContext(ctx);
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto t0 = MonoClock::now();
  auto row = c->QueryRow(kEndless);
  // Joined before the assertions, since a failing ASSERT returns early and destroying a joinable
  // thread terminates the program.
  canceller.join();
  ASSERT_FALSE(row);
  EXPECT_TRUE(row.error().Is(Canceled())) << row.error().Message();
  EXPECT_LT(MonoClock::now() - t0, std::chrono::seconds(5));
  // The connection stays usable under a live context.
  c->BindContext(Context::Background());
  auto ok = c->QueryRow("SELECT 7");
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->Int64(0), 7);
}

TEST(SqliteTest, StopFlagStopsARunningStatement) {
  TempDir dir;
  auto c = openConn(dir.file("t.db"));
  std::atomic<bool> stop{false};
  Error why = NewSentinel("stopped");
  c->SetStopFlag(&stop, why);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.store(true);
  });
  auto row = c->QueryRow(kEndless);
  stopper.join();
  ASSERT_FALSE(row);
  EXPECT_TRUE(row.error().Is(why)) << row.error().Message();
}

TEST(PoolTest, EveryConnectionHasTheSettingsAndThePoolHasFour) {
  TempDir dir;
  std::atomic<bool> closing{false};
  Pool pool(dir.file("p.db"), 4, &closing);
  std::vector<Lease> leases;
  for (int i = 0; i < 4; i++) {
    auto l = pool.Acquire(Context::Background());
    ASSERT_TRUE(l) << l.error().Message();
    leases.push_back(std::move(*l));
  }
  // Apart from the journal mode, these settings belong to a connection and not to the file, so
  // each lease has to be asked.
  const std::vector<std::pair<const char*, std::string>> want = {
      {"PRAGMA journal_mode", "wal"},  {"PRAGMA foreign_keys", "1"}, {"PRAGMA synchronous", "1"},
      {"PRAGMA temp_store", "2"},
  };
  std::set<sqlite3*> distinct;
  for (auto& l : leases) {
    distinct.insert(l->Raw());
    for (auto& [sql, value] : want) {
      auto row = l->QueryRow(sql);
      ASSERT_TRUE(row && *row) << sql;
      EXPECT_EQ((*row)->Text(0), value) << sql;
    }
  }
  EXPECT_EQ(distinct.size(), 4u);
  // A fifth caller waits; its deadline ends the wait.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  // This thread holds all four leases itself, so none can come back during the wait and only the
  // deadline can end it.
  auto fifth = pool.Acquire(ctx);
  ASSERT_FALSE(fifth);
  EXPECT_TRUE(fifth.error().Is(DeadlineExceeded()));
  cancel();
  leases.pop_back();
  auto now = pool.Acquire(Context::Background());
  EXPECT_TRUE(now);
}

TEST(PoolTest, ReturnedLeaseRollsBackAnOpenTransaction) {
  TempDir dir;
  std::atomic<bool> closing{false};
  // With a single connection, the second Acquire must get the one that was returned inside its
  // transaction.
  Pool pool(dir.file("p.db"), 1, &closing);
  {
    auto l = pool.Acquire(Context::Background());
    ASSERT_TRUE(l);
    // Created before BEGIN and so committed on its own: the rollback removes only the row, and the
    // later count finds the table with 0 rows.
    ASSERT_TRUE((*l)->ExecScript("CREATE TABLE t (x INTEGER)"));
    ASSERT_TRUE((*l)->Exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE((*l)->Exec("INSERT INTO t VALUES (1)"));
  }  // returned inside its transaction
  auto l = pool.Acquire(Context::Background());
  ASSERT_TRUE(l);
  EXPECT_FALSE((*l)->InTransaction());
  auto row = (*l)->QueryRow("SELECT count(*) FROM t");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Int64(0), 0);
}

}  // namespace
}  // namespace orvesta::store
