/*
 * Opens a path without waiting, checks type and size on the open descriptor, then reads to the end
 * while counting bytes against the cap.
 */
#include "siteconfig/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/scope.h"

namespace orvesta::siteconfig {

Result<std::string> readRegularFile(const std::string& path, size_t cap) {
  // O_NONBLOCK: opening a FIFO without a writer must not wait for one.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(ErrnoErr("open " + path, errno));
  auto closer = Defer([fd] { ::close(fd); });
  struct stat st;
  // The check is on the descriptor, not the path, so a rename in between cannot swap in another
  // file.
  if (::fstat(fd, &st) != 0) return Fail(ErrnoErr("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errf("{} is not a regular file", path));
  // A file of exactly cap bytes passes.
  if (static_cast<uint64_t>(st.st_size) > cap) return Fail(Errf("{} is larger than {} bytes", path, cap));
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal came before any byte was read: nothing is lost by asking again.
      if (errno == EINTR) continue;
      return Fail(ErrnoErr("read " + path, errno));
    }
    if (n == 0) break;
    // The file may have grown since fstat.
    if (out.size() + static_cast<size_t>(n) > cap) return Fail(Errf("{} is larger than {} bytes", path, cap));
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace orvesta::siteconfig
