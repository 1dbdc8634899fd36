// Per-folder sync against the Dovecot fixture: the initial window, new mail
// and its report, the reconcile timing, empty mailboxes, a changed
// UIDVALIDITY, failures and cancellation; the floor merge; an unreadable
// message from a scripted server.
#include <algorithm>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "imapx/classify.h"
#include "imapx/ops_test_util.h"
#include "syncer/internal.h"
#include "syncer/testutil_test.h"

namespace orvesta::syncer {
namespace {

using testing::Ctl;
using testing::HookEmitter;
using testing::DovecotSlot;
using testing::InSlot;

// The tests share the base fixture's store, recorder, clock, Deps and account. A test points
// acct.ID at a fresh login, adds folder rows, takes a slot and drives SyncFolder through SyncOnce;
// it then compares the row updated in place, the stored rows and the recorded events.
class Sync : public testing::SyncerTest {
 protected:
  // A new login with `n` messages in its INBOX, synced once.
  struct Synced {
    fixtures::Login login;
    store::FolderRow row;
    std::shared_ptr<imapx::Conn> slot;
  };
  // The returned row has already been through a sync, so its UIDVALIDITY, UIDNEXT, floor and
  // reconcile time are filled in. A test that counts events has to clear the recorder first,
  // because this first sync leaves its own events there.
  Synced SyncedInbox(const std::string& prefix, int n) {
    Synced s{fixtures::NewUser(prefix), {}, nullptr};
    Ctl({"seed", s.login.user, "-n", std::to_string(n)});
    acct.ID = s.login.user;
    s.row = AddFolders({"INBOX"});
    s.slot = DovecotSlot(s.login);
    // EXPECT and not ASSERT: a fatal assertion returns without a value and so compiles only in a
    // function returning void.
    EXPECT_FALSE(SyncOnce(*s.slot, s.row));
    return s;
  }
  // Runs SyncFolder on the slot and returns its error (none on success).
  Error SyncOnce(imapx::Conn& slot, store::FolderRow& row, bool forced = false, bool kicked = false,
                 const Context& ctx = Context()) {
    // SyncFolder's error leaves through this variable while the job itself reports success, so the
    // check on Do below fails only for trouble with the slot and never for a sync error the test
    // expects.
    Error out;
    // Do gets a fresh context and only SyncFolder gets `ctx`, so a test that cancels `ctx` cancels
    // the sync and not the slot's job around it.
    auto st = slot.Do(Context(), [&](imapx::Client& c, const imapx::CapSet& caps) -> Status {
      auto r = SyncFolder(ctx, deps, slot, acct, c, caps, &row, forced, kicked);
      if (!r) out = r.error();
      return {};
    });
    EXPECT_TRUE(st) << st.error().Message();
    return out;
  }
  // Collects the payloads in the order they were published since the recorder was last cleared, so
  // tests can index them by position.
  std::vector<model::SyncProgress> Progress() {
    std::vector<model::SyncProgress> out;
    for (const auto& e : rec->Named(model::EvSyncProgress)) out.push_back(std::get<model::SyncProgress>(e.payload));
    return out;
  }
  // `n` goes into the file name, the subject and the Message-ID, so each call within a test needs
  // its own number to give a distinct message.
  std::string AppendFrom(const std::string& user, const std::string& box, const std::string& from, int n) {
    std::string path = dir.write("m" + std::to_string(n) + ".eml",
                                 "From: " + from + "\r\nTo: x@example.test\r\nSubject: new " + std::to_string(n) +
                                     "\r\nMessage-ID: <new" + std::to_string(n) + "@x>\r\n\r\nbody\r\n");
    return Ctl({"append", user, box, path});
  }
};

TEST_F(Sync, FirstSyncFetchesTheWindow) {
  struct Case {
    uint32_t messages;
    // A window of 0 falls back to 500, so with 1200 messages the first UID is 1200 - 500 + 1 = 701
    // and older mail remains. With 300 messages a window of 500 reaches UID 1, which makes the
    // folder complete.
    int64_t window;
    uint32_t first;  // lowest UID fetched
    bool complete;
  } cases[] = {{1200, 0, 701, false}, {300, 500, 1, true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.messages);
    // The recorder is shared by both cases and the whole event list is compared below, so the
    // events of the case before must go.
    rec->Clear();
    auto login = fixtures::NewUser("win");
    Ctl({"seed", login.user, "-n", std::to_string(tc.messages)});
    acct.ID = login.user;
    acct.InitialWindow = tc.window;
    auto row = AddFolders({"INBOX"});
    auto slot = DovecotSlot(login);
    ASSERT_FALSE(SyncOnce(*slot, row));
    // The number of messages inside the window: 1200 - 701 + 1 = 500 in the first case, 300 in the
    // second.
    const uint32_t size = tc.messages - tc.first + 1;
    auto cached = Cached(row.ID);
    ASSERT_EQ(cached.size(), size);
    EXPECT_EQ(cached.front(), tc.first);
    EXPECT_EQ(cached.back(), tc.messages);
    EXPECT_EQ(row.FloorUID, tc.first);
    EXPECT_EQ(row.Complete, tc.complete);
    // Total and Unseen describe the whole mailbox on the server, while Cached counts only what the
    // window brought in: 1200, 1200 and 500 in the first case.
    EXPECT_EQ(row.Total, tc.messages);
    EXPECT_EQ(row.Unseen, tc.messages);
    EXPECT_EQ(row.Cached, size);
    EXPECT_FALSE(row.Syncing);
    EXPECT_NE(row.UIDValidity, 0u);
    EXPECT_EQ(row.UIDNext, tc.messages + 1);
    // The sync stamps the row from the fixture's clock, so the times can be compared exactly. The
    // later tests measure the 60 s reconcile rule from such a stamp.
    EXPECT_EQ(row.LastSyncAt, clock->Wall());
    EXPECT_EQ(row.LastReconcile, clock->Wall());

    // Events: syncing counts, progress per batch of 100, the reconcile,
    // final counts and done; no new mail on a first sync.
    std::vector<std::string> want = {model::EvFolderCounts, model::EvSyncProgress};
    // Rounds up to whole batches: 500 messages give (500 + 99) / 100 = 5 batches and 300 give 3.
    // Each batch publishes its messages before the progress that counts them.
    for (uint32_t i = 0; i < (size + 99) / 100; i++) {
      want.push_back(model::EvMessagesUpserted);
      want.push_back(model::EvSyncProgress);
    }
    for (const char* n : {model::EvSyncProgress, model::EvFolderCounts, model::EvSyncProgress}) want.push_back(n);
    EXPECT_EQ(rec->Names(), want);
    // Progress holds one opening entry, one per batch, then "reconcile" and "done". For 500
    // messages that is 8 entries: p[1] is the first batch, p[5], third from the end, the last
    // batch, and p[6] the reconcile.
    auto p = Progress();
    EXPECT_EQ(p[1].Phase, "headers");
    EXPECT_EQ(p[1].Done, 100);
    EXPECT_EQ(p[1].Total, size);
    EXPECT_EQ(p[p.size() - 3].Done, size);
    EXPECT_EQ(p[p.size() - 2].Phase, "reconcile");
    EXPECT_EQ(p.back().Phase, "done");
    // The closing event sets the cached messages against the whole mailbox, 500 of 1200, whereas
    // the "headers" events count towards the window, 500 of 500.
    EXPECT_EQ(p.back().Done, size);
    EXPECT_EQ(p.back().Total, tc.messages);
    auto first = rec->Named(model::EvFolderCounts).front();
    EXPECT_TRUE(std::get<model::FolderCounts>(first.payload).Syncing);
    auto up = std::get<model::MessagesUpserted>(rec->Named(model::EvMessagesUpserted).front().payload);
    EXPECT_EQ(up.Reason, "sync");
    EXPECT_EQ(up.Role, "inbox");
    EXPECT_EQ(up.Messages.size(), 100u);
  }
}

TEST_F(Sync, NewMailReportedOnlyWhenUnseenForeignAndInTheInbox) {
  auto login = fixtures::NewUser("new");
  Ctl({"seed", login.user, "-n", "5"});
  acct.ID = login.user;
  // The address and the alias differ from the From headers below in letter case, and the alias
  // also has blanks around it. Own mail is recognised only if the comparison ignores both.
  acct.Email = "Me@Example.test";
  acct.Aliases = {" alias@example.TEST "};
  auto row = AddFolders({"INBOX", "Archive"});
  auto archive = Row("Archive");
  // Without CONDSTORE, so that the new mail's mod-sequences do not make the
  // reconcile due and only the 60 s rule decides.
  auto slot = DovecotSlot(login, true);
  // These first syncs set the starting point for "new": the inbox has UIDs 1 to 5 cached and the
  // archive is still empty. They also stamp the reconcile time that the clock steps below are
  // measured from.
  ASSERT_FALSE(SyncOnce(*slot, row));
  ASSERT_FALSE(SyncOnce(*slot, archive));

  // Of the four messages that reach the inbox, only this one may be reported. The next two come
  // from the account's own address and its alias, and the seeded one is already seen.
  AppendFrom(login.user, "INBOX", "Stranger <stranger@example.test>", 1);
  AppendFrom(login.user, "INBOX", "Me <me@example.test>", 2);
  AppendFrom(login.user, "INBOX", "alias@example.test", 3);
  Ctl({"seed", login.user, "-n", "1", "--start", "50", "--flags", "\\Seen"});
  AppendFrom(login.user, "Archive", "Stranger <stranger@example.test>", 4);
  rec->Clear();
  clock->Advance(std::chrono::milliseconds(60000));  // exactly 60 s: no reconcile yet
  ASSERT_FALSE(SyncOnce(*slot, row));
  auto ups = rec->Named(model::EvMessagesUpserted);
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(std::get<model::MessagesUpserted>(ups[0].payload).Reason, "new");
  // All four new messages are stored and published, whoever sent them; the filter applies only to
  // the new-mail report, which counts one.
  EXPECT_EQ(std::get<model::MessagesUpserted>(ups[0].payload).Messages.size(), 4u);
  auto nm = rec->Named(model::EvNewMail);
  ASSERT_EQ(nm.size(), 1u);
  const auto& news = std::get<model::NewMail>(nm[0].payload);
  EXPECT_EQ(news.Count, 1);
  ASSERT_EQ(news.Preview.size(), 1u);
  EXPECT_EQ(news.Preview[0].From.Addr, "stranger@example.test");
  // The report comes after the final counts and "done", so whoever handles it finds the folder
  // already up to date.
  EXPECT_EQ(rec->Names().back(), model::EvNewMail);
  for (const auto& p : Progress()) EXPECT_NE(p.Phase, "reconcile");
  // 5 seeded and 4 new messages make 9; only the one seeded with the seen flag is not unseen,
  // which leaves 8.
  EXPECT_EQ(row.Total, 9);
  EXPECT_EQ(row.Unseen, 8);

  rec->Clear();
  clock->Advance(std::chrono::milliseconds(60001));
  // The message is unseen and from a stranger, so nothing but the folder can keep it from being
  // reported.
  ASSERT_FALSE(SyncOnce(*slot, archive));  // not the inbox: never reported
  EXPECT_EQ(rec->Named(model::EvMessagesUpserted).size(), 1u);
  EXPECT_TRUE(rec->Named(model::EvNewMail).empty());
  bool reconciled = false;
  for (const auto& p : Progress()) reconciled = reconciled || p.Phase == "reconcile";
  EXPECT_TRUE(reconciled);  // 60,001 ms after the last one
}

// Without forced or kicked marks and within 60 s of the last reconcile, a
// server UIDNEXT below the stored one still makes the run reconcile.
TEST_F(Sync, LowerUIDNextForcesAReconcile) {
  auto [login, row, slot] = SyncedInbox("uidnext", 2);
  auto reconciled = [&] {
    for (const auto& p : Progress()) {
      if (p.Phase == "reconcile") return true;
    }
    return false;
  };
  rec->Clear();
  // The control run: the clock has not moved and nothing changed on the server, so no rule makes a
  // reconcile due.
  ASSERT_FALSE(SyncOnce(*slot, row));
  EXPECT_FALSE(reconciled());
  // Writes the folder's state back with only UIDNEXT changed, from 3 to 53. The mod-sequence and
  // the reconcile time stay as they were, so neither can be what triggers the reconcile.
  store::FolderSync fs{row.UIDValidity, row.UIDNext + 50, row.FloorUID, row.HighestModSeq, row.Total,
                       row.Unseen,      row.Complete,     row.LastSyncAt, row.LastReconcile, ""};
  ASSERT_TRUE(st->SetFolderSync(Context(), row.ID, fs));
  // SetFolderSync changed the store and not this copy, so the row is read again before the sync
  // that must see 53.
  row = Row("INBOX");
  rec->Clear();
  ASSERT_FALSE(SyncOnce(*slot, row));
  EXPECT_TRUE(reconciled());
  // The server's own value replaces the raised one: two messages, so the next UID is 3. Otherwise
  // each later run would find the server behind and reconcile again.
  EXPECT_EQ(row.UIDNext, 3u);
}

// Another client sets a flag and expunges a message while this one is not
// running; the sync after the restart, a second after the last reconcile,
// sees both when the server's mod-sequence moved. Where it did not move,
// or without CONDSTORE, the 60 s rule holds.
TEST_F(Sync, ChangesMadeElsewhereAreReconciledWhenTheModSequenceMoved) {
  struct Case {
    const char* name;
    bool reduced;  // the listener without CONDSTORE
    bool changed;
    bool reconciled;
  } cases[] = {
      {"changed elsewhere", false, true, true},
      {"nothing changed", false, false, false},
      {"changed, no CONDSTORE", true, true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto login = fixtures::NewUser("modseq");
    Ctl({"seed", login.user, "-n", "5"});
    acct.ID = login.user;
    auto row = AddFolders({"INBOX"});
    // The slot is a temporary that the test lets go at the end of this statement, so the changes
    // below happen while it holds no connection.
    ASSERT_FALSE(SyncOnce(*DovecotSlot(login, tc.reduced), row));
    if (tc.changed) {
      Ctl({"flags", "add", login.user, "INBOX", "2", "\\Flagged"});
      Ctl({"expunge", login.user, "INBOX", "4"});
    }
    // One second is far below the 60 s rule, so a reconcile in the next sync can only come from
    // the mod-sequence.
    clock->Advance(std::chrono::milliseconds(1000));
    rec->Clear();
    ASSERT_FALSE(SyncOnce(*DovecotSlot(login, tc.reduced), row));  // a new connection, as after a restart
    bool reconciled = false;
    for (const auto& p : Progress()) reconciled = reconciled || p.Phase == "reconcile";
    EXPECT_EQ(reconciled, tc.reconciled);
    if (!tc.reconciled) continue;
    EXPECT_EQ(Cached(row.ID), (std::vector<uint32_t>{1, 2, 3, 5}));
    auto two = st->Summary(Context(), {acct.ID, row.ID, 2});
    ASSERT_TRUE(two) << two.error().Message();
    EXPECT_TRUE(two->Flagged);
    // The flag on UID 2 and the removal of UID 4 are published once each, so messages that did not
    // change cause no events of their own.
    EXPECT_EQ(rec->Named(model::EvFlagsChanged).size(), 1u);
    EXPECT_EQ(rec->Named(model::EvMessagesRemoved).size(), 1u);
    EXPECT_EQ(row.LastReconcile, clock->Wall());
  }
}

// The write that clears a folder's syncing mark fails (the disk full): the
// mark goes with the next sync the store can write for, and when the store
// opens after the program ended (cleanly, or killed mid-sync).
TEST_F(Sync, ASyncingMarkLeftByAFailedWriteGoes) {
  auto [login, inbox, slot] = SyncedInbox("mark", 3);
  AddFolders({"INBOX", "Sent"});
  // The trigger aborts an update that sets `syncing` to 0 and lets one that sets it to 1 pass. A
  // sync can therefore put its mark on but not take it off, which is the state to be tested.
  auto full = [&](bool on) {
    ASSERT_TRUE(st->withTx(Context(), "test", [&](store::Conn& c) -> Status {
      auto r = c.Exec(on ? "CREATE TRIGGER full BEFORE UPDATE OF syncing ON folders WHEN NEW.syncing = 0 "
                           "BEGIN SELECT RAISE(ABORT, 'disk full'); END"
                         : "DROP TRIGGER full");
      if (!r) return Fail(r.error());
      return {};
    }));
  };
  // The restart comes second because it replaces the store that the running case still uses.
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restarted" : "running");
    auto sent = Row("Sent");
    full(true);
    rec->Clear();
    // The failed write is returned as the sync's error. The row in memory and the last counts
    // event still say the sync has ended; only the stored row keeps the mark, as the next three
    // checks show.
    ASSERT_TRUE(SyncOnce(*slot, sent));
    EXPECT_FALSE(sent.Syncing);
    EXPECT_FALSE(std::get<model::FolderCounts>(rec->Named(model::EvFolderCounts).back().payload).Syncing);
    EXPECT_TRUE(Row("Sent").Syncing);
    // The trigger is part of the database file and would survive the reopening, so it must be
    // dropped before the store is closed.
    full(false);  // space again
    if (restart) {
      ASSERT_TRUE(st->Close());
      auto s = store::Store::Open(dir.file("cache.db"), store::OpenOptions{clock});
      ASSERT_TRUE(s) << s.error().Message();
      st = *s;
      // Deps holds its own pointer to the store, so replacing `st` alone would leave later syncs
      // working on the closed one.
      deps.Store = st;
    } else {
      // Syncing a different folder is enough: the mark left on Sent goes with the inbox's sync.
      ASSERT_FALSE(SyncOnce(*slot, inbox));
    }
    auto after = Row("Sent");
    EXPECT_FALSE(after.Syncing);
    if (!restart) {
      // The late write stores the sync error that the row in memory was given, along with clearing
      // the mark.
      EXPECT_EQ(after.SyncError, sent.SyncError);
    }
  }
}

TEST_F(Sync, EmptiedMailboxEmptiesTheFolder) {
  auto [login, row, slot] = SyncedInbox("empty", 3);
  // UID 1000 was never on the server and stands for a row that a search stored outside the window.
  // It shows that emptying the folder removes such rows too, and not just UIDs 1 to 3.
  store::SummaryRow search_row = BareRow(row.ID, 1000);
  ASSERT_TRUE(st->UpsertSummaries(Context(), row.ID, {search_row}, true));
  Ctl({"expunge", login.user, "INBOX", "all"});
  rec->Clear();
  ASSERT_FALSE(SyncOnce(*slot, row));
  // With nothing on the server the sync goes from its opening events straight to the removal, so
  // there is neither a batch nor a "reconcile" progress event.
  EXPECT_EQ(rec->Names(),
            (std::vector<std::string>{model::EvFolderCounts, model::EvSyncProgress, model::EvMessagesRemoved,
                                      model::EvFolderCounts, model::EvSyncProgress}));
  EXPECT_EQ(std::get<model::MessagesRemoved>(rec->Named(model::EvMessagesRemoved)[0].payload).UIDs,
            (std::vector<uint32_t>{1, 2, 3, 1000}));
  // An empty mailbox has no older mail left to load, so the folder counts as complete.
  EXPECT_TRUE(row.Complete);
  EXPECT_EQ(row.Total, 0);
  EXPECT_EQ(row.Unseen, 0);
  EXPECT_EQ(row.Cached, 0);
  auto p = Progress().back();
  EXPECT_EQ(p.Phase, "done");
  EXPECT_EQ(p.Total, 0);
  auto left = st->Summaries(Context(), row.ID, {1000});
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

TEST_F(Sync, ChangedValidityFailsQueuedOpsPurgesAndRefills) {
  auto [login, row, slot] = SyncedInbox("uidv", 3);
  // Both operations name UIDs of the old generation. Once UIDVALIDITY changes, the same numbers
  // may mean other messages, so they have to fail and must not be replayed.
  ASSERT_TRUE(st->EnqueueFlagOp(Context(), {model::MessageRef{acct.ID, row.ID, 2}}, "\\Flagged", true, "flagged"));
  ASSERT_TRUE(st->EnqueueExpungeOp(Context(), {model::MessageRef{acct.ID, row.ID, 3}}, "delete"));
  const uint32_t old = row.UIDValidity;
  Ctl({"uidvalidity", login.user, "INBOX", std::to_string(old + 7)});
  // A client learns the UIDVALIDITY from the answer to SELECT, so the slot is marked stale before
  // the sync that has to see the new value.
  slot->MarkStale();
  rec->Clear();
  ASSERT_FALSE(SyncOnce(*slot, row));
  auto names = rec->Names();
  // Only the first eight names are compared, since the order matters here: both operations fail
  // first, then the old messages go, and only then does the refill arrive.
  std::vector<std::string> head(names.begin(), names.begin() + 8);
  EXPECT_EQ(head, (std::vector<std::string>{model::EvFolderCounts, model::EvSyncProgress, model::EvActionFailed,
                                            model::EvActionFailed, model::EvOpsProgress, model::EvMessagesRemoved,
                                            model::EvMessagesUpserted, model::EvSyncProgress}));
  auto af = std::get<model::ActionFailed>(rec->Named(model::EvActionFailed)[0].payload);
  EXPECT_EQ(af.Message, "folder was reset");
  EXPECT_EQ(af.Code, "serverRejected");
  // The purge is announced with one flag for the whole folder instead of a list of UIDs.
  EXPECT_TRUE(std::get<model::MessagesRemoved>(rec->Named(model::EvMessagesRemoved)[0].payload).All);
  EXPECT_EQ(row.UIDValidity, old + 7);
  EXPECT_EQ(Cached(row.ID).size(), 3u);
  auto ops = st->PendingOps(Context(), acct.ID);
  ASSERT_TRUE(ops);
  EXPECT_EQ(*ops, 0);
  bool reconciled = false;
  for (const auto& p : Progress()) reconciled = reconciled || p.Phase == "reconcile";
  // The clock has not moved since the first sync, so the reconcile is due to the new UIDVALIDITY
  // and not to the 60 s rule.
  EXPECT_TRUE(reconciled);
}

TEST_F(Sync, FailureIsRecordedAndCancellationIsNot) {
  auto login = fixtures::NewUser("fail");
  // 250 messages take three batches of 100, 100 and 50, so a cancel after the first one finds work
  // still to do.
  Ctl({"seed", login.user, "-n", "250"});
  acct.ID = login.user;
  AddFolders({"INBOX", "Ghost"});
  auto slot = DovecotSlot(login);

  auto ghost = Row("Ghost");  // not on the server: SELECT is refused
  Error err = SyncOnce(*slot, ghost);
  ASSERT_TRUE(err);
  auto me = model::AsMailError(err);
  ASSERT_TRUE(me);
  EXPECT_EQ(me->Code, "serverRejected");
  EXPECT_EQ(me->AccountID, acct.ID);
  auto stored = Row("Ghost");
  EXPECT_FALSE(stored.Syncing);
  EXPECT_EQ(stored.SyncError, me->Message);
  auto last = Progress().back();
  EXPECT_EQ(last.Phase, "error");
  EXPECT_EQ(last.Error, me->Message);
  EXPECT_EQ(rec->Names().size(), 4u);  // counts, headers, counts, error

  // Cancelled after the first batch: no sync error, phase "done".
  rec->Clear();
  auto [ctx, cancel] = WithCancel(Context());
  // The hook cancels from inside the emitter, as soon as the first batch is published, which fixes
  // the moment without any timing. Events still reach `rec`, which the checks below read. The hook
  // keeps its own copy of `cancel`.
  deps.Emitter = std::make_shared<HookEmitter>(rec, [cancel = cancel](std::string_view name, const model::Payload&) {
    if (name == model::EvMessagesUpserted) cancel();
  });
  auto row = Row("INBOX");
  err = SyncOnce(*slot, row, false, false, ctx);
  ASSERT_TRUE(err);
  // The error is classified here before its code is read, so the check does not depend on whether
  // the sync returned it already classified.
  EXPECT_EQ(model::AsMailError(imapx::Classify(err))->Code, "cancelled");
  EXPECT_EQ(Row("INBOX").SyncError, "");
  EXPECT_FALSE(Row("INBOX").Syncing);
  EXPECT_EQ(row.SyncError, "");
  EXPECT_EQ(Progress().back().Phase, "done");
  // Exactly one batch was published: the sync noticed the cancel before it published a second.
  EXPECT_EQ(rec->Named(model::EvMessagesUpserted).size(), 1u);
}

TEST_F(Sync, FloorLoweredMeanwhileIsKept) {
  auto row = AddFolders({"INBOX"});
  // Gives the stored folder UIDVALIDITY 9, the generation that the floor set next belongs to. No
  // server is needed, as mergeFloor is called directly.
  ASSERT_TRUE(st->SetFolderSync(Context(), row.ID, store::FolderSync{9, 0, 0, 0, 0, 0, false, 0, 0, ""}));
  ASSERT_TRUE(st->SetFloor(Context(), row.ID, 40, false));  // an older-mail load got here
  // From here the row plays the copy held by a running sync: same generation, but with the floor
  // of 100 it knew before the stored one went down to 40.
  row.UIDValidity = 9;
  row.FloorUID = 100;
  row.Complete = false;
  mergeFloor(Context(), deps, &row);
  EXPECT_EQ(row.FloorUID, 40u);
  ASSERT_TRUE(st->SetFloor(Context(), row.ID, 40, true));
  mergeFloor(Context(), deps, &row);  // same floor, now complete
  EXPECT_TRUE(row.Complete);
  row.UIDValidity = 10;  // another generation: nothing taken
  row.FloorUID = 100;
  row.Complete = false;
  mergeFloor(Context(), deps, &row);
  EXPECT_EQ(row.FloorUID, 100u);
  // Zero means that there is no floor, not a very low one. The generation matches again here, so
  // only this rule keeps the stored 40 out.
  row.FloorUID = 0;  // no floor: nothing taken
  row.UIDValidity = 9;
  mergeFloor(Context(), deps, &row);
  EXPECT_EQ(row.FloorUID, 0u);
}

// A server that sends message 2 in a form that cannot be read: the batch is
// fetched again one message at a time and the other two are stored.
TEST_F(Sync, UnreadableMessageIsSkipped) {
  // Sequence number and UID are the same for these messages. Message 2 gets a BODYSTRUCTURE whose
  // brackets never close, while 1 and 3 are well formed and unseen.
  auto fetch = [](uint32_t seq) {
    std::string n = std::to_string(seq);
    if (seq == 2) return std::string("* 2 FETCH (UID 2 FLAGS (\\Seen) BODYSTRUCTURE (((((\"TEXT\")\r\n");
    return "* " + n + " FETCH (UID " + n +
           " FLAGS () INTERNALDATE \"01-Jan-2026 10:00:00 +0000\" RFC822.SIZE 10 ENVELOPE (NIL \"s" + n +
           "\" NIL NIL NIL NIL NIL NIL NIL \"<m" + n +
           "@x>\") BODYSTRUCTURE (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 10 1 NIL NIL NIL NIL))\r\n";
  };
  imapx::testing::FakeImap srv("IDLE", [&](const std::string& cmd) -> std::string {
    if (cmd.starts_with("SELECT")) {
      return "* 3 EXISTS\r\n* OK [UIDVALIDITY 5] ok\r\n* OK [UIDNEXT 4] ok\r\n$T OK [READ-WRITE] done\r\n";
    }
    // This has to be tested before the general "FETCH " below, which would read only the 1 of
    // "1:3" and answer the batch with a single message.
    if (cmd.starts_with("FETCH 1:3")) return fetch(1) + fetch(2) + fetch(3) + "$T OK done\r\n";
    if (cmd.starts_with("FETCH ")) {
      // The number is read up to the first character that is not a digit, so the items requested
      // after it do not matter.
      uint32_t seq = static_cast<uint32_t>(std::stoul(cmd.substr(6)));
      return fetch(seq) + "$T OK done\r\n";
    }
    if (cmd.starts_with("UID SEARCH")) {
      if (cmd.find("UNSEEN") != std::string::npos || cmd.find("NOT") != std::string::npos) {
        return "* SEARCH 1 3\r\n$T OK done\r\n";
      }
      return "* SEARCH 1 3\r\n$T OK done\r\n";
    }
    if (cmd.starts_with("UID FETCH")) {
      return "* 1 FETCH (UID 1 FLAGS ())\r\n* 3 FETCH (UID 3 FLAGS ())\r\n$T OK done\r\n";
    }
    return "";
  });
  auto slot = testing::ScriptedSlot(srv, "sync");
  auto row = AddFolders({"INBOX"});
  Error err = SyncOnce(*slot, row);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Cached(row.ID), (std::vector<uint32_t>{1, 3}));
  EXPECT_TRUE(log->Has("syncer: skipped a message"));
  // The skipped message does not hold the floor up: the window still reaches UID 1. Total stays 3,
  // as the server announced, though only two messages are cached.
  EXPECT_EQ(row.FloorUID, 1u);
  EXPECT_EQ(row.Total, 3);
  EXPECT_EQ(row.Unseen, 2);
}


// The new-mail fetch "m+1:*" is left out only when the SELECT's UIDNEXT
// says that nothing above the highest cached UID can exist.
TEST_F(Sync, NewMailFetchOnlyWhenUIDNextAllowsNewMail) {
  // The first sync leaves 3 as the highest cached UID. A UIDNEXT of 4 rules out anything above it,
  // 5 allows for a message 4, and without a UIDNEXT the client cannot tell and has to ask.
  struct Case {
    uint32_t uidnext;  // 0: the server sends none
    bool fetched;
  } cases[] = {{4, false}, {0, true}, {5, true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.uidnext);
    auto msg = [](uint32_t n) {
      std::string u = std::to_string(n);
      return "* " + u + " FETCH (UID " + u + " FLAGS (\\Seen) INTERNALDATE \"01-Jan-2026 10:00:00 +0000\" " +
             "RFC822.SIZE 10 ENVELOPE (NIL \"s" + u + "\" NIL NIL NIL NIL NIL NIL NIL \"<m" + u +
             "@x>\") BODYSTRUCTURE (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 10 1 NIL NIL NIL NIL))\r\n";
    };
    // The handler below uses both by reference, so they are declared before the server and
    // destroyed after it. The mutex is needed because the handler and the test both touch the
    // list.
    std::mutex mu;
    std::vector<std::string> cmds;
    imapx::testing::FakeImap srv("IDLE", [&](const std::string& cmd) -> std::string {
      {
        std::lock_guard lk(mu);
        cmds.push_back(cmd);
      }
      if (cmd.starts_with("SELECT")) {
        std::string next = tc.uidnext ? "* OK [UIDNEXT " + std::to_string(tc.uidnext) + "] ok\r\n" : "";
        return "* 3 EXISTS\r\n* OK [UIDVALIDITY 5] ok\r\n" + next + "$T OK [READ-WRITE] done\r\n";
      }
      if (cmd.starts_with("FETCH 1:3")) return msg(1) + msg(2) + msg(3) + "$T OK done\r\n";
      // "4:*" is answered with the last message, as servers do.
      if (cmd.starts_with("UID FETCH 4:*")) return msg(3) + "$T OK done\r\n";
      if (cmd.starts_with("UID SEARCH")) {
        // No message is unseen, which gives the Unseen count of 0 checked at the end.
        if (cmd.find("NOT") != std::string::npos || cmd.find("UNSEEN") != std::string::npos) return "* SEARCH\r\n$T OK done\r\n";
        return "* SEARCH 1 2 3\r\n$T OK done\r\n";
      }
      // "4:*" has been answered above, so this serves the other UID FETCH commands with the
      // unchanged flags of all three messages.
      if (cmd.starts_with("UID FETCH")) {
        return "* 1 FETCH (UID 1 FLAGS (\\Seen))\r\n* 2 FETCH (UID 2 FLAGS (\\Seen))\r\n"
               "* 3 FETCH (UID 3 FLAGS (\\Seen))\r\n$T OK done\r\n";
      }
      return "";
    });
    auto slot = testing::ScriptedSlot(srv, "sync");
    // Each case gets a folder name of its own, so its first sync starts with nothing cached.
    auto row = AddFolders({"INBOX" + std::to_string(tc.uidnext)});
    ASSERT_FALSE(SyncOnce(*slot, row));
    {
      // Drops the first sync's commands so that only the second is judged. The lock must be
      // released before that sync starts, or the handler would wait for it and the sync for the
      // handler.
      std::lock_guard lk(mu);
      cmds.clear();
    }
    Error err = SyncOnce(*slot, row);
    ASSERT_FALSE(err) << err.Message();
    std::lock_guard lk(mu);
    bool fetched = std::any_of(cmds.begin(), cmds.end(), [](const std::string& c) { return c.starts_with("UID FETCH 4:*"); });
    EXPECT_EQ(fetched, tc.fetched);
    // The answer to "4:*" repeats message 3, which lies below the range asked for; it must not
    // appear twice or change the counts.
    EXPECT_EQ(Cached(row.ID), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(row.Total, 3);
    EXPECT_EQ(row.Unseen, 0);
  }
}

}  // namespace
}  // namespace orvesta::syncer
