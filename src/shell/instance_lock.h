// The configuration directory's lock: held by the one process that uses
// the directory, so that two instances never share the cache and the
// outbox (the session bus that keeps the application unique may be missing
// or differ per login).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"

namespace orvesta::shell {

class InstanceLock {
 public:
  InstanceLock() = default;
  InstanceLock(InstanceLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& o) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // Locks `dir` (through the file "instance.lock" inside it), waiting up to
  // `wait` for a process that holds it to end; `onWait`, when given, is
  // called once as soon as the lock is found held, before the wait starts.
  // Fails when it stays held or the file cannot be opened.
  static Result<InstanceLock> Acquire(const std::string& dir, std::chrono::milliseconds wait,
                                      const std::function<void()>& onWait = {});

  bool Held() const { return fd_ >= 0; }
  void Release();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

inline constexpr std::chrono::milliseconds kInstanceLockWait{15000};

}  // namespace orvesta::shell
