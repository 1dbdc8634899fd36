/*
 * Workers share one queue under one mutex: Submit adds a job and wakes a worker, and Stop raises a
 * flag and joins. A job once accepted is run, because workers leave only when the queue is empty.
 */
#include "shell/pool.h"

namespace orvesta::shell {

Pool::Pool(int workers, size_t maxQueued) : maxQueued_(maxQueued) {
  if (workers < 1) workers = 1;
  threads_.reserve(workers);
  for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
}

Pool::~Pool() { Stop(); }

bool Pool::Submit(std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    if (stopping_ || queue_.size() >= maxQueued_) return false;
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void Pool::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // A second Stop, such as the destructor's, then finds nothing to join.
  threads_.clear();
}

void Pool::Work() {
  for (;;) {
    // Declared outside the locked block, so that the job runs with the mutex free.
    std::function<void()> job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

}  // namespace orvesta::shell
