// A fixed set of worker threads with a bounded queue: the page's calls and
// the part route run here, never on the window's thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvesta::shell {

class Pool {
 public:
  Pool(int workers, size_t maxQueued);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // False when the queue is full or the pool stopped; the job then never runs.
  bool Submit(std::function<void()> job);
  // Takes no more jobs, runs the queued ones and joins the workers.
  void Stop();

 private:
  void Work();

  const size_t maxQueued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orvesta::shell
