// The composer's construction, its task bookkeeping and the helpers the
// send, autosave and recovery steps share.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "compose/compose.h"
#include "compose/test_util.h"
#include "store/store.h"

namespace orvesta::compose {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(Composer, DefaultsForLogEmitAndClock) {
  auto c = Composer::New(Deps{});
  ASSERT_TRUE(c->deps().Log);
  EXPECT_FALSE(c->deps().Log->Enabled(LogLevel::Error));
  ASSERT_TRUE(c->deps().Emit);
  c->progress("s1", "r1", "a1", model::SendQueued, "");  // goes nowhere
  ASSERT_TRUE(c->deps().Now);
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_LT(std::llabs(c->deps().Now->Wall() - now), 60'000);
  // The other fields stay absent.
  EXPECT_FALSE(c->deps().Store);
  EXPECT_FALSE(c->deps().Account);
  EXPECT_FALSE(c->deps().OpenPart);
  EXPECT_FALSE(c->account("a1"));
  // Wait on a composer that never sent returns at once.
  c->Wait();
  EXPECT_TRUE(c->WaitUntil(MonoClock::now()));
}

TEST(Composer, ProgressCarriesTheRequest) {
  std::vector<model::SendProgress> got;
  Deps d;
  d.Emit = [&](const model::SendProgress& p) { got.push_back(p); };
  auto c = Composer::New(std::move(d));
  c->progress("s1", "r1", "a1", model::SendFailed, "no route", model::CodeNetwork);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (model::SendProgress{"s1", "r1", "a1", "failed", "no route", "network"}));
}

// BackgroundWork is called once before each task starts and its release
// once the task has ended; Wait waits for the running tasks.
TEST(Composer, TasksAreCountedAndReleased) {
  std::atomic<int> taken{0}, released{0};
  Deps d;
  d.BackgroundWork = [&]() -> std::function<void()> {
    ++taken;
    return [&] { ++released; };
  };
  auto c = Composer::New(std::move(d));
  Signal go;
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c->startTask([&] {
      EXPECT_TRUE(go.Receive(Context()).value_or(false));
      go.Notify();  // pass the signal on to the next task
      ++ran;
    }));
  }
  EXPECT_EQ(taken.load(), 3);
  EXPECT_FALSE(c->WaitUntil(MonoClock::now() + 20ms));
  EXPECT_EQ(released.load(), 0);
  go.Notify();
  c->Wait();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(released.load(), 3);

  // A hook that returns no release function, and a task that throws.
  auto logger = std::make_shared<MemoryLogger>();
  Deps d2;
  d2.Log = logger;
  d2.BackgroundWork = [] { return std::function<void()>(); };
  auto c2 = Composer::New(std::move(d2));
  ASSERT_TRUE(c2->startTask([] { throw std::runtime_error("boom"); }));
  c2->Wait();
  EXPECT_TRUE(logger->Has("send failed"));
}

TEST(Composer, RoleMailboxes) {
  testutil::TempDir dir;
  auto st = store::Store::Open(dir.file("cache.db"));
  ASSERT_TRUE(st) << st.error().Message();
  auto s = *st;
  ASSERT_TRUE(s->UpsertFolders(Context(), "a1",
                               {{"INBOX", "/", model::RoleInbox, true, ""},
                                {"Sent Items", "/", model::RoleSent, true, ""},
                                {"Drafts", "/", model::RoleDrafts, true, ""}}));
  Deps d;
  d.Store = s;
  auto c = Composer::New(std::move(d));
  auto acct = TestAccount("a1");
  EXPECT_EQ(c->roleMailbox(Context(), model::RoleSent, acct), "Sent Items");
  EXPECT_EQ(c->roleMailbox(Context(), model::RoleDrafts, acct), "Drafts");
  acct.Roles.Sent = "Configured Sent";
  EXPECT_EQ(c->roleMailbox(Context(), model::RoleSent, acct), "Configured Sent");
  EXPECT_EQ(c->roleMailbox(Context(), model::RoleSent, TestAccount("other")), "");
  EXPECT_EQ(Composer::New(Deps{})->roleMailbox(Context(), model::RoleDrafts, TestAccount("a1")), "");
  ASSERT_TRUE(s->Close());
  EXPECT_EQ(c->roleMailbox(Context(), model::RoleDrafts, TestAccount("a1")), "");  // a failed lookup
}

TEST(Composer, ErrorHelpers) {
  EXPECT_EQ(errText(model::Wrap(NewErr("low level"), model::CodeNetwork, "could not connect")), "could not connect");
  EXPECT_EQ(errText(Prefix("outer", model::NewError(model::CodeTemporary, "inner"))), "inner");
  EXPECT_EQ(errText(Prefix("outer", model::NewError(model::CodeTemporary, ""))), "outer: ");
  EXPECT_EQ(errText(NewErr("plain")), "plain");

  auto [ctx, cancel] = shortCtx();
  ASSERT_TRUE(ctx.Remaining());
  EXPECT_LE(*ctx.Remaining(), std::chrono::seconds(10));
  EXPECT_GT(*ctx.Remaining(), std::chrono::seconds(5));
  cancel();
}

// Operations that need a missing dependency fail with "internal" and a
// message that names it.
TEST(Composer, NotWired) {
  Deps d;
  d.Account = Accounts({TestAccount("a1")});
  auto c = Composer::New(std::move(d));
  auto p = c->Prepare(Context(), model::ComposeReply, {"a1", 1, 2});
  ASSERT_FALSE(p);
  ExpectError(p.error(), {"internal", "", "compose: Body is not wired"});

  model::ComposeAttachment part;
  part.Filename = "x.pdf";
  part.Source = model::PartRef{{"a1", 1, 2}, "2"};
  auto atts = c->buildAttachments(Context(), {part});
  ASSERT_EQ(atts.size(), 1u);
  auto opened = atts[0].Open();
  ASSERT_FALSE(opened);
  ExpectError(opened.error(), {"internal", "", "compose: OpenPart is not wired"});
  // The writer passes the error on unchanged.
  mime::BuildInput in;
  in.From = {"", "me@example.com"};
  in.Attachments = std::move(atts);
  auto built = mime::Build(in);
  ASSERT_FALSE(built);
  ExpectError(built.error(), {"internal", "", "compose: OpenPart is not wired"});

  // Without OpenPart a reopened draft keeps its attachments as server parts.
  std::vector<model::ComposeAttachment> kept = {part};
  c->localizeAttachments(Context(), kept);
  EXPECT_EQ(kept[0], part);
}

}  // namespace
}  // namespace orvesta::compose
