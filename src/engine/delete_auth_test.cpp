// The account-deletion confirmation on a fake clock: the token's life and
// single use, the lockout after wrong passwords, the device path, and
// that a changed system time moves neither.
#include "engine/delete_auth.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "config/accounts.h"
#include "engine/test_util.h"
#include "model/enums.h"
#include "model/errors.h"

namespace orvesta::engine {
namespace {

using namespace testing;

constexpr char kPassword[] = "right horse battery";

// Accounts "a" (with a stored IMAP password) and "nopw" (none stored).
struct DelRig {
  testutil::TempDir dir{"orvesta-delauth"};
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<MemoryLogger> log = std::make_shared<MemoryLogger>();
  std::shared_ptr<MemKeyring> keyring = std::make_shared<MemKeyring>();
  AccountDeps deps;
  deleteAuth auth;

  DelRig() {
    auto cfg = config::Load(dir.path());
    EXPECT_TRUE(cfg);
    deps.config = *cfg;
    deps.secrets = secrets::Store::New(dir.path(), {.keyring = keyring, .log = DiscardLogger()});
    deps.clock = clock;
    deps.log = log;
    auto a = Account("a");
    auto backend = deps.secrets->Put("a", "imap", kPassword);
    EXPECT_TRUE(backend);
    a.SecretBackend = *backend;
    EXPECT_TRUE(deps.config->Upsert(a));
    EXPECT_TRUE(deps.config->Upsert(Account("nopw")));
  }

  Result<model::DeleteAuth> authorize(const std::string& id, const std::string& pw) {
    return auth.AuthorizeDelete(deps, Context(), id, pw);
  }
  Status consume(const std::string& id, const std::string& token) { return auth.ConsumeDeleteToken(deps, id, token); }
};

// A keychain that cannot be reached.
class DeadKeyring final : public secrets::Keyring {
 public:
  Status Set(const std::string&, const std::string&, std::string_view) override { return Fail(NewErr("no bus")); }
  Result<std::string> Get(const std::string&, const std::string&) override { return Fail(NewErr("no bus")); }
  Status Delete(const std::string&, const std::string&) override { return Fail(NewErr("no bus")); }
};

std::string Code(const Error& e) { return model::AsMailError(e) ? model::AsMailError(e)->Code : "(none)"; }
std::string Msg(const Error& e) { return model::AsMailError(e) ? model::AsMailError(e)->Message : e.Message(); }

TEST(DeleteAuth, TokenIsUsedOnceBoundToItsAccountAndLivesSixtySecondsOnTheMonotonicClock) {
  DelRig rig;
  // The token's form.
  auto t = rig.authorize("a", kPassword);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Method, "password");
  EXPECT_EQ(t->Token.size(), 43u);
  EXPECT_EQ(t->Token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(t->ExpiresAt, rig.clock->Wall() + 60000);
  EXPECT_NE(rig.authorize("a", kPassword)->Token, t->Token);
  EXPECT_TRUE(rig.log->Has("engine: account delete authorized"));

  // Used twice: the second use fails.
  EXPECT_TRUE(rig.consume("a", t->Token));
  auto again = rig.consume("a", t->Token);
  ASSERT_FALSE(again);
  EXPECT_EQ(Code(again.error()), model::CodeAuthFailed);
  EXPECT_EQ(Msg(again.error()), "Confirm it's you first");
  EXPECT_EQ(model::AsMailError(again.error())->AccountID, "a");

  // Presented for another account: refused and used up.
  auto other = rig.authorize("a", kPassword);
  EXPECT_FALSE(rig.consume("nopw", other->Token));
  EXPECT_FALSE(rig.consume("a", other->Token));

  // Empty, unknown and truncated tokens.
  auto kept = rig.authorize("a", kPassword);
  EXPECT_FALSE(rig.consume("a", ""));
  EXPECT_FALSE(rig.consume("a", kept->Token.substr(0, 42)));
  EXPECT_FALSE(rig.consume("a", std::string(43, 'A')));
  EXPECT_TRUE(rig.consume("a", kept->Token));

  // The lifetime: wall-clock steps change nothing, 60 s of monotonic time
  // end it.
  struct Case {
    const char* name;
    std::function<void(FakeClock&)> move;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"59.999 s later", [](FakeClock& c) { c.Advance(59999ms); }, true},
      {"60 s later", [](FakeClock& c) { c.Advance(60s); }, false},
      {"wall clock one hour back", [](FakeClock& c) { c.SetWall(c.Wall() - 3600000); c.Advance(60s); }, false},
      {"wall clock one day ahead", [](FakeClock& c) { c.SetWall(c.Wall() + 86400000); }, true},
  };
  for (const auto& c : cases) {
    auto tok = rig.authorize("a", kPassword);
    ASSERT_TRUE(tok);
    c.move(*rig.clock);
    EXPECT_EQ(static_cast<bool>(rig.consume("a", tok->Token)), c.accepted) << c.name;
  }

  // The published expiry follows the wall clock at issue.
  rig.clock->SetWall(1000000);
  EXPECT_EQ(rig.authorize("a", kPassword)->ExpiresAt, 1060000);

  // A restart (a fresh confirmation state) forgets every token.
  auto before = rig.authorize("a", kPassword);
  deleteAuth restarted;
  EXPECT_FALSE(restarted.ConsumeDeleteToken(rig.deps, "a", before->Token));

  // Neither tokens nor passwords reach the log.
  for (const auto& r : rig.log->Records()) {
    for (const auto& a : r.attrs) {
      EXPECT_EQ(a.value.find(kPassword), std::string::npos) << r.msg;
      EXPECT_EQ(a.value.find(before->Token), std::string::npos) << r.msg;
    }
  }
}

TEST(DeleteAuth, FiveWrongPasswordsInFiveMinutesLockTheAccount) {
  // Each case: wrong attempts at the given offsets (seconds, monotonic),
  // then the right password at `at`; what that answers.
  struct Case {
    const char* name;
    std::vector<int> wrong;
    int at;
    const char* want;  // "" accepted, else the message
  };
  const std::vector<Case> cases = {
      {"four wrong, then right", {0, 1, 2, 3}, 4, ""},
      {"five wrong lock", {0, 1, 2, 3, 4}, 5, "Too many attempts, try again later"},
      {"still locked just before the oldest is 300 s old", {0, 1, 2, 3, 4}, 299, "Too many attempts, try again later"},
      {"unlocked when the oldest is 300 s old", {0, 1, 2, 3, 4}, 300, ""},
      {"spread over more than the window", {0, 100, 200, 300, 301}, 302, ""},
  };
  for (const auto& c : cases) {
    DelRig rig;
    int now = 0;
    for (int at : c.wrong) {
      rig.clock->Advance(std::chrono::seconds(at - now));
      now = at;
      auto r = rig.authorize("a", "wrong");
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(Code(r.error()), model::CodeAuthFailed) << c.name;
      EXPECT_EQ(Msg(r.error()), "Wrong password") << c.name;
    }
    rig.clock->Advance(std::chrono::seconds(c.at - now));
    auto r = rig.authorize("a", kPassword);
    if (*c.want == '\0') {
      EXPECT_TRUE(r) << c.name << ": " << Msg(r.error());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(Msg(r.error()), c.want) << c.name;
      EXPECT_EQ(Code(r.error()), model::CodeAuthFailed) << c.name;
      EXPECT_EQ(model::AsMailError(r.error())->AccountID, "a");
    }
  }
}

TEST(DeleteAuth, LockoutIgnoresRefusedAttemptsWallClockStepsAndOtherAccounts) {
  DelRig rig;
  auto b = Account("b");
  b.SecretBackend = *rig.deps.secrets->Put("b", "imap", "bee");
  ASSERT_TRUE(rig.deps.config->Upsert(b));
  for (int i = 0; i < 5; i++) EXPECT_EQ(Msg(rig.authorize("a", "wrong").error()), "Wrong password");
  // Another account is not locked.
  EXPECT_TRUE(rig.authorize("b", "bee"));
  // Refused attempts while locked do not extend the lock, and neither
  // wall-clock step ends or stretches it.
  rig.clock->Advance(200s);
  rig.clock->SetWall(rig.clock->Wall() + 3600000);
  EXPECT_EQ(Msg(rig.authorize("a", kPassword).error()), "Too many attempts, try again later");
  EXPECT_EQ(Msg(rig.authorize("a", "wrong").error()), "Too many attempts, try again later");
  rig.clock->SetWall(rig.clock->Wall() - 7200000);
  rig.clock->Advance(99s);
  EXPECT_EQ(Msg(rig.authorize("a", kPassword).error()), "Too many attempts, try again later");
  rig.clock->Advance(1s);
  EXPECT_TRUE(rig.authorize("a", kPassword));

  // A right password clears the count: four more wrong ones do not lock.
  for (int i = 0; i < 4; i++) (void)rig.authorize("a", "wrong");
  EXPECT_TRUE(rig.authorize("a", kPassword));
  for (int i = 0; i < 4; i++) (void)rig.authorize("a", "wrong");
  EXPECT_TRUE(rig.authorize("a", kPassword));
  EXPECT_TRUE(rig.log->Has("engine: wrong password to confirm account delete"));
}

TEST(DeleteAuth, ConcurrentWrongPasswordsAreCountedOneAfterTheOther) {
  DelRig rig;
  std::atomic<int> wrong{0}, locked{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; i++) {
    threads.emplace_back([&] {
      auto r = rig.authorize("a", "wrong");
      if (!r && Msg(r.error()) == "Wrong password") wrong++;
      if (!r && Msg(r.error()) == "Too many attempts, try again later") locked++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 5);
  EXPECT_EQ(locked.load(), 7);
}

TEST(DeleteAuth, RefusalsBeforeAnyToken) {
  DelRig rig;
  auto unknown = rig.authorize("ghost", kPassword);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(Code(unknown.error()), model::CodeNotFound);
  EXPECT_EQ(Msg(unknown.error()), "unknown account");
  EXPECT_EQ(model::AsMailError(unknown.error())->AccountID, "ghost");

  // No stored password (an XOAUTH2 account, say): the password path cannot
  // confirm, whatever is typed.
  auto nopw = rig.authorize("nopw", "anything");
  ASSERT_FALSE(nopw);
  EXPECT_EQ(Code(nopw.error()), model::CodeInvalidInput);
  EXPECT_EQ(model::AsMailError(nopw.error())->Field, "password");
  EXPECT_EQ(Msg(nopw.error()),
            "No password is saved in Orvesta for this account. Enter it in the account form and save, then delete "
            "the account.");
  // ... and such refusals are no wrong passwords.
  for (int i = 0; i < 6; i++) (void)rig.authorize("nopw", "anything");
  EXPECT_EQ(Code(rig.authorize("nopw", "anything").error()), model::CodeInvalidInput);

  // A credential store that fails otherwise reports its own error.
  rig.deps.secrets = secrets::Store::New(rig.dir.path(), {.keyring = std::make_shared<DeadKeyring>(), .log = DiscardLogger()});
  auto bad = rig.authorize("a", kPassword);
  ASSERT_FALSE(bad);
  EXPECT_EQ(Code(bad.error()), model::CodeKeyring) << Msg(bad.error());
  EXPECT_EQ(model::AsMailError(bad.error())->AccountID, "a");
}

TEST(DeleteAuth, DevicePath) {
  DelRig rig;
  // This platform's device layer: unavailable, so an empty password is
  // refused and a typed one is checked against the stored password.
  auto info = rig.auth.DeviceAuthInfo(rig.deps);
  EXPECT_FALSE(info.Available);
  EXPECT_EQ(info.Kind, "none");
  EXPECT_FALSE(info.Reason.empty());
  auto none = rig.authorize("a", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(Code(none.error()), model::CodeAuthUnavailable);
  EXPECT_EQ(Msg(none.error()), "Face ID, Touch ID or a device passcode is not available");
  EXPECT_EQ(model::AsMailError(none.error())->AccountID, "a");
  EXPECT_TRUE(rig.log->Has("engine: device authentication did not pass"));
  EXPECT_TRUE(rig.authorize("a", kPassword));

  // A platform that has it: the prompt's answers.
  std::string reason;
  Error answer;
  rig.deps.deviceAuthProbe = [] { return devauth::Info{.Available = true, .Kind = "", .Reason = ""}; };
  rig.deps.deviceAuth = [&](const Context&, std::string_view r) -> Status {
    reason = std::string(r);
    if (answer) return Fail(answer);
    return {};
  };
  EXPECT_EQ(rig.auth.DeviceAuthInfo(rig.deps).Kind, "none");
  auto ok = rig.authorize("a", "");
  ASSERT_TRUE(ok) << Msg(ok.error());
  EXPECT_EQ(ok->Method, "device");
  EXPECT_EQ(reason, "delete the account a@example.test from Orvesta");
  EXPECT_TRUE(rig.consume("a", ok->Token));

  auto typed = rig.authorize("a", kPassword);
  ASSERT_FALSE(typed);
  EXPECT_EQ(model::AsMailError(typed.error())->Field, "deviceAuth");

  auto own = model::NewError(model::CodeKeyring, "own");
  struct Case {
    Error answer;
    const char* code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {devauth::ErrDeviceAuthCancelled(), model::CodeCancelled, "cancelled"},
      {Prefix("prompt", devauth::ErrDeviceAuthUnavailable()), model::CodeTemporary,
       "Your device couldn't confirm it's you just now. Try again."},
      {NewErr("refused"), model::CodeAuthFailed, "Authentication failed"},
      {own, model::CodeKeyring, "own"},
  };
  for (const auto& c : cases) {
    answer = c.answer;
    auto r = rig.authorize("a", "");
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(Code(r.error()), c.code);
    EXPECT_EQ(Msg(r.error()), c.message);
    EXPECT_EQ(model::AsMailError(r.error())->AccountID, "a");
  }
  EXPECT_TRUE(model::AsMailError(own)->AccountID.empty()) << "the device layer's record was changed";

  // A cancelled context counts as cancelled whatever the layer says.
  answer = NewErr("interrupted");
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  auto r = rig.auth.AuthorizeDelete(rig.deps, ctx, "a", "");
  EXPECT_EQ(Code(r.error()), model::CodeCancelled);
}

}  // namespace
}  // namespace orvesta::engine
