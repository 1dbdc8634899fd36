// The engine tests' rig: a configuration directory with accounts.json, a
// cache.db, a credential store over an in-memory keychain, a recording
// emitter and an in-memory log, and an Engine over all of them. Accounts
// are made on the Dovecot and SMTP test servers with fresh logins.
#pragma once

#include <memory>
#include <string>

#include "config/accounts.h"
#include "engine/engine.h"
#include "engine/test_util.h"
#include "fixtures/mail_servers.h"
#include "gtest/gtest.h"

namespace orvesta::engine::testing {

struct EngineRig {
  testutil::TempDir dir{"orvesta-engine"};
  std::shared_ptr<model::RecordingEmitter> events = std::make_shared<model::RecordingEmitter>();
  std::shared_ptr<MemoryLogger> log = std::make_shared<MemoryLogger>();
  std::shared_ptr<MemKeyring> keyring = std::make_shared<MemKeyring>();
  std::shared_ptr<secrets::Store> secrets;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<config::Config> config;
  // Change before the first engine() call; Config, Store, Secrets, Emitter
  // and Logger are filled in by then.
  Options opts;
  std::shared_ptr<Engine> eng;

  EngineRig() {
    secrets = secrets::Store::New(dir.path(), {.keyring = keyring, .log = DiscardLogger()});
    auto s = store::Store::Open(dir.file("cache.db"));
    EXPECT_TRUE(s) << s.error().Message();
    if (s) store = *s;
    auto c = config::Load(dir.path());
    EXPECT_TRUE(c) << c.error().Message();
    if (c) config = *c;
    opts.Backoff = [](int) { return Duration(std::chrono::milliseconds(50)); };
  }
  ~EngineRig() {
    if (eng) eng->Stop();
    eng.reset();
    if (store) (void)store->Close();
  }

  // The engine, built on first use.
  Engine& engine() {
    if (!eng) {
      opts.Config = config;
      opts.Store = store;
      opts.Secrets = secrets;
      opts.Emitter = events;
      opts.Logger = log;
      eng = Engine::New(opts);
    }
    return *eng;
  }

  // An enabled account of a fresh Dovecot and SMTP login, written to
  // accounts.json with its password in the credential store. Plain IMAP
  // on the fixture's port; SMTP without TLS.
  model::AccountConfig addAccount(const fixtures::Login& login, bool enabled = true) {
    model::AccountConfig a = Account("acct-" + login.user);
    a.Email = login.user + "@example.test";
    a.IMAP.Host = fixtures::Dovecot().Get("IMAP_HOST");
    a.IMAP.Port = fixtures::Dovecot().Port("IMAP_PORT");
    a.IMAP.Username = login.user;
    a.SMTP.Host = fixtures::Smtp().Get("SMTP_HOST");
    a.SMTP.Port = fixtures::Smtp().Port("SMTP_PORT");
    a.SMTP.Security = model::SecurityNone;
    a.SMTP.Username = login.user;
    a.Enabled = enabled;
    auto backend = secrets->Put(a.ID, "imap", login.password);
    EXPECT_TRUE(backend) << backend.error().Message();
    if (backend) a.SecretBackend = *backend;
    auto st = config->Upsert(a);
    EXPECT_TRUE(st) << st.error().Message();
    return *config->Get(a.ID);
  }

  // Starts the engine and waits until the account's inbox is cached.
  std::optional<store::FolderRow> startAndWaitInbox(const std::string& accountID) {
    (void)engine().Start(Context());
    std::optional<store::FolderRow> inbox;
    Eventually([&] {
      auto r = store->FolderByRole(Context(), accountID, "inbox");
      if (r && *r) inbox = **r;
      return inbox.has_value() && inbox->LastSyncAt > 0;
    }, std::chrono::seconds(30));
    return inbox;
  }
};

}  // namespace orvesta::engine::testing
