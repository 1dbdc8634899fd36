// The select cache and the folder reset: selections skipped and repeated,
// READ-ONLY kept with the entry, a changed UIDVALIDITY found before an
// on-demand read.
#include <thread>

#include <gtest/gtest.h>

#include "imapx/ops_test_util.h"
#include "syncer/select_cache.h"
#include "syncer/testutil_test.h"

namespace orvesta::syncer {
namespace {

using testing::Ctl;
using testing::DovecotSlot;
using testing::InSlot;

class SelectCache : public testing::SyncerTest {};

TEST_F(SelectCache, SkipsASelectOnlyWhileTheSameSelectionLasts) {
  auto login = fixtures::NewUser("selc");
  Ctl({"seed", login.user, "-n", "2"});
  auto slot = DovecotSlot(login, false, "fetch");
  InSlot(*slot, [&](imapx::Client& c, const imapx::CapSet&) -> Status {
    auto v1 = selectValidity(Context(), *slot, c, "INBOX");
    EXPECT_TRUE(v1 && *v1 != 0);
    auto first = c.Selected();
    auto v2 = selectValidity(Context(), *slot, c, "INBOX");
    EXPECT_TRUE(v2 && *v2 == *v1);
    EXPECT_EQ(c.Selected(), first);  // no SELECT went out
    auto e = cachedSelect(&c);
    EXPECT_TRUE(e && e->name == "INBOX" && e->validity == *v1 && !e->read_only);

    // Another selection through the slot: the next read selects again.
    EXPECT_TRUE(slot->Select(Context(), c, "Sent", false, false));
    EXPECT_TRUE(selectValidity(Context(), *slot, c, "INBOX"));
    EXPECT_NE(c.Selected(), first);
    EXPECT_EQ(c.Selected()->name, "INBOX");
    // A selection on the client behind the slot's back: the same.
    auto before = c.Selected();
    EXPECT_TRUE(c.Select(Context(), "INBOX", true));
    EXPECT_TRUE(selectValidity(Context(), *slot, c, "INBOX"));
    EXPECT_NE(c.Selected(), before);
    EXPECT_FALSE(c.Selected()->read_only);
    // Names are compared with regard to case.
    auto last = c.Selected();
    EXPECT_TRUE(selectValidity(Context(), *slot, c, "inbox"));
    EXPECT_NE(c.Selected(), last);
    // A failed SELECT clears the entry.
    EXPECT_FALSE(selectValidity(Context(), *slot, c, "Missing"));
    EXPECT_FALSE(cachedSelect(&c));
    return {};
  });
}

TEST_F(SelectCache, ReadOnlySelectionIsRecorded) {
  imapx::testing::FakeImap srv("IDLE", [](const std::string& cmd) -> std::string {
    if (cmd.starts_with("SELECT")) {
      return "* 2 EXISTS\r\n* OK [UIDVALIDITY 9] ok\r\n* OK [UIDNEXT 3] ok\r\n$T OK [READ-ONLY] held elsewhere\r\n";
    }
    return "";
  });
  auto slot = testing::ScriptedSlot(srv, "fetch");
  InSlot(*slot, [&](imapx::Client& c, const imapx::CapSet&) -> Status {
    auto v = selectValidity(Context(), *slot, c, "INBOX");
    EXPECT_TRUE(v && *v == 9);
    auto e = cachedSelect(&c);
    EXPECT_TRUE(e && e->read_only);
    return {};
  });
  EXPECT_EQ(srv.Count("SELECT"), 1);
}

// Clients of several connections use the one cache at the same time.
TEST_F(SelectCache, SlotsOnSeveralThreadsShareTheCache) {
  auto reply = [](const std::string& cmd) -> std::string {
    if (cmd.starts_with("SELECT")) return "* 1 EXISTS\r\n* OK [UIDVALIDITY 4] ok\r\n$T OK [READ-WRITE] done\r\n";
    return "";
  };
  imapx::testing::FakeImap a("IDLE", reply), b("IDLE", reply);
  auto run = [](imapx::testing::FakeImap& srv) {
    auto slot = testing::ScriptedSlot(srv, "fetch");
    for (int i = 0; i < 40; i++) {
      InSlot(*slot, [&](imapx::Client& c, const imapx::CapSet&) -> Status {
        auto v = selectValidity(Context(), *slot, c, i % 4 < 2 ? "INBOX" : "Sent");
        if (!v) return Fail(v.error());
        return {};
      });
    }
  };
  std::thread ta([&] { run(a); }), tb([&] { run(b); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.Count("SELECT"), 20);  // every second call found its mailbox open
  EXPECT_EQ(b.Count("SELECT"), 20);
}

TEST_F(SelectCache, ChangedValidityResetsTheFolderOnce) {
  auto login = fixtures::NewUser("reset");
  Ctl({"seed", login.user, "-n", "4"});
  acct.ID = login.user;
  auto row = AddFolders({"INBOX", "Trash"});
  auto slot = DovecotSlot(login);
  Fill(*slot, row);
  const auto trash = Row("Trash");
  auto ref = [&](uint32_t uid) { return model::MessageRef{acct.ID, row.ID, uid}; };
  ASSERT_TRUE(st->EnqueueFlagOp(Context(), {ref(1)}, "\\Seen", true, "seen"));
  ASSERT_TRUE(st->EnqueueMoveOp(Context(), {ref(2)}, trash.ID, "delete"));
  ASSERT_TRUE(st->EnqueueExpungeOp(Context(), {ref(3)}, ""));

  // A folder never synced, or a server that reports no UIDVALIDITY, never resets.
  auto never = row;
  never.UIDValidity = 0;
  auto fetch = DovecotSlot(login, false, "fetch");
  InSlot(*fetch, [&](imapx::Client& c, const imapx::CapSet&) -> Status {
    return checkFetchFolder(Context(), deps, *fetch, acct.ID, c, never);
  });
  EXPECT_TRUE(rec->Events().empty());

  Ctl({"uidvalidity", login.user, "INBOX", std::to_string(row.UIDValidity + 1000)});
  fetch->MarkStale();  // the server said BYE to the selecting session
  auto check = [&](const store::FolderRow& r) {
    Status out;
    auto st2 = fetch->Do(Context(), [&](imapx::Client& c, const imapx::CapSet&) -> Status {
      out = checkFetchFolder(Context(), deps, *fetch, acct.ID, c, r);
      return {};
    });
    EXPECT_TRUE(st2) << st2.error().Message();
    return out;
  };
  Status got = check(row);
  ASSERT_FALSE(got);
  auto me = model::AsMailError(got.error());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->Code, "notFound");
  EXPECT_EQ(me->Message, "the folder was reset on the server; it is being refreshed");
  EXPECT_EQ(me->AccountID, acct.ID);
  EXPECT_FALSE(me->Retryable);

  EXPECT_EQ(rec->Names(),
            (std::vector<std::string>{model::EvActionFailed, model::EvActionFailed, model::EvActionFailed,
                                      model::EvOpsProgress, model::EvMessagesRemoved, model::EvFolderCounts}));
  auto evs = rec->Events();
  for (int i = 0; i < 3; i++) {
    const auto& af = std::get<model::ActionFailed>(evs[i].payload);
    EXPECT_EQ(af.Code, "serverRejected");
    EXPECT_EQ(af.Message, "folder was reset");
  }
  EXPECT_EQ(std::get<model::ActionFailed>(evs[0].payload).Kind, "seen");
  EXPECT_EQ(std::get<model::ActionFailed>(evs[1].payload).Kind, "delete");
  EXPECT_EQ(std::get<model::ActionFailed>(evs[2].payload).Kind, "expunge");
  EXPECT_EQ(evs[3].JSON(), R"({"accountId":")" + acct.ID + R"(","pending":0})");
  EXPECT_TRUE(std::get<model::MessagesRemoved>(evs[4].payload).All);
  const auto& counts = std::get<model::FolderCounts>(evs[5].payload);
  EXPECT_EQ(counts.Cached, 0);
  EXPECT_EQ(counts.Total, 0);
  auto stored = Row("INBOX");
  EXPECT_EQ(stored.UIDValidity, row.UIDValidity + 1000);
  EXPECT_TRUE(Cached(row.ID).empty());
  auto ops = st->NextOps(Context(), acct.ID, 10);
  ASSERT_TRUE(ops);
  EXPECT_TRUE(ops->empty());
  EXPECT_TRUE(log->Has("syncer: folder UIDVALIDITY changed, cache purged"));

  // A second reader with the old row fails the same way but resets nothing.
  rec->Clear();
  EXPECT_FALSE(check(row));
  EXPECT_TRUE(rec->Events().empty());
  // A folder gone from the store: nothing to purge, the read still fails.
  ASSERT_TRUE(st->DeleteFolder(Context(), acct.ID, row.ID));
  got = check(row);
  ASSERT_FALSE(got);
  EXPECT_EQ(model::AsMailError(got.error())->Code, "notFound");
  EXPECT_TRUE(rec->Events().empty());
}

}  // namespace
}  // namespace orvesta::syncer
