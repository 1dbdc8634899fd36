#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/scope.h"

namespace orvesta {

Status MkdirAll(const std::string& path, unsigned perm) {
  if (path.empty()) return Fail(ErrnoErr("mkdir ", ENOENT));
  // Walk up to the first existing ancestor, then create downwards.
  std::vector<std::string> missing;
  std::string p = path;
  for (;;) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(ErrnoErr("mkdir " + p, ENOTDIR));
      break;
    }
    if (errno != ENOENT) return Fail(ErrnoErr("mkdir " + p, errno));
    missing.push_back(p);
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) break;  // relative: the working directory exists
    if (slash == 0) break;                  // "/" exists
    p.resize(slash);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), perm) != 0) {
      int err = errno;
      struct stat st;
      // Lost a race with another creator, or a "dir/." ending.
      if (::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return Fail(ErrnoErr("mkdir " + *it, err));
    }
    ::chmod(it->c_str(), perm);  // the umask only narrows; the caller asked for exactly perm
  }
  return {};
}

Result<std::string> ReadRegularFile(const std::string& path, size_t cap) {
  // O_NONBLOCK: opening a FIFO without a writer must not wait for one.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(ErrnoErr("open", errno));
  auto closer = Defer([fd] { ::close(fd); });
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(ErrnoErr("stat", errno));
  if (!S_ISREG(st.st_mode)) return Fail(NewErr("not a regular file"));
  if (static_cast<uint64_t>(st.st_size) > cap) return Fail(Errf("larger than {} bytes", cap));
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoErr("read", errno));
    }
    if (n == 0) break;
    // The file may have grown since fstat.
    if (out.size() + static_cast<size_t>(n) > cap) return Fail(Errf("larger than {} bytes", cap));
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool IsNotExist(const Error& err) {
  auto se = err.Find<SysError>();
  return se && se->Errno() == ENOENT;
}

}  // namespace orvesta
