// A buffered, protocol-neutral connection: a Socket, optionally a TLS
// session over it, a read buffer with line and exact-count reads (both
// capped), the STARTTLS upgrade and the stall watchdog. The IMAP and SMTP
// clients build on it.
//
// One thread owns a Conn and does all its I/O; any thread may Abort() it.
//
// The net component owns sockets, TLS, the stall watchdog and the typed
// network errors; it may call base only, and knows no mail protocol.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/socket.h"
#include "net/tls.h"
#include "net/watchdog.h"

namespace orvesta::net {

class Conn {
 public:
  // Connects in plain text.
  static Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view host, uint16_t port,
                                            const ConnectOptions& opts = {});
  // Connects and runs the TLS handshake (implicit TLS).
  static Result<std::unique_ptr<Conn>> DialTLS(const Context& ctx, std::string_view host, uint16_t port,
                                               const TlsConfig& tls, const ConnectOptions& opts = {});

  explicit Conn(std::shared_ptr<Socket> sock);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Upgrades the plain connection to TLS. Refused when bytes from the
  // peer are already buffered (they were sent before the switch and could
  // have been injected), or when TLS is already on. A failure leaves the
  // connection unusable for TLS; the caller closes it.
  Status StartTLS(const Context& ctx, const TlsConfig& tls);
  bool IsTLS() const { return tls_ != nullptr; }
  const TlsSession* Tls() const { return tls_.get(); }

  // Starts the stall watchdog over this connection's socket.
  void StartWatchdog(Duration stall = std::chrono::seconds(90), Duration interval = std::chrono::seconds(5));
  const StallWatchdog* Watchdog() const { return watchdog_.get(); }

  // Reads one line up to and including its LF. The view stays valid until
  // the next read. A line longer than `max` bytes (line end included) fails
  // with a Limit error. On any failure no byte is consumed.
  Result<std::string_view> ReadLine(const Context& ctx, size_t max);
  // Appends exactly `n` bytes to `out`. On failure `out` holds the bytes
  // read so far (the caller may resume with the rest).
  Status ReadFull(const Context& ctx, size_t n, std::string& out);
  // Reads whatever is available (at least one byte), buffer first.
  Result<size_t> ReadSome(const Context& ctx, char* buf, size_t n);
  // Bytes received and not yet consumed.
  size_t Buffered() const { return buf_.size() - pos_; }

  Status Write(const Context& ctx, std::string_view data);

  // Thread-safe: every blocked and later operation fails with "closed".
  void Abort() { sock_->Abort(); }
  bool Aborted() const { return sock_->Aborted(); }
  // Owner only: sends a TLS close_notify when `graceful`, then closes.
  void Close(bool graceful = false);

  const std::shared_ptr<Socket>& Sock() const { return sock_; }

 private:
  Result<size_t> Fill(const Context& ctx);
  void Compact();

  std::shared_ptr<Socket> sock_;
  std::unique_ptr<TlsSession> tls_;
  std::unique_ptr<StallWatchdog> watchdog_;
  std::string buf_;
  size_t pos_ = 0;
  size_t scanned_ = 0;  // bytes after pos_ known to hold no LF
};

}  // namespace orvesta::net
