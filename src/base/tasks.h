// TaskGroup: the threads a component starts for work of its own, started
// and stopped in one place. Each task runs on a thread of its own with a
// Context; a failure thrown out of it is caught and logged; tasks that have
// ended are joined as new ones start; a stop waits up to a deadline and
// then joins every task, or leaves those still running to finish on their
// own and says so in the log.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace orvesta {

class TaskGroup {
 public:
  // Reports a failure thrown out of a task: its text, or null for a thrown
  // value that is no std::exception.
  using FailureReport = std::function<void(const char* what)>;

  // `name` begins the group's log lines. Without `onFailure`, a failure is
  // logged as "<name>: task failed" with its text and the stack.
  explicit TaskGroup(std::string name, std::shared_ptr<Logger> log = nullptr, FailureReport onFailure = nullptr);
  // Join.
  ~TaskGroup();

  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs body(ctx) on a new thread; an error (and no task) when no thread
  // can be had.
  Status Spawn(Context ctx, std::function<void(const Context&)> body);

  // Waits until every task has ended (or the deadline passed: false).
  bool WaitUntil(MonoTime deadline);
  void Wait();

  // Waits until the deadline for every task to end and joins them all
  // (true). Tasks still running then are left to finish on their own
  // threads, logged as "<name>: tasks left running" with their count
  // (false).
  bool Stop(MonoTime deadline);

  // Waits for every task and joins it. A task running on the calling thread
  // (the last owner of the group let go of it there) cannot be joined: it
  // is left to end, which it does right after.
  void Join();

 private:
  struct State;
  std::string name_;
  std::shared_ptr<Logger> log_;
  FailureReport onFailure_;
  std::shared_ptr<State> state_;
};

}  // namespace orvesta
