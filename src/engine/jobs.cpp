/*
 * Jobs wait in a map by key under one mutex: push merges into an entry with the same key or adds a
 * numbered one, and pop scans them all for the one that runs first. The map is sorted by key, not
 * urgency, so run order is worked out on each call.
 */
#include "engine/jobs.h"

#include <algorithm>

namespace orvesta::engine {

namespace {

bool before(const Job& a, const Job& b) { return a.prio != b.prio ? a.prio < b.prio : a.seq < b.seq; }

}  // namespace

void JobQueue::push(Job job) {
  {
    std::lock_guard lk(mu_);
    auto it = byKey_.find(job.key);
    if (it != byKey_.end()) {
      Job& w = it->second;
      w.prio = std::min(w.prio, job.prio);
      w.force = w.force || job.force;
      w.kicked = w.kicked || job.kicked;
      return;
    }
    job.seq = ++seq_;
    std::string key = job.key;
    byKey_.emplace(std::move(key), std::move(job));
  }
  // Sent after the lock is released, so a woken scheduler need not wait for mu_ in pop.
  notify_.Notify();
}

std::optional<Job> JobQueue::pop() {
  std::lock_guard lk(mu_);
  auto best = byKey_.end();
  for (auto it = byKey_.begin(); it != byKey_.end(); ++it) {
    if (best == byKey_.end() || before(it->second, best->second)) best = it;
  }
  if (best == byKey_.end()) return std::nullopt;
  Job j = std::move(best->second);
  byKey_.erase(best);
  return j;
}

std::vector<Job> JobQueue::waiting() const {
  std::vector<Job> out;
  {
    std::lock_guard lk(mu_);
    for (const auto& [k, j] : byKey_) out.push_back(j);
  }
  std::sort(out.begin(), out.end(), before);
  return out;
}

}  // namespace orvesta::engine
