// A session: one running, enabled account. It owns the account's three
// IMAP connection slots ("sync" for background jobs, "fetch" for the reads
// the user starts, "idle" for IDLE push), all dialled through one gated
// dial-and-login function that turns every attempt into account status and
// reconnect back-off; the keyed job queue and the scheduler that runs it on
// the sync slot; the housekeeping and IDLE loops; and the account's
// folder-list lock.
//
// Threads: "scheduler", "housekeeping" and "idle" (restarted after an
// unexpected failure), and a short task reading the pending-operation count
// at start. They hold the session, so it lives as long as any of them.
// Callers on any thread may use setViewed, doFetch, lockFolderList,
// enqueue, clearAuth, snapshot, refreshPending, setBackend and Stop.
//
// May call: base, model, store, secrets, imapx, syncer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/tasks.h"
#include "engine/backoff.h"
#include "engine/jobs.h"
#include "imapx/conn.h"
#include "imapx/dial.h"
#include "model/errors.h"
#include "model/records.h"
#include "secrets/secrets.h"
#include "store/store.h"
#include "syncer/syncer.h"

namespace orvesta::engine {

using Emitter = model::Emitter;

// What a session reads from its engine. The engine owns one and hands it
// to every session it makes; unset fields take the defaults noted.
struct SessionEnv {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<secrets::Store> secrets;  // none: no password can be read
  std::shared_ptr<Emitter> emitter;         // none: events are dropped
  std::shared_ptr<Logger> log;              // none: nothing is logged
  std::shared_ptr<Clock> clock;             // none: the system clock
  BackoffFunc backoff;                      // none: defaultBackoff
  Duration tick = std::chrono::seconds(30);
  Duration idleRestart = std::chrono::minutes(25);  // 0 or less: 25 minutes
  // How long an IDLE may go without a word from the server before it is
  // ended and started again to see that the connection still answers (its
  // DONE within conn.probe_timeout). 0 or less: 60 s.
  Duration idleCheck = std::chrono::seconds(60);
  // Access tokens of XOAUTH2 accounts, by account id.
  std::map<std::string, std::shared_ptr<model::TokenSource>> tokens;
  // Marks the start of a piece of background work; returns its end.
  std::function<std::function<void()>()> backgroundWork;
  // The engine's lifetime: ending it stops every session.
  Context ctx;
  // Dialling and slot timing (the stall watchdog, the idle probe); the
  // slots' clock is `clock`.
  imapx::DialOptions dial;
  imapx::ConnOptions conn;
  // Called before every job runs (tests watch the scheduler with it).
  std::function<void(const Job&)> onJob;
  // Called after each folder sync that succeeded (the composer removes the
  // draft copies it gave up once the cache shows them).
  std::function<void(const Context&, const std::string& accountID, int64_t folderID)> folderSynced;

  // This record with every default filled in.
  SessionEnv filled() const;
  // The account's token source, or null.
  model::TokenSource* token(const std::string& accountID) const;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Makes the queue, the signals, the gates and the three slots; starts
  // nothing. The status is "offline" with the account id.
  static std::shared_ptr<Session> newSession(std::shared_ptr<const SessionEnv> env, model::AccountConfig acct);

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Publishes "connecting", queues the reconnect jobs and starts the loops.
  void start();
  // Cancels the session and waits for its loops (at most 10 s, then the
  // sockets are cut and 1 s more), then logs the slots out and publishes
  // the last status. Runs once; a second call waits for the first.
  void Stop();

  model::AccountConfig account() const;
  void setBackend(const model::SecretBackend& backend);

  // The account's folder-list lock: the release function (call it once),
  // "offline" "the account is not running" when the session stopped, or
  // the caller's context error when that ended first.
  Result<syncer::ReleaseFunc> lockFolderList(const Context& ctx);
  syncer::Deps deps();
  syncer::SyncAccount syncAcct() const;

  // Runs `cb` on the fetch slot with a context derived from `ctx` that also
  // ends when the session stops (the callback does its I/O under it).
  // Errors come back classified with the account id; success brings the
  // account online when it was not. A connection that died under the
  // callback is redialled at once beside the caller (redialLost), so that
  // a server gone shows in the status without waiting for the next use.
  using FetchCallback = std::function<Status(const Context&, imapx::Client&, const imapx::CapSet&)>;
  Status doFetch(const Context& ctx, const FetchCallback& cb);
  // The folder the user views: 0 none, -1 the inboxes of all accounts.
  void setViewed(int64_t folderID);
  int64_t viewed() const;

  // ---- Status and back-off ----
  model::AccountStatus snapshot() const;
  // Applies `edit` under the session lock and publishes the status when it
  // changed (always when `force`). The edit may change the back-off state.
  // Statuses go out in edit order: when another thread is publishing, this
  // one's status is queued behind its own and sent by that thread.
  void update(bool force, const std::function<void()>& edit);
  // No error when a connection attempt may start now.
  Error gate() const;
  void connecting();
  // A login succeeded: resets the back-off; true when the account came up.
  bool online(std::vector<std::string> caps);
  // A command succeeded on the sync or fetch slot.
  void markUp(const imapx::CapSet& caps);
  // Records a failed connection attempt; returns the classified error.
  Error fail(const Error& err);
  // The credential store could not give the password.
  Error secretFailure(const Error& err);
  // A copy of the error's MailError (classified when it has none) with the
  // account id stamped when it has none; no error stays none.
  Error errOf(const Error& err) const;
  // Reads the pending-operation count into the status; -1 when the store
  // fails (the status is then left alone).
  int64_t refreshPending(const Context& ctx);
  // The user asked to reconnect.
  void clearAuth();
  void setSyncing(bool syncing);
  void setIdleActive(bool active);
  // A folder synced: last sync at `wallMs`, and the inbox's unread count.
  void noteSynced(int64_t wallMs, std::optional<int64_t> unreadInbox);

  // ---- Jobs ----
  void enqueue(Job job);
  // "ops" (0), "sync:INBOX" (1), "folders" (2).
  void enqueueReconnect();
  void enqueueFolderSync(const Context& ctx, int64_t folderID, int prio, bool force, bool kicked);
  void enqueueViewed(bool force);
  Job jobOps();
  Job jobFolders();
  Job jobSweep();
  Job jobSyncFolder(int64_t folderID, const std::string& name, int prio, bool force, bool kicked);
  Job jobSyncInbox(int prio, bool force, bool kicked);
  // The folder sync wrapper: "syncing" while it runs, then the last sync
  // time (and the inbox's unread count) on success.
  Status syncFolder(const Context& ctx, imapx::Client& client, const imapx::CapSet& caps, store::FolderRow row,
                    bool force, bool kicked);
  // Marks the slots stale and queues the kicked inbox sync and the replay
  // (the machine slept).
  void wake();
  JobQueue& jobs() { return jobs_; }

  // One housekeeping tick at the wall time `wallMs` (the loop calls it).
  void tick(int64_t wallMs);

  // ---- For the engine and tests ----
  const std::string& id() const { return id_; }
  imapx::Conn& syncSlot() { return *sync_; }
  imapx::Conn& fetchSlot() { return *fetch_; }
  imapx::Conn& idleSlot() { return *idle_; }
  const Context& context() const { return ctx_; }
  const SessionEnv& env() const { return *env_; }

 private:
  Session(std::shared_ptr<const SessionEnv> env, model::AccountConfig acct);

  Result<imapx::DialResult> dialFn(const Context& ctx, const imapx::DialOptions& opts);
  void goLoop(const std::string& name, std::function<void(const Context&)> fn);
  void recover(const std::string& where, const std::string& what);
  void runJobs(const Context& ctx);
  void runJob(const Context& ctx, Job job);
  void loop(const Context& ctx);
  void emitProgress(int64_t folderID, const model::SyncPhase& phase, const std::string& error);
  Status runOps(const Context& ctx, imapx::Client& client, const imapx::CapSet& caps);
  Status runFolders(const Context& ctx, imapx::Client& client, const imapx::CapSet& caps);
  Status runSweep(const Context& ctx, imapx::Client& client, const imapx::CapSet& caps);
  Status runSyncFolder(const Context& ctx, imapx::Client& client, const imapx::CapSet& caps, int64_t folderID,
                       const Job& job);
  Status runSyncInbox(const Context& ctx, imapx::Client& client, const imapx::CapSet& caps, const Job& job);
  void idleLoop(const Context& ctx);
  // `missed`: the IDLE before went deaf before it was found dead, so the
  // inbox is synced once this one listens; set again when this one does.
  Status idleCycle(const Context& ctx, imapx::Client& client, const imapx::CapSet& caps, bool& missed,
                   bool& established);
  // The cycle's work; `catchUp` queues the inbox sync once it listens.
  Status idleRounds(const Context& ctx, imapx::Client& client, const imapx::CapSet& caps, bool catchUp,
                    bool& established);
  // Waits in IDLE for server data, the connection's end or `deadline` (on
  // the session's clock).
  Result<imapx::IdleEvent> idleWait(const Context& ctx, imapx::Client& client, MonoTime deadline);
  void sleepBackoff(const Context& ctx, int failures, const Error& last);
  // When `slot` lost its connection under an operation (`err` a network
  // error and the slot no longer connected): one dial through the slot,
  // which brings it back or, failing in dialFn, records the failed attempt
  // (status, event and back-off). `wait`: on this thread; otherwise on a
  // thread of its own, at most one at a time.
  void redialLost(const std::shared_ptr<imapx::Conn>& slot, const Error& err, bool wait);
  void stopOnce();
  // Sends the queued statuses in order until none is left (the caller set
  // publishing_).
  void publishQueued();
  // Starts a thread that holds the session; `counted` threads are waited
  // for by Stop.
  void spawn(std::function<void()> body);
  Error notRunning() const;

  const std::shared_ptr<const SessionEnv> env_;
  const std::string id_;
  const std::shared_ptr<Logger> log_;      // the engine's logger
  const std::shared_ptr<Logger> acctLog_;  // adds account=<id>
  const std::shared_ptr<Clock> clock_;

  mutable std::mutex mu_;
  model::AccountConfig acct_;
  model::AccountStatus status_;
  std::deque<model::AccountStatus> outbox_;  // edited, not yet published, in edit order
  bool publishing_ = false;                  // a thread is sending outbox_
  uint64_t pendingReads_ = 0, pendingApplied_ = 0;  // refreshPending's reads: started, last applied
  int attempt_ = 0;
  std::optional<MonoTime> nextDial_;
  bool authFailed_ = false;
  model::MailErrorPtr lastErr_;
  int64_t viewed_ = 0;
  int64_t lastTick_ = 0, lastViewedSync_ = 0, lastSweep_ = 0, lastFolders_ = 0;  // wall ms

  std::shared_ptr<imapx::Conn> sync_, fetch_, idle_;
  std::atomic<bool> redialingFetch_{false};
  JobQueue jobs_;
  Signal inboxKick_, retryCh_, reconnectCh_, idleWake_;

  const Duration dialBudget_ = std::chrono::seconds(60);
  Semaphore dialSem_{1};
  Semaphore listSem_{1};

  Context ctx_;
  CancelFunc cancel_;
  WaitGroup wg_;
  std::once_flag once_;
  // The session's threads; each holds the session.
  TaskGroup tasks_{"engine: session", log_};
};

// The message a failed login leaves while no better one is known.
inline constexpr char kLoginFailedText[] =
    "login failed \xE2\x80\x94 update the password in the account settings, then reconnect";
inline constexpr char kNoPasswordText[] =
    "no password is stored for this account \xE2\x80\x94 enter it in the account settings";
// True when a MailError in the error's chain carries `code`.
bool isCode(const Error& err, std::string_view code);
// The message of the error as the IMAP layer classifies it ("" for none).
std::string imapxMessage(const Error& err);

inline constexpr char kNotRunningText[] = "the account is not running";

}  // namespace orvesta::engine
