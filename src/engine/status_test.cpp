// Account status and reconnect back-off of a session, on a fake clock and
// without a server.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "engine/test_util.h"
#include "model/enums.h"
#include "secrets/secrets.h"

namespace orvesta::engine {
namespace {

using namespace testing;

// The default text serves the tests that check codes, states or delays and not the message.
Error Code(const char* code, const char* msg = "boom") { return model::NewError(code, msg); }

// An error that holds no MailError falls back to its own text, so plain errors can be compared
// too.
std::string Message(const Error& e) {
  auto me = model::AsMailError(e);
  return me ? me->Message : e.Message();
}
// Gives an empty string when there is no MailError, so a wrong error fails the comparison instead
// of dereferencing null.
std::string CodeOf(const Error& e) {
  auto me = model::AsMailError(e);
  return me ? me->Code : "";
}

// Each pass fails once more, so backoff is called with 0, 1, 2 and so on; the base doubles up to
// 256 s and then stays at 300 s.
TEST(Status, BackoffCycleWithJitterAndGateTexts) {
  Rig rig;
  auto s = rig.session(Account("a1"));
  Duration bases[] = {2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s, 300s};
  for (Duration base : bases) {
    SCOPED_TRACE(base.count());
    Error e = s->fail(Code(model::CodeNetwork, "connection refused"));
    EXPECT_EQ(model::AsMailError(e)->AccountID, "a1");
    auto st = s->snapshot();
    EXPECT_EQ(st.State, model::StateOffline);
    EXPECT_EQ(st.Error, "connection refused");
    EXPECT_EQ(st.ErrorCode, model::CodeNetwork);
    // The fake clock does not move between fail and here, so the difference is exactly the delay
    // in whole milliseconds.
    int64_t wait = st.NextRetryAt - rig.clock->Wall();
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(base).count();
    // Jitter may take the delay a fifth either way: a base of 2 s must give at least 1600 ms and
    // less than 2400 ms.
    EXPECT_GE(wait, ms * 8 / 10);
    EXPECT_LT(wait, ms * 12 / 10);
    Error g = s->gate();
    EXPECT_EQ(CodeOf(g), model::CodeOffline);
    EXPECT_TRUE(model::AsMailError(g)->Retryable);
    EXPECT_EQ(model::AsMailError(g)->AccountID, "a1");
    EXPECT_EQ(Message(g), retryText(std::chrono::milliseconds(wait)));
    // The gate opens once the delay has passed.
    rig.clock->Advance(std::chrono::milliseconds(wait + 1));
    // The extra millisecond makes up for the fraction that toMs cuts off; without it the clock
    // could stop just short of nextDial_ and the gate would still refuse.
    EXPECT_FALSE(s->gate());
  }
  // Coming online resets the count: the next failure waits about 2 s again.
  EXPECT_TRUE(s->online({"IDLE"}));  // came up
  // online has set attempt_ to 0, so this failure takes the first delay again and not another 300
  // s.
  s->fail(Code(model::CodeNetwork));
  int64_t wait = s->snapshot().NextRetryAt - rig.clock->Wall();
  EXPECT_GE(wait, 1600);
  EXPECT_LT(wait, 2400);
}

TEST(Status, GateTextsFollowTheMonotonicClock) {
  Rig rig;
  // A fixed delay without jitter makes the texts below exact.
  rig.env.backoff = [](int) { return Duration(62s); };
  auto s = rig.session(Account("a1"));
  s->fail(Code(model::CodeNetwork));
  rig.clock->Advance(400ms);
  // 62 s less 0.4 s leaves 61.6 s, which the text rounds to the nearest second, 62.
  EXPECT_EQ(Message(s->gate()), "offline, retrying in 1m2s");  // 61.6 s left
  rig.clock->Advance(61s);
  EXPECT_EQ(Message(s->gate()), "offline, retrying in 1s");  // 0.6 s left
  rig.clock->Advance(200ms);
  EXPECT_EQ(Message(s->gate()), "offline, retrying shortly");  // 0.4 s left
  // A wall clock set back an hour (or forward) changes nothing.
  rig.clock->SetWall(rig.clock->Wall() - 3600'000);
  // gate compares nextDial_ with Mono alone, so the 0.4 s left stay the same whatever the wall
  // clock shows.
  EXPECT_EQ(Message(s->gate()), "offline, retrying shortly");
  rig.clock->SetWall(rig.clock->Wall() + 7200'000);
  EXPECT_EQ(Message(s->gate()), "offline, retrying shortly");
  rig.clock->Advance(400ms);
  // The advances now add up to 0.4 + 61 + 0.2 + 0.4 = 62 s, exactly the delay. gate refuses while
  // now is before nextDial_, so it opens at the very moment they are equal.
  EXPECT_FALSE(s->gate());
  // The next retry time is published as wall now plus the monotonic delay.
  s->fail(Code(model::CodeNetwork));
  // The wall clock is an hour ahead by now, and the published time follows it, since fail adds the
  // delay to the current wall time.
  EXPECT_EQ(s->snapshot().NextRetryAt, rig.clock->Wall() + 62'000);
}

// Network, offline and temporary errors count as connection trouble and give the offline state;
// the other codes that are retried give the error state. A failed login schedules nothing.
TEST(Status, FailureCodesAndStates) {
  struct Case {
    const char* code;
    const char* state;
    bool retry;  // a next attempt is scheduled
  } cases[] = {
      {model::CodeNetwork, model::StateOffline, true},   {model::CodeOffline, model::StateOffline, true},
      {model::CodeTemporary, model::StateOffline, true}, {model::CodeTLS, model::StateError, true},
      {model::CodeInternal, model::StateError, true},    {model::CodeKeyring, model::StateError, true},
      {model::CodeAuthFailed, model::StateAuthFailed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Rig rig;
    auto s = rig.session(Account("a1"));
    s->online({"IDLE"});
    // Starting online with IDLE active lets the failed login show that it clears the flag.
    s->setIdleActive(true);
    s->fail(Code(c.code, "the reason"));
    auto st = s->snapshot();
    EXPECT_EQ(st.State, c.state);
    EXPECT_EQ(st.Error, "the reason");
    EXPECT_EQ(st.ErrorCode, c.code);
    EXPECT_EQ(st.NextRetryAt != 0, c.retry);
    if (!c.retry) {
      EXPECT_FALSE(st.IdleActive);
      // Every attempt is refused with the login's own message, also later.
      rig.clock->Advance(1h);
      // gate looks at authFailed_ before nextDial_, so an hour, longer than the longest back-off,
      // opens nothing.
      Error g = s->gate();
      EXPECT_EQ(CodeOf(g), model::CodeAuthFailed);
      EXPECT_EQ(Message(g), "the reason");
      EXPECT_FALSE(model::AsMailError(g)->Retryable);
    }
  }
}

TEST(Status, CancelledAttemptsAndStoppedSessionsRecordNothing) {
  Rig rig;
  auto s = rig.session(Account("a1"));
  s->fail(Code(model::CodeNetwork));
  auto before = s->snapshot();
  size_t events = rig.statuses().size();
  // fail still returns the classified error, but leaves before update, so neither attempt_ nor
  // nextDial_ changes.
  Error e = s->fail(Canceled());
  EXPECT_EQ(CodeOf(e), model::CodeCancelled);
  EXPECT_TRUE(statusEqual(before, s->snapshot()));
  EXPECT_EQ(rig.statuses().size(), events);
  // The count did not move: the next failure still waits about 4 s.
  s->fail(Code(model::CodeNetwork));
  int64_t wait = s->snapshot().NextRetryAt - rig.clock->Wall();
  // One failure was counted before, so the base is 4 s; had the cancelled attempt counted too, it
  // would be 8 s and the wait at least 6400 ms.
  EXPECT_GE(wait, 3200);
  EXPECT_LT(wait, 4800);

  auto stopped = rig.session(Account("a2"));
  stopped->Stop();
  auto st = stopped->snapshot();
  // The session's context is done after Stop, which makes fail return early and gate answer before
  // it looks at any back-off.
  stopped->fail(Code(model::CodeNetwork));
  EXPECT_TRUE(statusEqual(st, stopped->snapshot()));
  Error g = stopped->gate();
  EXPECT_EQ(CodeOf(g), model::CodeOffline);
  EXPECT_EQ(Message(g), "the account is not running");
}

TEST(Status, PublishesOnlyChangesUnlessForced) {
  Rig rig;
  auto s = rig.session(Account("a1"));
  // setSyncing moves to syncing from online alone, so the edit leaves the status equal and update
  // publishes nothing.
  s->setSyncing(true);  // offline: nothing changes
  s->setIdleActive(false);
  EXPECT_TRUE(rig.statuses().empty());
  s->online({"IDLE", "MOVE"});
  s->online({"IDLE", "MOVE"});
  ASSERT_EQ(rig.statuses().size(), 1u);
  // The state stays online, but a different capability list is a change of the status and goes
  // out.
  s->online({"MOVE"});
  EXPECT_EQ(rig.statuses().size(), 2u);
  s->setSyncing(true);
  s->setSyncing(true);
  EXPECT_EQ(rig.statuses().back().State, model::StateSyncing);
  s->setSyncing(false);
  EXPECT_EQ(rig.statuses().back().State, model::StateOnline);
  EXPECT_EQ(rig.statuses().size(), 4u);
  // force skips the comparison, so even an empty edit publishes the current status.
  s->update(true, [] {});
  EXPECT_EQ(rig.statuses().size(), 5u);
  EXPECT_EQ(rig.statuses().back().AccountID, "a1");
  EXPECT_EQ(rig.statuses().back().Capabilities, std::vector<std::string>{"MOVE"});
}

TEST(Status, ClearAuthReopensTheGate) {
  Rig rig;
  auto s = rig.session(Account("a1"));
  s->fail(Code(model::CodeAuthFailed, "bad password"));
  s->clearAuth();
  auto st = s->snapshot();
  EXPECT_EQ(st.State, model::StateConnecting);
  EXPECT_EQ(st.Error, "");
  EXPECT_EQ(st.ErrorCode, "");
  EXPECT_EQ(st.NextRetryAt, 0);
  // clearAuth drops both authFailed_ and nextDial_; either one left set could keep the gate shut.
  EXPECT_FALSE(s->gate());  // at once, without waiting
  // The gate repeats the failed login's own message.
  s->fail(Code(model::CodeAuthFailed, "bad password"));
  EXPECT_EQ(Message(s->gate()), "bad password");
}

TEST(Status, MarkUpBringsTheAccountOnlineOnceAndNeverAfterAFailedLogin) {
  Rig rig;
  auto s = rig.session(Account("a1"));
  s->fail(Code(model::CodeNetwork));
  s->markUp(imapx::CapSet({"IMAP4REV1", "IDLE", "UIDPLUS", "MOVE"}));
  auto st = s->snapshot();
  EXPECT_EQ(st.State, model::StateOnline);
  EXPECT_EQ(st.NextRetryAt, 0);
  EXPECT_EQ(st.Capabilities, (std::vector<std::string>{"IDLE", "MOVE", "UIDPLUS"}));
  std::vector<std::string> keys;
  for (const auto& j : s->jobs().waiting()) keys.push_back(j.key + "@" + std::to_string(j.prio));
  // Coming up from offline makes online return true, and markUp then queues the reconnect jobs,
  // shown here as key@priority.
  EXPECT_EQ(keys, (std::vector<std::string>{"ops@0", "sync:INBOX@1", "folders@2"}));
  // Emptying the queue first means that a job found below could come only from the second markUp.
  while (s->jobs().pop()) {
  }
  s->markUp(imapx::CapSet({"IDLE"}));  // already online: nothing
  EXPECT_TRUE(s->jobs().waiting().empty());
  // markUp returns before online when the account is up, so the shorter list does not replace the
  // three capabilities.
  EXPECT_EQ(s->snapshot().Capabilities.size(), 3u);

  auto a = rig.session(Account("a2"));
  a->fail(Code(model::CodeAuthFailed));
  a->markUp(imapx::CapSet({"IDLE"}));
  // The check of authFailed_ in markUp is what holds this: online itself would move a failed login
  // to online.
  EXPECT_EQ(a->snapshot().State, model::StateAuthFailed);
  EXPECT_TRUE(a->jobs().waiting().empty());
}

// The missing password is recognised through its wrapping and becomes a failed login, which stops
// the retries. An error that is already a MailError keeps its code and text, and the rest are
// wrapped as keyring errors.
TEST(Status, SecretFailures) {
  struct Case {
    const char* name;
    Error err;
    const char* code;
    const char* state;
    std::string message;
  } cases[] = {
      {"no password", Prefix("secrets: get", secrets::ErrSecretNotFound()), model::CodeAuthFailed,
       model::StateAuthFailed, kNoPasswordText},
      {"a MailError", model::NewError(model::CodeInternal, "cannot read the local secrets file: x"),
       model::CodeInternal, model::StateError, "cannot read the local secrets file: x"},
      {"anything else", NewErr("dbus timeout"), model::CodeKeyring, model::StateError,
       "cannot read the password from the keychain: dbus timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto s = rig.session(Account("a1"));
    Error e = s->secretFailure(c.err);
    EXPECT_EQ(CodeOf(e), c.code);
    EXPECT_EQ(Message(e), c.message);
    EXPECT_EQ(s->snapshot().State, c.state);
    EXPECT_EQ(s->snapshot().Error, c.message);
  }
}

TEST(Status, ErrOfStampsACopy) {
  Rig rig;
  auto s = rig.session(Account("a1"));
  EXPECT_FALSE(s->errOf(Error()));
  Error orig = model::NewError(model::CodeNotFound, "gone");
  Error e = s->errOf(orig);
  EXPECT_EQ(model::AsMailError(e)->AccountID, "a1");
  EXPECT_EQ(model::AsMailError(orig)->AccountID, "");  // the shared record is untouched
  auto other = model::NewError(model::CodeNotFound, "gone");
  model::AsMailError(other)->AccountID = "b";
  // An account id that is already set is kept; errOf fills in an empty one only.
  EXPECT_EQ(model::AsMailError(s->errOf(other))->AccountID, "b");
  EXPECT_EQ(CodeOf(s->errOf(NewErr("odd"))), model::CodeInternal);
}

TEST(Status, PendingCountFromTheStore) {
  Rig rig;
  auto s = rig.session(Account("a1"));
  EXPECT_EQ(s->refreshPending(Context()), 0);
  auto [c, cancel] = WithCancel(Context());
  cancel();
  s->update(false, [] {});
  // A failed read returns before update, so the count in the status stays as the last good read
  // left it.
  EXPECT_EQ(s->refreshPending(c), -1);  // the store failing leaves the count alone
  EXPECT_EQ(s->snapshot().PendingOps, 0);
}

// Passes events on; the first account status runs a hook before it goes on.
class HoldFirstStatus final : public model::Emitter {
 public:
  explicit HoldFirstStatus(std::shared_ptr<model::Emitter> next) : next_(std::move(next)) {}
  // Runs on the thread that is emitting. The session lock is not held there, so the hook may call
  // into the session.
  std::function<void()> hook;
  void Emit(std::string_view name, const model::Payload& p) override {
    // The flag is set before the hook runs, so a status emitted meanwhile passes straight through.
    // Other events do not use up the one hold.
    if (name == model::EvAccountStatus && !held_.exchange(true) && hook) hook();
    next_->Emit(name, p);
  }

 private:
  std::shared_ptr<model::Emitter> next_;
  // Atomic because statuses may be emitted from different threads.
  std::atomic<bool> held_{false};
};

// Two threads refresh the pending count: the first one's status is held up
// on its way out until the second thread, which read a newer count, has
// returned. The statuses go out in the order they were made, the newest
// last, so the interface ends with the count the store holds.
TEST(Status, ConcurrentUpdatesPublishTheLastStateLast) {
  Rig rig;
  auto hold = std::make_shared<HoldFirstStatus>(rig.events);
  rig.env.emitter = hold;
  auto s = rig.session(Account("a1"));
  ASSERT_TRUE(rig.store->UpsertFolders(Context(), "a1", {{"INBOX", "/", model::RoleInbox, true, ""}}));
  const int64_t inbox = rig.store->FolderByName(Context(), "a1", "INBOX")->ID;
  std::vector<store::SummaryRow> rows(5);
  for (uint32_t i = 0; i < rows.size(); i++) rows[i].UID = i + 1;
  ASSERT_TRUE(rig.store->UpsertSummaries(Context(), inbox, rows, false));
  auto queue = [&](std::vector<uint32_t> uids) {
    std::vector<model::MessageRef> refs;
    for (uint32_t u : uids) refs.push_back({"a1", inbox, u});
    ASSERT_TRUE(rig.store->EnqueueFlagOp(Context(), refs, "\\Seen", true, model::ActionSeen));
  };
  queue({1, 2, 3});
  hold->hook = [&] {
    std::thread second([&] {
      queue({4, 5});
      // This thread queues its status, finds publishing_ set and returns without sending, so the
      // join below ends. Were it to send by itself, 5 would go out before the held 3.
      EXPECT_EQ(s->refreshPending(Context()), 5);
    });
    second.join();
  };
  // The call returns its own read, 3, although the status already holds 5 by then; the first
  // thread sends both on its way out.
  EXPECT_EQ(s->refreshPending(Context()), 3);
  auto published = rig.statuses();
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].PendingOps, 3);
  EXPECT_EQ(published[1].PendingOps, 5);
  EXPECT_EQ(s->snapshot().PendingOps, 5);
}

}  // namespace
}  // namespace orvesta::engine
