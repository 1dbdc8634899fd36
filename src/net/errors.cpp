/*
 * Turns the network layer's typed errors into text, wraps them as Error values, and recognises
 * them by looking through an error's chain for a node of the right type and kind.
 */
#include "net/errors.h"

#include <cstring>

namespace orvesta::net {

std::string NetError::Message() const {
  switch (kind_) {
    case NetErrKind::Eof:
      return "EOF";
    case NetErrKind::Closed:
      return "use of closed network connection";
    case NetErrKind::Timeout:
      return op_ + ": i/o timeout";
    case NetErrKind::Resolve:
      return op_ + ": " + detail_;
    case NetErrKind::Limit:
      return op_ + ": " + detail_;
    case NetErrKind::Io:
      break;
  }
  std::string s = op_ + ": ";
  // A non-empty detail wins over the system's text for the errno. The number then stays readable
  // through Errno() but does not show in the message.
  s += detail_.empty() ? std::strerror(errno_) : detail_;
  return s;
}

std::string TlsError::Message() const { return "tls: " + detail_; }

Error NewNetErr(NetErrKind kind, std::string op, int errnum, std::string detail) {
  return Error(std::make_shared<NetError>(kind, std::move(op), errnum, std::move(detail)));
}
Error EofErr() { return NewNetErr(NetErrKind::Eof, "read"); }
Error ClosedErr() { return NewNetErr(NetErrKind::Closed, "use"); }
Error NewTlsErr(std::string detail, long verify_result) {
  return Error(std::make_shared<TlsError>(std::move(detail), verify_result));
}

namespace {
bool HasKind(const Error& e, NetErrKind k) {
  return e.Walk([k](const std::shared_ptr<ErrorNode>& n) {
    auto ne = std::dynamic_pointer_cast<NetError>(n);
    return ne && ne->Kind() == k;
  });
}
}  // namespace

bool IsEOF(const Error& e) { return HasKind(e, NetErrKind::Eof); }
bool IsClosed(const Error& e) { return HasKind(e, NetErrKind::Closed); }
bool IsNetwork(const Error& e) {
  return e.Walk([](const std::shared_ptr<ErrorNode>& n) {
    auto ne = std::dynamic_pointer_cast<NetError>(n);
    // Limit is left out because it reports a cap the caller set, not trouble on the link: the same
    // line can be read again with a larger cap. Eof and Closed do count.
    return ne && ne->Kind() != NetErrKind::Limit;
  });
}
bool IsTLS(const Error& e) { return static_cast<bool>(e.Find<TlsError>()); }

}  // namespace orvesta::net
