// Sends through the outbox against the SMTP test server: the phases and
// what each leaves in the outbox row, Bcc handling, the follow-up
// operations queued in the store, one delivery per request id, failures and
// the faults of the store and the queue after delivery.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "compose/send_world.h"

namespace orvesta::compose {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Holds a delivery until released, so a test can look at the outbox row
// while the message is being sent.
class Gate {
 public:
  // Called from inside the SendMail stub, on the thread that delivers. It reports the arrival
  // first and then sleeps; the wait gives up mu_, so the test can take it in WaitArrived and Open.
  void Arrive() {
    std::unique_lock lock(mu_);
    arrived_ = true;
    cv_.notify_all();
    // There is no time limit here: a delivery that has arrived goes on only after Open. If Open
    // came first, the predicate is already true and the call returns at once.
    cv_.wait(lock, [&] { return open_; });
  }
  void WaitArrived() {
    std::unique_lock lock(mu_);
    // A timeout records a failure and leaves only this function, because ASSERT returns from the
    // function it stands in. The calling test carries on with its next line.
    ASSERT_TRUE(cv_.wait_for(lock, 60s, [&] { return arrived_; }));
  }
  // Opening is for good: open_ is not reset, so later arrivals pass straight through.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  // Both waits, for the arrival and for the opening, share this one variable. Each change
  // therefore wakes all waiters, and the predicates decide who goes on.
  std::condition_variable cv_;
  bool arrived_ = false;
  bool open_ = false;
};

// Pins the pure helpers on their own, since the sends below rely on them for the envelope, the
// Message-ID and the follow-up flag.
TEST(SendHelpers, BudgetMessageIDsAndRecipients) {
  // The budget is 301 seconds plus one for each full 51'200 bytes. 51'199 bytes add nothing and
  // 51'200 add one; 10'485'760 / 51'200 is 204.8, rounded down to 204, which gives 505.
  const std::pair<size_t, int> budgets[] = {{0, 301}, {51'199, 301}, {51'200, 302}, {10'485'760, 505}};
  for (auto [size, secs] : budgets) EXPECT_EQ(smtpBudget(size), std::chrono::seconds(secs)) << size;

  const std::pair<const char*, const char*> domains[] = {
      {"me@example.com", "example.com"}, {"nobody", "localhost"}, {"ends@", "localhost"},
      {"a@b@c.example", "c.example"},    {"", "localhost"}};
  for (auto [sender, domain] : domains) {
    const std::string id = newMessageID(sender);
    const auto at = id.find('@');
    // The left part has exactly 32 characters, so the '@' sits at index 32. The id carries no
    // angle brackets.
    ASSERT_EQ(at, 32u) << id;
    EXPECT_EQ(id.substr(at + 1), domain);
    // The first character outside lower-case hex must be the '@' itself, which shows that all 32
    // before it are hex digits.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), 32u) << id;
  }
  // The same sender gets a different id each time, so the left part cannot depend on the sender
  // alone.
  EXPECT_NE(newMessageID("x@y"), newMessageID("x@y"));

  model::ComposeRequest r;
  r.To = {{"A", " Ann@Example.org "}, {"", ""}, {"B", "bob@example.org"}};
  r.Cc = {{"", "ann@example.org"}, {"", "carol@example.org"}};
  r.Bcc = {{"", "BOB@example.org"}, {"", "dave@example.org"}};
  EXPECT_EQ(recipients(r), (std::vector<std::string>{"Ann@Example.org", "bob@example.org", "carol@example.org",
                                                     "dave@example.org"}));

  EXPECT_EQ(answerFlag("reply"), "\\Answered");
  EXPECT_EQ(answerFlag("replyAll"), "\\Answered");
  EXPECT_EQ(answerFlag("forward"), "$Forwarded");
  // An empty result means there is no flag to set on an original message.
  EXPECT_EQ(answerFlag("new"), "");
  EXPECT_EQ(answerFlag("draft"), "");
  // Blanks and angle brackets, even doubled ones, are stripped and the rest is lower-cased.
  // Deliveries() passes both sides through this, so ids compare equal however a header wrote them.
  EXPECT_EQ(normMsgID("  <<AbC@Example.ORG>> "), "abc@example.org");
}

// A reply with Cc and Bcc: the phases in order, what the row holds while
// the message is sent, one delivery to every recipient without a Bcc
// header, and the Sent copy and the \Answered flag queued in that order.
TEST(Send, DeliversAReplyAndQueuesItsSentCopyAndFlag) {
  PrivateDirs dirs;
  SendWorld world;
  // The original has to be in the cache before the reply names it. Its folder id and UID 7 come
  // back in the stored request and in the flag operation.
  const model::MessageRef original = world.Cache("INBOX", 7, "plans-1@example.org");
  const std::string file = dirs.files() + "/notes.txt";
  testutil::WriteFile(file, "notes");

  // Declared ahead of the composer, whose SendMail holds it by reference. Locals are destroyed in
  // reverse order, so the gate outlasts the composer variable.
  Gate gate;
  auto deps = world.MakeDeps();
  // A copy of the real sender, taken before the member is replaced. The wrapper below must call
  // this copy; going through deps.SendMail would lead back to itself.
  auto smtp = deps.SendMail;
  deps.SendMail = [&](const Context& ctx, const model::AccountConfig& a, std::string_view from,
                      const std::vector<std::string>& to, const model::Bytes& raw) {
    gate.Arrive();
    return smtp(ctx, a, from, to, raw);
  };
  auto composer = Composer::New(std::move(deps));

  model::ComposeRequest req = world.Request("r-reply");
  req.Mode = "reply";
  req.InReplyTo = original;
  req.To = {{"Bob", "bob@example.org"}};
  // BOB repeats the To recipient in another case. The stored request keeps both entries, while the
  // envelope gets the address once.
  req.Cc = {{"", "BOB@example.org"}, {"Carol", "carol@example.org"}};
  req.Bcc = {{"", "hidden@example.net"}};
  req.Subject = "Re: Plans";
  req.Text = "Yes.\n";
  req.InReplyToID = "plans-1@example.org";
  req.References = {"plans-1@example.org"};
  // Only a path is given, with blanks around it. The stored row must show it trimmed and
  // completed: name "notes.txt", type "text/plain" and size 5, the length of "notes".
  req.Attachments = {{"", "", 0, " " + file + " ", std::nullopt}};
  // Kept to show that Send completes its own copy of the request and leaves the caller's
  // unchanged.
  const model::ComposeRequest before = req;

  auto [ctx, cancel] = WithCancel(Context());
  auto handle = composer->Send(ctx, req);
  ASSERT_TRUE(handle) << handle.error().Message();
  cancel();  // the caller going away does not stop the send
  EXPECT_EQ(req, before);
  EXPECT_EQ(handle->MessageID.substr(32), "@example.com");

  // From here until Open the delivery is blocked inside SendMail, so the row stays in "sending".
  // Without the gate the send could finish and delete the row before it is read.
  gate.WaitArrived();
  auto rows = world.Outbox();
  ASSERT_EQ(rows.size(), 1u);
  // Refers into the local vector, not the store, so row.Raw can still be compared further down,
  // after the outbox row is gone.
  const auto& row = rows[0];
  EXPECT_EQ(row.SendID, handle->SendID);
  EXPECT_EQ(row.RequestID, "r-reply");
  EXPECT_EQ(row.AccountID, "a1");
  EXPECT_EQ(row.Phase, "sending");
  EXPECT_EQ(row.Subject, "Re: Plans");
  EXPECT_EQ(row.MessageID, handle->MessageID);
  EXPECT_EQ(row.Error, "");
  ASSERT_TRUE(row.Raw);
  // The leading line break ties the search to the start of a header line, so the same letters
  // within a line would not match.
  EXPECT_EQ(row.Raw->find("\r\nBcc:"), std::string::npos);
  const int64_t folder = world.FolderID("INBOX");
  // The stored request is the completed one, with the sender and the attachment details that the
  // caller left out. It keeps the Bcc list, which the built message must not show.
  EXPECT_EQ(*row.Request,
            "{\"requestId\":\"r-reply\",\"accountId\":\"a1\",\"mode\":\"reply\",\"inReplyTo\":{\"accountId\":\"a1\","
            "\"folderId\":" + std::to_string(folder) +
                ",\"uid\":7},\"from\":{\"name\":\"Me Myself\",\"address\":\"me@example.com\"},"
                "\"to\":[{\"name\":\"Bob\",\"address\":\"bob@example.org\"}],\"cc\":[{\"name\":\"\",\"address\":"
                "\"BOB@example.org\"},{\"name\":\"Carol\",\"address\":\"carol@example.org\"}],\"bcc\":[{\"name\":"
                "\"\",\"address\":\"hidden@example.net\"}],\"subject\":\"Re: Plans\",\"text\":\"Yes.\\n\","
                "\"html\":\"\",\"attachments\":[{\"filename\":\"notes.txt\",\"contentType\":\"text/plain\","
                "\"size\":5,\"path\":\"" + file + "\"}],\"inReplyToId\":\"plans-1@example.org\","
                "\"references\":[\"plans-1@example.org\"]}");
  gate.Open();

  auto events = world.events.Finished(handle->SendID);
  EXPECT_EQ(Phases(events),
            (std::vector<std::string>{"queued", "building", "connecting", "sending", "appending", "done"}));
  for (const auto& e : events) {
    EXPECT_EQ(e.RequestID, "r-reply");
    EXPECT_EQ(e.AccountID, "a1");
    EXPECT_EQ(e.Code, "");
  }
  EXPECT_NE(events.back().Message.find("queued as"), std::string::npos) << events.back().Message;  // the reply
  // Finished returns as soon as the last record is emitted, when the task may still be tidying up.
  // Wait lets it end, so the outbox can be read without a race.
  composer->Wait();
  EXPECT_TRUE(world.Outbox().empty());

  // The server's records may hold other messages too, so the match is by Message-ID. Exactly one
  // match rules out a second delivery.
  auto delivered = Deliveries(handle->MessageID);
  ASSERT_EQ(delivered.size(), 1u);
  // The envelope holds To, Cc and Bcc in that order, without the second Bob. This is the one place
  // on the wire where the hidden recipient appears.
  EXPECT_EQ(delivered[0]["rcpt_tos"], (model::Json{"bob@example.org", "carol@example.org", "hidden@example.net"}));
  EXPECT_EQ(delivered[0]["mail_from"], "me@example.com");
  const std::string data = Data(delivered[0]);
  EXPECT_EQ(data.find("Bcc:"), std::string::npos);
  // Searches the whole message, so the hidden address must not turn up in another header or in the
  // body either.
  EXPECT_EQ(data.find("hidden@example.net"), std::string::npos);
  auto parsed = mime::Parse(data);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->InReplyTo, "plans-1@example.org");
  ASSERT_EQ(parsed->Attachments.size(), 1u);
  EXPECT_EQ(parsed->Attachments[0].Filename, "notes.txt");

  auto ops = world.Ops();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].Kind, "appendSent");
  // An append has no source message, so folder and UID are zero. The target is the mailbox name in
  // the payload.
  EXPECT_EQ(ops[0].FolderID, 0);
  EXPECT_EQ(ops[0].UID, 0u);
  EXPECT_EQ(store::EncodeOpPayload(ops[0].Payload),
            "{\"mailbox\":\"Sent\",\"messageId\":\"" + handle->MessageID + "\",\"sendId\":\"" + handle->SendID +
                "\",\"action\":\"appendSent\"}");
  // The row, the queued blob and the data the server received are the same bytes, so the Sent copy
  // has no Bcc header either.
  EXPECT_TRUE(world.Blob(ops[0]) == *row.Raw) << "the Sent copy differs from the delivered message";
  EXPECT_EQ(world.Blob(ops[0]), data);
  EXPECT_EQ(ops[1].Kind, "flagAdd");
  EXPECT_EQ(ops[1].FolderID, folder);
  EXPECT_EQ(ops[1].UID, 7u);
  EXPECT_EQ(ops[1].Payload.Flags, (std::vector<std::string>{"\\Answered"}));
  // Without this the loop would pass when no such record exists, since its checks run only on a
  // match.
  bool logged = false;
  for (const auto& r : world.log->Records()) {
    if (r.msg != "message accepted by the SMTP server") continue;
    logged = true;
    EXPECT_EQ(r.Attr("sendId"), handle->SendID);
    EXPECT_EQ(r.Attr("account"), "a1");
    // Four addresses were entered, but the count is taken after duplicates are removed.
    EXPECT_EQ(r.Attr("rcpts"), "3");
    EXPECT_EQ(r.Attr("bytes"), std::to_string(row.Raw->size()));
  }
  EXPECT_TRUE(logged);
}

// One request id gives one delivery: two sends at once, and a send again
// later, return the same handle.
TEST(Send, OneDeliveryPerRequestID) {
  PrivateDirs dirs;
  SendWorld world;
  // Counts the sends that really start work. It is atomic because the composer may call the hook
  // from either sending thread.
  std::atomic<int> background{0};
  auto deps = world.MakeDeps();
  deps.BackgroundWork = [&]() -> std::function<void()> {
    ++background;
    return {};
  };
  auto composer = Composer::New(std::move(deps));
  const auto req = world.Request("r-twice");
  Result<model::SendHandle> a, b;
  // Each thread writes only its own result, and both are joined before the results are read.
  std::thread t1([&] { a = composer->Send(Context(), req); });
  std::thread t2([&] { b = composer->Send(Context(), req); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // The first two calls meet while the request is new or running. Waiting here makes the third
  // come after the send has finished, so a finished request id must be remembered too.
  composer->Wait();
  auto again = composer->Send(Context(), req);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *a);
  composer->Wait();
  EXPECT_EQ(background.load(), 1);
  // Six records are one full run from "queued" to "done". A second run under the same send id
  // would add to them.
  EXPECT_EQ(Phases(world.events.Of(a->SendID)).size(), 6u);
  EXPECT_EQ(Deliveries(a->MessageID).size(), 1u);

  // A request id without anything else than blanks gets a fresh UUID.
  auto fresh = composer->Send(Context(), world.Request("  "));
  ASSERT_TRUE(fresh);
  auto events = world.events.Finished(fresh->SendID);
  ASSERT_FALSE(events.empty());
  // 36 characters with a hyphen at index 8 is the usual text form of a UUID.
  EXPECT_EQ(events[0].RequestID.size(), 36u);
  EXPECT_EQ(events[0].RequestID[8], '-');
  composer->Wait();
}

// A refused recipient fails the send: "failed" with the classified error,
// the row gone, and the same request id later returns that handle and
// sends nothing.
TEST(Send, AFailedSendIsNotRetried) {
  PrivateDirs dirs;
  SendWorld world;
  auto composer = Composer::New(world.MakeDeps());
  auto req = world.Request("r-fail");
  // The test server refuses this address, so the failure comes from the server during delivery and
  // not from validation.
  req.To = {{"", "fault-rcpt-550@example.org"}};
  auto handle = composer->Send(Context(), req);
  ASSERT_TRUE(handle);
  auto events = world.events.Finished(handle->SendID);
  // The run goes from "sending" straight to "failed". "appending" is left out because it stands
  // for a message already accepted.
  EXPECT_EQ(Phases(events), (std::vector<std::string>{"queued", "building", "connecting", "sending", "failed"}));
  EXPECT_EQ(events.back().Code, "serverRejected");
  EXPECT_NE(events.back().Message.find("fault-rcpt-550@example.org"), std::string::npos) << events.back().Message;
  composer->Wait();
  EXPECT_TRUE(world.Outbox().empty());
  // Nothing was delivered, so neither a Sent copy nor a flag may be queued.
  EXPECT_TRUE(world.Ops().empty());
  EXPECT_TRUE(world.log->Has("send failed"));

  req.To = {{"", "bob@example.org"}};  // now deliverable, but the request id has had its send
  auto again = composer->Send(Context(), req);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *handle);
  composer->Wait();
  // The repeated call emits nothing: the count is still that of the first run.
  EXPECT_EQ(world.events.Of(handle->SendID).size(), events.size());
  EXPECT_TRUE(Deliveries(handle->MessageID).empty());

  // Validation comes first, even for a request id already sent.
  req.To.clear();
  auto invalid = composer->Send(Context(), req);
  ASSERT_FALSE(invalid);
  ExpectError(invalid.error(), {"invalidInput", "to", "add at least one recipient"});
}

// Follow-up work by mode and account, with a delivery that only answers.
TEST(Send, FollowUpByModeAndSentCopyRule) {
  PrivateDirs dirs;
  // kinds lists the expected operations in queue order. flag is looked at only when a flagAdd is
  // among them, so it may stay empty for "new".
  struct Case {
    std::string mode;
    bool skipSent;
    std::vector<std::string> kinds;
    std::string flag;
  };
  // "replyAll" also turns the Sent copy off, leaving only the flag. "new" is given an original
  // message like the others and still queues no flag, so the mode decides, not the reference.
  const Case cases[] = {
      {"reply", false, {"appendSent", "flagAdd"}, "\\Answered"},
      {"replyAll", true, {"flagAdd"}, "\\Answered"},
      {"forward", false, {"appendSent", "flagAdd"}, "$Forwarded"},
      {"new", false, {"appendSent"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // No SMTP login is needed because the stub below answers for the server. A world per case
    // keeps the operations of one case out of the next.
    SendWorld world(false);
    // The composer asks for the account through a callback that returns the current settings, so a
    // change made before Send takes effect.
    world.SetAccount([&](model::AccountConfig& a) { a.SkipSentAppend = c.skipSent; });
    const auto original = world.Cache("INBOX", 3, "orig@example.org");
    auto deps = world.MakeDeps();
    // The returned text stands for the server's reply and must come back unchanged as the message
    // of "done".
    deps.SendMail = [](const Context&, const model::AccountConfig&, std::string_view, const std::vector<std::string>&,
                       const model::Bytes&) -> Result<std::string> { return std::string("2.0.0 queued as 12"); };
    auto composer = Composer::New(std::move(deps));
    auto req = world.Request("r-" + c.mode);
    req.Mode = c.mode;
    req.InReplyTo = original;
    auto handle = composer->Send(Context(), req);
    ASSERT_TRUE(handle) << handle.error().Message();
    auto events = world.events.Finished(handle->SendID);
    EXPECT_EQ(events.back().Phase, "done");
    EXPECT_EQ(events.back().Message, "2.0.0 queued as 12");
    composer->Wait();
    std::vector<std::string> kinds;
    for (const auto& op : world.Ops()) {
      kinds.push_back(op.Kind);
      if (op.Kind == "flagAdd") {
        EXPECT_EQ(op.Payload.Flags, std::vector<std::string>{c.flag});
      }
    }
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_TRUE(world.Outbox().empty());
  }
}

// When the Sent copy cannot be queued the row stays "appending" and the
// next start queues it; "done" tells the user.
TEST(Send, ASentCopyThatCannotBeQueuedIsQueuedAtTheNextStart) {
  PrivateDirs dirs;
  SendWorld world(false);
  auto deps = world.MakeDeps();
  // The working queue function is saved so that the second composer can have it back.
  auto enqueue = deps.EnqueueAppend;
  deps.EnqueueAppend = [](const Context&, std::string_view, std::string_view, const model::Bytes&,
                          const store::OpPayload&) -> Status {
    return Fail(model::NewError(model::CodeTemporary, "store: enqueue append: database is busy"));
  };
  deps.SendMail = [](const Context&, const model::AccountConfig&, std::string_view, const std::vector<std::string>&,
                     const model::Bytes&) -> Result<std::string> { return std::string("OK accepted"); };
  // Passed by copy, because the same dependencies build the second composer further down.
  auto composer = Composer::New(deps);
  auto handle = composer->Send(Context(), world.Request("r-copy"));
  ASSERT_TRUE(handle);
  auto events = world.events.Finished(handle->SendID);
  EXPECT_EQ(events.back().Phase, "done");
  // The message is the server's reply followed by the store's error. The phase is still "done",
  // since the recipient has the mail and only the copy is outstanding.
  EXPECT_EQ(events.back().Message,
            "OK accepted \u2014 sent, but the copy for the Sent folder could not be saved: store: enqueue append: "
            "database is busy; it will be retried at the next start");
  composer->Wait();
  auto rows = world.Outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Phase, "appending");
  EXPECT_TRUE(world.log->Has("outbox row kept so the Sent copy is queued at the next start"));

  // This run leaves its own row alone.
  ASSERT_TRUE(composer->Recover(Context()));
  EXPECT_EQ(world.Outbox().size(), 1u);

  deps.EnqueueAppend = enqueue;
  // A second composer on the same store plays the next program start: it did not create the row,
  // so it may take it over.
  auto next = Composer::New(deps);
  ASSERT_TRUE(next->Recover(Context()));
  EXPECT_TRUE(world.Outbox().empty());
  auto ops = world.Ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].Kind, "appendSent");
  EXPECT_EQ(ops[0].Payload.MessageID, handle->MessageID);
  EXPECT_EQ(ops[0].Payload.SendID, handle->SendID);
  // rows was read before recovery, so the message bytes are still at hand after the row itself is
  // gone.
  EXPECT_TRUE(world.Blob(ops[0]) == *rows[0].Raw);
  auto all = world.events.Of(handle->SendID);
  // Recovery reports the send once more under its old ids, with an empty message and no error
  // code.
  EXPECT_EQ(all.back(), (model::SendProgress{handle->SendID, "r-copy", "a1", "done", "", ""}));
}

// After delivery, a store that can neither mark the row "appending" nor
// delete it: the row must still end in a phase that the next start reads
// as delivered, so the message becomes no draft and is never sent again.
TEST(Send, ADeliveredMessageIsNeverLeftLookingUndelivered) {
  PrivateDirs dirs;
  // The row must end the same way whether or not the Sent copy got into the queue; only the number
  // of copies differs afterwards.
  for (bool copy_queued : {true, false}) {
    SCOPED_TRACE(copy_queued ? "Sent copy queued" : "Sent copy not queued");
    SendWorld world(false);
    std::atomic<int> deliveries{0};
    auto deps = world.MakeDeps();
    deps.SendMail = [&](const Context&, const model::AccountConfig&, std::string_view,
                        const std::vector<std::string>&, const model::Bytes&) -> Result<std::string> {
      ++deliveries;
      // The triggers are created inside the delivery, so the store breaks just as the server
      // accepts the message. They block deletes and the change to "appending" but let other phases
      // through, which leaves "done" as a mark that can still be written.
      Exec(world.path(),
           "CREATE TRIGGER no_delete BEFORE DELETE ON outbox BEGIN SELECT RAISE(ABORT, 'disk full'); END;"
           "CREATE TRIGGER no_mark BEFORE UPDATE ON outbox WHEN NEW.phase = 'appending' "
           "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
      return std::string("OK");
    };
    auto enqueue = deps.EnqueueAppend;
    if (!copy_queued) {
      deps.EnqueueAppend = [](const Context&, std::string_view, std::string_view, const model::Bytes&,
                              const store::OpPayload&) -> Status {
        return Fail(model::NewError(model::CodeInternal, "queue broken"));
      };
    }
    auto composer = Composer::New(deps);
    auto handle = composer->Send(Context(), world.Request("r-stuck"));
    ASSERT_TRUE(handle);
    auto events = world.events.Finished(handle->SendID);
    EXPECT_EQ(events.back().Phase, "done");
    composer->Wait();
    auto rows = world.Outbox();
    ASSERT_EQ(rows.size(), 1u);
    // With "appending" and the delete both refused, the row falls back to "done". Left in
    // "sending", it would not show that the message was delivered.
    EXPECT_EQ(rows[0].Phase, "done");
    EXPECT_EQ(world.log->Records().size() > 0, true);
    EXPECT_TRUE(world.log->Has("outbox: mark appending"));

    // The store works again before the next start, so recovery can queue the copy and delete the
    // row.
    Exec(world.path(), "DROP TRIGGER no_delete; DROP TRIGGER no_mark;");
    deps.EnqueueAppend = enqueue;
    auto next = Composer::New(deps);
    ASSERT_TRUE(next->Recover(Context()));
    EXPECT_TRUE(world.Outbox().empty());
    EXPECT_EQ(world.events.Of(handle->SendID).back(),
              (model::SendProgress{handle->SendID, "r-stuck", "a1", "done", "", ""}));
    std::vector<std::string> kinds;
    for (const auto& op : world.Ops()) kinds.push_back(op.Kind);
    // The copy queued by the send and the one recovery queues: the upload
    // finds the first by its Message-ID and does not store it twice.
    const std::vector<std::string> want(copy_queued ? 2 : 1, "appendSent");
    EXPECT_EQ(kinds, want);
    // Checked after recovery, which shares the counting stub, so it also proves that the restart
    // sent nothing.
    EXPECT_EQ(deliveries.load(), 1);
  }
}

// Store failures at admission and in the pipeline, and unexpected
// failures in the task.
TEST(Send, FailuresOfTheStoreAndOfTheTask) {
  PrivateDirs dirs;
  SendWorld world(false);
  // Counts the sends that pass admission. Four are tried on this composer and three start.
  std::atomic<int> background{0};
  auto deps = world.MakeDeps();
  deps.BackgroundWork = [&]() -> std::function<void()> {
    ++background;
    return {};
  };
  // Selects the fault for the one composer that serves all steps: 1 throws in the delivery, 2
  // throws when the flag is queued. It is atomic because the test sets it while the send's task
  // reads it.
  std::atomic<int> mode{0};
  deps.SendMail = [&](const Context&, const model::AccountConfig&, std::string_view, const std::vector<std::string>&,
                      const model::Bytes&) -> Result<std::string> {
    if (mode == 1) throw std::runtime_error("boom");
    return std::string("OK");
  };
  auto flag = deps.EnqueueFlag;
  deps.EnqueueFlag = [&](const Context& ctx, const model::MessageRef& ref, std::string_view f) -> Status {
    if (mode == 2) throw std::runtime_error("after delivery");
    return flag(ctx, ref, f);
  };
  auto composer = Composer::New(deps);

  // The row cannot be written: nothing starts.
  Exec(world.path(), "CREATE TRIGGER no_insert BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'read-only'); END;");
  auto refused = composer->Send(Context(), world.Request("r-noinsert"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("read-only"), std::string::npos) << refused.error().Message();
  EXPECT_EQ(background.load(), 0);
  // Not even "queued" is reported, so the first record is emitted only once the row exists.
  EXPECT_TRUE(world.events.All().empty());
  Exec(world.path(), "DROP TRIGGER no_insert;");

  // The built message cannot be stored: failed, nothing sent, row gone.
  Exec(world.path(),
       "CREATE TRIGGER no_build BEFORE UPDATE ON outbox WHEN NEW.phase = 'building' "
       "BEGIN SELECT RAISE(ABORT, 'no space'); END;");
  auto h = composer->Send(Context(), world.Request("r-nobuild"));
  ASSERT_TRUE(h);
  auto events = world.events.Finished(h->SendID);
  // "building" is reported before the row is updated, so it appears although that update fails.
  // "connecting" is missing because delivery is not attempted.
  EXPECT_EQ(Phases(events), (std::vector<std::string>{"queued", "building", "failed"}));
  EXPECT_NE(events.back().Message.find("no space"), std::string::npos) << events.back().Message;
  // Can be dropped without waiting for the task: "failed" comes after the refused update, and the
  // trigger concerns no other phase.
  Exec(world.path(), "DROP TRIGGER no_build;");

  // A fault before delivery.
  mode = 1;
  h = composer->Send(Context(), world.Request("r-throw"));
  ASSERT_TRUE(h);
  events = world.events.Finished(h->SendID);
  // Compares the whole record. The exception's text follows a fixed opening, and the code is
  // "internal".
  EXPECT_EQ(events.back(), (model::SendProgress{h->SendID, "r-throw", "a1", "failed",
                                                "internal error while sending: boom", "internal"}));
  composer->Wait();
  EXPECT_TRUE(world.log->Has("send pipeline panic"));

  // A fault after delivery: "done", and the row is left delivered.
  mode = 2;
  auto reply = world.Request("r-throw-late");
  reply.Mode = "reply";
  // A reply to a cached message is needed here, because only a flag to queue leads into the
  // function that throws.
  reply.InReplyTo = world.Cache("INBOX", 4, "x@example.org");
  h = composer->Send(Context(), reply);
  ASSERT_TRUE(h);
  events = world.events.Finished(h->SendID);
  EXPECT_EQ(Phases(events),
            (std::vector<std::string>{"queued", "building", "connecting", "sending", "appending", "done"}));
  // The server did reply, but the exception cut the normal ending short, so "done" carries no
  // text.
  EXPECT_EQ(events.back().Message, "");
  composer->Wait();
  auto rows = world.Outbox();
  // A single row also shows that the two failed sends before it removed theirs.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Phase, "appending");
  // One each for r-nobuild, r-throw and r-throw-late; the refused insert did not count.
  EXPECT_EQ(background.load(), 3);

  // Missing dependencies.
  auto bare = Composer::New(Deps{});
  // New accepts incomplete dependencies; the error comes from Send, which names the first one
  // missing.
  ExpectError(bare->Send(Context(), world.Request()).error(), {"internal", "", "compose: Store is not wired"});
  Deps only_store;
  only_store.Store = world.store();
  // With the store in place the check moves on to SendMail, which fixes the order in which missing
  // parts are reported.
  ExpectError(Composer::New(only_store)->Send(Context(), world.Request()).error(),
              {"internal", "", "compose: SendMail is not wired"});
}

}  // namespace
}  // namespace orvesta::compose
