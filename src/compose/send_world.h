// Test world of sends, autosaves and recovery: a real store file, the
// account of a fresh login on the SMTP test server, and composer
// dependencies that queue into the store and deliver through smtpx. Events
// are collected so a test can wait for a send's last phase.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "compose/compose.h"
#include "compose/test_util.h"
#include "fixtures/mail_servers.h"
#include "mime/parse.h"
#include "model/json.h"
#include "smtpx/smtpx.h"
#include "store/store.h"

namespace orvesta::compose::testing {

namespace fx = orvesta::fixtures;

// Collects the progress records of every send.
class Events {
 public:
  void Add(const model::SendProgress& p) {
    std::lock_guard lock(mu_);
    all_.push_back(p);
    cv_.notify_all();
  }
  // Waits for the send's "done" or "failed" and returns its records.
  std::vector<model::SendProgress> Finished(const std::string& send_id) {
    std::unique_lock lock(mu_);
    const bool ok = cv_.wait_for(lock, std::chrono::seconds(120), [&] {
      for (const auto& p : all_) {
        if (p.SendID == send_id && (p.Phase == model::SendDone || p.Phase == model::SendFailed)) return true;
      }
      return false;
    });
    EXPECT_TRUE(ok) << "send " << send_id << " did not finish";
    return of(send_id);
  }
  std::vector<model::SendProgress> Of(const std::string& send_id) {
    std::lock_guard lock(mu_);
    return of(send_id);
  }
  std::vector<model::SendProgress> All() {
    std::lock_guard lock(mu_);
    return all_;
  }

 private:
  std::vector<model::SendProgress> of(const std::string& send_id) const {
    std::vector<model::SendProgress> out;
    for (const auto& p : all_) {
      if (p.SendID == send_id) out.push_back(p);
    }
    return out;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<model::SendProgress> all_;
};

inline std::vector<std::string> Phases(const std::vector<model::SendProgress>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.Phase);
  return out;
}

// The messages the SMTP server accepted whose Message-ID is `message_id`:
// the record JSON of each.
inline std::vector<model::Json> Deliveries(std::string_view message_id) {
  std::vector<model::Json> out;
  for (const auto& line : fx::SmtpRecords()) {
    auto j = model::ParseJSON(line);
    if (!j) continue;
    auto data = Base64Decode((*j)["data_b64"].get<std::string>());
    if (!data) continue;
    auto parsed = mime::Parse(*data);
    if (parsed && normMsgID(parsed->MessageID) == normMsgID(message_id)) out.push_back(*j);
  }
  return out;
}

inline std::string Data(const model::Json& record) {
  return Base64Decode(record["data_b64"].get<std::string>()).value_or("");
}

// Delivery through smtpx with the account's SMTP settings and a password.
inline auto SmtpSender(std::string password) {
  return [password](const Context& ctx, const model::AccountConfig& acct, std::string_view from,
                    const std::vector<std::string>& to, const model::Bytes& raw) -> Result<std::string> {
    smtpx::Submission sub;
    sub.Auth = model::AuthPassword;
    sub.Username = acct.SMTP.Username;
    sub.Password = password;
    sub.From = std::string(from);
    sub.To = to;
    sub.Data = raw;
    return smtpx::Send(ctx, acct.SMTP, sub);
  };
}

// Runs SQL on the store's file beside the store's own connections (to
// make writes fail with triggers, as a broken disk would).
inline void Exec(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << " in " << sql;
  sqlite3_free(err);
  sqlite3_close(db);
}

// Queue dependencies that write the operations into `st`, as the engine
// wires them.
inline void QueueInto(Deps& d, const std::shared_ptr<store::Store>& st) {
  d.EnqueueAppend = [st](const Context& ctx, std::string_view account_id, std::string_view kind,
                         const model::Bytes& raw, const store::OpPayload& p) -> Status {
    TRY(st->EnqueueAppendOp(ctx, account_id, kind, raw, p));
    return {};
  };
  d.EnqueueFlag = [st](const Context& ctx, const model::MessageRef& ref, std::string_view flag) -> Status {
    TRY(st->EnqueueFlagOp(ctx, {ref}, flag, true, model::ActionFlagged));
    return {};
  };
  d.EnqueueExpunge = [st](const Context& ctx, const model::MessageRef& ref) -> Status {
    return st->EnqueueExpungeOp(ctx, {ref}, model::ActionExpunge);
  };
}

class SendWorld {
 public:
  explicit SendWorld(bool smtp = true) {
    auto s = store::Store::Open(dir_.file("cache.db"));
    if (!s) throw std::runtime_error("store: " + s.error().Message());
    store_ = *s;
    account_ = TestAccount("a1");
    account_.Email = "me@example.com";
    if (smtp) {
      login_ = fx::NewUser("send");
      const auto& env = fx::Smtp();
      account_.SMTP = {env.Get("SMTP_HOST"), env.Port("SMTP_PORT"), model::SecurityNone, login_.user};
    }
    auto changed = store_->UpsertFolders(Context(), "a1",
                                         {{"INBOX", "/", model::RoleInbox, true, ""},
                                          {"Sent", "/", model::RoleSent, true, "\\Sent"},
                                          {"Drafts", "/", model::RoleDrafts, true, "\\Drafts"}});
    if (!changed) throw std::runtime_error("folders: " + changed.error().Message());
  }
  ~SendWorld() { (void)store_->Close(); }

  int64_t FolderID(const std::string& name) const {
    auto f = store_->FolderByName(Context(), "a1", name);
    EXPECT_TRUE(f) << f.error().Message();
    return f ? f->ID : 0;
  }

  // Puts a message with `message_id` in the folder's cache, as a sync would.
  model::MessageRef Cache(const std::string& folder, uint32_t uid, const std::string& message_id) {
    store::SummaryRow row;
    row.UID = uid;
    row.MessageID = message_id;
    row.Subject = "cached " + std::to_string(uid);
    row.Date = row.InternalDate = 1767225600000 + uid;
    auto stored = store_->UpsertSummaries(Context(), FolderID(folder), {row}, false);
    EXPECT_TRUE(stored) << stored.error().Message();
    return {"a1", FolderID(folder), uid};
  }

  // Every queued operation of the account, in queue order.
  std::vector<store::Op> Ops() {
    auto ops = store_->NextOps(Context(), "a1", 1000);
    EXPECT_TRUE(ops) << ops.error().Message();
    return ops ? *ops : std::vector<store::Op>{};
  }
  std::vector<store::OutboxRow> Outbox() {
    auto rows = store_->ListOutbox(Context());
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows ? *rows : std::vector<store::OutboxRow>{};
  }
  std::string Blob(const store::Op& op) {
    auto b = store_->OpBlob(Context(), op.BlobID);
    EXPECT_TRUE(b) << b.error().Message();
    return b ? *b : "";
  }

  Deps MakeDeps() {
    Deps d;
    d.Store = store_;
    d.Emit = [this](const model::SendProgress& p) { events.Add(p); };
    d.Log = log;
    d.Account = [this](std::string_view id) -> std::optional<model::AccountConfig> {
      std::lock_guard lock(acct_mu_);
      if (id != account_.ID || unknown_) return std::nullopt;
      return account_;
    };
    QueueInto(d, store_);
    d.SendMail = SmtpSender(login_.password);
    return d;
  }

  model::ComposeRequest Request(std::string request_id = "") const {
    model::ComposeRequest r;
    r.RequestID = std::move(request_id);
    r.AccountID = "a1";
    r.To = {{"Bob", "bob@example.org"}};
    r.Subject = "Hello";
    r.Text = "Hello Bob.\n";
    return r;
  }

  void SetAccount(const std::function<void(model::AccountConfig&)>& change) {
    std::lock_guard lock(acct_mu_);
    change(account_);
  }
  void ForgetAccount() {
    std::lock_guard lock(acct_mu_);
    unknown_ = true;
  }

  std::shared_ptr<store::Store> store() const { return store_; }
  std::string path() const { return store_->Path(); }
  const fx::Login& login() const { return login_; }

  Events events;
  std::shared_ptr<MemoryLogger> log = std::make_shared<MemoryLogger>();

 private:
  testutil::TempDir dir_{"orvesta-compose-send"};
  std::shared_ptr<store::Store> store_;
  fx::Login login_;
  std::mutex acct_mu_;
  model::AccountConfig account_;
  bool unknown_ = false;
};

}  // namespace orvesta::compose::testing
