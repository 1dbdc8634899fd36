// Sends and autosaves carried to the Dovecot test server by the replay of
// queued operations, run here on a connection of the test's own (as the
// engine's sessions will): the drafts replace each other on the server,
// the send removes the synced copy, the Sent copy lands in Sent without a
// Bcc header and the answered message gets \Answered.
#include <gtest/gtest.h>

#include "compose/send_world.h"
#include "imapx/fetch.h"
#include "syncer/syncer.h"
#include "syncer/testutil_test.h"

namespace orvesta::compose {
namespace {

using namespace testing;

class Server {
 public:
  Server() : login(fx::NewUser("replay")), slot(syncer::testing::DovecotSlot(login)) {
    auto s = store::Store::Open(dir_.file("cache.db"));
    if (!s) throw std::runtime_error(s.error().Message());
    st = *s;
    sdeps.Store = st;
    sdeps.Emitter = std::make_shared<syncer::RecordingEmitter>();
    sacct.ID = "a1";
    sacct.Email = "me@example.com";
    Do([&](imapx::Client& c, const imapx::CapSet& caps) -> Status {
      auto f = syncer::SyncFolderList(Context(), sdeps, sacct, c, caps);
      if (!f) return Fail(f.error());
      return {};
    });
  }
  ~Server() { (void)st->Close(); }

  template <class F>
  void Do(F&& fn) {
    syncer::testing::InSlot(*slot, std::forward<F>(fn));
  }
  void Sync(const std::string& mailbox) {
    auto row = st->FolderByName(Context(), "a1", mailbox);
    ASSERT_TRUE(row) << row.error().Message();
    Do([&](imapx::Client& c, const imapx::CapSet& caps) -> Status {
      auto r = syncer::SyncFolder(Context(), sdeps, *slot, sacct, c, caps, &*row, true, false);
      if (!r) return Fail(r.error());
      return {};
    });
  }
  // Replays until the queue is empty.
  void Replay() {
    for (int pass = 0; pass < 5; ++pass) {
      auto pending = st->PendingOps(Context(), "a1");
      ASSERT_TRUE(pending);
      if (*pending == 0) return;
      Do([&](imapx::Client& c, const imapx::CapSet& caps) -> Status {
        auto out = syncer::ApplyOpsResult(Context(), sdeps, *slot, sacct, c, caps);
        if (out.Err) return Fail(out.Err);
        return {};
      });
    }
    ADD_FAILURE() << "operations left after five passes";
  }
  std::vector<uint32_t> UIDs(const std::string& mailbox) {
    std::istringstream in(fx::Mailctl({"uids", login.user, mailbox}));
    std::vector<uint32_t> out;
    for (uint32_t u; in >> u;) out.push_back(u);
    return out;
  }
  std::string Raw(const std::string& mailbox, uint32_t uid) {
    std::string raw;
    Do([&](imapx::Client& c, const imapx::CapSet&) -> Status {
      if (auto s = slot->Select(Context(), c, mailbox, true, false); !s) return Fail(s.error());
      auto r = imapx::FetchRaw(Context(), c, uid);
      if (!r) return Fail(r.error());
      raw = *r;
      return {};
    });
    return raw;
  }
  std::vector<std::string> Flags(const std::string& mailbox, uint32_t uid) {
    std::vector<std::string> flags;
    Do([&](imapx::Client& c, const imapx::CapSet&) -> Status {
      if (auto s = slot->Select(Context(), c, mailbox, true, false); !s) return Fail(s.error());
      auto r = imapx::FetchFlags(Context(), c, imapx::NumSet::Range(uid, uid), 0);
      if (!r) return Fail(r.error());
      if (!r->empty()) flags = (*r)[0].Flags;
      return {};
    });
    return flags;
  }

  fx::Login login;
  std::shared_ptr<imapx::Conn> slot;
  std::shared_ptr<store::Store> st;
  syncer::Deps sdeps;
  syncer::SyncAccount sacct;

 private:
  testutil::TempDir dir_{"orvesta-compose-replay"};
};

TEST(ComposeReplay, DraftsSentCopyAndFlagReachTheServer) {
  PrivateDirs dirs;
  Server server;
  fx::Mailctl({"seed", server.login.user, "-m", "INBOX", "-n", "1"});
  server.Sync("INBOX");
  auto inbox = server.st->FolderByName(Context(), "a1", "INBOX");
  ASSERT_TRUE(inbox);
  auto cached = server.st->CachedUIDs(Context(), inbox->ID, 0);
  ASSERT_TRUE(cached && cached->size() == 1);

  model::AccountConfig acct = TestAccount("a1");
  acct.Email = "me@example.com";
  acct.SMTP = {fx::Smtp().Get("SMTP_HOST"), fx::Smtp().Port("SMTP_PORT"), model::SecurityNone, server.login.user};
  Events events;
  Deps d;
  d.Store = server.st;
  d.Account = Accounts({acct});
  d.Emit = [&](const model::SendProgress& p) { events.Add(p); };
  QueueInto(d, server.st);
  d.SendMail = SmtpSender(server.login.password);
  auto composer = Composer::New(d);

  model::ComposeRequest req;
  req.RequestID = "r-e2e";
  req.AccountID = "a1";
  req.Mode = "reply";
  req.InReplyTo = model::MessageRef{"a1", inbox->ID, (*cached)[0]};
  req.To = {{"Bob", "bob@example.org"}};
  req.Bcc = {{"", "hidden@example.net"}};
  req.Subject = "Re: seeded";
  req.Text = "First words.\n";

  // Two saves with Drafts synced in between: the second replaces the first.
  ASSERT_TRUE(composer->SaveDraft(Context(), req));
  server.Replay();
  server.Sync("Drafts");
  auto drafts = server.UIDs("Drafts");
  ASSERT_EQ(drafts.size(), 1u);
  auto first = mime::Parse(server.Raw("Drafts", drafts[0]));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Bcc, (std::vector<model::Address>{{"", "hidden@example.net"}}));
  req.Text = "First words, and more.\n";
  ASSERT_TRUE(composer->SaveDraft(Context(), req));
  server.Replay();
  auto after = server.UIDs("Drafts");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_GT(after[0], drafts[0]);
  server.Sync("Drafts");

  // The send: delivered, the synced draft removed, the Sent copy in Sent
  // (no Bcc header) and \Answered on the original.
  auto handle = composer->Send(Context(), req);
  ASSERT_TRUE(handle);
  EXPECT_EQ(events.Finished(handle->SendID).back().Phase, "done");
  composer->Wait();
  server.Replay();
  EXPECT_TRUE(server.UIDs("Drafts").empty());
  auto sent = server.UIDs("Sent");
  ASSERT_EQ(sent.size(), 1u);
  const std::string copy = server.Raw("Sent", sent[0]);
  EXPECT_EQ(copy.find("Bcc:"), std::string::npos);
  EXPECT_NE(copy.find(handle->MessageID), std::string::npos);
  auto flags = server.Flags("INBOX", (*cached)[0]);
  EXPECT_NE(std::find(flags.begin(), flags.end(), "\\Answered"), flags.end());
  // The Sent copy's own "done" from the upload.
  bool saved = false;
  for (const auto& ev : std::static_pointer_cast<syncer::RecordingEmitter>(server.sdeps.Emitter)->Named("mail:send-progress")) {
    saved = saved || ev.JSON().find("saved to Sent") != std::string::npos;
  }
  EXPECT_TRUE(saved);
  EXPECT_EQ(Deliveries(handle->MessageID).size(), 1u);
}

}  // namespace
}  // namespace orvesta::compose
