// A non-blocking TCP socket driven by poll() over the socket, the caller's
// Context descriptor and an abort descriptor, so that cancellation and
// Abort() from another thread unblock any connect, read or write. Abort
// uses shutdown(), never a close() that could race with the owner; the
// descriptor is closed only by the owner (Close or the destructor).
//
// Every read that returned data and every write stamps a wall-clock time
// (Unix nanoseconds), and the protocol above marks the stretches in which
// it waits for an answer the peer owes it; a stall watchdog reads them
// without locks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace orvesta::net {

struct ConnectOptions {
  // Bound on the whole connect (all addresses together); zero for none
  // beyond the context.
  Duration timeout = std::chrono::seconds(20);
  // TCP keep-alive: the first probe after `keepalive` without traffic,
  // then one every `keepalive_interval`; after `keepalive_count` probes
  // without an answer the connection ends ("connection timed out"). Data
  // that goes unacknowledged for as long ends it too (TCP_USER_TIMEOUT).
  // A dead peer or link is found 30 s + 9 x 10 s = 2 minutes after the
  // last traffic, even on a connection nobody writes to (an IMAP IDLE).
  // A zero `keepalive` turns all of this off.
  Duration keepalive = std::chrono::seconds(30);
  Duration keepalive_interval = std::chrono::seconds(10);
  int keepalive_count = 9;
};

// Ignores SIGPIPE for the whole process (idempotent). Writes also use
// MSG_NOSIGNAL; this covers code paths outside this layer.
void IgnoreSigpipe();

// The "host:port" text of an address; IPv6 literals in brackets.
std::string JoinHostPort(std::string_view host, uint16_t port);

// Current wall time in Unix nanoseconds (the stamps' clock).
int64_t WallNanos();

class Socket {
 public:
  // Resolves `host` and connects to each address in turn until one
  // answers, within the context and the options' time-out.
  static Result<std::shared_ptr<Socket>> Connect(const Context& ctx, std::string_view host,
                                                 uint16_t port, const ConnectOptions& opts = {});
  // Adopts a connected descriptor (made non-blocking here).
  explicit Socket(int fd, std::string peer = {});
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Reads at least one byte (up to n). EOF, closed, errno, time-out or the
  // context's error otherwise.
  Result<size_t> Read(const Context& ctx, char* buf, size_t n);
  // Writes all of `data`.
  Status Write(const Context& ctx, std::string_view data);

  // Raw non-blocking steps for the TLS layer: >0 bytes, 0 at EOF (read), -1
  // with errno set (EAGAIN when it would block). They stamp the times.
  long RawRead(char* buf, size_t n);
  long RawWrite(const char* buf, size_t n);
  // Waits until the socket is readable (or writable); the context's error,
  // a closed error after Abort, or a time-out at the I/O deadline.
  Status Wait(const Context& ctx, bool for_write);

  // A deadline for every wait (the TLS handshake uses it); none clears it.
  void SetIODeadline(std::optional<MonoTime> deadline) { io_deadline_ = deadline; }

  // Thread-safe: marks the socket aborted and shuts it down, so that every
  // blocked or later operation fails with a "closed" error.
  void Abort();
  bool Aborted() const { return aborted_.load(std::memory_order_acquire); }
  // Owner only: aborts and releases the descriptor.
  void Close();

  int64_t LastReadNanos() const { return last_read_.load(std::memory_order_relaxed); }
  int64_t LastWriteNanos() const { return last_write_.load(std::memory_order_relaxed); }
  // Thread-safe: the owner waits for an answer the peer owes it (a
  // command outstanding) or has stopped waiting. Marking is a stamp of the
  // time it began; calls need not pair up.
  void SetAwaiting(bool on);
  bool Awaiting() const { return awaiting_since_.load(std::memory_order_relaxed) != 0; }
  // How long the peer has been silent where it owes an answer: after a
  // write that no byte followed, now - lastWrite; while the owner awaits an
  // answer, now minus the latest of the wait's start, the latest read and
  // the latest write; zero otherwise (nothing is owed, as for an IMAP IDLE
  // that waits for news).
  Duration PendingFor(int64_t now_nanos) const;
  // Thread-safe: while on, PendingFor is zero whatever is owed, for a wait
  // bounded by its own longer limit that a stall cut must not end early.
  void SetStallExempt(bool on) { stall_exempt_.store(on, std::memory_order_relaxed); }

  const std::string& Peer() const { return peer_; }
  int Fd() const { return fd_; }

 private:
  Error IoErr(const char* op, int errnum) const;

  int fd_;
  int abort_fd_;
  std::string peer_;
  std::atomic<bool> aborted_{false};
  std::mutex close_mu_;
  std::optional<MonoTime> io_deadline_;
  std::atomic<int64_t> last_read_;
  std::atomic<int64_t> last_write_;
  std::atomic<int64_t> awaiting_since_{0};  // 0: not awaiting
  std::atomic<bool> stall_exempt_{false};
};

}  // namespace orvesta::net
