// Sends and autosaves carried to the Dovecot test server by the replay of
// queued operations, run here on a connection of the test's own (as the
// engine's sessions will): the drafts replace each other on the server,
// the send removes the synced copy, the Sent copy lands in Sent without a
// Bcc header and the answered message gets \Answered. A message continued
// outside Drafts never replaces a draft there; a copy still on its way
// when the send is delivered is removed once it lands.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "compose/send_world.h"
#include "imapx/dial.h"
#include "imapx/login.h"
#include "imapx/fetch.h"
#include "model/json.h"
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
    sdeps.Emitter = std::make_shared<model::RecordingEmitter>();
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
  // A slot of the login whose connection goes through 127.0.0.1:`port`.
  std::shared_ptr<imapx::Conn> SlotVia(int port) {
    imapx::DialFn dial = [port, l = login](const Context& ctx) -> Result<imapx::DialResult> {
      model::ServerConfig sc{"127.0.0.1", port, model::SecurityNone, l.user};
      auto c = imapx::Dial(ctx, sc);
      if (!c) return Fail(c.error());
      auto caps = imapx::Auth(ctx, **c, model::AuthPassword, l.user, l.password, nullptr);
      if (!caps) return Fail(caps.error());
      return imapx::DialResult{std::shared_ptr<imapx::Client>(std::move(*c)), *caps};
    };
    return imapx::NewConn("slow", std::move(dial), nullptr);
  }
  // One replay pass on `via`.
  void ReplayOn(imapx::Conn& via) {
    syncer::testing::InSlot(via, [&](imapx::Client& c, const imapx::CapSet& caps) -> Status {
      auto out = syncer::ApplyOpsResult(Context(), sdeps, via, sacct, c, caps);
      if (out.Err) return Fail(out.Err);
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

// Relays one connection to Dovecot's IMAP port and holds what the client
// sends from its first APPEND on until released: an upload on its way over
// a slow link.
class AppendHoldingProxy {
 public:
  AppendHoldingProxy() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 1) != 0) {
      throw std::runtime_error("proxy: cannot listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~AppendHoldingProxy() {
    Release();
    ::shutdown(listen_, SHUT_RDWR);
    for (int fd : {client_.load(), upstream_.load()}) {
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    thread_.join();
    if (back_.joinable()) back_.join();
    for (int fd : {listen_, client_.load(), upstream_.load()}) {
      if (fd >= 0) ::close(fd);
    }
  }
  int port() const { return port_; }
  // Whether an APPEND reached the proxy within `limit`.
  bool WaitHeld(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  static void pump(int from, int to, const std::function<void(std::string_view)>& before) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (before) before(std::string_view(buf, static_cast<size_t>(n)));
      if (::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(to, SHUT_WR);
  }
  void run() {
    const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    client_ = c;
    const int u = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(fx::Dovecot().Port("IMAP_PORT")));
    ::inet_pton(AF_INET, fx::Dovecot().Get("IMAP_HOST").c_str(), &a.sin_addr);
    if (::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(u);
      return;
    }
    upstream_ = u;
    back_ = std::thread([this] { pump(upstream_, client_, nullptr); });
    std::string seen;
    pump(client_, upstream_, [&](std::string_view chunk) {
      if (held_) return;
      seen.append(chunk);
      if (seen.find(" APPEND ") == std::string::npos) return;
      std::unique_lock lock(mu_);
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    });
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<int> client_{-1}, upstream_{-1};
  std::thread thread_, back_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

// A composer's dependencies for account a1 on the server's store, sending
// through the SMTP fixture and recording its progress events in `events`.
Deps SendingDeps(Server& server, Events& events) {
  model::AccountConfig acct = TestAccount("a1");
  acct.Email = "me@example.com";
  acct.SMTP = {fx::Smtp().Get("SMTP_HOST"), fx::Smtp().Port("SMTP_PORT"), model::SecurityNone, server.login.user};
  Deps d;
  d.Store = server.st;
  d.Account = Accounts({acct});
  d.Emit = [&events](const model::SendProgress& p) { events.Add(p); };
  QueueInto(d, server.st);
  d.SendMail = SmtpSender(server.login.password);
  return d;
}

TEST(ComposeReplay, DraftsSentCopyAndFlagReachTheServer) {
  PrivateDirs dirs;
  Server server;
  fx::Mailctl({"seed", server.login.user, "-m", "INBOX", "-n", "1"});
  server.Sync("INBOX");
  auto inbox = server.st->FolderByName(Context(), "a1", "INBOX");
  ASSERT_TRUE(inbox);
  auto cached = server.st->CachedUIDs(Context(), inbox->ID, 0);
  ASSERT_TRUE(cached && cached->size() == 1);

  Events events;
  Deps d = SendingDeps(server, events);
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
  for (const auto& ev :
       std::static_pointer_cast<model::RecordingEmitter>(server.sdeps.Emitter)->Named("mail:send-progress")) {
    saved = saved || ev.JSON().find("saved to Sent") != std::string::npos;
  }
  EXPECT_TRUE(saved);
  EXPECT_EQ(Deliveries(handle->MessageID).size(), 1u);
}

// A message flagged \Draft in INBOX is continued: neither its interrupted
// send (made a draft again) nor its autosave removes the unrelated draft
// that has the same UID in Drafts, and the continued message leaves INBOX
// only when the send is delivered.
TEST(ComposeReplay, AMessageContinuedOutsideDraftsReplacesNoDraftThere) {
  PrivateDirs dirs;
  Server server;
  fx::Mailctl({"seed", server.login.user, "-m", "Drafts", "-n", "1"});
  fx::Mailctl({"seed", server.login.user, "-m", "INBOX", "-n", "1", "--flags", "\\Draft"});
  server.Sync("INBOX");
  server.Sync("Drafts");
  ASSERT_EQ(server.UIDs("Drafts"), std::vector<uint32_t>{1});
  ASSERT_EQ(server.UIDs("INBOX"), std::vector<uint32_t>{1});
  auto inbox = server.st->FolderByName(Context(), "a1", "INBOX");
  ASSERT_TRUE(inbox);
  auto flagged = server.st->Summary(Context(), {"a1", inbox->ID, 1});
  ASSERT_TRUE(flagged && flagged->Draft);

  Events events;
  Deps d = SendingDeps(server, events);

  model::ComposeRequest req;
  req.RequestID = "r-continued";
  req.AccountID = "a1";
  req.Mode = "draft";
  req.DraftRef = model::MessageRef{"a1", inbox->ID, 1};
  req.From = {"", "me@example.com"};
  req.To = {{"Bob", "bob@example.org"}};
  req.Subject = "Continued";
  req.Text = "Written on.\n";

  // A send of an earlier run, cut off before delivery: recovery makes it a
  // draft again and replaces nothing.
  {
    store::OutboxRow row;
    row.SendID = "s-earlier";
    row.RequestID = "r-earlier";
    row.AccountID = "a1";
    row.Phase = model::SendSending;
    model::ComposeRequest earlier = req;
    earlier.RequestID = "r-earlier";
    row.Request = model::ToJSON(earlier);
    row.MessageID = newMessageID("me@example.com");
    row.CreatedAt = 1;
    ASSERT_TRUE(server.st->PutOutbox(Context(), row));
    auto next_start = Composer::New(d);
    ASSERT_TRUE(next_start->Recover(Context()));
  }
  server.Replay();
  auto drafts = server.UIDs("Drafts");
  ASSERT_EQ(drafts.size(), 2u);
  EXPECT_EQ(drafts[0], 1u) << "the unrelated draft is kept";
  EXPECT_EQ(server.UIDs("INBOX"), std::vector<uint32_t>{1});

  // An autosave of the continued message: it too leaves the draft of UID 1.
  auto composer = Composer::New(d);
  ASSERT_TRUE(composer->SaveDraft(Context(), req));
  server.Replay();
  drafts = server.UIDs("Drafts");
  ASSERT_EQ(drafts.size(), 3u);
  EXPECT_EQ(drafts[0], 1u) << "the unrelated draft is kept";
  EXPECT_EQ(server.UIDs("INBOX"), std::vector<uint32_t>{1});

  // The delivered send removes the continued message from INBOX and its
  // autosaved copy; the unrelated draft and the recovered one stay.
  server.Sync("Drafts");
  auto handle = composer->Send(Context(), req);
  ASSERT_TRUE(handle);
  EXPECT_EQ(events.Finished(handle->SendID).back().Phase, "done");
  composer->Wait();
  server.Replay();
  EXPECT_TRUE(server.UIDs("INBOX").empty());
  EXPECT_EQ(server.UIDs("Drafts"), (std::vector<uint32_t>{drafts[0], drafts[1]}));
}

// An autosave whose upload is still on its way (its APPEND held by a slow
// link) when the send is delivered: once it lands and Drafts is synced, the
// copy is removed; no copy of the message is left in Drafts.
TEST(ComposeReplay, ACopyStillUploadingWhenTheSendIsDeliveredIsRemovedOnceItLands) {
  PrivateDirs dirs;
  Server server;
  server.Sync("Drafts");
  const int64_t drafts = server.st->FolderByName(Context(), "a1", "Drafts")->ID;

  Events events;
  Deps d = SendingDeps(server, events);
  auto composer = Composer::New(d);

  model::ComposeRequest req;
  req.RequestID = "r-quick";
  req.AccountID = "a1";
  req.To = {{"Bob", "bob@example.org"}};
  req.Subject = "Sent right after its autosave";
  req.Text = "Quick.\n";
  ASSERT_TRUE(composer->SaveDraft(Context(), req));

  AppendHoldingProxy proxy;
  auto slow = server.SlotVia(proxy.port());
  std::thread replay([&] { server.ReplayOn(*slow); });
  const bool held = proxy.WaitHeld(std::chrono::seconds(60));
  EXPECT_TRUE(held) << "the replay sent no APPEND";

  auto handle = composer->Send(Context(), req);
  ASSERT_TRUE(handle);
  EXPECT_EQ(events.Finished(handle->SendID).back().Phase, "done");
  composer->Wait();

  // The copy lands after the delivery.
  proxy.Release();
  replay.join();
  slow->Close(std::chrono::seconds(5));
  ASSERT_EQ(server.UIDs("Drafts").size(), 1u);

  // The sync of Drafts shows it, and the composer (told by the engine after
  // each sync) removes it.
  server.Sync("Drafts");
  composer->FolderSynced(Context(), "a1", drafts);
  server.Replay();
  EXPECT_TRUE(server.UIDs("Drafts").empty());
  EXPECT_EQ(Deliveries(handle->MessageID).size(), 1u);
}

}  // namespace
}  // namespace orvesta::compose
