// Test helpers of the synchroniser: a real store file, a recording emitter,
// a memory logger and a fake clock in Deps; connection slots logged in to
// the Dovecot fixture (full or reduced capabilities); mailctl shortcuts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/mail_servers.h"
#include "imapx/conn.h"
#include "imapx/dial.h"
#include "imapx/login.h"
#include "imapx/changes.h"
#include "imapx/fetch.h"
#include "syncer/convert.h"
#include "syncer/events.h"
#include "syncer/syncer.h"
#include "testutil/files.h"

namespace orvesta::syncer::testing {

namespace fx = orvesta::fixtures;

// A slot on the Dovecot fixture; `reduced` uses the listener without
// CONDSTORE, ESEARCH, MOVE, UIDPLUS, SPECIAL-USE and LIST-EXTENDED.
inline std::shared_ptr<imapx::Conn> DovecotSlot(const fx::Login& login, bool reduced = false,
                                                std::string name = "sync") {
  std::string host = fx::Dovecot().Get(reduced ? "IMAP_REDUCED_HOST" : "IMAP_HOST");
  int port = fx::Dovecot().Port("IMAP_PORT");
  imapx::DialFn dial = [host, port, login](const Context& ctx) -> Result<imapx::DialResult> {
    model::ServerConfig sc{host, port, model::SecurityNone, login.user};
    auto c = imapx::Dial(ctx, sc);
    if (!c) return Fail(c.error());
    auto caps = imapx::Auth(ctx, **c, model::AuthPassword, login.user, login.password, nullptr);
    if (!caps) return Fail(caps.error());
    return imapx::DialResult{std::shared_ptr<imapx::Client>(std::move(*c)), *caps};
  };
  return imapx::NewConn(std::move(name), std::move(dial), nullptr);
}

// A slot on a scripted server (imapx/ops_test_util.h's FakeImap); the
// client is not logged in, which the scripts do not ask for.
template <class Server>
std::shared_ptr<imapx::Conn> ScriptedSlot(Server& srv, std::string name = "sync") {
  return imapx::NewConn(std::move(name), [&srv](const Context&) -> Result<imapx::DialResult> {
    return imapx::DialResult{std::shared_ptr<imapx::Client>(srv.Connect()), imapx::CapSet({"IMAP4rev1"})};
  }, nullptr);
}

// Runs `fn` inside the slot's Do and fails the test when it errs.
template <class F>
void InSlot(imapx::Conn& slot, F&& fn) {
  auto st = slot.Do(Context(), [&](imapx::Client& c, const imapx::CapSet& caps) -> Status { return fn(c, caps); });
  ASSERT_TRUE(st) << st.error().Message();
}

inline std::string Ctl(const std::vector<std::string>& args) { return fx::Mailctl(args); }

// A store, an emitter, a logger and a fake clock.
class SyncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<FakeClock>();
    auto s = store::Store::Open(dir.file("cache.db"), store::OpenOptions{clock});
    ASSERT_TRUE(s) << s.error().Message();
    st = *s;
    rec = std::make_shared<model::RecordingEmitter>();
    log = std::make_shared<MemoryLogger>();
    deps.Store = st;
    deps.Emitter = rec;
    deps.Log = log;
    deps.Now = clock;
    acct.ID = "acct1";
    acct.Email = "me@example.com";
  }
  void TearDown() override {
    if (st) (void)st->Close();
  }

  // Adds the named folders (first one "inbox" role when named INBOX) and
  // returns the stored row of the first.
  store::FolderRow AddFolders(const std::vector<std::string>& names) {
    std::vector<store::FolderInput> in;
    for (const auto& n : names) in.push_back({n, "/", n == "INBOX" ? model::RoleInbox : "", true, ""});
    auto r = st->UpsertFolders(Context(), acct.ID, in);
    EXPECT_TRUE(r) << r.error().Message();
    return Row(names.front());
  }
  store::FolderRow Row(const std::string& name) {
    auto f = st->FolderByName(Context(), acct.ID, name);
    EXPECT_TRUE(f) << name << ": " << f.error().Message();
    return f ? *f : store::FolderRow{};
  }
  // A bare cached row (no envelope) of the folder.
  store::SummaryRow BareRow(int64_t folder, uint32_t uid) {
    store::SummaryRow r;
    r.AccountID = acct.ID;
    r.FolderID = folder;
    r.UID = uid;
    r.Key = r.Ref().Key();
    return r;
  }
  std::vector<uint32_t> Cached(int64_t folder) {
    auto u = st->CachedUIDs(Context(), folder, 1);
    EXPECT_TRUE(u);
    return u ? *u : std::vector<uint32_t>{};
  }

  // Caches every message of the row's mailbox as window rows (floor at the
  // lowest UID, complete) with the mailbox's sync state, as a finished sync
  // would leave it. Leaves the mailbox selected on the slot.
  void Fill(imapx::Conn& slot, store::FolderRow& row) {
    InSlot(slot, [&](imapx::Client& c, const imapx::CapSet& caps) -> Status {
      auto mb = slot.Select(Context(), c, row.Name, false, imapx::HasCap(caps, "CONDSTORE"));
      if (!mb) return Fail(mb.error());
      uint32_t lowest = 0;
      auto f = imapx::FetchSummaries(Context(), c, imapx::NumSet::Range(1, 0), true, 0,
                                     [&](std::vector<imapx::Summary> batch) -> Status {
                                       std::vector<store::SummaryRow> rows;
                                       for (const auto& s : batch) {
                                         if (lowest == 0 || s.UID < lowest) lowest = s.UID;
                                         rows.push_back(ToSummaryRow(acct.ID, row.ID, s));
                                       }
                                       auto u = st->UpsertSummaries(Context(), row.ID, rows, false);
                                       if (!u) return Fail(u.error());
                                       return {};
                                     });
      if (!f) return f;
      imapx::SearchCriteria unseen;
      unseen.without_flags = {"\\Seen"};
      auto n = imapx::CountUIDs(Context(), c, &unseen, false);
      if (!n) return Fail(n.error());
      if (lowest != 0) {
        if (auto s = st->SetFloor(Context(), row.ID, lowest, true); !s) return s;
      }
      store::FolderSync fs{(*mb)->uid_validity, (*mb)->uid_next, lowest, (*mb)->highest_modseq,
                           (*mb)->exists, *n, true, clock->Wall(), clock->Wall(), ""};
      return st->SetFolderSync(Context(), row.ID, fs);
    });
    row = Row(row.Name);
  }

  testutil::TempDir dir{"orvesta-syncer"};
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<store::Store> st;
  std::shared_ptr<model::RecordingEmitter> rec;
  std::shared_ptr<MemoryLogger> log;
  Deps deps;
  SyncAccount acct;
};

// Passes events on and runs a hook on each first.
class HookEmitter final : public model::Emitter {
 public:
  HookEmitter(std::shared_ptr<model::Emitter> next, std::function<void(std::string_view, const model::Payload&)> hook)
      : next_(std::move(next)), hook_(std::move(hook)) {}
  void Emit(std::string_view name, const model::Payload& p) override {
    hook_(name, p);
    next_->Emit(name, p);
  }

 private:
  std::shared_ptr<model::Emitter> next_;
  std::function<void(std::string_view, const model::Payload&)> hook_;
};

}  // namespace orvesta::syncer::testing
