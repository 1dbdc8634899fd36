#include "store/db.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "store/text_match.h"

namespace orvesta::store {

const Error& ErrClosed() {
  static const Error e = NewSentinel("database is closed");
  return e;
}

namespace {

struct Setting {
  const char* apply;  // a fixed statement, no values from outside
  const char* read;
  const char* want;   // the value read back, as text
};

constexpr Setting kSettings[] = {
    {"PRAGMA busy_timeout = 5000", "PRAGMA busy_timeout", "5000"},
    {"PRAGMA journal_mode = WAL", "PRAGMA journal_mode", "wal"},
    {"PRAGMA foreign_keys = ON", "PRAGMA foreign_keys", "1"},
    {"PRAGMA synchronous = NORMAL", "PRAGMA synchronous", "1"},
    {"PRAGMA temp_store = MEMORY", "PRAGMA temp_store", "2"},
};

Result<std::string> ReadPragma(Conn& c, const char* sql) {
  auto row = TRY(c.QueryRow(sql));
  if (!row) return std::string();
  return row->Text(0);
}

}  // namespace

// The page size of a new file, set before the first write makes it (and
// before it turns to WAL); a file that exists keeps its own, which SQLite
// reads whatever it is. Pages four times SQLite's default hold four times
// the summary rows, so that a large load splits and logs fewer pages.
constexpr char kNewFilePageSize[] = "PRAGMA page_size = 16384";

Status ApplySettings(Conn& c) {
  TRY(c.Exec(kNewFilePageSize));
  for (const Setting& s : kSettings) {
    // journal_mode answers with a row; stepping to the end covers both kinds.
    auto st = TRY(c.Prepare(s.apply));
    TRY(st.Run());
  }
  for (const Setting& s : kSettings) {
    auto v = TRY(ReadPragma(c, s.read));
    if (v != s.want) return Fail(Errf("connection setting {} is {}, want {}", s.read + 7, Quote(v), Quote(s.want)));
  }
  // The same 5000 ms of retrying, but a cancelled caller stops waiting at once.
  c.UseCancellableBusyWait(kBusyTimeoutMs);
  if (!registerTextMatch(c.Raw())) return Fail(Errf("cannot register the function holds_text"));
  return {};
}

// ---- Lease ----

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Return();
    pool_ = o.pool_;
    conn_ = std::move(o.conn_);
    o.pool_ = nullptr;
  }
  return *this;
}

void Lease::Return() {
  if (!pool_) return;
  Pool* p = pool_;
  pool_ = nullptr;
  if (conn_) {
    conn_->RollbackQuietly();  // a transaction never outlives its lease
    conn_->BindContext(Context::Background());
  }
  p->Put(std::move(conn_));
}

// ---- Checkpointer ----

// Copies the write-ahead log back into the database file on a thread of its
// own once a commit left at least kLogBytes in the log (SQLite's own
// threshold of 1000 pages of its default size, which would otherwise make
// that commit run the checkpoint and its fsyncs), counted in the file's
// pages. The checkpoints are passive: they never wait for a writer or
// a reader, and the log restarts from its beginning once one completed.
class Checkpointer {
 public:
  static constexpr int64_t kLogBytes = 1000 * 4096;

  explicit Checkpointer(std::string path) : path_(std::move(path)), thread_([this] { run(); }) {}
  ~Checkpointer() { Stop(); }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Takes over the connection's automatic checkpoints.
  void Attach(Conn& c) {
    if (auto row = c.QueryRow("PRAGMA page_size"); row && *row && (**row).Int64(0) > 0) {
      pages_.store(static_cast<int>(std::max<int64_t>(1, kLogBytes / (**row).Int64(0))), std::memory_order_relaxed);
    }
    sqlite3_wal_hook(c.Raw(), &Checkpointer::OnCommit, this);
  }

  void Stop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  static int OnCommit(void* self, sqlite3*, const char*, int pages) {
    auto* cp = static_cast<Checkpointer*>(self);
    if (pages >= cp->pages_.load(std::memory_order_relaxed)) {
      {
        std::lock_guard lk(cp->mu_);
        cp->due_ = true;
      }
      cp->wake_.notify_one();
    }
    return SQLITE_OK;
  }

  void run() {
    std::unique_ptr<Conn> conn;
    std::unique_lock lk(mu_);
    for (;;) {
      wake_.wait(lk, [&] { return due_ || stop_; });
      if (stop_) return;
      due_ = false;
      lk.unlock();
      if (!conn) {
        // Opened at the first checkpoint; a failure leaves the log to grow
        // until the next commit asks again (the data is safe in it).
        if (auto c = Conn::Open(path_); c && ApplySettings(**c)) conn = std::move(*c);
      }
      if (conn) (void)sqlite3_wal_checkpoint_v2(conn->Raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lk.lock();
    }
  }

  std::string path_;
  std::atomic<int> pages_{static_cast<int>(kLogBytes / 4096)};  // kLogBytes in the file's pages
  std::mutex mu_;
  std::condition_variable wake_;
  bool due_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// ---- Pool ----

Pool::Pool(std::string path, int size, const std::atomic<bool>* closing, bool checkpoint_beside)
    : path_(std::move(path)), size_(size), closing_(closing), sem_(size) {
  if (checkpoint_beside) checkpointer_ = std::make_unique<Checkpointer>(path_);
}

Pool::~Pool() { CloseAll(); }

Result<std::unique_ptr<Conn>> Pool::OpenConn() {
  auto c = TRY(Conn::Open(path_));
  c->SetStopFlag(closing_, ErrClosed());
  TRY(ApplySettings(*c));
  if (checkpointer_) checkpointer_->Attach(*c);
  return c;
}

Status Pool::Ping() {
  TRY(Acquire(Context::Background()));
  return {};
}

Result<Lease> Pool::Acquire(const Context& ctx) {
  if (closing_->load(std::memory_order_acquire)) return Fail(ErrClosed());
  TRY(sem_.Acquire(ctx));
  std::unique_ptr<Conn> c;
  {
    std::lock_guard lk(mu_);
    if (closed_ || closing_->load(std::memory_order_acquire)) {
      sem_.Release();
      return Fail(ErrClosed());
    }
    if (!idle_.empty()) {
      c = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!c) {
    // Opening happens outside the lock: at most `size` callers get here.
    auto opened = OpenConn();
    if (!opened) {
      sem_.Release();
      return Fail(opened.error());
    }
    c = std::move(*opened);
  }
  c->BindContext(ctx);
  return Lease(this, std::move(c));
}

void Pool::Put(std::unique_ptr<Conn> c) {
  {
    std::lock_guard lk(mu_);
    if (c && !closed_) idle_.push_back(std::move(c));
  }
  c.reset();  // a connection returned after close is closed here
  sem_.Release();
}

void Pool::CloseAll() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
  }
  // Taking every permit waits for every leased connection to come back; the
  // callers queued before us see the closing flag and leave at once.
  for (int i = 0; i < size_; i++) (void)sem_.Acquire(Context::Background());
  // No checkpoint runs while the last connections close (the last one
  // checkpoints the log itself).
  if (checkpointer_) checkpointer_->Stop();
  std::vector<std::unique_ptr<Conn>> conns;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    conns.swap(idle_);
  }
  conns.clear();
  for (int i = 0; i < size_; i++) sem_.Release();
}

// ---- Tx ----

Result<Tx> Tx::Begin(Conn& c) {
  if (auto r = c.Exec("BEGIN IMMEDIATE"); !r) {
    c.RollbackQuietly();
    return Fail(r.error());
  }
  return Tx(&c);
}

Status Tx::Commit() {
  Conn* c = conn_;
  conn_ = nullptr;
  if (!c) return Fail(NewErr("transaction already finished"));
  if (auto r = c->Exec("COMMIT"); !r) {
    c->RollbackQuietly();
    return Fail(r.error());
  }
  return {};
}

void Tx::Rollback() {
  if (conn_) conn_->RollbackQuietly();
  conn_ = nullptr;
}

}  // namespace orvesta::store
