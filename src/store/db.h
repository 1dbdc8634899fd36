// Connection pools and transactions of the mail store.
//
// `Pool` holds up to N connections to one database file behind a FIFO
// semaphore: a caller waits for a free connection in arrival order and
// leaves the queue at once when its context is done. The writer is a pool of
// one; plain reads use a pool of four. Every connection gets the same
// settings (checked after they are applied) when it is opened.
//
// `Tx` is one immediate write transaction: it takes the database's write lock
// when it begins, and rolls back unless committed.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "store/sqlite.h"

namespace orvesta::store {

// How long a locked database is retried before a statement fails with busy.
inline constexpr int kBusyTimeoutMs = 5000;

// The error of every call made on a store that is closing or closed.
const Error& ErrClosed();

// Applies the per-connection settings (busy timeout 5000 ms, write-ahead
// log, foreign keys, synchronous NORMAL, temporary storage in memory) and
// reads each one back; a setting that did not take is an error.
Status ApplySettings(Conn& c);

class Pool;
class Checkpointer;

// A connection borrowed from a pool, bound to the caller's context until it
// is returned (on destruction).
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)) { o.pool_ = nullptr; }
  Lease& operator=(Lease&& o) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { Return(); }

  Conn& conn() const { return *conn_; }
  Conn* operator->() const { return conn_.get(); }

 private:
  friend class Pool;
class Checkpointer;
  Lease(Pool* p, std::unique_ptr<Conn> c) : pool_(p), conn_(std::move(c)) {}
  void Return();

  Pool* pool_ = nullptr;
  std::unique_ptr<Conn> conn_;
};

class Pool {
 public:
  // `closing` is shared by every connection of the store as its stop flag.
  // With `checkpoint_beside`, the pool's connections leave checkpoints of
  // the write-ahead log to a thread of the pool with a connection of its
  // own, so that a commit never waits for one (the writer pool).
  Pool(std::string path, int size, const std::atomic<bool>* closing, bool checkpoint_beside = false);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Opens one connection now (with its settings) and keeps it idle.
  Status Ping();

  // Waits (first come, first served) for a connection, opening one when none
  // is idle and fewer than `size` exist. Fails with the context's error when
  // it is done first, and with ErrClosed() once the store is closing.
  Result<Lease> Acquire(const Context& ctx);

  // Waits until every leased connection is back, then closes them all. Later
  // calls of Acquire fail with ErrClosed().
  void CloseAll();

  const std::string& path() const { return path_; }
  // How many callers wait in Acquire now.
  size_t Waiting() { return sem_.Waiting(); }

 private:
  friend class Lease;
  Result<std::unique_ptr<Conn>> OpenConn();
  void Put(std::unique_ptr<Conn> c);

  std::string path_;
  int size_;
  const std::atomic<bool>* closing_;
  Semaphore sem_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
  bool closed_ = false;
  std::unique_ptr<Checkpointer> checkpointer_;
};

// One immediate transaction on a connection. Begin takes the write lock at
// once (waiting up to the busy timeout); destruction without Commit rolls
// back.
class Tx {
 public:
  static Result<Tx> Begin(Conn& c);
  Tx(Tx&& o) noexcept : conn_(o.conn_) { o.conn_ = nullptr; }
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx() { Rollback(); }

  Status Commit();
  // Rolls back if the transaction is still open; never fails (a statement
  // that SQLite interrupted may already have rolled back).
  void Rollback();
  Conn& conn() const { return *conn_; }

 private:
  explicit Tx(Conn* c) : conn_(c) {}
  Conn* conn_;
};

}  // namespace orvesta::store
