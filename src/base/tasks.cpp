#include "base/tasks.h"

#include <atomic>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "base/stack.h"
#include "base/sync.h"

namespace orvesta {

namespace {

struct Task {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> ended;
};

}  // namespace

// Shared with the tasks' threads, so that a task left running at a stop
// may outlive the group.
struct TaskGroup::State {
  std::mutex mu;
  std::list<Task> tasks;
  WaitGroup running;
};

TaskGroup::TaskGroup(std::string name, std::shared_ptr<Logger> log, FailureReport onFailure)
    : name_(std::move(name)),
      log_(log ? std::move(log) : DiscardLogger()),
      onFailure_(std::move(onFailure)),
      state_(std::make_shared<State>()) {
  if (!onFailure_) {
    onFailure_ = [log = log_, msg = name_ + ": task failed"](const char* what) {
      log->Error(msg, {A("panic", what ? what : "unknown exception"), A("stack", StackText())});
    };
  }
}

TaskGroup::~TaskGroup() { Join(); }

Status TaskGroup::Spawn(Context ctx, std::function<void(const Context&)> body) {
  // Tasks whose body has ended are joined here, so that a long-lived group
  // keeps no finished threads around.
  std::list<Task> reaped;
  {
    std::lock_guard lk(state_->mu);
    for (auto it = state_->tasks.begin(); it != state_->tasks.end();) {
      auto next = std::next(it);
      if (it->ended->load(std::memory_order_acquire)) reaped.splice(reaped.end(), state_->tasks, it);
      it = next;
    }
  }
  for (auto& t : reaped) t.thread.join();  // each has finished its work; only the exit is left

  auto ended = std::make_shared<std::atomic<bool>>(false);
  state_->running.Add(1);
  auto run = [state = state_, report = onFailure_, ended, ctx = std::move(ctx), body = std::move(body)]() mutable {
    try {
      body(ctx);
    } catch (const std::exception& e) {
      report(e.what());
    } catch (...) {
      report(nullptr);
    }
    // What the body held goes before the task counts as ended.
    body = nullptr;
    ended->store(true, std::memory_order_release);
    state->running.Done();
  };
  std::lock_guard lk(state_->mu);
  try {
    state_->tasks.push_back(Task{std::thread(std::move(run)), ended});
  } catch (const std::exception& e) {  // no thread to be had
    state_->running.Done();
    return Fail(NewErr(e.what()));
  }
  return {};
}

bool TaskGroup::WaitUntil(MonoTime deadline) { return state_->running.WaitUntil(deadline); }

void TaskGroup::Wait() { state_->running.Wait(); }

bool TaskGroup::Stop(MonoTime deadline) {
  const bool ended = state_->running.WaitUntil(deadline);
  std::list<Task> tasks;
  {
    std::lock_guard lk(state_->mu);
    tasks.swap(state_->tasks);
  }
  size_t left = 0;
  for (auto& t : tasks) {
    if (!t.thread.joinable()) continue;
    if (t.thread.get_id() == std::this_thread::get_id()) {
      t.thread.detach();
    } else if (ended || t.ended->load(std::memory_order_acquire)) {
      t.thread.join();
    } else {
      t.thread.detach();
      ++left;
    }
  }
  if (left > 0) log_->Warn(name_ + ": tasks left running", {A("tasks", left)});
  return left == 0;
}

void TaskGroup::Join() {
  // A task may start another while it is being waited for.
  for (;;) {
    std::list<Task> tasks;
    {
      std::lock_guard lk(state_->mu);
      tasks.swap(state_->tasks);
    }
    if (tasks.empty()) return;
    for (auto& t : tasks) {
      if (!t.thread.joinable()) continue;
      if (t.thread.get_id() == std::this_thread::get_id()) {
        t.thread.detach();
      } else {
        t.thread.join();
      }
    }
  }
}

}  // namespace orvesta
