// The IMAP connection slot: one named connection that is dialled lazily
// through the owner's dial-and-login function, probed with NOOP before use
// when it has been idle for more than two minutes or was marked stale, used
// by one operation at a time, dropped when it died or when an operation
// failed unexpectedly, and closed within bounded waits. It remembers which
// mailbox is selected on it.
//
// Every IMAP exchange of a running account runs as a callback inside Do of
// one of its slots. Do returns the callback's error unchanged; callers map
// it with Classify and IsDead.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "imapx/client.h"

namespace orvesta::imapx {

// What a dial function gives: a logged-in client and, when it knows them,
// the capabilities after login (absent: the slot asks the client).
struct DialResult {
  std::shared_ptr<Client> client;
  std::optional<CapSet> caps;
};

// Connects and logs in. On failure it returns an error, which Do passes on
// unchanged, and closes any half-made client itself.
using DialFn = std::function<Result<DialResult>(const Context&)>;

// Timing of a slot; the defaults are the production values.
struct ConnOptions {
  std::shared_ptr<Clock> clock;  // null: the system clock
  // A connection idle for longer than this (strictly) is probed first.
  Duration idle_probe_after = std::chrono::seconds(120);
  // Bound on the liveness NOOP; the client is closed when it passes.
  Duration probe_timeout = std::chrono::seconds(20);
};

class Conn {
 public:
  using Callback = std::function<Status(Client&, const CapSet&)>;

  // An empty slot; nothing is dialled. A null logger logs nothing.
  Conn(std::string name, DialFn dial, std::shared_ptr<Logger> log, ConnOptions opts = {});
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  const std::string& Name() const { return name_; }

  // Runs `cb` with a client that was live and logged in when it started,
  // holding the operation lock for the whole call (a second Do waits for
  // the lock without a time limit). An ended context fails at once with its
  // classified error; an empty slot dials (a dial error comes back
  // unchanged); an idle or stale client is probed with NOOP and redialled
  // when that fails. An exception in `cb` drops the connection and fails
  // with "internal" "internal error: <what>"; a dead connection afterwards
  // is dropped. Returns the callback's error unchanged.
  Status Do(const Context& ctx, const Callback& cb);

  // SELECT (EXAMINE when `read_only`, with CONDSTORE when asked) on the
  // callback's client, recording the outcome: the mailbox on success,
  // nothing on failure. Call it from inside a callback of Do.
  Result<std::shared_ptr<const Mailbox>> Select(const Context& ctx, Client& client, std::string_view mailbox,
                                                bool read_only, bool condstore);

  // These take the state lock only (never the operation lock) and may be
  // called from any thread, also while a callback runs.
  std::string Selected() const;
  // Clears the recorded selection when there is one and `pred` holds for
  // its name, so that the next user selects again.
  void ForgetSelected(const std::function<bool(std::string_view)>& pred);
  bool Connected() const;
  // Lock-free: the next Do probes the connection first.
  void MarkStale() { stale_.store(true); }

  // Waits up to `timeout` for a running callback, then closes its client
  // (so it fails) and waits for it to return; then, when a client is held,
  // sends LOGOUT (waiting up to `timeout`) and drops it. The slot can be
  // used again afterwards.
  void Close(Duration timeout);

 private:
  // The operation lock: a plain lock that can also be waited for with a
  // time limit (Close), built on a condition variable.
  class OpLock {
   public:
    void lock();
    bool try_lock_for(Duration d);
    void unlock();

   private:
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
  };

  Status redial(const Context& ctx);
  void drop();
  void setState(std::shared_ptr<Client> c, std::string selected, bool read_only, bool connected);
  Status panicked(const std::string& what);

  const std::string name_;
  const DialFn dial_;
  const std::shared_ptr<Logger> log_;
  const std::shared_ptr<Clock> clock_;
  const Duration idle_probe_after_;
  const Duration probe_timeout_;

  OpLock mu_;
  std::shared_ptr<Client> client_;  // guarded by mu_
  CapSet caps_;                     // guarded by mu_
  MonoTime last_used_{};            // guarded by mu_
  std::atomic<bool> stale_{false};

  mutable std::mutex st_mu_;  // the state lock; never held across network waits
  std::shared_ptr<Client> cur_;
  std::string selected_;
  bool read_only_ = false;
  bool connected_ = false;
};

// A new, empty slot, shared by the tasks that use it.
std::shared_ptr<Conn> NewConn(std::string name, DialFn dial, std::shared_ptr<Logger> log,
                              ConnOptions opts = {});

}  // namespace orvesta::imapx
