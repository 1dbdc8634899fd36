// Recovery of the outbox rows an earlier run left, by phase: delivered rows
// get their follow-up work, the others become drafts, rows of unknown
// accounts and of this run's sends are left alone.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "compose/send_world.h"

namespace orvesta::compose {
namespace {

using namespace testing;

struct RecoverFixture {
  RecoverFixture() {
    deps = world.MakeDeps();
    deps.SendMail = [this](const Context&, const model::AccountConfig&, std::string_view,
                           const std::vector<std::string>&, const model::Bytes&) -> Result<std::string> {
      ++deliveries;
      return std::string("OK");
    };
  }
  // Writes a row as an earlier run would have left it.
  store::OutboxRow Row(const model::ComposeRequest& req, std::string phase, bool built) {
    store::OutboxRow row;
    row.SendID = NewUUID();
    row.RequestID = req.RequestID;
    row.AccountID = req.AccountID;
    row.Phase = std::move(phase);
    row.Subject = req.Subject;
    row.Request = model::ToJSON(req);
    row.MessageID = newMessageID("me@example.com");
    if (built) {
      auto c = Composer::New(deps);
      auto b = mime::Build(c->buildInput(Context(), req, row.MessageID, false));
      EXPECT_TRUE(b) << b.error().Message();
      row.Raw = b->Bytes;
    }
    auto id = world.store()->PutOutbox(Context(), row);
    EXPECT_TRUE(id) << id.error().Message();
    row.ID = id ? *id : 0;
    return row;
  }
  model::ComposeRequest Valid(std::string id) {
    auto req = world.Request(std::move(id));
    EXPECT_TRUE(Composer::New(deps)->Validate(&req, true));
    return req;
  }

  PrivateDirs dirs;
  SendWorld world{false};
  Deps deps;
  int deliveries = 0;
};

TEST(Recover, EachRowByItsPhase) {
  RecoverFixture f;
  const auto original = f.world.Cache("INBOX", 9, "question@example.org");
  const std::string file = f.dirs.files() + "/gone.txt";
  testutil::WriteFile(file, "soon gone");

  // Cut off while sending: a draft with its Bcc, the same Message-ID.
  auto sending_req = f.Valid("r-sending");
  sending_req.Bcc = {{"", "hidden@example.net"}};
  auto sending = f.Row(sending_req, "sending", true);
  // Delivered: the Sent copy from the stored bytes and the \Answered flag.
  auto reply = f.Valid("r-appending");
  reply.Mode = "reply";
  reply.InReplyTo = original;
  auto appending = f.Row(reply, "appending", true);
  // Never built, and one of its files has gone: a draft without it.
  auto queued_req = f.Valid("r-queued");
  queued_req.Attachments = {{"", "", 0, file, std::nullopt}};
  ASSERT_TRUE(Composer::New(f.deps)->Validate(&queued_req, true));
  auto queued = f.Row(queued_req, "queued", false);
  std::filesystem::remove(file);
  // Stored request that cannot be decoded: the row's ids stand in.
  auto garbled = f.Row(f.Valid("r-garbled"), "building", true);
  ASSERT_TRUE(f.world.store()->PutOutbox(Context(), [&] {
    auto r = garbled;
    r.Request = "{\"requestId\": 5, \"to\": [";
    return r;
  }()));

  auto composer = Composer::New(f.deps);
  ASSERT_TRUE(composer->Recover(Context()));
  EXPECT_TRUE(f.world.Outbox().empty());
  EXPECT_EQ(f.deliveries, 0);

  auto events = f.world.events.All();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], (model::SendProgress{sending.SendID, "r-sending", "a1", "failed", "interrupted", "cancelled"}));
  EXPECT_EQ(events[1], (model::SendProgress{appending.SendID, "r-appending", "a1", "done", "", ""}));
  EXPECT_EQ(events[2], (model::SendProgress{queued.SendID, "r-queued", "a1", "failed", "interrupted", "cancelled"}));
  EXPECT_EQ(events[3], (model::SendProgress{garbled.SendID, "r-garbled", "a1", "failed", "interrupted", "cancelled"}));
  EXPECT_TRUE(f.world.log->Has("recover: undecodable outbox request"));
  EXPECT_TRUE(f.world.log->Has("recover: draft rebuilt without its attachments"));

  auto ops = f.world.Ops();
  ASSERT_EQ(ops.size(), 5u);
  EXPECT_EQ(ops[0].Kind, "appendDraft");
  EXPECT_EQ(store::EncodeOpPayload(ops[0].Payload),
            "{\"mailbox\":\"Drafts\",\"messageId\":\"" + sending.MessageID + "\",\"action\":\"appendDraft\"}");
  auto draft = mime::Parse(f.world.Blob(ops[0]));
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->Bcc, (std::vector<model::Address>{{"", "hidden@example.net"}}));
  EXPECT_EQ(draft->MessageID, sending.MessageID);

  EXPECT_EQ(ops[1].Kind, "appendSent");
  EXPECT_EQ(store::EncodeOpPayload(ops[1].Payload), "{\"mailbox\":\"Sent\",\"messageId\":\"" + appending.MessageID +
                                                        "\",\"sendId\":\"" + appending.SendID +
                                                        "\",\"action\":\"appendSent\"}");
  EXPECT_TRUE(f.world.Blob(ops[1]) == *appending.Raw);
  EXPECT_EQ(ops[2].Kind, "flagAdd");
  EXPECT_EQ(ops[2].UID, 9u);
  EXPECT_EQ(ops[2].Payload.Flags, std::vector<std::string>{"\\Answered"});

  EXPECT_EQ(ops[3].Kind, "appendDraft");
  EXPECT_EQ(ops[3].Payload.MessageID, queued.MessageID);
  auto rebuilt = mime::Parse(f.world.Blob(ops[3]));
  ASSERT_TRUE(rebuilt);
  EXPECT_TRUE(rebuilt->Attachments.empty());
  EXPECT_EQ(rebuilt->Subject, "Hello");

  EXPECT_EQ(ops[4].Kind, "appendDraft");
  EXPECT_EQ(ops[4].Payload.MessageID, garbled.MessageID);
  EXPECT_TRUE(f.world.Blob(ops[4]) == *garbled.Raw);  // no Bcc: the stored message as it was
}

TEST(Recover, RowsThatStay) {
  RecoverFixture f;
  // A delivered row of an account that skips the Sent copy: nothing queued.
  f.world.SetAccount([](model::AccountConfig& a) { a.SkipSentAppend = true; });
  auto skip = f.Row(f.Valid("r-skip"), "appending", true);
  ASSERT_TRUE(Composer::New(f.deps)->Recover(Context()));
  EXPECT_TRUE(f.world.Ops().empty());
  EXPECT_TRUE(f.world.Outbox().empty());
  EXPECT_EQ(f.world.events.All().back(), (model::SendProgress{skip.SendID, "r-skip", "a1", "done", "", ""}));
  f.world.SetAccount([](model::AccountConfig& a) { a.SkipSentAppend = false; });

  // The draft cannot be queued: the row is marked failed, reported, kept
  // and tried again at the next start.
  auto row = f.Row(f.Valid("r-retry"), "connecting", true);
  auto failing = f.deps;
  failing.EnqueueAppend = [](const Context&, std::string_view, std::string_view, const model::Bytes&,
                             const store::OpPayload&) -> Status {
    return Fail(model::NewError(model::CodeTemporary, "queue is busy"));
  };
  auto st = Composer::New(failing)->Recover(Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "queue is busy");
  auto rows = f.world.Outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Phase, "failed");
  EXPECT_EQ(rows[0].Error, "interrupted; could not be saved as a draft: queue is busy");
  EXPECT_TRUE(rows[0].Raw == row.Raw);
  EXPECT_EQ(f.world.events.All().back(),
            (model::SendProgress{row.SendID, "r-retry", "a1", "failed",
                                 "interrupted; could not be saved as a draft: queue is busy", "cancelled"}));
  // It keeps blocking its request id from a new send.
  auto blocked = Composer::New(f.deps)->Send(Context(), f.Valid("r-retry"));
  ASSERT_TRUE(blocked);
  EXPECT_EQ(*blocked, (model::SendHandle{row.SendID, row.MessageID}));
  EXPECT_EQ(f.deliveries, 0);

  ASSERT_TRUE(Composer::New(f.deps)->Recover(Context()));
  EXPECT_TRUE(f.world.Outbox().empty());
  ASSERT_EQ(f.world.Ops().size(), 1u);

  // A row of an account that no longer exists: kept, nothing published.
  auto orphan = f.Row(f.Valid("r-orphan"), "sending", true);
  const size_t published = f.world.events.All().size();
  f.world.ForgetAccount();
  ASSERT_TRUE(Composer::New(f.deps)->Recover(Context()));
  ASSERT_EQ(f.world.Outbox().size(), 1u);
  EXPECT_EQ(f.world.Outbox()[0].SendID, orphan.SendID);
  EXPECT_EQ(f.world.Outbox()[0].Phase, "sending");
  EXPECT_EQ(f.world.events.All().size(), published);
  EXPECT_TRUE(f.world.log->Has("recover: outbox row for an unknown account kept"));

  ExpectError(Composer::New(Deps{})->Recover(Context()).error(), {"internal", "", "compose: Store is not wired"});
}

// A composer over the same store file after the end of a run tells what
// became of the sends of that run: from their rows before recovery, from
// what recovery did after it. None is sent again.
TEST(Recover, StatesOfTheSendsOfAnEarlierRun) {
  RecoverFixture f;
  std::atomic<bool> refuse{false};
  auto first = f.deps;
  first.SendMail = [&](const Context&, const model::AccountConfig&, std::string_view, const std::vector<std::string>&,
                       const model::Bytes&) -> Result<std::string> {
    if (refuse) return Fail(model::NewError(model::CodeServerRejected, "550 no such user"));
    ++f.deliveries;
    return std::string("OK");
  };
  first.EnqueueAppend = [](const Context&, std::string_view, std::string_view, const model::Bytes&,
                           const store::OpPayload&) -> Status {
    return Fail(model::NewError(model::CodeTemporary, "queue is busy"));
  };
  // The earlier run: rows that cannot be deleted, then not changed either.
  Exec(f.world.path(), "CREATE TRIGGER no_delete BEFORE DELETE ON outbox BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  std::map<std::string, model::SendHandle> handles;
  {
    auto run = Composer::New(first);
    auto send = [&](const std::string& id) {
      auto h = run->Send(Context(), f.Valid(id));
      ASSERT_TRUE(h) << h.error().Message();
      f.world.events.Finished(h->SendID);
      handles[id] = *h;
    };
    send("r-delivered");  // its Sent copy could not be queued: kept "appending"
    refuse = true;
    send("r-failed");  // refused, and kept "failed"
    Exec(f.world.path(), "CREATE TRIGGER no_update BEFORE UPDATE ON outbox BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    send("r-queued");  // cut off before it was built: kept "queued"
    run->Wait();
  }
  Exec(f.world.path(), "DROP TRIGGER no_delete; DROP TRIGGER no_update;");
  ASSERT_EQ(f.world.Outbox().size(), 3u);
  ASSERT_EQ(f.deliveries, 1);

  auto reopened = store::Store::Open(f.world.path());
  ASSERT_TRUE(reopened) << reopened.error().Message();
  auto next = f.deps;
  next.Store = *reopened;
  QueueInto(next, *reopened);
  auto composer = Composer::New(next);
  const std::vector<std::string> ids = {"r-queued", "r-delivered", "r-failed", "r-never"};
  auto check = [&](const std::vector<model::ComposeState>& want) {
    auto states = composer->States(Context(), ids);
    ASSERT_TRUE(states) << states.error().Message();
    ASSERT_EQ(states->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(model::ToJSON((*states)[i]), model::ToJSON(want[i]));
  };
  const auto sid = [&](const std::string& id) { return handles[id].SendID; };

  // Before recovery, from the rows: the undelivered one is still to be
  // settled (and reported) by recovery.
  check({{"r-queued", "sending", sid("r-queued"), "queued", "", ""},
         {"r-delivered", "sent", sid("r-delivered"), "appending", "", ""},
         {"r-failed", "failed", sid("r-failed"), "failed", "550 no such user", ""},
         {"r-never", "unknown", "", "", "", ""}});

  ASSERT_TRUE(composer->Recover(Context()));
  EXPECT_TRUE(f.world.Outbox().empty());
  check({{"r-queued", "failed", sid("r-queued"), "failed", "interrupted", "cancelled"},
         {"r-delivered", "sent", sid("r-delivered"), "done", "", ""},
         {"r-failed", "failed", sid("r-failed"), "failed", "interrupted", "cancelled"},
         {"r-never", "unknown", "", "", "", ""}});

  // Sending them again gives the earlier sends back; nothing goes out.
  for (const std::string id : {"r-delivered", "r-queued"}) {
    auto again = composer->Send(Context(), f.Valid(id));
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->SendID, handles[id].SendID) << id;
    EXPECT_EQ(again->MessageID, handles[id].MessageID) << id;
  }
  composer->Wait();
  EXPECT_EQ(f.deliveries, 1);
  EXPECT_TRUE(f.world.Outbox().empty());
  ExpectError(composer->SaveDraft(Context(), f.Valid("r-delivered")).error(),
              {"invalidInput", "requestId", "this message was sent; it is not saved as a draft"});
  (void)(*reopened)->Close();
}

// A send of this run whose task is still running, and one that has ended
// with its row kept, are not touched by recovery.
TEST(Recover, LeavesTheSendsOfThisRunAlone) {
  RecoverFixture f;
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false, go = false;
  auto deps = f.deps;
  deps.SendMail = [&](const Context&, const model::AccountConfig&, std::string_view, const std::vector<std::string>&,
                      const model::Bytes&) -> Result<std::string> {
    std::unique_lock lock(mu);
    arrived = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
    return std::string("OK");
  };
  auto composer = Composer::New(deps);
  auto handle = composer->Send(Context(), f.Valid("r-running"));
  ASSERT_TRUE(handle);
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return arrived; });
  }
  ASSERT_TRUE(composer->Recover(Context()));
  ASSERT_EQ(f.world.Outbox().size(), 1u);
  EXPECT_EQ(f.world.Outbox()[0].Phase, "sending");
  EXPECT_TRUE(f.world.Ops().empty());
  {
    std::lock_guard lock(mu);
    go = true;
    cv.notify_all();
  }
  f.world.events.Finished(handle->SendID);
  composer->Wait();
  EXPECT_TRUE(f.world.Outbox().empty());
}

}  // namespace
}  // namespace orvesta::compose
