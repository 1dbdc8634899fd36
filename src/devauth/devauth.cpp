#include "devauth/devauth.h"

namespace orvesta::devauth {

const Error& ErrDeviceAuthUnavailable() {
  static const Error e = NewSentinel("device authentication is not available");
  return e;
}

const Error& ErrDeviceAuthCancelled() {
  static const Error e = NewSentinel("device authentication cancelled");
  return e;
}

Info Probe() {
  return Info{
      .Available = false,
      .Kind = "none",
      .Reason = "device authentication is not supported on this platform",
  };
}

Status Authenticate(const Context& /*ctx*/, std::string_view /*reason*/) {
  // No platform facility: the answer does not depend on the context or the
  // reason, so even a cancelled caller learns that none is available.
  return Fail(ErrDeviceAuthUnavailable());
}

}  // namespace orvesta::devauth
