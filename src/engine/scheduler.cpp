// The scheduler: one job at a time on the sync slot, and what happens to a
// job that fails. Also the job makers and the ways of queuing a folder sync.
#include <chrono>

#include "engine/session.h"
#include "imapx/classify.h"
#include "model/enums.h"

namespace orvesta::engine {

using namespace std::chrono_literals;

void Session::enqueue(Job job) {
  if (!job.run || ctx_.Done()) return;
  jobs_.push(std::move(job));
}

void Session::enqueueReconnect() {
  enqueue(jobOps());
  enqueue(jobSyncInbox(kPrioInbox, false, false));
  enqueue(jobFolders());
}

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
  if (code == model::CodeNetwork && !job.retried && !sync_->Connected()) {
    job.retried = true;
    enqueue(std::move(job));
    return;
  }
  if (code == model::CodeOffline || code == model::CodeCancelled || code == model::CodeAuthFailed) return;
  log_->Debug("engine: job failed", {A("account", id_), A("job", job.key), A("code", code), A("err", me->Message)});
}

// The work of the jobs below is the synchroniser's; until each is wired in,
// a job only makes sure that the sync connection is up (the slot dials it
// before running the job).
namespace {

Status connected(const Context&, imapx::Client&, const imapx::CapSet&, const Job&) { return {}; }

Job makeJob(int prio, std::string key, bool force = false, bool kicked = false) {
  Job j;
  j.prio = prio;
  j.key = std::move(key);
  j.run = connected;
  j.force = force;
  j.kicked = kicked;
  return j;
}

}  // namespace

Job Session::jobOps() { return makeJob(kPrioOps, kJobOps); }

Job Session::jobFolders() { return makeJob(kPrioFolders, kJobFolders); }

Job Session::jobSweep() { return makeJob(kPrioSweep, kJobSweep); }

Job Session::jobSyncFolder(int64_t, const std::string& name, int prio, bool force, bool kicked) {
  return makeJob(prio, kJobSyncPrefix + name, force, kicked);
}

Job Session::jobSyncInbox(int prio, bool force, bool kicked) { return makeJob(prio, kJobInbox, force, kicked); }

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
