/*
 * Checks that the device layer's answer stays fixed, over repeated probes and whether or not the
 * context is cancelled.
 */
#include "devauth/devauth.h"

#include <gtest/gtest.h>

namespace orvesta::devauth {
namespace {

TEST(DevAuth, ProbeReportsUnavailableEveryTime) {
  for (int i = 0; i < 2; ++i) {
    Info info = Probe();
    EXPECT_FALSE(info.Available);
    EXPECT_EQ(info.Kind, "none");
    EXPECT_EQ(info.Reason, "device authentication is not supported on this platform");
  }
}

TEST(DevAuth, AuthenticateFailsAsUnavailableByIdentity) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status live = Authenticate(ctx, "delete the account a@example.com from Orvesta");
  cancel();
  // The context is cancelled by now and the reason is empty, yet the error must stay the
  // unavailable one and not become Canceled().
  Status cancelled = Authenticate(ctx, "");
  for (const Status& st : {live, cancelled}) {
    // Asserted, not expected, because the lines below read error(), which needs a failed Status.
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrDeviceAuthUnavailable()));
    EXPECT_FALSE(st.error().Is(ErrDeviceAuthCancelled()));
    EXPECT_FALSE(st.error().Is(Canceled()));
    EXPECT_EQ(st.error().Message(), "device authentication is not available");
  }
  // A wrapped error is still recognised.
  EXPECT_TRUE(Prefix("engine: confirm", live.error()).Is(ErrDeviceAuthUnavailable()));
}

}  // namespace
}  // namespace orvesta::devauth
