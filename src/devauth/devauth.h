// Device authentication: asks the platform to confirm the user before a
// destructive action (the engine's account deletion). On this platform no
// such facility exists: Probe says so, and Authenticate always fails with
// ErrDeviceAuthUnavailable, so callers fall back to the account's password.
// Callers compare the error of Authenticate by identity.
//
// Depends on base only.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace orvesta::devauth {

struct Info {
  bool Available = false;
  std::string Kind;    // the method's name; "none" when there is none
  std::string Reason;  // why it is not available; empty when it is
};

// "device authentication is not available": the platform has no device
// authentication, or could not use it just now.
const Error& ErrDeviceAuthUnavailable();
// "device authentication cancelled": the user dismissed the platform prompt.
const Error& ErrDeviceAuthCancelled();

// The same answer on every call.
Info Probe();

// Confirms the user with the platform's prompt, showing `reason`. No error
// means confirmed. Here it returns ErrDeviceAuthUnavailable at once.
Status Authenticate(const Context& ctx, std::string_view reason);

}  // namespace orvesta::devauth
