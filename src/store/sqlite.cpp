#include "store/sqlite.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/text.h"

namespace orvesta::store {

namespace {

// How many virtual-machine instructions run between two cancellation checks.
constexpr int kProgressSteps = 1000;
// Statements cached per connection; texts beyond that are prepared per use.
constexpr size_t kMaxCachedStatements = 256;

}  // namespace

std::string SqliteError::Message() const { return fmt::format("{} ({})", msg_, code_); }

Error SqliteErr(int code, std::string msg) {
  return Error(std::make_shared<SqliteError>(code, std::move(msg)));
}

// ---- Stmt ----

Stmt::Stmt(Stmt&& o) noexcept : conn_(o.conn_), st_(o.st_), cached_(o.cached_) {
  o.conn_ = nullptr;
  o.st_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    Release();
    conn_ = o.conn_;
    st_ = o.st_;
    cached_ = o.cached_;
    o.conn_ = nullptr;
    o.st_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() { Release(); }

void Stmt::Release() {
  if (!st_) return;
  if (cached_) {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    conn_->Return(st_);
  } else {
    sqlite3_finalize(st_);
  }
  st_ = nullptr;
  conn_ = nullptr;
}

Status Stmt::Check(int rc) {
  if (rc == SQLITE_OK) return {};
  return Fail(conn_->ErrorFor(rc));
}

Status Stmt::BindOne(int i, std::nullptr_t) { return Check(sqlite3_bind_null(st_, i)); }

Status Stmt::BindInt(int i, int64_t v) { return Check(sqlite3_bind_int64(st_, i, v)); }

Status Stmt::BindOne(int i, std::string_view v) {
  // A null data pointer would bind NULL: an empty text is bound as ''.
  const char* p = v.empty() ? "" : v.data();
  return Check(sqlite3_bind_text64(st_, i, p, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Stmt::BindOne(int i, TextRef v) {
  const char* p = v.text.empty() ? "" : v.text.data();
  return Check(sqlite3_bind_text64(st_, i, p, v.text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

Status Stmt::BindOne(int i, Blob v) {
  // sqlite3_bind_blob with no data binds NULL; a zero-length blob is explicit.
  if (v.data.empty()) return Check(sqlite3_bind_zeroblob(st_, i, 0));
  return Check(sqlite3_bind_blob64(st_, i, v.data.data(), v.data.size(), SQLITE_TRANSIENT));
}

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error err = conn_->ErrorFor(rc);
  sqlite3_reset(st_);
  return Fail(err);
}

Status Stmt::Run() {
  for (;;) {
    auto r = TRY(Step());
    if (!r) return {};
  }
}

void Stmt::Reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

int64_t Stmt::Int64(int col) const { return sqlite3_column_int64(st_, col); }

std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st_, col));
}

std::string_view Stmt::TextView(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  if (!p) return {};
  return std::string_view(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st_, col));
}

std::string Stmt::Bytes(int col) const {
  const void* p = sqlite3_column_blob(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  if (!p || n <= 0) return {};
  return std::string(static_cast<const char*>(p), n);
}

std::optional<std::string> Stmt::OptBytes(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Bytes(col);
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

int Stmt::Columns() const { return sqlite3_column_count(st_); }

// ---- Conn ----

namespace {

// SQLite's global memory statistics take a process-wide lock on every
// allocation; the store never reads them. Set once, before the library's
// first use in this process (later it is refused, harmlessly).
void configureLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path) {
  configureLibrary();
  // An absolute path never starts with "file:", so SQLite builds that parse
  // URIs by default still take it as a plain file name.
  std::error_code ec;
  std::string abs = std::filesystem::absolute(path, ec).string();
  if (ec) return Fail(ErrnoErr("absolute path", ec.value()));
  sqlite3* db = nullptr;
  // A connection is used by one thread at a time (a pool lease, or its one
  // owner), so SQLite's own per-connection lock is not needed.
  int rc = sqlite3_open_v2(abs.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    return Fail(SqliteErr(code, msg));
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Conn>(new Conn(db));
}

Conn::Conn(sqlite3* db) : db_(db) { sqlite3_progress_handler(db_, kProgressSteps, &Conn::OnProgress, this); }

Conn::~Conn() {
  for (auto& [sql, e] : cache_) sqlite3_finalize(e.st);
  cache_.clear();
  sqlite3_close_v2(db_);
}

bool Conn::ShouldStop() const {
  if (stop_flag_ && stop_flag_->load(std::memory_order_acquire)) return true;
  return ctx_.Done();
}

int Conn::OnProgress(void* self) { return static_cast<Conn*>(self)->ShouldStop() ? 1 : 0; }

void Conn::UseCancellableBusyWait(int timeout_ms) {
  busy_timeout_ms_ = timeout_ms;
  sqlite3_busy_handler(db_, &Conn::OnBusy, this);
}

int Conn::OnBusy(void* self, int count) {
  auto* c = static_cast<Conn*>(self);
  auto now = MonoClock::now();
  if (count == 0) c->busy_start_ = now;
  if (c->ShouldStop()) return 0;
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - c->busy_start_).count();
  if (waited >= c->busy_timeout_ms_) return 0;
  // The same back-off as SQLite's own busy timeout, cut short by the context.
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  int step = count < 12 ? kDelays[count] : 100;
  int64_t left = c->busy_timeout_ms_ - waited;
  std::chrono::milliseconds d(std::min<int64_t>(step, left));
  if (c->ctx_.WaitFor(d)) return 0;
  return c->ShouldStop() ? 0 : 1;
}

Error Conn::ErrorFor(int rc) const {
  if (stop_flag_ && stop_flag_->load(std::memory_order_acquire)) return stop_err_;
  if (Error e = ctx_.Err()) return e;
  int code = sqlite3_extended_errcode(db_);
  if ((code & 0xff) != (rc & 0xff)) code = rc;
  return SqliteErr(code, sqlite3_errmsg(db_));
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  if (ShouldStop()) return Fail(ErrorFor(SQLITE_INTERRUPT));
  std::string key(sql);
  auto it = cache_.find(key);
  if (it != cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    return Stmt(this, it->second.st, true);
  }
  bool cache = it == cache_.end() && cache_.size() < kMaxCachedStatements;
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  if (sql.size() > static_cast<size_t>(INT_MAX)) return Fail(SqliteErr(SQLITE_TOOBIG, "statement too long"));
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), cache ? SQLITE_PREPARE_PERSISTENT : 0,
                              &st, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return Fail(ErrorFor(rc));
  }
  if (!st) return Fail(SqliteErr(SQLITE_MISUSE, "empty statement"));
  if (tail && !TrimSpace(std::string_view(tail, sql.data() + sql.size() - tail)).empty()) {
    sqlite3_finalize(st);
    return Fail(SqliteErr(SQLITE_MISUSE, "more than one statement in a query"));
  }
  if (!cache) return Stmt(this, st, false);
  cache_.emplace(std::move(key), CacheEntry{st, true});
  return Stmt(this, st, true);
}

void Conn::Return(sqlite3_stmt* st) {
  // Linear in the cache only when a statement of an in-use text was returned
  // uncached; the cached path finds its own entry by pointer.
  const char* sql = sqlite3_sql(st);
  if (sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end() && it->second.st == st) {
      it->second.in_use = false;
      return;
    }
  }
  for (auto& [k, e] : cache_) {
    if (e.st == st) {
      e.in_use = false;
      return;
    }
  }
}

Status Conn::ExecScript(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (err) sqlite3_free(err);
  if (rc != SQLITE_OK) return Fail(ErrorFor(rc));
  return {};
}

void Conn::RollbackQuietly() {
  if (!InTransaction()) return;
  sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_progress_handler(db_, kProgressSteps, &Conn::OnProgress, this);
}

int64_t Conn::Changes() const { return sqlite3_changes64(db_); }

int64_t Conn::LastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }

bool Conn::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

}  // namespace orvesta::store
