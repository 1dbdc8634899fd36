/*
 * Puts new content under a path by writing a randomly named sibling and renaming it over the
 * target, which can happen in one step because both names lie in the same directory. Once the
 * temporary file exists, each failure returns through one deferred cleanup, and two flags tell it
 * whether to close the descriptor and unlink the name.
 */
#include "config/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/scope.h"
#include "base/text.h"
#include "config/dir.h"

namespace orvesta::config {

namespace {

uint32_t RandomNumber() {
  std::string b = RandomBytes(4);
  uint32_t v = 0;
  std::memcpy(&v, b.data(), sizeof v);
  return v;
}

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view data, unsigned perm) {
  size_t slash = path.rfind('/');
  // "a/b/f" gives "a/b", "/f" gives "/" and a bare "f" gives ".".
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

  if (auto st = MkdirAll(dir, 0700); !st) return st;

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = dir + "/." + base + "." + std::to_string(RandomNumber()) + ".tmp";
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    // A taken name is tried again with a new number; any other error is returned at once.
    if (errno != EEXIST) return Fail(ErrnoErr("open " + tmp, errno));
  }
  if (fd < 0) return Fail(ErrnoErr("open " + dir + "/." + base + ".*.tmp", EEXIST));

  bool open_fd = true;
  bool keep = false;
  auto cleanup = Defer([&] {
    if (open_fd) ::close(fd);
    if (!keep) ::unlink(tmp.c_str());
  });

  // Set on the descriptor, the mode is not cut by the umask, and writing still works when `perm`
  // has no write bit.
  if (::fchmod(fd, perm) != 0) return Fail(ErrnoErr("chmod " + tmp, errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoErr("write " + tmp, errno));
    }
    // write may take fewer bytes than asked, so the next round starts after them.
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return Fail(ErrnoErr("sync " + tmp, errno));
  // Cleared before the call, so that a failing close is not followed by a second one in the
  // cleanup, which could hit a reused descriptor number.
  open_fd = false;
  if (::close(fd) != 0) return Fail(ErrnoErr("close " + tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Fail(ErrnoErr("rename " + tmp + " " + path, errno));
  }
  keep = true;
  SyncDir(dir);
  return {};
}

}  // namespace orvesta::config
