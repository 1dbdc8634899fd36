// The engine's lifecycle and shared helpers against the Dovecot and SMTP
// test servers.
#include "engine/engine.h"

#include "engine/engine_rig.h"
#include "gtest/gtest.h"
#include "model/errors.h"

namespace orvesta::engine {
namespace {

using namespace testing;
namespace fx = orvesta::fixtures;

std::string Code(const Error& e) { return model::AsMailError(e) ? model::AsMailError(e)->Code : "?"; }
std::string Msg(const Error& e) { return model::AsMailError(e) ? model::AsMailError(e)->Message : e.Message(); }

TEST(EngineLifecycle, StartConnectsEnabledAccountsAndStopEmptiesTheRegistry) {
  EngineRig rig;
  auto on = rig.addAccount(fx::NewUser("eng"));
  auto off = rig.addAccount(fx::NewUser("eng"), false);
  auto inbox = rig.startAndWaitInbox(on.ID);
  ASSERT_TRUE(inbox);
  auto& e = rig.engine();
  EXPECT_TRUE(e.session(on.ID));
  EXPECT_FALSE(e.session(off.ID));
  EXPECT_TRUE(e.Start(Context()));  // a second start does nothing
  EXPECT_EQ(e.allSessions().size(), 1u);

  auto dis = e.requireSession(off.ID);
  ASSERT_FALSE(dis);
  EXPECT_EQ(Code(dis.error()), "offline");
  EXPECT_EQ(Msg(dis.error()), "the account is disabled");
  EXPECT_EQ(model::AsMailError(dis.error())->AccountID, off.ID);
  auto unknown = e.requireSession("nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(Code(unknown.error()), "notFound");
  EXPECT_EQ(Msg(unknown.error()), "unknown account");

  e.Stop();
  e.Stop();
  EXPECT_TRUE(e.allSessions().empty());
  auto gone = e.requireSession(on.ID);
  ASSERT_FALSE(gone);
  EXPECT_EQ(Msg(gone.error()), "the account is not connected");
  EXPECT_TRUE(e.Start(Context()));  // after Stop nothing starts
  EXPECT_TRUE(e.allSessions().empty());
}

TEST(EngineHelpers, PartURLEncodesEveryParameter) {
  EXPECT_EQ(partURL("a1", 7, 42, "2.1"), "/api/mail/part?account=a1&folder=7&part=2.1&uid=42");
  EXPECT_EQ(partURL("a b/c", 1, 4294967295u, "1&x=2"),
            "/api/mail/part?account=a+b%2Fc&folder=1&part=1%26x%3D2&uid=4294967295");
}

}  // namespace
}  // namespace orvesta::engine
