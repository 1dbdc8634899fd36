// The stall watchdog: a task per connection that aborts the socket when the
// peer has been silent for longer than the stall time where it owes an
// answer (Socket::PendingFor): after a write that no byte followed, or
// while the owner awaits the rest of an answer (a response that stopped
// half-way). A connection on which nothing is owed (an IMAP IDLE waiting
// for news) is never closed, however long it is silent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "net/socket.h"

namespace orvesta::net {

class StallWatchdog {
 public:
  // `now` returns wall time in Unix nanoseconds (tests inject their own).
  StallWatchdog(std::shared_ptr<Socket> sock, Duration stall = std::chrono::seconds(90),
                Duration interval = std::chrono::seconds(5), std::function<int64_t()> now = WallNanos);
  ~StallWatchdog();
  StallWatchdog(const StallWatchdog&) = delete;
  StallWatchdog& operator=(const StallWatchdog&) = delete;

  // Ends the task (idempotent); the socket is left as it is.
  void Stop();
  // True once the watchdog aborted the socket.
  bool Fired() const { return fired_.load(); }

 private:
  void Run();

  std::shared_ptr<Socket> sock_;
  Duration stall_;
  Duration interval_;
  std::function<int64_t()> now_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

}  // namespace orvesta::net
