// TLS client sessions over a Socket with OpenSSL 3. The TLS engine reads
// and writes through a custom BIO over the socket's raw non-blocking calls,
// so the socket's read/write stamps (and a stall watchdog reading them) sit
// below TLS, and an Abort() of the socket unblocks any TLS operation.
//
// Verification is always on: TLS 1.2 or later, the system's trusted roots
// (OpenSSL's default paths, which honour SSL_CERT_FILE and SSL_CERT_DIR),
// and the server name checked against the certificate (as a host name, or
// as an IP address when it is an IP literal). There is no way to turn it off.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/socket.h"

namespace orvesta::net {

struct TlsConfig {
  // Host name or IP literal the certificate must match; required.
  std::string server_name;
  // Application protocols offered through ALPN, in preference order.
  std::vector<std::string> alpn;
  // Bound on the handshake; zero for none beyond the context.
  Duration handshake_timeout = std::chrono::seconds(20);
};

class TlsSession {
 public:
  // Runs the client handshake on `sock`. A failed handshake leaves the
  // socket open; the caller decides what to do with it.
  static Result<std::unique_ptr<TlsSession>> Handshake(const Context& ctx,
                                                       std::shared_ptr<Socket> sock,
                                                       const TlsConfig& cfg);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // As Socket::Read / Write; a read after Abort reports "closed", never a
  // TLS failure.
  Result<size_t> Read(const Context& ctx, char* buf, size_t n);
  Status Write(const Context& ctx, std::string_view data);

  // Sends close_notify without waiting for the peer's (best effort).
  void SendCloseNotify();

  std::string Version() const;
  std::string AlpnSelected() const;

  struct Impl;

 private:
  explicit TlsSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvesta::net
