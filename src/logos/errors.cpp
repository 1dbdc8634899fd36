// The component's errors and the rule that tells a passing failure from a
// definitive one.
#include <fmt/format.h>

#include "logos/internal.h"

namespace orvesta::logos {

// Each sentinel is a function-local static, built on first use and returned by reference, so all
// callers test against one object; isTransient sorts these, DNS errors and HTTP status errors into
// passing and definitive.
const Error& ErrOnlyHTTPS() {
  static const Error e = NewSentinel("logos: only https is fetched");
  return e;
}
const Error& ErrBodyTooLarge() {
  static const Error e = NewSentinel("logos: body too large");
  return e;
}
const Error& ErrUnexpectedStatus() {
  static const Error e = NewSentinel("logos: unexpected status");
  return e;
}
const Error& ErrNotPublic() {
  static const Error e = NewSentinel("logos: address is not publicly routable");
  return e;
}

std::string statusError::Message() const { return fmt::format("{} {}", ErrUnexpectedStatus().Message(), code_); }

Error newStatusError(int code) { return Error(std::make_shared<statusError>(code)); }

Error notPublicError(const IPAddress& ip) {
  return Annotate(ErrNotPublic().Message() + ": " + ip.ToString(), ErrNotPublic());
}

// The order matters for wrapped errors: a cancelled or expired context counts as passing before
// other causes are looked at. Status 503 is passing, 404 definitive, and an error that matches no
// test is passing.
bool isTransient(const Error& err) {
  if (!err) return false;
  if (err.Is(Canceled()) || err.Is(DeadlineExceeded())) return true;
  if (auto dns = err.Find<DNSError>()) return !dns->NotFound();
  if (auto st = err.Find<statusError>()) return st->code() >= 500;
  if (err.Is(ErrBodyTooLarge()) || err.Is(ErrOnlyHTTPS())) return false;
  return true;
}

}  // namespace orvesta::logos
