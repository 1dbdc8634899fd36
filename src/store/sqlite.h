// A small RAII layer over the SQLite C API: connections, statements and the
// typed error they report. The mail store builds its writer connection, its
// reader pool and its transactions from these pieces.
//
// Rules the layer enforces:
// - values reach SQL only as bound parameters; text is bound as text (an empty
//   text as '' and never NULL), `Blob` as a blob (an empty one as a
//   zero-length blob, never NULL), `std::nullopt`/`nullptr` as NULL;
// - a `Stmt` resets its statement and clears its bindings when it goes out of
//   scope, so no statement stays active on a connection (a reader statement
//   left active would pin the write-ahead log);
// - a running statement stops when the context bound to the connection is
//   done (progress handler) or the connection is told to stop, and then
//   reports the context's error (or the stop error) instead of SQLite's.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orvesta::store {

// A failure reported by SQLite: its extended result code and message.
class SqliteError : public ErrorNode {
 public:
  SqliteError(int code, std::string msg) : code_(code), msg_(std::move(msg)) {}
  // SQLite's message, then the extended code: "database is locked (5)".
  std::string Message() const override;
  // The extended result code.
  int Code() const { return code_; }
  // The primary result code (low eight bits).
  int Primary() const { return code_ & 0xff; }
  const std::string& Text() const { return msg_; }

 private:
  int code_;
  std::string msg_;
};

Error SqliteErr(int code, std::string msg);

// A blob parameter. Empty data binds a zero-length blob, never NULL.
struct Blob {
  std::string_view data;
};

// A text parameter bound without a copy: the text must stay unchanged until
// the statement is reset (or stepped again after new bindings). For writes
// of many rows whose texts are held by the caller anyway.
struct TextRef {
  std::string_view text;
};

class Conn;

// A prepared statement borrowed from its connection's cache. Moving is
// allowed; destruction resets the statement and clears its bindings.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binds parameters 1..n in order.
  template <class... A>
  Status Bind(const A&... args) {
    int i = 0;
    Status st;
    ((st.has_value() ? (void)(st = BindOne(++i, args)) : (void)0), ...);
    return st;
  }

  Status BindOne(int i, std::nullptr_t);
  Status BindOne(int i, std::nullopt_t) { return BindOne(i, nullptr); }
  Status BindOne(int i, bool v) { return BindInt(i, v ? 1 : 0); }
  Status BindOne(int i, std::string_view v);
  Status BindOne(int i, const std::string& v) { return BindOne(i, std::string_view(v)); }
  Status BindOne(int i, const char* v) { return BindOne(i, std::string_view(v)); }
  Status BindOne(int i, Blob v);
  Status BindOne(int i, TextRef v);
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Status BindOne(int i, T v) {
    static_assert(sizeof(T) < 8 || std::is_signed_v<T>,
                  "bind unsigned 64-bit values as their int64 bit pattern");
    return BindInt(i, static_cast<int64_t>(v));
  }
  template <class T>
  Status BindOne(int i, const std::optional<T>& v) {
    if (!v) return BindOne(i, nullptr);
    return BindOne(i, *v);
  }

  // Runs one step: true when a row is ready, false when done.
  Result<bool> Step();
  // Runs to completion (for statements that return no rows).
  Status Run();
  // Steps through every row, calling `f(const Stmt&)` for each; `f` may
  // return a Status, whose failure ends the loop.
  template <class F>
  Status ForEach(F&& f) {
    for (;;) {
      auto more = TRY(Step());
      if (!more) return {};
      if constexpr (std::is_void_v<decltype(f(*this))>) {
        f(*this);
      } else {
        if (auto s = f(*this); !s) return s;
      }
    }
  }

  // Resets the statement so it can run again with new bindings.
  void Reset();

  int64_t Int64(int col) const;
  bool Bool(int col) const { return Int64(col) != 0; }
  std::string Text(int col) const;
  // The column's text without a copy; valid until the next Step or Reset.
  std::string_view TextView(int col) const;
  // The bytes of a blob or text column; empty for NULL.
  std::string Bytes(int col) const;
  // The bytes, or nothing when the column is NULL.
  std::optional<std::string> OptBytes(int col) const;
  bool IsNull(int col) const;
  int Columns() const;

  sqlite3_stmt* Raw() const { return st_; }

 private:
  friend class Conn;
  Stmt(Conn* conn, sqlite3_stmt* st, bool cached) : conn_(conn), st_(st), cached_(cached) {}
  Status BindInt(int i, int64_t v);
  Status Check(int rc);
  void Release();

  Conn* conn_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  bool cached_ = false;
};

// One SQLite connection. Used by one thread at a time; `Stop` and
// `StopRequested` may be called from any thread.
class Conn {
 public:
  // Opens the file (created when missing). The path is used as a plain file
  // name, never as a URI.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The context that interrupts this connection's statements; also the one
  // whose error a stopped statement reports. Set by whoever leases the
  // connection; Background() when idle.
  void BindContext(const Context& ctx) { ctx_ = ctx; }
  const Context& BoundContext() const { return ctx_; }

  // Makes every running and later statement fail with `why` until cleared
  // (used when the store closes).
  void SetStopFlag(const std::atomic<bool>* flag, Error why) {
    stop_flag_ = flag;
    stop_err_ = std::move(why);
  }

  // Replaces SQLite's busy timeout by a wait of the same length that also
  // ends as soon as the bound context is done or the stop flag is set.
  void UseCancellableBusyWait(int timeout_ms);

  // A prepared statement; statements are cached per SQL text.
  Result<Stmt> Prepare(std::string_view sql);

  // Prepares, binds and runs a statement that returns no rows; gives the
  // number of rows it changed.
  template <class... A>
  Result<int64_t> Exec(std::string_view sql, const A&... args) {
    auto st = TRY(Prepare(sql));
    TRY(st.Bind(args...));
    TRY(st.Run());
    return Changes();
  }

  // Prepares and binds a query, ready for Step().
  template <class... A>
  Result<Stmt> Query(std::string_view sql, const A&... args) {
    auto st = Prepare(sql);
    if (!st) return st;
    TRY(st->Bind(args...));
    return st;
  }

  // Prepares, binds and steps once: the statement positioned on its first
  // row, or nothing when the query gives no row.
  template <class... A>
  Result<std::optional<Stmt>> QueryRow(std::string_view sql, const A&... args) {
    auto st = TRY(Query(sql, args...));
    auto row = TRY(st.Step());
    if (!row) return std::optional<Stmt>();
    return std::optional<Stmt>(std::move(st));
  }

  // Runs a script of statements without parameters (schema only).
  Status ExecScript(std::string_view sql);

  // Runs ROLLBACK when a transaction is open, ignoring the context and the
  // stop flag (the rollback must happen even when the caller gave up).
  void RollbackQuietly();

  int64_t Changes() const;
  int64_t LastInsertRowid() const;
  bool InTransaction() const;
  sqlite3* Raw() const { return db_; }

  // The error a failed call reports: the stop error, the bound context's
  // error once it is done, else SQLite's error for `rc`.
  Error ErrorFor(int rc) const;

 private:
  friend class Stmt;
  explicit Conn(sqlite3* db);
  static int OnProgress(void* self);
  static int OnBusy(void* self, int count);
  bool ShouldStop() const;
  void Return(sqlite3_stmt* st);

  struct CacheEntry {
    sqlite3_stmt* st = nullptr;
    bool in_use = false;
  };

  sqlite3* db_;
  Context ctx_;
  const std::atomic<bool>* stop_flag_ = nullptr;
  Error stop_err_;
  std::unordered_map<std::string, CacheEntry> cache_;
  int busy_timeout_ms_ = 0;
  MonoTime busy_start_{};
};

}  // namespace orvesta::store
