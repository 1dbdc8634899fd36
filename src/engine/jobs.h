// The session's keyed priority job queue. Keys make it self-deduplicating:
// queuing work whose key already waits only raises the waiting job's
// urgency and adds its marks.
//
// Keys and priorities (a lower number runs first):
//   0 "ops"           replay of queued operations
//   1 "sync:INBOX"    the inbox after a reconnect, an IDLE or a wake
//   2 "folders"       folder list; also the viewed folder, a sync the user
//                     asked for and folders touched by a replay
//   3 "sync:<name>"   folders a status sweep found changed
//   4 "sweep"         status sweep
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "imapx/client.h"

namespace orvesta::engine {

inline constexpr char kJobOps[] = "ops";
inline constexpr char kJobFolders[] = "folders";
inline constexpr char kJobSweep[] = "sweep";
inline constexpr char kJobSyncPrefix[] = "sync:";
inline constexpr char kJobInbox[] = "sync:INBOX";

inline constexpr int kPrioOps = 0;
inline constexpr int kPrioInbox = 1;
inline constexpr int kPrioFolders = 2;
inline constexpr int kPrioViewed = 2;
inline constexpr int kPrioSwept = 3;
inline constexpr int kPrioSweep = 4;

struct Job;

// The work of a job, run inside an operation of the sync slot. It gets the
// job as it stands when it runs, so marks merged while it waited count.
using JobRun = std::function<Status(const Context&, imapx::Client&, const imapx::CapSet&, const Job&)>;

struct Job {
  int prio = 0;
  std::string key;
  JobRun run;
  bool force = false;   // a folder sync that always reconciles
  bool kicked = false;  // the inbox after an IDLE or a wake
  bool retried = false;  // queued again once after a network failure
  uint64_t seq = 0;      // arrival number, given by push
};

class JobQueue {
 public:
  JobQueue() = default;
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Stores the job under its key and wakes the scheduler; when a job with
  // that key waits already, that one takes the lower priority and each mark
  // either carries, keeps its place, its work and its retried mark, and the
  // pushed job is dropped.
  void push(Job job);
  // The waiting job with the lowest priority, the earliest queued among
  // equals; none when nothing waits.
  std::optional<Job> pop();
  // The waiting jobs in the order pop would take them.
  std::vector<Job> waiting() const;

  // Notified by every push that added a job.
  Signal& notify() { return notify_; }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Job> byKey_;
  uint64_t seq_ = 0;
  Signal notify_;
};

}  // namespace orvesta::engine
