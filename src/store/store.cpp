#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "base/scope.h"
#include "model/errors.h"

namespace orvesta::store {

namespace fs = std::filesystem;

namespace {

constexpr auto kOpenBudget = std::chrono::seconds(30);

// Creates the database file owner-only when it is missing (SQLite would
// create it world-readable); an existing file is not touched here.
Status createFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return Fail(ErrnoErr("open " + path, errno));
  }
  ::fchmod(fd, 0600);  // not widened by an unusual umask
  ::close(fd);
  return {};
}

// Keeps the file and the write-ahead log files beside it owner-only: they
// hold the user's mail.
void keepOwnerOnly(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string p = path + suffix;
    ::chmod(p.c_str(), 0600);  // absent side files are fine
  }
}

Result<int64_t> readUserVersion(Conn& c) {
  auto row = TRY(c.QueryRow("PRAGMA user_version"));
  if (!row) return int64_t{0};
  return row->Int64(0);
}

Error versionError(int64_t v) {
  if (v > kSchemaVersion)
    return Errf("store: database schema version {} is newer than supported {}", v, kSchemaVersion);
  return Errf("store: database schema version {} is not valid", v);
}

// Reads the file's schema version before any setting touches the file, so
// that a file this program must refuse is left exactly as it was (switching
// to the write-ahead log rewrites the file header).
Status checkVersionUntouched(const std::string& path, const Context& ctx) {
  auto c = Conn::Open(path);
  if (!c) return Fail(Prefix("store: open writer", c.error()));
  (*c)->BindContext(ctx);
  if (auto r = (*c)->Exec("PRAGMA busy_timeout = 5000"); !r) return Fail(Prefix("store: ping writer", r.error()));
  auto v = readUserVersion(**c);
  if (!v) return Fail(Prefix("store: read user_version", v.error()));
  if (*v < 0 || (*v > kSchemaVersion && *v != kDevSchemaVersion)) return Fail(versionError(*v));
  return {};
}

// wrapErr adds the operation text.
Error internalFromException(const char* what) {
  return Errf("internal error: {}", what);
}

}  // namespace

// ---- Open and close ----

Store::Store(std::string path, std::shared_ptr<Clock> clock) : path_(std::move(path)), clock_(std::move(clock)) {}

Store::~Store() { (void)Close(); }

Result<std::shared_ptr<Store>> Store::Open(const std::string& path, OpenOptions opts) {
  if (path.empty()) return Fail(model::Invalid("path", "store: empty database path"));
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return Fail(Prefix("store: create dir", ErrnoErr("absolute path", ec.value())));
  if (auto s = MkdirAll(abs.parent_path().string(), 0700); !s) return Fail(Prefix("store: create dir", s.error()));
  if (auto s = createFile(abs.string()); !s) return Fail(Prefix("store: open writer", s.error()));

  auto [ctx, cancel] = WithTimeout(Context::Background(), kOpenBudget);
  ScopedCancel release(cancel);

  TRY(checkVersionUntouched(abs.string(), ctx));
  keepOwnerOnly(abs.string());

  std::shared_ptr<Store> st(new Store(path, opts.clock ? opts.clock : SystemClock()));
  st->writer_ = std::make_unique<Pool>(abs.string(), 1, &st->closing_, true);
  st->reader_ = std::make_unique<Pool>(abs.string(), 4, &st->closing_);
  {
    auto w = st->writer_->Acquire(ctx);
    if (!w) return Fail(Prefix("store: ping writer", w.error()));
    TRY(migrate(ctx, w->conn()));
  }
  {
    auto r = st->reader_->Acquire(ctx);
    if (!r) return Fail(Prefix("store: ping reader", r.error()));
  }
  st->clearMarksAtOpen(ctx);
  return st;
}

Status Store::Close() {
  std::lock_guard lk(close_mu_);
  if (closed_) return {};
  closed_ = true;
  closing_.store(true, std::memory_order_release);
  if (reader_) reader_->CloseAll();
  if (writer_) writer_->CloseAll();
  return {};
}

int64_t Store::now() const { return clock_.load()->Wall(); }

void Store::SetClock(std::shared_ptr<Clock> clock) { clock_.store(clock ? std::move(clock) : SystemClock()); }

// ---- Running work ----

namespace {

Status runBody(Conn& c, const std::function<Status(Conn&)>& body) {
  try {
    return body(c);
  } catch (const std::exception& e) {
    return Fail(internalFromException(e.what()));
  } catch (...) {
    return Fail(internalFromException("unknown exception"));
  }
}

}  // namespace

size_t Store::writersWaiting() const { return writer_->Waiting(); }

Status Store::withTx(const Context& ctx, std::string_view op, const std::function<Status(Conn&)>& body) {
  auto lease = writer_->Acquire(ctx);
  if (!lease) return Fail(wrapErr(op, lease.error()));
  auto tx = Tx::Begin(lease->conn());
  if (!tx) return Fail(wrapErr(fmt::format("{} begin", op), tx.error()));
  if (auto s = runBody(lease->conn(), body); !s) {
    tx->Rollback();
    return Fail(wrapErr(op, s.error()));
  }
  if (auto c = tx->Commit(); !c) return Fail(wrapErr(fmt::format("{} commit", op), c.error()));
  return {};
}

Status Store::withWriter(const Context& ctx, std::string_view op, const std::function<Status(Conn&)>& body) {
  auto lease = writer_->Acquire(ctx);
  if (!lease) return Fail(wrapErr(op, lease.error()));
  if (auto s = runBody(lease->conn(), body); !s) return Fail(wrapErr(op, s.error()));
  return {};
}

Status Store::withReader(const Context& ctx, std::string_view op, const std::function<Status(Conn&)>& body) {
  auto lease = reader_->Acquire(ctx);
  if (!lease) return Fail(wrapErr(op, lease.error()));
  Conn& c = lease->conn();
  // One read transaction around the whole body: every statement of it reads
  // the same committed snapshot, so a record read by several statements
  // never mixes two states of the database. Ending a read transaction
  // changes nothing, so it always ends by a rollback, also when the caller's
  // context is done.
  if (auto b = c.Exec("BEGIN"); !b) return Fail(wrapErr(fmt::format("{} begin", op), b.error()));
  auto end = Defer([&c] { c.RollbackQuietly(); });
  if (auto s = runBody(c, body); !s) return Fail(wrapErr(op, s.error()));
  return {};
}

// ---- Helpers ----

Error wrapErr(std::string_view op, const Error& err) {
  if (!err) return Error();
  if (auto me = model::AsMailError(err)) return me->ToError();
  if (err.Is(Canceled()) || err.Is(DeadlineExceeded())) return err;
  if (auto se = err.Find<SqliteError>(); se && se->Primary() == SQLITE_BUSY)
    return model::Wrap(err, model::CodeTemporary, fmt::format("store: {}: database is busy", op));
  return Prefix(fmt::format("store: {}", op), err);
}

Error notFound(std::string_view what) { return model::NewError(model::CodeNotFound, fmt::format("{} not found", what)); }

Status affectedOrNotFound(int64_t changes, std::string_view what) {
  if (changes > 0) return {};
  return Fail(notFound(what));
}

bool isFKError(const Error& err) {
  auto se = err.Find<SqliteError>();
  if (!se) return false;
  if (se->Code() == SQLITE_CONSTRAINT_FOREIGNKEY) return true;
  return se->Primary() == SQLITE_CONSTRAINT && containsFold(se->Text(), "foreign key");
}

bool isUniqueError(const Error& err) {
  auto se = err.Find<SqliteError>();
  return se && (se->Code() == SQLITE_CONSTRAINT_UNIQUE || se->Code() == SQLITE_CONSTRAINT_PRIMARYKEY);
}

bool containsFold(std::string_view text, std::string_view part) {
  return ToLower(text).find(ToLower(part)) != std::string::npos;
}

std::string placeholders(int64_t n) {
  if (n <= 0) return "NULL";
  std::string out;
  out.reserve(static_cast<size_t>(n) * 2);
  for (int64_t i = 0; i < n; i++) {
    if (i) out += ',';
    out += '?';
  }
  return out;
}

}  // namespace orvesta::store
