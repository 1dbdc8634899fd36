/*
 * Lets one holder at a time use a directory, by an exclusive flock on a file inside it. The open
 * descriptor is the lock: Acquire opens the file, polls for the lock until a deadline and hands
 * the descriptor to the object it returns. Moving passes it on, and destruction closes it.
 */
#include "shell/instance_lock.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace orvesta::shell {

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  if (this != &o) {
    // Our own lock goes first; overwriting fd_ would leak the descriptor and keep its lock held.
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() { Release(); }

void InstanceLock::Release() {
  if (fd_ >= 0) {
    ::close(fd_);  // closing the descriptor drops the lock
    fd_ = -1;
  }
}

Result<InstanceLock> InstanceLock::Acquire(const std::string& dir, std::chrono::milliseconds wait,
                                           const std::function<void()>& onWait) {
  const std::string path = dir + "/instance.lock";
  // O_NOFOLLOW: a link planted in the directory must not make us create or
  // lock a file elsewhere.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    int e = errno;
    return Fail(Errf("open {}: {}", path, std::strerror(e)));
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool told = false;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return InstanceLock(fd);
    int e = errno;
    if (e != EWOULDBLOCK && e != EINTR) {
      ::close(fd);
      return Fail(Errf("lock {}: {}", path, std::strerror(e)));
    }
    // Tested after a try, so a zero wait still makes one attempt. With 250 ms, tries fall at about
    // 0, 100, 200 and 300 ms.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return Fail(Errf("{} is in use by another running instance (waited {} ms for it to close)", dir,
                       wait.count()));
    }
    if (!told) {
      told = true;
      if (onWait) onWait();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace orvesta::shell
