// The emitters: payload JSON as the model writes it, batching, and what
// sends nothing.
#include <gtest/gtest.h>

#include "syncer/events.h"
#include "testutil/files.h"

namespace orvesta::syncer {
namespace {

// Key is derived from Ref(), so the account, folder and UID have to be set before it.
model::MessageSummary Sum(uint32_t uid) {
  model::MessageSummary s;
  s.AccountID = "a1";
  s.FolderID = 7;
  s.UID = uid;
  s.Key = s.Ref().Key();
  return s;
}

// 250 summaries cross the batch limit twice, which shows two full events and a short last one,
// each with the folder's role and the reason.
TEST(Events, UpsertedInBatchesOfHundredWithRole) {
  auto rec = std::make_shared<model::RecordingEmitter>();
  Deps deps;
  deps.Emitter = rec;
  store::FolderRow row;
  row.ID = 7;
  row.Role = model::RoleInbox;
  std::vector<model::MessageSummary> list;
  for (uint32_t i = 1; i <= 250; i++) list.push_back(Sum(i));
  emitUpserted(deps, "a1", row, model::ReasonSync, list);
  auto evs = rec->Named(model::EvMessagesUpserted);
  ASSERT_EQ(evs.size(), 3u);
  size_t want[] = {100, 100, 50};
  // The UID expected at the head of each event: 1, then 101, then 201. A summary lost, repeated or
  // out of order at a batch border would shift it.
  uint32_t next = 1;
  for (size_t i = 0; i < 3; i++) {
    const auto& p = std::get<model::MessagesUpserted>(evs[i].payload);
    EXPECT_EQ(p.Messages.size(), want[i]);
    EXPECT_EQ(p.Role, "inbox");
    EXPECT_EQ(p.Reason, "sync");
    EXPECT_EQ(p.Messages.front().UID, next);
    next += static_cast<uint32_t>(want[i]);
  }
  rec->Clear();
  // An empty list must send no event at all, not one with no messages.
  emitUpserted(deps, "a1", row, model::ReasonSync, {});
  EXPECT_TRUE(rec->Events().empty());
}

// The JSON is compared as exact text, so a change in key names, key order or omitted fields shows
// up here.
TEST(Events, PayloadJSONAndSilentCases) {
  auto rec = std::make_shared<model::RecordingEmitter>();
  Deps deps;
  deps.Emitter = rec;
  emitRemoved(deps, "a1", 3, {}, false);  // nothing
  emitFlags(deps, "a1", 3, {});           // nothing
  emitNewMail(deps, "a1", 3, {});         // nothing
  // No UIDs again, but with all set the event is sent, with "uids" as an empty array.
  emitRemoved(deps, "a1", 3, {}, true);
  emitRemoved(deps, "a1", 3, {4, 9}, false);
  emitProgress(deps, "a1", 3, model::PhaseHeaders, 0, 0);
  emitProgress(deps, "a1", 3, model::PhaseError, 0, 0, "boom");
  store::FolderRow row;
  row.ID = 3;
  row.Total = 10;
  row.Unseen = 2;
  row.Cached = 5;
  row.Syncing = true;
  emitCountsRow(deps, "a1", row);
  std::vector<model::MessageSummary> five;
  for (uint32_t i = 1; i <= 5; i++) five.push_back(Sum(i));
  emitNewMail(deps, "a1", 7, five);
  emitFoldersChanged(deps, "a1");

  auto evs = rec->Events();
  // Ten calls were made and the first three send nothing, which leaves seven events in call order.
  ASSERT_EQ(evs.size(), 7u);
  EXPECT_EQ(evs[0].name, "mail:messages-removed");
  EXPECT_EQ(evs[0].JSON(), R"({"accountId":"a1","folderId":3,"uids":[],"all":true})");
  EXPECT_EQ(evs[1].JSON(), R"({"accountId":"a1","folderId":3,"uids":[4,9],"all":false})");
  EXPECT_EQ(evs[2].name, "mail:sync-progress");
  // Without an error text the "error" key is left out; the next event shows it present.
  EXPECT_EQ(evs[2].JSON(), R"({"accountId":"a1","folderId":3,"phase":"headers","done":0,"total":0})");
  EXPECT_EQ(evs[3].JSON(), R"({"accountId":"a1","folderId":3,"phase":"error","done":0,"total":0,"error":"boom"})");
  EXPECT_EQ(evs[4].name, "mail:folder-counts");
  EXPECT_EQ(evs[4].JSON(),
            R"({"accountId":"a1","folderId":3,"total":10,"unseen":2,"cached":5,"complete":false,"syncing":true})");
  EXPECT_EQ(evs[5].name, "mail:new-mail");
  const auto& nm = std::get<model::NewMail>(evs[5].payload);
  // Count is the full length, while the preview stops at the first three.
  EXPECT_EQ(nm.Count, 5);
  ASSERT_EQ(nm.Preview.size(), 3u);
  EXPECT_EQ(nm.Preview[2].UID, 3u);
  EXPECT_EQ(evs[6].name, "mail:folders-changed");
  EXPECT_EQ(evs[6].JSON(), R"({"accountId":"a1"})");
}

// Each case gives an operation's kind, the action in its payload and its ids, then the action and
// the number of references expected. An empty action makes the kind decide; "move" with "archive"
// shows the payload winning.
TEST(Events, ActionFailedKinds) {
  struct Case {
    const char* kind;
    const char* action;
    int64_t folder;
    uint32_t uid;
    const char* want_kind;
    size_t refs;
  } cases[] = {
      {"flagDel", "", 3, 5, "seen", 1},      {"flagAdd", "", 3, 5, "seen", 1},
      {"expungeAll", "", 3, 0, "emptyTrash", 1}, {"move", "archive", 3, 5, "archive", 1},
      {"move", "", 3, 5, "move", 1},         {"expunge", "", 3, 5, "expunge", 1},
      {"appendSent", "", 0, 0, "appendSent", 0}, {"appendDraft", "", 0, 0, "appendDraft", 0},
      {"weird", "", 0, 0, "", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.kind);
    // A new recorder for each case, so that exactly one event can be expected.
    auto rec = std::make_shared<model::RecordingEmitter>();
    Deps deps;
    deps.Emitter = rec;
    store::Op op;
    op.ID = 11;
    op.AccountID = "a1";
    op.Kind = tc.kind;
    op.FolderID = tc.folder;
    op.UID = tc.uid;
    op.Payload.Action = tc.action;
    emitActionFailed(deps, op, model::CodeServerRejected, "folder was reset");
    auto evs = rec->Named(model::EvActionFailed);
    ASSERT_EQ(evs.size(), 1u);
    const auto& p = std::get<model::ActionFailed>(evs[0].payload);
    EXPECT_EQ(p.Kind, tc.want_kind);
    EXPECT_EQ(p.Refs.size(), tc.refs);
  }
  // The JSON of one.
  auto rec = std::make_shared<model::RecordingEmitter>();
  // The ids and kind here give the single reference and the "seen" in the JSON below.
  Deps deps;
  deps.Emitter = rec;
  store::Op op;
  op.ID = 11;
  op.AccountID = "a1";
  op.Kind = "flagDel";
  op.FolderID = 3;
  op.UID = 5;
  emitActionFailed(deps, op, model::CodeServerRejected, "folder was reset");
  EXPECT_EQ(rec->Events()[0].JSON(),
            R"({"opId":11,"accountId":"a1","kind":"seen","refs":[{"accountId":"a1","folderId":3,"uid":5}],)"
            R"("message":"folder was reset","code":"serverRejected"})");
}

// Runs all the senders twice with the same arguments, first without an emitter and then with one.
TEST(Events, NoEmitterSendsNothingAndDoesNotFail) {
  // A real store is used because emitCounts and EmitOpsProgress read from it before they send.
  testutil::TempDir dir{"orvesta-events"};
  auto st = store::Store::Open(dir.file("cache.db"));
  ASSERT_TRUE(st) << st.error().Message();
  // Creates the folder whose row is read back below, so that emitCounts finds it by id.
  auto inbox = (*st)->UpsertFolders(Context(), "a1", {{"INBOX", "/", model::RoleInbox, true, ""}});
  ASSERT_TRUE(inbox) << inbox.error().Message();
  auto row = (*st)->FolderByName(Context(), "a1", "INBOX");
  ASSERT_TRUE(row) << row.error().Message();
  // Collects log records, which is how a swallowed read failure would become visible.
  auto log = std::make_shared<MemoryLogger>();
  Deps deps;
  deps.Store = *st;
  deps.Log = log;
  store::Op op;
  op.ID = 11;
  op.AccountID = "a1";
  op.Kind = "flagDel";
  op.FolderID = row->ID;
  op.UID = 5;
  // Captures deps by reference, so the emitter set further down takes effect in the second run.
  auto everyEmitter = [&] {
    emitUpserted(deps, "a1", *row, model::ReasonNew, {Sum(1)});
    emitRemoved(deps, "a1", row->ID, {4}, false);
    // One default change is enough to get past the check for an empty list.
    emitFlags(deps, "a1", row->ID, std::vector<model::FlagChange>(1));
    emitProgress(deps, "a1", row->ID, model::PhaseFolders, 0, 0);
    emitCountsRow(deps, "a1", *row);
    emitCounts(Context(), deps, "a1", row->ID);
    emitNewMail(deps, "a1", row->ID, {Sum(1)});
    emitActionFailed(deps, op, model::CodeServerRejected, "refused");
    emitFoldersChanged(deps, "a1");
    EmitOpsProgress(Context(), deps, "a1");
  };
  everyEmitter();
  // Nothing failed on the way (a failed read would be logged).
  EXPECT_TRUE(log->Records().empty());

  // The same calls with an emitter send every one of their events: the
  // silence above is the missing emitter's.
  auto rec = std::make_shared<model::RecordingEmitter>();
  deps.Emitter = rec;
  everyEmitter();
  // Ten calls, ten events. The folder counts appear twice, once from emitCountsRow and once from
  // emitCounts, which shows that its read succeeded.
  EXPECT_EQ(rec->Names(), (std::vector<std::string>{model::EvMessagesUpserted, model::EvMessagesRemoved,
                                                    model::EvFlagsChanged, model::EvSyncProgress, model::EvFolderCounts,
                                                    model::EvFolderCounts, model::EvNewMail, model::EvActionFailed,
                                                    model::EvFoldersChanged, model::EvOpsProgress}));
  // Both store reads worked in the second run as well.
  EXPECT_TRUE(log->Records().empty());
  (void)(*st)->Close();
}

}  // namespace
}  // namespace orvesta::syncer
