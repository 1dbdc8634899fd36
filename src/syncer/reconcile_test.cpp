// Reconcile and status sweep against the Dovecot fixture: expunges and flag
// changes made by another client, held local changes, the HighestModSeq
// rule, long UID sets, and the sweep's STATUS and NOOP checks.
#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "imapx/changes.h"
#include "imapx/mailboxes.h"
#include "syncer/internal.h"
#include "syncer/testutil_test.h"

namespace orvesta::syncer {
namespace {

using testing::Ctl;
using testing::DovecotSlot;
using testing::InSlot;

class Reconcile : public testing::SyncerTest {
 protected:
  // Selects the row's mailbox again and reconciles it.
  void Reconcile1(imapx::Conn& slot, store::FolderRow& row) {
    InSlot(slot, [&](imapx::Client& c, const imapx::CapSet& caps) -> Status {
      auto mb = slot.Select(Context(), c, row.Name, false, imapx::HasCap(caps, "CONDSTORE"));
      if (!mb) return Fail(mb.error());
      return reconcile(Context(), deps, c, acct, caps, &row, **mb);
    });
  }
  model::MessageSummary Sum(const store::FolderRow& row, uint32_t uid) {
    auto s = st->Summary(Context(), model::MessageRef{acct.ID, row.ID, uid});
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : model::MessageSummary{};
  }
  std::vector<uint32_t> ChangedUIDs() {
    std::vector<uint32_t> out;
    for (const auto& e : rec->Named(model::EvFlagsChanged)) {
      for (const auto& c : std::get<model::FlagsChanged>(e.payload).Changes) out.push_back(c.UID);
    }
    return out;
  }
};

TEST_F(Reconcile, ExpungesAndFlagsOfAnotherClientHeldLocalChangeFetchedAgain) {
  for (bool reduced : {false, true}) {
    SCOPED_TRACE(reduced ? "without CONDSTORE" : "with CONDSTORE");
    rec->Clear();
    auto login = fixtures::NewUser("rec");
    Ctl({"seed", login.user, "-n", "10"});
    acct.ID = login.user;
    auto row = AddFolders({"INBOX"});
    auto slot = DovecotSlot(login, reduced);
    Fill(*slot, row);
    ASSERT_EQ(Cached(row.ID).size(), 10u);
    const uint64_t hms0 = row.HighestModSeq;
    EXPECT_EQ(hms0 != 0, !reduced);

    // A local flag change on 8, not yet replayed.
    auto q = st->EnqueueFlagOp(Context(), {model::MessageRef{acct.ID, row.ID, 8}}, "\\Flagged", true, "flagged");
    ASSERT_TRUE(q) << q.error().Message();
    Ctl({"expunge", login.user, "INBOX", "3,5"});
    Ctl({"flags", "add", login.user, "INBOX", "2", "\\Flagged"});
    Ctl({"flags", "add", login.user, "INBOX", "7", "\\Seen"});
    Ctl({"flags", "add", login.user, "INBOX", "8", "\\Answered"});

    Reconcile1(*slot, row);
    EXPECT_EQ(Cached(row.ID), (std::vector<uint32_t>{1, 2, 4, 6, 7, 8, 9, 10}));
    EXPECT_EQ(rec->Names(),
              (std::vector<std::string>{model::EvSyncProgress, model::EvMessagesRemoved, model::EvFlagsChanged}));
    EXPECT_EQ(rec->Events()[0].JSON(),
              R"({"accountId":")" + acct.ID + R"(","folderId":)" + std::to_string(row.ID) +
                  R"(,"phase":"reconcile","done":0,"total":0})");
    EXPECT_EQ(std::get<model::MessagesRemoved>(rec->Named(model::EvMessagesRemoved)[0].payload).UIDs,
              (std::vector<uint32_t>{3, 5}));
    EXPECT_EQ(ChangedUIDs(), (std::vector<uint32_t>{2, 7}));
    EXPECT_TRUE(Sum(row, 2).Flagged);
    EXPECT_TRUE(Sum(row, 7).Seen);
    auto held = Sum(row, 8);
    EXPECT_TRUE(held.Flagged);     // the local change stands
    EXPECT_FALSE(held.Answered);   // the server's state waits
    if (reduced) {
      EXPECT_EQ(row.HighestModSeq, hms0);
    } else {
      EXPECT_GT(row.HighestModSeq, hms0);  // past 2 and 7, below 8
    }

    // The operation fails (its change undone); the next reconcile fetches 8 again.
    auto ops = st->NextOps(Context(), acct.ID, 10);
    ASSERT_TRUE(ops && ops->size() == 1);
    ASSERT_TRUE(st->FailOp(Context(), ops->front()));
    rec->Clear();
    Reconcile1(*slot, row);
    EXPECT_EQ(ChangedUIDs(), (std::vector<uint32_t>{8}));
    EXPECT_TRUE(Sum(row, 8).Answered);
    EXPECT_FALSE(Sum(row, 8).Flagged);
    EXPECT_TRUE(rec->Named(model::EvMessagesRemoved).empty());
  }
}

TEST_F(Reconcile, FlagFetchPlan) {
  imapx::CapSet cond({"IMAP4rev1", "CONDSTORE"});
  imapx::CapSet plain({"IMAP4rev1"});
  auto p = flagFetchPlan(cond, 77, 5, {5, 6, 9});
  EXPECT_EQ(p.set.String(), "5:*");
  EXPECT_EQ(p.changed_since, 77u);
  EXPECT_TRUE(flagFetchPlan(cond, 77, 5, {}).Empty());
  p = flagFetchPlan(cond, 0, 5, {5, 6, 7, 9});  // nothing taken yet: every UID
  EXPECT_EQ(p.set.String(), "5:7,9");
  EXPECT_EQ(p.changed_since, 0u);
  p = flagFetchPlan(plain, 77, 5, {9, 5, 6});
  EXPECT_EQ(p.set.String(), "5:6,9");
  EXPECT_TRUE(flagFetchPlan(plain, 77, 5, {}).Empty());
}

TEST_F(Reconcile, OnlySearchRowsTakesTheSelectModSeq) {
  auto login = fixtures::NewUser("recs");
  Ctl({"seed", login.user, "-n", "3"});
  acct.ID = login.user;
  auto row = AddFolders({"INBOX"});
  // One search row (sparse), no window rows.
  store::SummaryRow r;
  r.UID = 2;
  r.AccountID = acct.ID;
  r.FolderID = row.ID;
  ASSERT_TRUE(st->UpsertSummaries(Context(), row.ID, {r}, true));
  auto slot = DovecotSlot(login);
  Reconcile1(*slot, row);
  EXPECT_GT(row.HighestModSeq, 0u);
  EXPECT_EQ(rec->Names(), (std::vector<std::string>{model::EvSyncProgress}));
  auto sums = st->Summaries(Context(), row.ID, {2});
  ASSERT_TRUE(sums);
  EXPECT_EQ(sums->size(), 1u);  // the search row stays
}

// A folder of scattered UIDs (every second one expunged): the flag fetch of
// every UID goes out in several commands, each within the server's line
// length (Dovecot answers BAD for a line over 64 KiB; one set of 15,000
// such UIDs is about 84 KB). ORVESTA_SYNCER_FULL=1 uses 30,000 of them.
TEST_F(Reconcile, ScatteredUIDsSplitIntoCommandsOfBoundedLength) {
  const char* full = std::getenv("ORVESTA_SYNCER_FULL");
  const uint32_t n = full && std::string(full) == "1" ? 60000 : 30000;
  auto login = fixtures::NewUser("scat");
  Ctl({"seed", login.user, "-n", std::to_string(n), "--flags", "\\Seen"});
  // Every second message goes, in chunks (the control takes the set as one
  // argument).
  for (uint32_t lo = 2; lo <= n; lo += 10000) {
    std::string set;
    for (uint32_t u = lo; u < lo + 10000 && u <= n; u += 2) set += (set.empty() ? "" : ",") + std::to_string(u);
    Ctl({"expunge", login.user, "INBOX", set});
  }
  acct.ID = login.user;
  auto row = AddFolders({"INBOX"});
  // The cache holds every odd UID unseen and the first hundred even ones.
  std::vector<store::SummaryRow> rows;
  for (uint32_t u = 1; u <= n; u++) {
    if (u % 2 == 0 && u > 200) continue;
    store::SummaryRow r = BareRow(row.ID, u);
    rows.push_back(std::move(r));
    if (rows.size() == 5000) {
      ASSERT_TRUE(st->UpsertSummaries(Context(), row.ID, rows, false));
      rows.clear();
    }
  }
  ASSERT_TRUE(st->UpsertSummaries(Context(), row.ID, rows, false));
  ASSERT_TRUE(st->SetFloor(Context(), row.ID, 1, true));
  row = Row("INBOX");

  // Without CONDSTORE every reconcile fetches the flags of every server UID.
  auto slot = DovecotSlot(login, true);
  Reconcile1(*slot, row);
  EXPECT_EQ(Cached(row.ID).size(), n / 2);
  EXPECT_EQ(std::get<model::MessagesRemoved>(rec->Named(model::EvMessagesRemoved).at(0).payload).UIDs.size(), 100u);
  EXPECT_EQ(ChangedUIDs().size(), n / 2);  // every message became seen
  EXPECT_EQ(rec->Named(model::EvFlagsChanged).size(), n / 2 / kFlagChunk);
  auto counts = st->Counts(Context(), row.ID);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->Unseen, 0);
}

class Sweep : public testing::SyncerTest {};

TEST_F(Sweep, FindsChangedFoldersByStatusAndTheSelectedOneByNoop) {
  auto login = fixtures::NewUser("sweep");
  Ctl({"seed", login.user, "-n", "4"});
  Ctl({"seed", login.user, "-m", "Archive", "-n", "2"});
  acct.ID = login.user;
  auto slot = DovecotSlot(login);
  // The server's list, plus a folder the server does not have (its STATUS is
  // refused) and one that is not selectable.
  std::vector<store::FolderInput> in;
  InSlot(*slot, [&](imapx::Client& c, const imapx::CapSet& caps) -> Status {
    auto l = imapx::ListMailboxes(Context(), c, caps, {});
    if (!l) return Fail(l.error());
    for (const auto& m : *l) in.push_back({m.Name, m.Delimiter, m.Role, m.Selectable, ""});
    return {};
  });
  in.push_back({"Ghost", "/", "", true, ""});
  in.push_back({"Parent", "/", "", false, ""});
  ASSERT_TRUE(st->UpsertFolders(Context(), acct.ID, in));
  for (const auto& name : {"Archive", "Drafts", "Ghost", "Junk", "Sent", "Trash", "INBOX"}) {
    auto row = Row(name);
    if (std::string(name) == "Ghost") {
      ASSERT_TRUE(st->SetFolderSync(Context(), row.ID, store::FolderSync{5, 1, 0, 0, 0, 0, true, 1, 1, ""}));
      continue;
    }
    Fill(*slot, row);  // INBOX last: it stays selected on the slot
  }
  ASSERT_EQ(slot->Selected(), "INBOX");

  auto sweep = [&] {
    std::vector<std::string> names;
    InSlot(*slot, [&](imapx::Client& c, const imapx::CapSet& caps) -> Status {
      auto r = StatusSweep(Context(), deps, slot.get(), acct, c, caps);
      if (!r) return Fail(r.error());
      for (const auto& f : *r) names.push_back(f.Name);
      return {};
    });
    return names;
  };
  EXPECT_EQ(sweep(), std::vector<std::string>{});
  EXPECT_TRUE(log->Has("syncer: STATUS failed"));
  EXPECT_TRUE(rec->Events().empty());  // the sweep sends nothing

  Ctl({"seed", login.user, "-m", "Sent", "-n", "1"});     // STATUS finds it
  Ctl({"seed", login.user, "-m", "INBOX", "-n", "1", "--start", "100"});  // NOOP finds it
  Ctl({"flags", "add", login.user, "Archive", "1", "\\Seen"});  // the unseen count
  Ctl({"create", login.user, "Fresh"});
  std::vector<store::FolderInput> more = in;
  more.push_back({"Fresh", "/", "", true, ""});
  ASSERT_TRUE(st->UpsertFolders(Context(), acct.ID, more));  // never synced: always taken
  EXPECT_EQ(sweep(), (std::vector<std::string>{"Archive", "Fresh", "INBOX", "Sent"}));
}

}  // namespace
}  // namespace orvesta::syncer
