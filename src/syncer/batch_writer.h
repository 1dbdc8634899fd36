// Backfill's writer: the store work of fetched batches on a thread of its
// own, beside the fetch.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"
#include "store/store.h"

namespace orvesta::syncer {

// Runs the store work of fetched batches on a thread of its own, in the
// order given, so that the next summaries are read and parsed while the
// last ones are written. The batches that queued up while a write ran are
// written together, in one call of the work (one transaction): a writer
// that falls behind the fetch catches up in fewer, larger commits, and one
// that keeps up writes each batch as it comes. The rows are built on the
// fetching thread, and the written batches go back to it to be freed, so
// that the writing thread does nothing but the store work and the
// allocator's memory stays with the thread that allocated it. After the
// first failure the batches still queued are dropped, as if they had never
// been delivered.
class BatchWriter {
 public:
  using Rows = std::vector<store::SummaryRow>;
  // The work gets the rows of the batches it writes together, in order,
  // and the number of rows of each of those batches.
  using Work = std::function<Status(const Rows&, const std::vector<size_t>&)>;

  explicit BatchWriter(Work work) : work_(std::move(work)), thread_([this] { run(); }) {}
  ~BatchWriter() { (void)Finish(); }
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // Queues a batch, waiting while kMaxQueued wait beside those being
  // written; the work's first error so far, which also refuses the batch.
  Status Push(Rows batch) {
    std::vector<Rows> written;
    Status out;
    {
      std::unique_lock lk(mu_);
      space_.wait(lk, [&] { return queue_.size() - writing_ < kMaxQueued || err_; });
      written.swap(written_);
      if (err_) {
        out = Fail(err_);
      } else {
        queue_.push_back(std::move(batch));
        ready_.notify_one();
      }
    }
    return out;  // `written` is freed here, outside the lock
  }

  // Waits until every queued batch was handled and ends the thread; the
  // work's first error.
  Status Finish() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      ready_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    written_.clear();
    if (err_) return Fail(err_);
    return {};
  }

 private:
  // At most this many batches wait while others are written (each of at
  // most a fetch chunk's rows); they are written together next.
  static constexpr size_t kMaxQueued = 10;

  void run() {
    std::unique_lock lk(mu_);
    Rows merged;
    std::vector<size_t> sizes;
    for (;;) {
      ready_.wait(lk, [&] { return !queue_.empty() || closed_; });
      if (queue_.empty()) return;
      // The batches queued now, written as one; the others queue meanwhile.
      const size_t taken = queue_.size();
      const Rows* batch = &queue_.front();
      sizes.clear();
      for (size_t i = 0; i < taken; i++) sizes.push_back(queue_[i].size());
      if (taken > 1) {
        size_t n = 0;
        for (size_t i = 0; i < taken; i++) n += queue_[i].size();
        merged.clear();
        merged.reserve(n);
        for (size_t i = 0; i < taken; i++) {
          for (auto& r : queue_[i]) merged.push_back(std::move(r));
        }
        batch = &merged;
      }
      writing_ = taken;
      lk.unlock();
      Status st = err_ ? Status() : work_(*batch, sizes);
      lk.lock();
      // Popped only now: a batch counts as queued until it is written.
      if (taken > 1) written_.push_back(std::move(merged));
      for (size_t i = 0; i < taken; i++) {
        written_.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      writing_ = 0;
      merged = Rows();
      if (!st && !err_) {
        err_ = st.error();
        for (auto& q : queue_) written_.push_back(std::move(q));
        queue_.clear();
      }
      space_.notify_all();
    }
  }

  Work work_;
  std::mutex mu_;
  std::condition_variable ready_, space_;
  std::deque<Rows> queue_;
  std::vector<Rows> written_;
  size_t writing_ = 0;  // the batches at the queue's front being written
  bool closed_ = false;
  Error err_;
  std::thread thread_;
};

}  // namespace orvesta::syncer
