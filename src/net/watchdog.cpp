/*
 * Runs one thread that wakes every interval_, asks the socket how long an owed answer has been
 * pending, and aborts the socket once that exceeds stall_.
 */
#include "net/watchdog.h"

namespace orvesta::net {

StallWatchdog::StallWatchdog(std::shared_ptr<Socket> sock, Duration stall, Duration interval,
                             std::function<int64_t()> now)
    : sock_(std::move(sock)), stall_(stall), interval_(interval), now_(std::move(now)) {
  thread_ = std::thread([this] { Run(); });
}

StallWatchdog::~StallWatchdog() { Stop(); }

void StallWatchdog::Stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void StallWatchdog::Run() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (cv_.wait_for(lk, interval_, [this] { return stop_; })) return;
    if (sock_->Aborted()) return;
    if (sock_->PendingFor(now_()) > stall_) {
      // Set before Abort, so that an owner woken by the closed error already sees Fired().
      fired_.store(true);
      sock_->Abort();
      return;
    }
  }
}

}  // namespace orvesta::net
