/*
 * Opens non-blocking TCP sockets and gives them blocking reads and writes that a context, a
 * deadline or an abort from another thread can end. Connect looks the host up and tries its
 * addresses in turn. Read and Write make the system call first and enter Wait, a poll over the
 * socket, the abort eventfd and the context's descriptor, only when the call would block. The raw
 * calls stamp the wall clock as they go, and PendingFor derives the stall time from those stamps.
 * Abort only shuts the socket down; the descriptor is released by Close, which belongs to the
 * thread doing the I/O.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "net/errors.h"

namespace orvesta::net {

void IgnoreSigpipe() {
  static std::once_flag once;
  // This applies to the whole process: writing to a connection the peer has closed then returns
  // EPIPE instead of ending the program.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  std::string s;
  // A colon in the host marks an IPv6 address, which needs brackets to keep its colons apart from
  // the port: ::1 with 993 becomes [::1]:993.
  if (host.find(':') != std::string_view::npos) {
    s += '[';
    s += host;
    s += ']';
  } else {
    s += host;
  }
  s += ':';
  s += std::to_string(port);
  return s;
}

int64_t WallNanos() {
  timespec ts{};
  // Real time keeps counting while the machine is suspended, which the monotonic clock on Linux
  // does not. The stamps can be compared only with other values of this clock.
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace {

std::string AddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in->sin6_addr, buf, sizeof buf);
    port = ntohs(in->sin6_port);
  }
  return JoinHostPort(buf, port);
}

// Milliseconds until `t` for poll(), at least 0; -1 for none.
int PollMillis(std::optional<MonoTime> t) {
  if (!t) return -1;
  // Rounding up matters: 0.4 ms left becomes 1, while rounding down would give 0 and make the
  // caller spin until the deadline passes.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*t - MonoClock::now()).count();
  if (left < 0) return 0;
  // The cap keeps the value within an int. It is about 12 days, and Wait simply polls again if it
  // runs out.
  if (left > 1 << 30) return 1 << 30;
  return static_cast<int>(left);
}

std::optional<MonoTime> Earliest(std::optional<MonoTime> a, std::optional<MonoTime> b) {
  // A missing deadline means no limit, so the other one decides; with both missing the result is
  // empty too.
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Shared by Resolve and its lookup thread. The thread fills in everything before it notifies done,
// and the waiter may look at rc and the vectors only after Receive has succeeded. The two vectors
// run in parallel: lens[i] belongs to addrs[i].
struct Resolved {
  Signal done;
  int rc = 0;
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;
};

void FillAddrs(addrinfo* res, Resolved& r) {
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    r.addrs.push_back(ss);
    r.lens.push_back(ai->ai_addrlen);
  }
}

// Name lookup that the context can abandon: the lookup runs on a thread of
// its own that holds its result state, so giving up never leaves it
// touching freed memory.
Result<std::shared_ptr<Resolved>> Resolve(const Context& ctx, const std::string& host, uint16_t port) {
  auto r = std::make_shared<Resolved>();
  std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) == 0) {
    FillAddrs(res, *r);
    freeaddrinfo(res);
    return r;
  }
  std::thread([r, host, service] {
    addrinfo h{};
    h.ai_family = AF_UNSPEC;
    h.ai_socktype = SOCK_STREAM;
    h.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    addrinfo* out = nullptr;
    r->rc = getaddrinfo(host.c_str(), service.c_str(), &h, &out);
    if (r->rc == 0) {
      FillAddrs(out, *r);
      freeaddrinfo(out);
    }
    r->done.Notify();
  }).detach();
  TRY(r->done.Receive(ctx));
  if (r->rc != 0) {
    return Fail(NewNetErr(NetErrKind::Resolve, "lookup " + host, 0, gai_strerror(r->rc)));
  }
  return r;
}

int WholeSeconds(Duration d) {
  // Fractions are cut off and the result is held to 1 to 32767, the range Linux accepts for these
  // options: 500 ms becomes 0 and is then raised to 1.
  return static_cast<int>(std::clamp<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count(), 1, 32767));
}

void SetKeepalive(int fd, const ConnectOptions& o) {
  // Zero or less turns the feature off altogether, and the user timeout below is then left alone
  // as well.
  if (o.keepalive <= Duration::zero()) return;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  int idle = WholeSeconds(o.keepalive);
  int intvl = WholeSeconds(o.keepalive_interval > Duration::zero() ? o.keepalive_interval : o.keepalive);
  int cnt = std::clamp(o.keepalive_count, 1, 127);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
  // Unacknowledged data would otherwise be retransmitted for a quarter of
  // an hour, and keep-alive probes wait for the queue to empty.
  unsigned user_ms = static_cast<unsigned>(idle + intvl * cnt) * 1000u;
  // The timeout equals the time the probes take to give up: 30 s idle and 9 probes 10 s apart make
  // (30 + 90) * 1000 = 120000 ms.
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_ms, sizeof user_ms);
}

}  // namespace

// Returns the first address that connects. If none does, the error of the first failed attempt is
// reported, so later failures do not hide it; a cancelled context ends the search at once.
Result<std::shared_ptr<Socket>> Socket::Connect(const Context& ctx, std::string_view host_in,
                                                uint16_t port, const ConnectOptions& opts) {
  IgnoreSigpipe();
  if (auto e = ctx.Err()) return Fail(e);
  std::string host(host_in);
  // The lookup wants an IPv6 address without brackets, so [::1] becomes ::1.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::optional<MonoTime> deadline;
  // The clock starts before the lookup, so a slow lookup leaves less time for connecting. The
  // lookup itself is bounded only by the context.
  if (opts.timeout > Duration::zero()) deadline = MonoClock::now() + opts.timeout;
  std::string op = "dial " + JoinHostPort(host, port);

  auto resolved = TRY(Resolve(ctx, host, port));
  auto& addrs = resolved->addrs;
  if (addrs.empty()) {
    return Fail(NewNetErr(NetErrKind::Resolve, "lookup " + host, 0, "no addresses"));
  }

  Error first;
  for (size_t i = 0; i < addrs.size(); i++) {
    if (auto e = ctx.Err()) return Fail(e);
    const auto* sa = reinterpret_cast<const sockaddr*>(&addrs[i]);
    std::string peer = AddrText(sa);
    std::string aop = "dial " + peer;
    // Each address gets an equal share of the time left, as long as more
    // addresses follow, so one black hole does not eat the whole budget.
    std::optional<MonoTime> attempt = deadline;
    if (deadline) {
      auto left = *deadline - MonoClock::now();
      if (left <= Duration::zero()) {
        if (!first) first = NewNetErr(NetErrKind::Timeout, aop);
        break;
      }
      // With 30 s left and three addresses the first gets 10 s. With 10 s left and ten addresses
      // the share of 1 s is raised to 2 s, so the last addresses may not get a turn.
      auto share = left / static_cast<int64_t>(addrs.size() - i);
      if (share < std::chrono::seconds(2) && left > std::chrono::seconds(2)) share = std::chrono::seconds(2);
      attempt = MonoClock::now() + std::min<Duration>(share, left);
    }
    int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (!first) first = NewNetErr(NetErrKind::Io, aop, errno);
      continue;
    }
    SetKeepalive(fd, opts);
    int rc = ::connect(fd, sa, resolved->lens[i]);
    if (rc != 0 && errno != EINPROGRESS) {
      if (!first) first = NewNetErr(NetErrKind::Io, aop, errno);
      ::close(fd);
      continue;
    }
    if (rc != 0) {
      pollfd p[2] = {{fd, POLLOUT, 0}, {ctx.Fd(), POLLIN, 0}};
      int n;
      do {
        // The second entry is passed only when the context has a descriptor; otherwise its revents
        // stays 0. The time left is worked out anew after a signal, so interruptions do not
        // stretch the attempt.
        n = ::poll(p, ctx.Fd() >= 0 ? 2 : 1, PollMillis(attempt));
      } while (n < 0 && errno == EINTR);
      // The context is checked before the socket, so a cancel wins even when the connection was
      // completed at the same moment.
      if (n > 0 && (p[1].revents & POLLIN)) {
        ::close(fd);
        return Fail(ctx.Err() ? ctx.Err() : Canceled());
      }
      if (n == 0) {
        if (!first) first = NewNetErr(NetErrKind::Timeout, aop);
        ::close(fd);
        continue;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      // A failed connect makes the socket writable too, so only SO_ERROR tells success from
      // failure.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (n < 0 || soerr != 0) {
        if (!first) first = NewNetErr(NetErrKind::Io, aop, n < 0 ? errno : soerr);
        ::close(fd);
        continue;
      }
    }
    // The Socket owns the descriptor from here on; the failing paths above close it themselves.
    return std::make_shared<Socket>(fd, peer);
  }
  if (!first) first = NewNetErr(NetErrKind::Io, op, ECONNREFUSED);
  return Fail(first);
}

// Takes over the descriptor and makes it non-blocking, because Read and Write rely on EAGAIN to
// hand over to Wait. Both stamps start out equal, so a new socket does not look like one with an
// unanswered write.
Socket::Socket(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {
  IgnoreSigpipe();
  int fl = fcntl(fd_, F_GETFL);
  if (fl >= 0 && !(fl & O_NONBLOCK)) fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
  abort_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int64_t now = WallNanos();
  last_read_.store(now);
  last_write_.store(now);
}

Socket::~Socket() {
  Close();
  if (abort_fd_ >= 0) ::close(abort_fd_);
}

void Socket::Abort() {
  // The lock keeps Close on another thread from releasing the descriptor, and the system from
  // reusing its number, before the shutdown below.
  std::lock_guard lk(close_mu_);
  // The flag is set before the wake-ups, so a woken thread already sees it. Only the first call
  // goes further.
  if (aborted_.exchange(true, std::memory_order_acq_rel)) return;
  if (abort_fd_ >= 0) {
    uint64_t one = 1;
    // Nothing here reads the counter back, so the eventfd stays readable and wakes later polls as
    // well.
    [[maybe_unused]] ssize_t w = ::write(abort_fd_, &one, sizeof one);
  }
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Socket::Close() {
  // Abort takes close_mu_ itself, so it has to return before the lock below is taken.
  Abort();
  std::lock_guard lk(close_mu_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Error Socket::IoErr(const char* op, int errnum) const {
  // After an abort the errno is only a by-product, such as the EBADF set by the raw calls, so the
  // error is reported as closed whatever its number.
  if (Aborted()) return ClosedErr();
  return NewNetErr(NetErrKind::Io, std::string(op) + " " + peer_, errnum);
}

long Socket::RawRead(char* buf, size_t n) {
  if (Aborted()) {
    errno = EBADF;
    return -1;
  }
  ssize_t r;
  do {
    r = ::recv(fd_, buf, n, 0);
  } while (r < 0 && errno == EINTR);
  // Only received bytes count as a sign of life; end of stream and errors leave the stamp as it
  // was.
  if (r > 0) last_read_.store(WallNanos(), std::memory_order_relaxed);
  return r;
}

long Socket::RawWrite(const char* buf, size_t n) {
  if (Aborted()) {
    errno = EBADF;
    return -1;
  }
  // The stamp is taken before the send, so a quick answer cannot appear older than the write it
  // answers. A send that would block moves it too.
  last_write_.store(WallNanos(), std::memory_order_relaxed);
  ssize_t r;
  do {
    r = ::send(fd_, buf, n, MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Returns success on any event on the socket, errors and hang-ups included, and leaves it to the
// caller's next system call to find out which. An abort is checked ahead of the context, so it
// wins when both have happened.
Status Socket::Wait(const Context& ctx, bool for_write) {
  for (;;) {
    if (Aborted()) return Fail(ClosedErr());
    if (auto e = ctx.Err()) return Fail(e);
    pollfd p[3] = {{fd_, static_cast<short>(for_write ? POLLOUT : POLLIN), 0},
                   {abort_fd_, POLLIN, 0},
                   {ctx.Fd(), POLLIN, 0}};
    int np = ctx.Fd() >= 0 ? 3 : 2;
    // One poll serves both limits. When it times out, the checks below find out which of them has
    // passed, and if neither has, the loop goes round again.
    auto dl = Earliest(io_deadline_, ctx.Deadline());
    int n = ::poll(p, np, PollMillis(dl));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(IoErr(for_write ? "write" : "read", errno));
    }
    if (Aborted()) return Fail(ClosedErr());
    if (np == 3 && (p[2].revents & POLLIN)) {
      if (auto e = ctx.Err()) return Fail(e);
    }
    if (n == 0) {
      if (auto e = ctx.Err()) return Fail(e);
      if (io_deadline_ && MonoClock::now() >= *io_deadline_) {
        return Fail(NewNetErr(NetErrKind::Timeout, std::string(for_write ? "write " : "read ") + peer_));
      }
      continue;
    }
    if (p[0].revents) return {};
  }
}

Result<size_t> Socket::Read(const Context& ctx, char* buf, size_t n) {
  for (;;) {
    if (auto e = ctx.Err()) return Fail(e);
    long r = RawRead(buf, n);
    if (r > 0) return static_cast<size_t>(r);
    // The shutdown in Abort makes recv return 0 as well, so the flag tells this side's end from
    // the peer's. A length of 0 would also give 0, so n must be at least 1.
    if (r == 0) return Fail(Aborted() ? ClosedErr() : EofErr());
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(IoErr("read", errno));
    TRY(Wait(ctx, false));
  }
}

Status Socket::Write(const Context& ctx, std::string_view data) {
  while (!data.empty()) {
    if (auto e = ctx.Err()) return Fail(e);
    long r = RawWrite(data.data(), data.size());
    if (r >= 0) {
      // A short send is normal on a non-blocking socket, so the loop goes on with the rest. When
      // an error ends it, part of the data may already have gone out.
      data.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(IoErr("write", errno));
    TRY(Wait(ctx, true));
  }
  return {};
}

void Socket::SetAwaiting(bool on) {
  // Zero stands for no wait. Calling this again with true starts the measure afresh.
  awaiting_since_.store(on ? WallNanos() : 0, std::memory_order_relaxed);
}

Duration Socket::PendingFor(int64_t now) const {
  if (stall_exempt_.load(std::memory_order_relaxed)) return Duration::zero();
  int64_t r = LastReadNanos(), w = LastWriteNanos();
  // An unanswered write counts from its own stamp: read at 100, written at 150 and now 250 give
  // 100.
  if (r < w) return Duration(now - w);
  int64_t since = awaiting_since_.load(std::memory_order_relaxed);
  if (since == 0) return Duration::zero();
  // The wait counts from the later of its start and the last byte, so an answer that keeps
  // arriving does not add up. Read at 200, awaited since 180 and now 250 give 50.
  return Duration(now - std::max(r, since));
}

}  // namespace orvesta::net
