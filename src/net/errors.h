// Typed errors of the network layer, so that callers can tell the end of
// the stream, a connection closed by this side, an operating-system or
// time-out failure, a failed name lookup, a size cap and a TLS failure apart.
#pragma once

#include <string>

#include "base/error.h"

namespace orvesta::net {

enum class NetErrKind {
  Eof,      // the peer ended the stream
  Closed,   // this side closed or aborted the connection
  Io,       // an operating-system error (errno)
  Timeout,  // an I/O or connect deadline passed
  Resolve,  // the name lookup failed
  Limit,    // a read cap (line length, read size) was exceeded
};

class NetError : public ErrorNode {
 public:
  NetError(NetErrKind kind, std::string op, int errnum = 0, std::string detail = {})
      : kind_(kind), op_(std::move(op)), errno_(errnum), detail_(std::move(detail)) {}
  // "EOF", "use of closed network connection", "read 1.2.3.4:993: connection
  // reset by peer", "dial 1.2.3.4:993: i/o timeout", "lookup host: ...".
  std::string Message() const override;
  NetErrKind Kind() const { return kind_; }
  int Errno() const { return errno_; }
  const std::string& Op() const { return op_; }

 private:
  NetErrKind kind_;
  std::string op_;
  int errno_;
  std::string detail_;
};

// A TLS failure: handshake, certificate verification, alert, bad record.
class TlsError : public ErrorNode {
 public:
  TlsError(std::string detail, long verify_result = 0)
      : detail_(std::move(detail)), verify_(verify_result) {}
  // "tls: " + detail; verification failures read
  // "tls: failed to verify certificate: x509: <reason>".
  std::string Message() const override;
  // The X509_V_* verification result (0 when verification was not at fault).
  long VerifyResult() const { return verify_; }
  bool IsVerifyFailure() const { return verify_ != 0; }

 private:
  std::string detail_;
  long verify_;
};

Error NewNetErr(NetErrKind kind, std::string op, int errnum = 0, std::string detail = {});
Error EofErr();
Error ClosedErr();
Error NewTlsErr(std::string detail, long verify_result = 0);

bool IsEOF(const Error& e);
bool IsClosed(const Error& e);
// A NetError of any kind but Limit in the chain.
bool IsNetwork(const Error& e);
bool IsTLS(const Error& e);

}  // namespace orvesta::net
