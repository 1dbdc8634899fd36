// Draft autosave: the queued uploads and their replacements, with the
// Drafts folder's cache filled in between (as a sync would) or not, the
// reopened draft, the end of autosave at the send, a retry under a fresh
// request id and the track limit.
#include <algorithm>

#include <gtest/gtest.h>

#include "compose/send_world.h"

namespace orvesta::compose {
namespace {

using namespace testing;
using namespace std::chrono_literals;

struct DraftsFixture {
  DraftsFixture() {
    auto deps = world.MakeDeps();
    deps.Now = clock;
    deps.SendMail = [this](const Context&, const model::AccountConfig&, std::string_view,
                           const std::vector<std::string>&, const model::Bytes&) -> Result<std::string> {
      if (refuse) return Fail(model::NewError(model::CodeServerRejected, "550 no such user"));
      return std::string("OK");
    };
    composer = Composer::New(std::move(deps));
  }
  // The queued operations added since the last call.
  std::vector<store::Op> NewOps() {
    auto all = world.Ops();
    std::vector<store::Op> out(all.begin() + static_cast<long>(seen), all.end());
    seen = all.size();
    return out;
  }
  store::Op SaveOne(const model::ComposeRequest& req) {
    clock->Advance(1s);
    auto st = composer->SaveDraft(Context(), req);
    EXPECT_TRUE(st) << st.error().Message();
    auto ops = NewOps();
    EXPECT_FALSE(ops.empty());
    return ops.empty() ? store::Op{} : ops.back();
  }

  PrivateDirs dirs;
  SendWorld world{false};
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<Composer> composer;
  size_t seen = 0;
  std::atomic<bool> refuse{false};  // the server refuses every delivery
};

TEST(Drafts, EachSaveReplacesTheCopyTheCacheShows) {
  DraftsFixture f;
  auto req = f.world.Request("r-draft");
  req.Bcc = {{"", "hidden@example.net"}};

  // The first save: a copy with a new Message-ID, replacing nothing.
  store::Op first = f.SaveOne(req);
  EXPECT_EQ(first.Kind, "appendDraft");
  EXPECT_EQ(first.FolderID, 0);
  const std::string id1 = first.Payload.MessageID;
  EXPECT_EQ(id1.substr(32), "@example.com");
  EXPECT_EQ(store::EncodeOpPayload(first.Payload),
            "{\"mailbox\":\"Drafts\",\"messageId\":\"" + id1 + "\",\"action\":\"appendDraft\"}");
  auto parsed = mime::Parse(f.world.Blob(first));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Bcc, (std::vector<model::Address>{{"", "hidden@example.net"}}));  // a draft keeps its Bcc
  EXPECT_EQ(parsed->MessageID, id1);

  // Synced in between: the second save replaces the first copy's UID.
  f.world.Cache("Drafts", 10, "<" + id1 + ">");
  store::Op second = f.SaveOne(req);
  EXPECT_EQ(second.Payload.ReplaceUID, 10u);
  EXPECT_NE(second.Payload.MessageID, id1);
  EXPECT_EQ(f.composer->trackOf("r-draft")->pending, std::vector<std::string>{second.Payload.MessageID});

  // Three more saves before any sync: none finds an earlier copy.
  std::vector<std::string> ids = {second.Payload.MessageID};
  for (int i = 0; i < 3; ++i) {
    store::Op op = f.SaveOne(req);
    EXPECT_EQ(op.Payload.ReplaceUID, 0u);
    ids.push_back(op.Payload.MessageID);
  }
  EXPECT_EQ(f.composer->trackOf("r-draft")->pending, ids);

  // All four synced (one in another letter case, one twice): the next save
  // replaces the smallest UID and removes the others.
  std::string upper = ids[1];
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  f.world.Cache("Drafts", 21, ids[0]);
  f.world.Cache("Drafts", 22, " <" + upper + "> ");
  f.world.Cache("Drafts", 23, ids[2]);
  f.world.Cache("Drafts", 24, ids[3]);
  f.world.Cache("Drafts", 25, ids[3]);  // the same copy twice: the higher UID counts
  f.clock->Advance(1s);
  ASSERT_TRUE(f.composer->SaveDraft(Context(), req));
  auto ops = f.NewOps();
  ASSERT_EQ(ops.size(), 4u);
  const int64_t drafts = f.world.FolderID("Drafts");
  // The upload is queued first, then the removals.
  EXPECT_EQ(ops[0].Kind, "appendDraft");
  EXPECT_EQ(ops[0].Payload.ReplaceUID, 21u);
  const uint32_t removed[] = {22, 23, 25};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ops[i + 1].Kind, "expunge");
    EXPECT_EQ(ops[i + 1].FolderID, drafts);
    EXPECT_EQ(ops[i + 1].UID, removed[i]);
  }
  EXPECT_EQ(f.composer->trackOf("r-draft")->pending, std::vector<std::string>{ops[0].Payload.MessageID});

  // The send: the copy the cache shows is removed; the one not synced yet
  // leaves the upload queue. The sent message carries no Bcc header.
  const std::string last = ops[0].Payload.MessageID;
  auto saved = f.SaveOne(req);  // not synced
  f.world.Cache("Drafts", 30, last);
  auto handle = f.composer->Send(Context(), req);
  ASSERT_TRUE(handle);
  f.world.events.Finished(handle->SendID);
  f.composer->Wait();
  std::vector<std::string> kinds;
  for (const auto& op : f.world.Ops()) {
    EXPECT_NE(op.Payload.MessageID, saved.Payload.MessageID) << "the upload of the copy not synced stays queued";
    if (op.ID <= saved.ID) continue;
    kinds.push_back(op.Kind);
    if (op.Kind == "appendSent") EXPECT_EQ(mime::Parse(f.world.Blob(op))->Bcc.size(), 0u);
    if (op.Kind == "expunge") EXPECT_EQ(op.UID, 30u);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"appendSent", "expunge"}));
  EXPECT_TRUE(f.world.log->Has("draft: autosaved copies not synced yet are removed once synced"));
  EXPECT_FALSE(f.composer->trackOf("r-draft"));
  EXPECT_NE(saved.Payload.MessageID, last);

  // Had the replay been uploading it, it lands all the same: the next sync
  // of Drafts that shows it removes it (a sync of another folder does not).
  f.world.Cache("Drafts", 31, saved.Payload.MessageID);
  f.seen = f.world.Ops().size();
  f.composer->FolderSynced(Context(), "a1", f.world.FolderID("INBOX"));
  EXPECT_TRUE(f.NewOps().empty());
  f.composer->FolderSynced(Context(), "a1", drafts);
  ops = f.NewOps();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].Kind, "expunge");
  EXPECT_EQ(ops[0].UID, 31u);

  // Autosave has stopped: a save now is refused, never a silent success.
  auto late = f.composer->SaveDraft(Context(), req);
  ASSERT_FALSE(late);
  ExpectError(late.error(), {"invalidInput", "requestId", "this message was sent; it is not saved as a draft"});
  EXPECT_TRUE(f.NewOps().empty());
}

TEST(Drafts, AReopenedDraftIsReplacedOnce) {
  DraftsFixture f;
  auto req = f.world.Request("r-reopened");
  req.Mode = "draft";
  req.DraftRef = f.world.Cache("Drafts", 5, "old@example.com");

  store::Op first = f.SaveOne(req);
  EXPECT_EQ(first.Payload.ReplaceUID, 5u);
  store::Op second = f.SaveOne(req);
  EXPECT_EQ(second.Payload.ReplaceUID, 0u);
  f.world.Cache("Drafts", 6, first.Payload.MessageID);
  f.world.Cache("Drafts", 7, second.Payload.MessageID);
  f.clock->Advance(1s);
  ASSERT_TRUE(f.composer->SaveDraft(Context(), req));
  auto ops = f.NewOps();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].Payload.ReplaceUID, 6u);
  EXPECT_EQ(ops[1].Kind, "expunge");
  EXPECT_EQ(ops[1].UID, 7u);

  // The send does not remove the reopened draft a second time.
  auto handle = f.composer->Send(Context(), req);
  ASSERT_TRUE(handle);
  f.world.events.Finished(handle->SendID);
  f.composer->Wait();
  for (const auto& op : f.NewOps()) EXPECT_NE(op.UID, 5u) << op.Kind;

  // A reopened draft sent without any autosave is removed by the send.
  auto direct = f.world.Request("r-direct");
  direct.Mode = "draft";
  direct.DraftRef = f.world.Cache("Drafts", 8, "older@example.com");
  handle = f.composer->Send(Context(), direct);
  ASSERT_TRUE(handle);
  f.world.events.Finished(handle->SendID);
  f.composer->Wait();
  ops = f.NewOps();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[1].Kind, "expunge");
  EXPECT_EQ(ops[1].UID, 8u);
}

// A sheet whose send failed goes on under a fresh request id that names
// the failed one: what was saved under either id is replaced by its saves
// and removed by its delivery.
TEST(Drafts, ARetryUnderAFreshIdTakesOverTheCopiesOfTheFailedOne) {
  DraftsFixture f;
  const int64_t drafts = f.world.FolderID("Drafts");
  auto first = f.world.Request("r-first");
  store::Op a1 = f.SaveOne(first);
  store::Op a2 = f.SaveOne(first);
  f.world.Cache("Drafts", 40, a1.Payload.MessageID);

  f.refuse = true;
  auto failed = f.composer->Send(Context(), first);
  ASSERT_TRUE(failed);
  EXPECT_EQ(Phases(f.world.events.Finished(failed->SendID)).back(), "failed");
  f.composer->Wait();
  f.refuse = false;
  f.NewOps();

  // The next save under the fresh id replaces the failed id's synced copy.
  auto retry = first;
  retry.RequestID = "r-retry";
  retry.Replaces = {"r-first"};
  retry.To = {{"", "fixed@example.org"}};
  store::Op b1 = f.SaveOne(retry);
  EXPECT_EQ(b1.Payload.ReplaceUID, 40u);
  EXPECT_FALSE(f.composer->trackOf("r-first"));
  EXPECT_EQ(f.composer->trackOf("r-retry")->pending,
            (std::vector<std::string>{a2.Payload.MessageID, b1.Payload.MessageID}));

  // Another failure: a third id replaces both, and a copy of the first id
  // synced meanwhile goes with the delivery.
  f.world.Cache("Drafts", 41, a2.Payload.MessageID);
  f.world.Cache("Drafts", 42, b1.Payload.MessageID);
  auto last = retry;
  last.RequestID = "r-last";
  last.Replaces = {"r-first", "r-retry"};
  auto handle = f.composer->Send(Context(), last);
  ASSERT_TRUE(handle);
  EXPECT_EQ(Phases(f.world.events.Finished(handle->SendID)).back(), "done");
  f.composer->Wait();
  std::vector<uint32_t> removed;
  for (const auto& op : f.NewOps()) {
    if (op.Kind != "expunge") continue;
    EXPECT_EQ(op.FolderID, drafts);
    removed.push_back(op.UID);
  }
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<uint32_t>{41, 42}));
  EXPECT_EQ(f.composer->draftTracks(), 0u);
  EXPECT_FALSE(f.world.log->Has("draft: autosaved copies not synced yet stay in Drafts"));
}

// Discarding a reopened draft that was autosaved three times: one copy
// synced, one still queued for upload, one uploaded (the replay had it when
// the discard came) but not synced yet.
TEST(Drafts, ADiscardRemovesTheDraftAndEveryCopySaved) {
  DraftsFixture f;
  const int64_t drafts = f.world.FolderID("Drafts");
  auto req = f.world.Request("r-discard");
  req.Mode = "draft";
  req.DraftRef = f.world.Cache("Drafts", 5, "reopened@example.com");
  store::Op synced = f.SaveOne(req);
  store::Op queued = f.SaveOne(req);
  store::Op landing = f.SaveOne(req);
  f.world.Cache("Drafts", 6, synced.Payload.MessageID);
  // Another request of the account, saved and left alone by the discard.
  store::Op other = f.SaveOne(f.world.Request("r-other"));

  ASSERT_TRUE(f.composer->Discard(Context(), req));
  std::vector<uint32_t> removed;
  std::vector<std::string> uploads;
  for (const auto& op : f.world.Ops()) {
    if (op.Kind == "expunge") {
      EXPECT_EQ(op.FolderID, drafts);
      removed.push_back(op.UID);
    } else if (op.Kind == "appendDraft") {
      uploads.push_back(op.Payload.MessageID);
    }
  }
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<uint32_t>{5, 6}));
  // The uploads of copies not in the cache leave the queue; the other
  // request's stays (as does the synced copy's, which no replay settled here).
  EXPECT_EQ(uploads, (std::vector<std::string>{synced.Payload.MessageID, other.Payload.MessageID}));
  EXPECT_FALSE(f.composer->trackOf("r-discard"));
  EXPECT_TRUE(f.composer->trackOf("r-other"));

  // A save that arrives after the discard queues nothing, and says so.
  f.seen = f.world.Ops().size();
  auto late = f.composer->SaveDraft(Context(), req);
  ASSERT_FALSE(late);
  ExpectError(late.error(), {"invalidInput", "requestId", "this message was discarded; it is not saved"});
  EXPECT_TRUE(f.NewOps().empty());

  // The copy that landed shows up in the cache: the account's next save
  // removes it.
  f.world.Cache("Drafts", 7, landing.Payload.MessageID);
  f.world.Cache("Drafts", 8, "<" + other.Payload.MessageID + ">");
  f.SaveOne(f.world.Request("r-other"));
  removed.clear();
  for (const auto& op : f.world.Ops()) {
    if (op.Kind == "expunge") removed.push_back(op.UID);
  }
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<uint32_t>{5, 6, 7}));
  EXPECT_NE(queued.Payload.MessageID, landing.Payload.MessageID);

  // A discard after a retry under a fresh id takes the failed id's copies.
  auto first = f.world.Request("r-failed");
  store::Op kept = f.SaveOne(first);
  f.world.Cache("Drafts", 9, kept.Payload.MessageID);
  auto retry = first;
  retry.RequestID = "r-fresh";
  retry.Replaces = {"r-failed"};
  ASSERT_TRUE(f.composer->Discard(Context(), retry));
  const auto ops = f.world.Ops();
  EXPECT_TRUE(std::any_of(ops.begin(), ops.end(), [](const store::Op& op) { return op.Kind == "expunge" && op.UID == 9; }));
  EXPECT_FALSE(f.composer->trackOf("r-failed"));

  // A reference to mail that is no draft removes nothing.
  auto stray = f.world.Request("r-stray");
  stray.DraftRef = f.world.Cache("INBOX", 3, "mail@example.com");
  ASSERT_TRUE(f.composer->Discard(Context(), stray));
  for (const auto& op : f.world.Ops()) EXPECT_FALSE(op.Kind == "expunge" && op.UID == 3) << op.FolderID;

  ExpectError(f.composer->Discard(Context(), model::ComposeRequest{}).error(),
              {"invalidInput", "accountId", "account is required"});
}

// Continuing a copy that a request of this run saved goes on under that
// request (so that its open sheet is the one brought forward); any other
// draft gets a request of its own.
TEST(Drafts, AContinuedCopyGoesOnUnderTheRequestThatSavedIt) {
  PrivateDirs dirs;
  SendWorld world{false};
  auto deps = world.MakeDeps();
  std::string shown;
  deps.Body = [&shown](const Context&, const model::MessageRef& ref,
                       bool) -> Result<std::optional<model::MessageDetail>> {
    model::MessageDetail m;
    m.AccountID = ref.AccountID;
    m.FolderID = ref.FolderID;
    m.UID = ref.UID;
    m.MessageID = "<" + shown + ">";
    m.Subject = "draft " + std::to_string(ref.UID);
    return std::optional(m);
  };
  deps.SendMail = [](const Context&, const model::AccountConfig&, std::string_view, const std::vector<std::string>&,
                     const model::Bytes&) -> Result<std::string> {
    return Fail(model::NewError(model::CodeServerRejected, "550 no such user"));
  };
  auto composer = Composer::New(std::move(deps));
  ASSERT_TRUE(composer->SaveDraft(Context(), world.Request("r-open")));
  shown = world.Ops().back().Payload.MessageID;
  auto again = composer->Prepare(Context(), "draft", world.Cache("Drafts", 12, shown));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->RequestID, "r-open");
  EXPECT_EQ(again->DraftRef->UID, 12u);

  shown = "written-elsewhere@example.com";
  auto other = composer->Prepare(Context(), "draft", world.Cache("Drafts", 13, shown));
  ASSERT_TRUE(other);
  EXPECT_NE(other->RequestID, "r-open");
  EXPECT_FALSE(other->RequestID.empty());

  // Once the request's send failed, its id is never used again: its copy
  // goes on under a new one.
  auto failed = composer->Send(Context(), world.Request("r-open"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(Phases(world.events.Finished(failed->SendID)).back(), "failed");
  composer->Wait();
  shown = world.Ops().front().Payload.MessageID;
  auto after = composer->Prepare(Context(), "draft", world.Cache("Drafts", 14, shown));
  ASSERT_TRUE(after);
  EXPECT_NE(after->RequestID, "r-open");
}

TEST(Drafts, FailuresAndLimits) {
  DraftsFixture f;
  auto req = f.world.Request("r-limits");
  req.To.clear();  // a draft needs no recipient

  // A failure to queue leaves the track unchanged.
  auto deps = f.world.MakeDeps();
  auto failing = deps;
  failing.EnqueueAppend = [](const Context&, std::string_view, std::string_view, const model::Bytes&,
                             const store::OpPayload&) -> Status {
    return Fail(model::NewError(model::CodeTemporary, "busy"));
  };
  auto broken = Composer::New(failing);
  auto st = broken->SaveDraft(Context(), req);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "busy");
  EXPECT_FALSE(broken->trackOf("r-limits"));

  // Without a request id each save stands alone.
  ASSERT_TRUE(f.composer->SaveDraft(Context(), f.world.Request("")));
  EXPECT_EQ(f.composer->draftTracks(), 0u);

  // Invalid requests are refused before anything is queued.
  auto bad = req;
  bad.Subject = "two\nlines";
  ExpectError(f.composer->SaveDraft(Context(), bad).error(),
              {"invalidInput", "subject", "the subject must be a single line"});
  Deps none;
  ExpectError(Composer::New(none)->SaveDraft(Context(), req).error(),
              {"internal", "", "compose: EnqueueAppend is not wired"});
  f.NewOps();

  // 257 requests: the one saved longest ago is forgotten.
  for (int i = 0; i < 257; ++i) {
    f.clock->Advance(1s);
    ASSERT_TRUE(f.composer->SaveDraft(Context(), f.world.Request("r-" + std::to_string(i))));
  }
  EXPECT_EQ(f.composer->draftTracks(), 256u);
  EXPECT_FALSE(f.composer->trackOf("r-0"));
  EXPECT_TRUE(f.composer->trackOf("r-1"));
  EXPECT_TRUE(f.composer->trackOf("r-256"));
}

// What a restarted page learns of the requests of its kept sheets.
TEST(Drafts, StatesTellWhatBecameOfEachRequest) {
  DraftsFixture f;
  auto sent = f.composer->Send(Context(), f.world.Request("r-sent"));
  ASSERT_TRUE(sent);
  f.world.events.Finished(sent->SendID);
  f.refuse = true;
  auto failed = f.composer->Send(Context(), f.world.Request("r-failed"));
  ASSERT_TRUE(failed);
  f.world.events.Finished(failed->SendID);
  f.composer->Wait();
  ASSERT_TRUE(f.composer->Discard(Context(), f.world.Request("r-discarded")));
  store::OutboxRow row;
  row.SendID = "s-running";
  row.RequestID = "r-running";
  row.AccountID = "a1";
  row.Phase = model::SendSending;
  ASSERT_TRUE(f.world.store()->PutOutbox(Context(), row));

  auto states = f.composer->States(Context(), {"r-sent", "r-failed", "r-discarded", "r-running", "r-new", ""});
  ASSERT_TRUE(states) << states.error().Message();
  ASSERT_EQ(states->size(), 6u);
  const std::vector<std::string> want = {"sent", "failed", "discarded", "sending", "unknown", "unknown"};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*states)[i].State, want[i]) << (*states)[i].RequestID;
  EXPECT_EQ((*states)[0].SendID, sent->SendID);
  EXPECT_EQ((*states)[0].Message, "OK");
  EXPECT_EQ((*states)[1].Message, "550 no such user");
  EXPECT_EQ((*states)[1].Code, "serverRejected");
  EXPECT_EQ((*states)[3].SendID, "s-running");
  EXPECT_EQ((*states)[3].Phase, "sending");

  // A failed send may still be kept as a draft; one being sent may not.
  EXPECT_TRUE(f.composer->SaveDraft(Context(), f.world.Request("r-failed")));
  auto running = f.composer->SaveDraft(Context(), f.world.Request("r-running"));
  ASSERT_FALSE(running);
  ExpectError(running.error(), {"invalidInput", "requestId", "this message is being sent; it is not saved as a draft"});

  ExpectError(f.composer->States(Context(), std::vector<std::string>(kMaxStateQueries + 1, "r")).error(),
              {"invalidInput", "requestIds", "too many request ids"});
}

}  // namespace
}  // namespace orvesta::compose
