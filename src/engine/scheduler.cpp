// The scheduler: one job at a time on the sync slot, and what happens to a
// job that fails. Also the job makers and the ways of queuing a folder sync.
#include <chrono>

#include "engine/session.h"
#include "base/scope.h"
#include "imapx/classify.h"
#include "syncer/events.h"
#include "model/enums.h"

namespace orvesta::engine {

using namespace std::chrono_literals;

// Jobs without a run function, and jobs that arrive once the session's context has ended, are
// dropped silently. Callers may therefore queue work during shutdown without checking first.
void Session::enqueue(Job job) {
  if (!job.run || ctx_.Done()) return;
  jobs_.push(std::move(job));
}

// Queued by start() and again by dialFn when online() returns true. The inbox sync is neither
// forced nor kicked, and runFolders queues the status sweep itself, so no sweep is added here.
void Session::enqueueReconnect() {
  enqueue(jobOps());
  enqueue(jobSyncInbox(kPrioInbox, false, false));
  enqueue(jobFolders());
}

// Drains the queue before it waits on notify(), so jobs queued before the loop began, as start()
// does, run without a signal. A job popped after the context ended is discarded. Returning
// normally ends the loop's thread, because goLoop restarts only after an exception.
void Session::runJobs(const Context& ctx) {
  for (;;) {
    if (auto job = jobs_.pop()) {
      if (ctx.Done()) return;
      runJob(ctx, std::move(*job));
      continue;
    }
    if (!WaitAny(ctx, {&jobs_.notify()})) return;
  }
}

// Runs the job inside the sync slot's Do, which supplies the client and its capabilities. The
// callback's copy of the capabilities outlives Do and is passed to markUp after success. Failures
// stay here: a job is requeued, dropped quietly or logged.
void Session::runJob(const Context& ctx, Job job) {
  if (env_->onJob) env_->onJob(job);
  std::optional<imapx::CapSet> caps;
  auto st = sync_->Do(ctx, [&](imapx::Client& c, const imapx::CapSet& cs) -> Status {
    caps = cs;
    return job.run(ctx, c, cs, job);
  });
  if (st) {
    if (caps) markUp(*caps);
    return;
  }
  if (ctx.Done()) return;
  Error err = imapx::Classify(st.error());
  auto me = model::AsMailError(err);
  const std::string& code = me->Code;
  // A lost connection earns one more attempt, and only while the slot is still disconnected. With
  // retried already true, a second network failure falls through to the debug log instead of
  // circling forever. The move is fine here because the callback that refers to job has finished.
  if (code == model::CodeNetwork && !job.retried && !sync_->Connected()) {
    job.retried = true;
    enqueue(std::move(job));
    return;
  }
  // These outcomes are dropped without a log line and without a retry.
  if (code == model::CodeOffline || code == model::CodeCancelled || code == model::CodeAuthFailed) return;
  log_->Debug("engine: job failed", {A("account", id_), A("job", job.key), A("code", code), A("err", me->Message)});
}

namespace {

// Leaves retried at its default. force and kicked travel in the job rather than in the closure,
// since runJob hands the job back to its own run function.
Job makeJob(int prio, std::string key, JobRun run, bool force = false, bool kicked = false) {
  Job j;
  j.prio = prio;
  j.key = std::move(key);
  j.run = std::move(run);
  j.force = force;
  j.kicked = kicked;
  return j;
}

}  // namespace

bool isCode(const Error& err, std::string_view code) { return syncer::isCode(err, code); }

// Gives an empty string for no error, the classified message where there is one, and otherwise the
// error's raw text.
std::string imapxMessage(const Error& err) {
  if (!err) return {};
  auto me = model::AsMailError(imapx::Classify(err));
  return me ? me->Message : err.Message();
}

// Does nothing without an emitter. runFolders passes folder id 0, as its progress concerns the
// folder list and no single folder.
void Session::emitProgress(int64_t folderID, const model::SyncPhase& phase, const std::string& error) {
  if (!env_->emitter) return;
  model::SyncProgress p;
  p.AccountID = id_;
  p.FolderID = folderID;
  p.Phase = phase;
  p.Error = error;
  env_->emitter->Emit(model::EvSyncProgress, model::Payload(std::move(p)));
}

Status Session::runOps(const Context& ctx, imapx::Client& client, const imapx::CapSet& caps) {
  // The pass counts as background work for as long as it runs.
  std::function<void()> release;
  if (env_->backgroundWork) release = env_->backgroundWork();
  // Ties the release to scope exit, so the failed pass below gives the background work back too.
  auto done = Defer([&] {
    if (release) release();
  });
  syncer::ApplyOpsOutcome out = syncer::ApplyOpsResult(ctx, deps(), *sync_, syncAcct(), client, caps);
  // Folders the pass touched are synced again, also after a failed pass.
  for (int64_t id : out.Resync) enqueueFolderSync(ctx, id, kPrioViewed, true, false);
  int64_t pending = refreshPending(ctx);
  // Another pass is queued only if this one made progress. With 3 applied and 2 pending it runs
  // again; with 0 applied and 2 pending it stops, since repeating at once could spin on the same
  // operations.
  if (!out.Err && out.Applied > 0 && pending > 0) enqueue(jobOps());
  if (out.Err) return Fail(out.Err);
  return {};
}

// Each run that announces the folders phase also closes it, with done or with an error, so a
// listener is not left waiting.
Status Session::runFolders(const Context& ctx, imapx::Client& client, const imapx::CapSet& caps) {
  emitProgress(0, model::PhaseFolders, {});
  auto r = syncer::SyncFolderList(ctx, deps(), syncAcct(), client, caps);
  if (!r) {
    // Cancellation closes the phase as done, without an error text, while the caller still
    // receives the failure.
    if (ctx.Done()) {
      emitProgress(0, model::PhaseDone, {});
    } else {
      emitProgress(0, model::PhaseError, imapxMessage(r.error()));
    }
    return Fail(r.error());
  }
  emitProgress(0, model::PhaseDone, {});
  {
    // Reached only after success, so a failed listing leaves the old time in place. The lock
    // covers just the write and is released before the sweep is queued.
    std::lock_guard lk(mu_);
    lastFolders_ = clock_->Wall();
  }
  enqueue(jobSweep());
  return {};
}

// A failed sweep returns before anything is queued. Each row it yields becomes its own unforced
// job, so other work can run between the folders.
Status Session::runSweep(const Context& ctx, imapx::Client& client, const imapx::CapSet& caps) {
  auto r = TRY(syncer::StatusSweep(ctx, deps(), sync_.get(), syncAcct(), client, caps));
  for (const auto& row : r) enqueue(jobSyncFolder(row.ID, row.Name, kPrioSwept, false, false));
  return {};
}

// The job carries only the folder id, and the row is read when the job runs, so changes made while
// it waited are seen. A missing store or an unselectable folder counts as success.
Status Session::runSyncFolder(const Context& ctx, imapx::Client& client, const imapx::CapSet& caps,
                              int64_t folderID, const Job& job) {
  if (!env_->store) return {};
  auto row = env_->store->Folder(ctx, folderID);
  if (!row) {
    // The folder went away after the job was queued.
    if (isCode(row.error(), model::CodeNotFound)) return {};
    return Fail(row.error());
  }
  if (!row->Selectable) return {};
  return syncFolder(ctx, client, caps, *row, job.force, job.kicked);
}

// Finds the inbox by role at run time, which lets the job be queued before any inbox row exists. A
// failed lookup is an error, while an empty one triggers a folder listing and a second lookup. If
// that is empty too, the job ends successfully.
Status Session::runSyncInbox(const Context& ctx, imapx::Client& client, const imapx::CapSet& caps, const Job& job) {
  if (!env_->store) return {};
  auto row = env_->store->FolderByRole(ctx, id_, model::RoleInbox);
  if (!row) return Fail(row.error());
  if (!*row) {
    // A new account: the folder list brings the inbox row.
    TRY(syncer::SyncFolderList(ctx, deps(), syncAcct(), client, caps));
    row = env_->store->FolderByRole(ctx, id_, model::RoleInbox);
    if (!row) return Fail(row.error());
    if (!*row) return {};
  }
  return syncFolder(ctx, client, caps, **row, job.force, job.kicked);
}

// Takes the row by value because SyncFolder receives a pointer to it.
Status Session::syncFolder(const Context& ctx, imapx::Client& client, const imapx::CapSet& caps,
                           store::FolderRow row, bool force, bool kicked) {
  setSyncing(true);
  auto r = syncer::SyncFolder(ctx, deps(), *sync_, syncAcct(), client, caps, &row, force, kicked);
  // Cleared before the result is examined, so an error return does not leave the session marked as
  // syncing.
  setSyncing(false);
  if (!r) return Fail(r.error());
  if (env_->folderSynced && !ctx.Done()) env_->folderSynced(ctx, id_, row.ID);
  const int64_t now = clock_->Wall();
  std::optional<int64_t> unread;
  // Reads the inbox row again to get the unread count after the sync. For other folders, or if the
  // read fails, unread stays empty.
  if (row.Role == model::RoleInbox && env_->store) {
    if (auto again = env_->store->Folder(ctx, row.ID)) unread = again->Unseen;
  }
  noteSynced(now, unread);
  return {};
}

// The job makers capture a plain this: the queue belongs to the session, and an owning pointer
// inside it would keep the session alive through itself.
Job Session::jobOps() {
  return makeJob(kPrioOps, kJobOps, [this](const Context& c, imapx::Client& cl, const imapx::CapSet& cs, const Job&) {
    return runOps(c, cl, cs);
  });
}

Job Session::jobFolders() {
  return makeJob(kPrioFolders, kJobFolders,
                 [this](const Context& c, imapx::Client& cl, const imapx::CapSet& cs, const Job&) {
                   return runFolders(c, cl, cs);
                 });
}

Job Session::jobSweep() {
  return makeJob(kPrioSweep, kJobSweep,
                 [this](const Context& c, imapx::Client& cl, const imapx::CapSet& cs, const Job&) {
                   return runSweep(c, cl, cs);
                 });
}

// The key is built from the name, but the work uses the id.
Job Session::jobSyncFolder(int64_t folderID, const std::string& name, int prio, bool force, bool kicked) {
  return makeJob(
      prio, kJobSyncPrefix + name,
      [this, folderID](const Context& c, imapx::Client& cl, const imapx::CapSet& cs, const Job& j) {
        return runSyncFolder(c, cl, cs, folderID, j);
      },
      force, kicked);
}

Job Session::jobSyncInbox(int prio, bool force, bool kicked) {
  return makeJob(
      prio, kJobInbox,
      [this](const Context& c, imapx::Client& cl, const imapx::CapSet& cs, const Job& j) {
        return runSyncInbox(c, cl, cs, j);
      },
      force, kicked);
}

// Unknown folders and those of another account are ignored without an error. The inbox is routed
// to the inbox job, so it has one key whichever way it is queued.
void Session::enqueueFolderSync(const Context& ctx, int64_t folderID, int prio, bool force, bool kicked) {
  if (!env_->store) return;
  auto row = env_->store->Folder(ctx, folderID);
  if (!row || row->AccountID != id_) return;
  if (row->Role == model::RoleInbox) {
    enqueue(jobSyncInbox(prio, force, kicked));
  } else {
    enqueue(jobSyncFolder(row->ID, row->Name, prio, force, kicked));
  }
}

// 0 queues nothing, -1 stands for the inbox, and other values are folder ids. The 10 s limit
// covers the store lookup, not the sync that is queued.
void Session::enqueueViewed(bool force) {
  int64_t v = viewed();
  if (v == 0) return;
  if (v == -1) {
    enqueue(jobSyncInbox(kPrioViewed, force, false));
    return;
  }
  auto [c, cancel] = WithTimeout(ctx_, 10s);
  enqueueFolderSync(c, v, kPrioViewed, force, false);
  cancel();
}

}  // namespace orvesta::engine
