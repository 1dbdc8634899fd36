// The engine's account operations against the Dovecot and SMTP test
// servers: saving with passwords, the e-mail and server-change rules,
// deleting in order, enabling, reconnecting and moving passwords.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "engine/engine.h"
#include "engine/engine_rig.h"
#include "gtest/gtest.h"
#include "model/errors.h"
#include "secrets/keyring.h"
#include "syncer/events.h"

namespace orvesta::engine {
namespace {

using namespace testing;
namespace fx = orvesta::fixtures;

std::string AcctOf(const Error& e) { return model::AsMailError(e) ? model::AsMailError(e)->AccountID : "?"; }

// A keychain whose writes or deletes can be made to fail, and which can
// look at the world at the moment a password is deleted.
class FaultyKeyring final : public secrets::Keyring {
 public:
  std::atomic<bool> failSet{false}, failDelete{false};
  std::function<void()> onDelete;

  Status Set(const std::string& service, const std::string& user, std::string_view secret) override {
    if (failSet) return Fail(NewErr("keychain locked"));
    return mem_.Set(service, user, secret);
  }
  Result<std::string> Get(const std::string& service, const std::string& user) override {
    return mem_.Get(service, user);
  }
  Status Delete(const std::string& service, const std::string& user) override {
    if (onDelete) onDelete();
    if (failDelete) return Fail(NewErr("keychain locked"));
    return mem_.Delete(service, user);
  }

 private:
  MemKeyring mem_;
};

struct AccountsRig : EngineRig {
  std::shared_ptr<FaultyKeyring> faulty = std::make_shared<FaultyKeyring>();

  AccountsRig() { secrets = secrets::Store::New(dir.path(), {.keyring = faulty, .log = DiscardLogger()}); }

  // The form of a new account on a fresh login, with its password.
  static model::AccountInput inputFor(const fx::Login& login) {
    model::AccountInput in;
    in.Email = login.user + "@example.test";
    in.IMAP.Host = fx::Dovecot().Get("IMAP_HOST");
    in.IMAP.Port = fx::Dovecot().Port("IMAP_PORT");
    in.IMAP.Security = model::SecurityNone;
    in.IMAP.Username = login.user;
    in.SMTP.Host = fx::Smtp().Get("SMTP_HOST");
    in.SMTP.Port = fx::Smtp().Port("SMTP_PORT");
    in.SMTP.Security = model::SecurityNone;
    in.SMTP.Username = login.user;
    in.IMAPPassword = login.password;
    return in;
  }

  // The stored account as the form shows it again: no passwords.
  model::AccountInput editOf(const std::string& id) {
    model::AccountInput in;
    static_cast<model::AccountConfig&>(in) = *config->Get(id);
    return in;
  }

  std::vector<model::AccountStatus> statuses(const std::string& id) const {
    std::vector<model::AccountStatus> out;
    for (const auto& e : events->Named(model::EvAccountStatus)) {
      auto st = std::get<model::AccountStatus>(e.payload);
      if (st.AccountID == id) out.push_back(st);
    }
    return out;
  }
  // The folders-changed events of the account before its next session
  // said "connecting" (after that a session's own folder sync may send
  // them too).
  int foldersChanged(const std::string& id) const {
    int n = 0;
    for (const auto& e : events->Events()) {
      if (e.name == model::EvAccountStatus) {
        auto st = std::get<model::AccountStatus>(e.payload);
        if (st.AccountID == id && st.State == model::StateConnecting) break;
      }
      if (e.name == model::EvFoldersChanged) n += std::get<model::FoldersChanged>(e.payload).AccountID == id;
    }
    return n;
  }
  size_t cachedFolders(const std::string& id) {
    auto f = store->Folders(Context(), id);
    EXPECT_TRUE(f) << f.error().Message();
    return f ? f->size() : 0;
  }
  std::string password(const std::string& id, const char* proto) {
    auto acct = config->Get(id);
    auto pw = secrets->Get(id, proto, acct ? acct->SecretBackend : "");
    return pw ? *pw : "<" + pw.error().Message() + ">";
  }
  std::string accountsFile() {
    std::ifstream in(dir.file("accounts.json"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Makes every later write of `name` fail: a non-empty directory stands
  // where the file is renamed to (this works as root too).
  void blockFile(const std::string& name) {
    std::filesystem::remove(dir.file(name));
    std::filesystem::create_directories(dir.file(name + "/blocked"));
  }
  void unblockFile(const std::string& name) { std::filesystem::remove_all(dir.file(name)); }
};

TEST(AccountsSave, NewAccountStoresItsPasswordsFirstAndSyncs) {
  AccountsRig rig;
  auto& e = rig.engine();
  ASSERT_TRUE(e.Start(Context()));
  auto first = rig.addAccount(fx::NewUser("acc"));

  auto login = fx::NewUser("acc");
  auto in = AccountsRig::inputFor(login);
  in.ID = "chosen-id";  // an id the file does not hold: kept
  in.Enabled = false;   // a new account is always enabled
  in.Position = 7;
  in.SMTPPassword = "smtp-" + login.password;
  auto saved = e.SaveAccount(Context(), in);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->ID, "chosen-id");
  EXPECT_TRUE(saved->Enabled);
  EXPECT_EQ(saved->Position, 1);  // listed last
  EXPECT_EQ(saved->SecretBackend, "keyring");
  EXPECT_GT(saved->CreatedAt, 0);
  EXPECT_TRUE(saved->Aliases.empty());
  EXPECT_EQ(rig.password("chosen-id", "imap"), login.password);
  EXPECT_EQ(rig.password("chosen-id", "smtp"), "smtp-" + login.password);
  const std::string file = rig.accountsFile();
  EXPECT_NE(file.find("chosen-id"), std::string::npos);
  EXPECT_EQ(file.find(login.password), std::string::npos) << "a password reached the accounts file";

  auto all = e.Accounts();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ID, first.ID);
  EXPECT_EQ(all[1].ID, "chosen-id");
  // The new session connects and syncs the inbox.
  std::optional<store::FolderRow> inbox;
  EXPECT_TRUE(Eventually([&] {
    auto r = rig.store->FolderByRole(Context(), "chosen-id", "inbox");
    return r && *r && (**r).LastSyncAt > 0;
  }, 30s));
  EXPECT_TRUE(Eventually([&] { return e.Account("chosen-id")->Status.State == model::StateOnline; }));
  auto sts = e.Statuses();
  ASSERT_EQ(sts.size(), 2u);
  EXPECT_EQ(sts[1].AccountID, "chosen-id");

  // Reordering puts the named accounts first.
  ASSERT_TRUE(e.Reorder(Context(), {"chosen-id"}));
  EXPECT_EQ(e.Accounts()[0].ID, "chosen-id");
  EXPECT_EQ(e.Statuses()[1].AccountID, first.ID);

  // Two accounts may share an address.
  auto twin = AccountsRig::inputFor(login);
  auto dup = e.SaveAccount(Context(), twin);
  ASSERT_TRUE(dup) << dup.error().Message();
  EXPECT_NE(dup->ID, "chosen-id");
  EXPECT_EQ(dup->Position, 2);
}

TEST(AccountsSave, PasswordsAreWrittenBeforeTheAccountsFile) {
  AccountsRig rig;
  auto& e = rig.engine();
  auto login = fx::NewUser("acc");

  // Neither the keychain nor the secrets file takes the password: the
  // accounts file is not touched.
  rig.faulty->failSet = true;
  rig.blockFile("secrets.enc");
  auto in = AccountsRig::inputFor(login);
  in.ID = "a1";
  auto failed = e.SaveAccount(Context(), in);
  ASSERT_FALSE(failed);
  EXPECT_EQ(AcctOf(failed.error()), "a1");
  EXPECT_TRUE(rig.config->Accounts().empty());
  rig.unblockFile("secrets.enc");

  // The accounts file cannot be written: the password stays stored.
  rig.faulty->failSet = false;
  rig.blockFile("accounts.json");
  auto unwritten = e.SaveAccount(Context(), in);
  ASSERT_FALSE(unwritten);
  EXPECT_EQ(AcctOf(unwritten.error()), "a1");
  EXPECT_TRUE(rig.config->Accounts().empty());
  EXPECT_EQ(*rig.secrets->Get("a1", "imap", "keyring"), login.password);
}

TEST(AccountsSave, FormRulesAndPasswords) {
  AccountsRig rig;
  auto& e = rig.engine();
  auto acct = rig.addAccount(fx::NewUser("acc"));
  acct.CreatedAt = 1'700'000'000'000;
  ASSERT_TRUE(rig.config->Upsert(acct));
  const std::string stored = rig.password(acct.ID, "imap");

  // A new account needs a password; a form error of the normaliser passes
  // unchanged.
  auto noPw = AccountsRig::inputFor(fx::Login{"x", ""});
  auto r = e.SaveAccount(Context(), noPw);
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), "invalidInput");
  EXPECT_EQ(Field(r.error()), "imapPassword");
  EXPECT_EQ(Msg(r.error()), "the password is required");
  auto badMail = AccountsRig::inputFor(fx::Login{"x", "pw"});
  badMail.Email = "not an address";
  r = e.SaveAccount(Context(), badMail);
  ASSERT_FALSE(r);
  EXPECT_EQ(Field(r.error()), "email");
  EXPECT_EQ(rig.config->Accounts().size(), 1u);

  // The address of an existing account: other letter case is the same
  // address; another one is refused and nothing is stored.
  auto other = rig.editOf(acct.ID);
  other.Email = "someone-else@example.test";
  other.IMAPPassword = "new-password";
  r = e.SaveAccount(Context(), other);
  ASSERT_FALSE(r);
  EXPECT_EQ(Field(r.error()), "email");
  EXPECT_EQ(Msg(r.error()),
            "the e-mail address of an existing account can't be changed; add a new account instead");
  EXPECT_EQ(rig.password(acct.ID, "imap"), stored);
  EXPECT_EQ(*rig.config->Get(acct.ID), acct);

  auto upper = rig.editOf(acct.ID);
  upper.Email = "  " + ToUpper(acct.Email) + " ";
  upper.Name = "Renamed";
  upper.CreatedAt = 0;  // the stored one is kept
  r = e.SaveAccount(Context(), upper);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Name, "Renamed");
  EXPECT_EQ(r->CreatedAt, acct.CreatedAt);
  EXPECT_EQ(rig.password(acct.ID, "imap"), stored);  // both passwords left empty: kept
  EXPECT_EQ(r->SecretBackend, acct.SecretBackend);

  // An existing account keeps its own enabled flag and position.
  auto off = rig.editOf(acct.ID);
  off.Enabled = false;
  off.Position = 4;
  r = e.SaveAccount(Context(), off);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Enabled);
  EXPECT_EQ(r->Position, 4);
  EXPECT_EQ(r->Status.State, model::StateDisabled);
}

TEST(AccountsSave, OAuthAccountsStoreNoPassword) {
  AccountsRig rig;
  auto& e = rig.engine();
  auto in = AccountsRig::inputFor(fx::Login{"oauth", "given-anyway"});
  in.ID = "ox";
  in.Auth = model::AuthXOAuth2;
  in.SMTPPassword = "also-given";
  auto r = e.SaveAccount(Context(), in);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->SecretBackend, "");
  EXPECT_FALSE(rig.secrets->Get("ox", "imap", ""));
  in.IMAPPassword.clear();  // an existing one needs none either
  in.SMTPPassword.clear();
  in.Name = "again";
  r = e.SaveAccount(Context(), in);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->SecretBackend, "");
}

TEST(AccountsSave, StoredPasswordsStayWithTheirServers) {
  AccountsRig rig;
  auto& e = rig.engine();
  auto acct = rig.addAccount(fx::NewUser("acc"));
  const std::string imapPw = rig.password(acct.ID, "imap");

  // Pointing the account elsewhere without typing the password would hand
  // the stored one to that server: refused, and nothing changes.
  struct Case {
    const char* what;
    std::function<void(model::AccountInput&)> edit;
    const char* field;
  } cases[] = {
      {"another IMAP host", [](auto& in) { in.IMAP.Host = "127.0.0.2"; }, "imapPassword"},
      {"another IMAP user", [](auto& in) { in.IMAP.Username += "x"; }, "imapPassword"},
      {"another SMTP port", [](auto& in) { in.SMTP.Port += 1; }, "smtpPassword"},
  };
  for (const auto& c : cases) {
    auto in = rig.editOf(acct.ID);
    c.edit(in);
    auto r = e.SaveAccount(Context(), in);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(Field(r.error()), c.field) << c.what;
    EXPECT_EQ(Msg(r.error()), "the server changed: enter the password again") << c.what;
    EXPECT_EQ(rig.config->Get(acct.ID)->IMAP, acct.IMAP) << c.what;
    EXPECT_EQ(rig.config->Get(acct.ID)->SMTP, acct.SMTP) << c.what;
  }
  auto weaker = rig.editOf(acct.ID);
  weaker.IMAP.Security = model::SecurityTLS;
  ASSERT_TRUE(e.SaveAccount(Context(), weaker));  // stronger is fine
  weaker = rig.editOf(acct.ID);
  weaker.IMAP.Security = model::SecurityNone;
  auto r = e.SaveAccount(Context(), weaker);
  ASSERT_FALSE(r);
  EXPECT_EQ(Field(r.error()), "imapPassword");

  // A moved SMTP server with only the IMAP password typed uses that one.
  auto moved = rig.editOf(acct.ID);
  moved.SMTP.Port = fx::Smtp().Port("SMTP_STARTTLS_PORT");
  moved.SMTP.Security = model::SecuritySTARTTLS;
  moved.IMAPPassword = imapPw;
  ASSERT_TRUE(e.SaveAccount(Context(), moved));
  EXPECT_EQ(rig.password(acct.ID, "smtp"), imapPw);
}

TEST(AccountsSave, ChangedIncomingServerClearsTheCache) {
  AccountsRig rig;
  auto login = fx::NewUser("acc");
  auto acct = rig.addAccount(login);
  auto inbox = rig.startAndWaitInbox(acct.ID);
  ASSERT_TRUE(inbox);
  auto& e = rig.engine();
  auto before = e.session(acct.ID);
  ASSERT_TRUE(before);

  // Only the security mode: the session restarts, the cache stays.
  auto sec = rig.editOf(acct.ID);
  sec.IMAP.Security = model::SecuritySTARTTLS;
  rig.events->Clear();
  ASSERT_TRUE(e.SaveAccount(Context(), sec));
  auto after = e.session(acct.ID);
  ASSERT_TRUE(after);
  EXPECT_NE(after, before);
  EXPECT_TRUE(before->context().Done());
  EXPECT_EQ(rig.foldersChanged(acct.ID), 0);
  EXPECT_TRUE(rig.store->Folder(Context(), inbox->ID));
  EXPECT_TRUE(Eventually([&] { return after->snapshot().State == model::StateOnline; }));

  // Another incoming server with the engine running: a new session, the
  // event and the log line.
  auto moved = rig.editOf(acct.ID);
  moved.IMAP.Port = fx::Dovecot().Port("IMAPS_PORT");
  moved.IMAP.Security = model::SecurityTLS;
  moved.IMAPPassword = login.password;
  rig.events->Clear();
  ASSERT_TRUE(e.SaveAccount(Context(), moved));
  EXPECT_NE(e.session(acct.ID), after);
  EXPECT_EQ(rig.foldersChanged(acct.ID), 1);
  bool logged = false;
  for (const auto& rec : rig.log->Records()) {
    if (rec.msg != "engine: incoming server changed, cached mail cleared") continue;
    logged = true;
    EXPECT_EQ(rec.Attr("account"), acct.ID);
    EXPECT_EQ(rec.Attr("imap"), moved.IMAP.Host + ":" + std::to_string(moved.IMAP.Port) + " (tls)");
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(Eventually([&] {
    auto r = rig.store->FolderByRole(Context(), acct.ID, "inbox");
    return r && *r && (**r).LastSyncAt > 0;
  }, 30s));

  // A user name that differs in letter case only also counts. With the
  // engine stopped nothing syncs again, so the cleared cache shows.
  e.Stop();
  ASSERT_GT(rig.cachedFolders(acct.ID), 0u);
  auto cased = rig.editOf(acct.ID);
  cased.IMAP.Username = ToUpper(cased.IMAP.Username);
  cased.IMAPPassword = login.password;
  rig.events->Clear();
  auto r = e.SaveAccount(Context(), cased);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(rig.cachedFolders(acct.ID), 0u);
  EXPECT_EQ(rig.foldersChanged(acct.ID), 1);
  EXPECT_EQ(r->Status.State, model::StateOffline);
  EXPECT_EQ(rig.statuses(acct.ID).back().State, model::StateOffline);
}

TEST(AccountsDelete, RemovesSessionFileEntryCacheAndPasswordsInThatOrder) {
  AccountsRig rig;
  auto acct = rig.addAccount(fx::NewUser("acc"));
  auto keep = rig.addAccount(fx::NewUser("acc"));
  ASSERT_TRUE(rig.startAndWaitInbox(acct.ID));
  auto& e = rig.engine();
  auto s = e.session(acct.ID);
  ASSERT_TRUE(s);

  // When the passwords go, everything else is gone already.
  bool checked = false;
  rig.faulty->onDelete = [&] {
    if (checked) return;
    checked = true;
    EXPECT_FALSE(e.session(acct.ID));
    EXPECT_TRUE(s->context().Done());
    EXPECT_FALSE(rig.config->Get(acct.ID));
    EXPECT_EQ(rig.cachedFolders(acct.ID), 0u);
  };
  ASSERT_TRUE(e.DeleteAccount(Context(), acct.ID));
  EXPECT_TRUE(checked);
  rig.faulty->onDelete = nullptr;
  EXPECT_FALSE(rig.config->Get(acct.ID));
  EXPECT_FALSE(rig.secrets->Get(acct.ID, "imap", "keyring"));
  EXPECT_EQ(rig.statuses(acct.ID).back().State, model::StateOffline);  // the session's last word
  EXPECT_TRUE(e.session(keep.ID));

  auto again = e.DeleteAccount(Context(), acct.ID);
  ASSERT_FALSE(again);
  EXPECT_EQ(Code(again.error()), "notFound");
  EXPECT_EQ(Msg(again.error()), "unknown account");
  EXPECT_EQ(AcctOf(again.error()), acct.ID);
}

TEST(AccountsDelete, NothingIsRemovedWhenTheFileEntryStays) {
  AccountsRig rig;
  auto acct = rig.addAccount(fx::NewUser("acc"));
  ASSERT_TRUE(rig.startAndWaitInbox(acct.ID));
  auto& e = rig.engine();
  const size_t folders = rig.cachedFolders(acct.ID);
  ASSERT_GT(folders, 0u);

  rig.blockFile("accounts.json");
  auto r = e.DeleteAccount(Context(), acct.ID);
  ASSERT_FALSE(r);
  EXPECT_EQ(AcctOf(r.error()), acct.ID);
  EXPECT_TRUE(rig.config->Get(acct.ID));
  EXPECT_EQ(rig.cachedFolders(acct.ID), folders);
  EXPECT_TRUE(rig.secrets->Get(acct.ID, "imap", "keyring"));
  // The account goes on running.
  auto s = e.session(acct.ID);
  ASSERT_TRUE(s);
  EXPECT_TRUE(Eventually([&] { return s->snapshot().State == model::StateOnline; }));
  rig.unblockFile("accounts.json");

  // A keychain that refuses the delete: the rest is gone, the error says
  // why and a warning is logged.
  rig.faulty->failDelete = true;
  r = e.DeleteAccount(Context(), acct.ID);
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), "keyring");
  EXPECT_EQ(AcctOf(r.error()), acct.ID);
  EXPECT_TRUE(rig.log->Has("engine: deleting secrets failed"));
  EXPECT_FALSE(rig.config->Get(acct.ID));
  EXPECT_EQ(rig.cachedFolders(acct.ID), 0u);
  EXPECT_FALSE(e.session(acct.ID));
}

TEST(AccountsDelete, AFailingMailStoreNeitherStopsASaveNorKeepsTheRest) {
  AccountsRig rig;
  auto login = fx::NewUser("acc");
  auto acct = rig.addAccount(login);
  auto& e = rig.engine();
  ASSERT_TRUE(rig.store->Close());  // every later store call fails

  // A server change whose cache purge fails still saves and says so.
  auto moved = rig.editOf(acct.ID);
  moved.IMAP.Port = fx::Dovecot().Port("IMAPS_PORT");
  moved.IMAP.Security = model::SecurityTLS;
  moved.IMAPPassword = login.password;
  rig.events->Clear();
  auto r = e.SaveAccount(Context(), moved);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(rig.config->Get(acct.ID)->IMAP.Port, moved.IMAP.Port);
  EXPECT_TRUE(rig.log->Has("engine: purging cache after server change failed"));
  EXPECT_FALSE(rig.log->Has("engine: incoming server changed"));
  EXPECT_EQ(rig.foldersChanged(acct.ID), 1);

  // A delete goes on past the store and reports its error.
  auto d = e.DeleteAccount(Context(), acct.ID);
  ASSERT_FALSE(d);
  EXPECT_EQ(AcctOf(d.error()), acct.ID);
  EXPECT_NE(Msg(d.error()).find("closed"), std::string::npos) << Msg(d.error());
  EXPECT_FALSE(rig.config->Get(acct.ID));
  EXPECT_FALSE(rig.secrets->Get(acct.ID, "imap", "keyring"));
}

TEST(AccountsState, EnableDisableAndReconnect) {
  AccountsRig rig;
  auto acct = rig.addAccount(fx::NewUser("acc"));
  auto& e = rig.engine();

  // Engine not started: enabling an enabled account writes and says
  // "offline"; a reconnect does the same.
  rig.events->Clear();
  ASSERT_TRUE(e.SetEnabled(Context(), acct.ID, true));
  ASSERT_EQ(rig.statuses(acct.ID).size(), 1u);
  EXPECT_EQ(rig.statuses(acct.ID)[0].State, model::StateOffline);
  ASSERT_TRUE(e.Reconnect(acct.ID));
  EXPECT_EQ(rig.statuses(acct.ID).size(), 2u);
  EXPECT_FALSE(e.session(acct.ID));

  ASSERT_TRUE(rig.startAndWaitInbox(acct.ID));
  auto s = e.session(acct.ID);
  ASSERT_TRUE(s);
  EXPECT_TRUE(e.SetEnabled(Context(), acct.ID, true));  // running already: nothing happens
  EXPECT_EQ(e.session(acct.ID), s);
  ASSERT_TRUE(e.Reconnect(acct.ID));  // the same session, its slots probed
  EXPECT_EQ(e.session(acct.ID), s);
  EXPECT_TRUE(Eventually([&] { return s->snapshot().State == model::StateOnline; }));

  ASSERT_TRUE(e.SetEnabled(Context(), acct.ID, false));
  EXPECT_FALSE(e.session(acct.ID));
  EXPECT_TRUE(s->context().Done());
  EXPECT_FALSE(rig.config->Get(acct.ID)->Enabled);
  EXPECT_EQ(rig.statuses(acct.ID).back().State, model::StateDisabled);
  EXPECT_EQ(e.Account(acct.ID)->Status.State, model::StateDisabled);
  EXPECT_TRUE(e.Account(acct.ID)->Status.Capabilities.empty());
  auto dis = e.Reconnect(acct.ID);
  ASSERT_FALSE(dis);
  EXPECT_EQ(Code(dis.error()), "offline");
  EXPECT_EQ(Msg(dis.error()), "the account is disabled");
  EXPECT_TRUE(model::AsMailError(dis.error())->Retryable);
  EXPECT_EQ(AcctOf(dis.error()), acct.ID);

  ASSERT_TRUE(e.SetEnabled(Context(), acct.ID, true));
  auto back = e.session(acct.ID);
  ASSERT_TRUE(back);
  EXPECT_TRUE(Eventually([&] { return back->snapshot().State == model::StateOnline; }));

  auto unknown = e.SetEnabled(Context(), "nobody", true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(Code(unknown.error()), "notFound");
  EXPECT_EQ(Code(e.Reconnect("nobody").error()), "notFound");
  EXPECT_EQ(Code(e.Account("nobody").error()), "notFound");
  EXPECT_EQ(AcctOf(e.Account("nobody").error()), "nobody");
}

TEST(AccountsState, ConcurrentRestartsLeaveOneRunningSession) {
  AccountsRig rig;
  auto acct = rig.addAccount(fx::NewUser("acc"));
  ASSERT_TRUE(rig.startAndWaitInbox(acct.ID));
  auto& e = rig.engine();
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      if (i % 2) {
        auto in = rig.editOf(acct.ID);
        // The copy may have been taken while another thread had the account
        // paused; this caller saves it enabled, as every other caller ends.
        in.Enabled = true;
        EXPECT_TRUE(e.SaveAccount(Context(), in));
      } else {
        (void)e.SetEnabled(Context(), acct.ID, false);
        EXPECT_TRUE(e.SetEnabled(Context(), acct.ID, true));
      }
    });
  }
  for (auto& t : ts) t.join();
  // Every caller ends with the account enabled, so one session runs.
  ASSERT_TRUE(rig.config->Get(acct.ID)->Enabled);
  EXPECT_EQ(e.allSessions().size(), 1u);
  auto s = e.session(acct.ID);
  ASSERT_TRUE(s);
  EXPECT_TRUE(Eventually([&] { return s->snapshot().State == model::StateOnline; }));
}

TEST(AccountsSecrets, MigrateRecordsWhereThePasswordsAre) {
  AccountsRig rig;
  auto login = fx::NewUser("acc");
  auto acct = rig.addAccount(login);
  auto& e = rig.engine();

  // The keychain refuses: the password lands in the file, the migration
  // fails and "file" is recorded.
  rig.faulty->failSet = true;
  ASSERT_EQ(*rig.secrets->Put(acct.ID, "imap", login.password), "file");
  acct.SecretBackend = "";
  ASSERT_TRUE(rig.config->Upsert(acct));
  auto [failedTo, err] = e.MigrateSecrets(acct.ID);
  EXPECT_EQ(failedTo, "file");
  ASSERT_TRUE(err);
  EXPECT_EQ(Code(err), "keyring");
  EXPECT_EQ(AcctOf(err), acct.ID);
  EXPECT_EQ(rig.config->Get(acct.ID)->SecretBackend, "file");

  // Now it takes them: "keyring" in the file and in the running session.
  rig.faulty->failSet = false;
  ASSERT_TRUE(rig.startAndWaitInbox(acct.ID));
  auto [to, none] = e.MigrateSecrets(acct.ID);
  EXPECT_EQ(to, "keyring");
  EXPECT_FALSE(none) << none.Message();
  EXPECT_EQ(rig.config->Get(acct.ID)->SecretBackend, "keyring");
  EXPECT_EQ(e.session(acct.ID)->account().SecretBackend, "keyring");
  EXPECT_EQ(rig.password(acct.ID, "imap"), login.password);

  auto [nb, nf] = e.MigrateSecrets("nobody");
  EXPECT_EQ(nb, "");
  EXPECT_EQ(Code(nf), "notFound");
}

// Runs only under with_secret_service.sh (the CTest test
// engine.AccountsSecretService): the system keychain for real.
TEST(AccountsSecretService, NewAccountLandsInTheKeyringAndSyncs) {
  const char* flag = std::getenv("ORVESTA_TEST_SECRET_SERVICE");
  if (!flag || std::string_view(flag) != "1") GTEST_SKIP() << "needs with_secret_service.sh";
  EngineRig rig;
  rig.secrets = secrets::Store::New(rig.dir.path(), {.log = DiscardLogger()});
  auto& e = rig.engine();
  ASSERT_TRUE(e.Start(Context()));
  auto login = fx::NewUser("ss");
  auto in = AccountsRig::inputFor(login);
  auto saved = e.SaveAccount(Context(), in);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->SecretBackend, "keyring");
  auto kr = secrets::NewSecretServiceKeyring();
  auto got = kr->Get(secrets::kServiceName, saved->ID + "/imap");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, login.password);
  EXPECT_FALSE(std::filesystem::exists(rig.dir.file("secrets.enc")));
  EXPECT_TRUE(Eventually([&] {
    auto r = rig.store->FolderByRole(Context(), saved->ID, "inbox");
    return r && *r && (**r).LastSyncAt > 0;
  }, 30s));

  ASSERT_TRUE(e.DeleteAccount(Context(), saved->ID));
  EXPECT_FALSE(kr->Get(secrets::kServiceName, saved->ID + "/imap"));
}

}  // namespace
}  // namespace orvesta::engine
