// Helpers of the engine tests: a session environment on a fake clock with
// a recording emitter and an in-memory log, an in-memory keychain, and
// accounts on the Dovecot test server.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "model/errors.h"
#include "engine/session.h"
#include "secrets/keyring.h"
#include "syncer/syncer.h"
#include "testutil/eventually.h"
#include "testutil/files.h"

namespace orvesta::engine::testing {

using namespace std::chrono_literals;

// An in-memory keychain that counts reads.
class MemKeyring final : public secrets::Keyring {
 public:
  Status Set(const std::string& service, const std::string& user, std::string_view secret) override {
    std::lock_guard lk(mu_);
    entries_[service + "|" + user] = std::string(secret);
    return {};
  }
  Result<std::string> Get(const std::string& service, const std::string& user) override {
    std::lock_guard lk(mu_);
    ++gets_;
    auto it = entries_.find(service + "|" + user);
    if (it == entries_.end()) return Fail(secrets::ErrKeyringNotFound());
    return it->second;
  }
  Status Delete(const std::string& service, const std::string& user) override {
    std::lock_guard lk(mu_);
    entries_.erase(service + "|" + user);
    return {};
  }
  int gets() const {
    std::lock_guard lk(mu_);
    return gets_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> entries_;
  int gets_ = 0;
};

// The pieces a session test watches.
struct Rig {
  testutil::TempDir dir{"orvesta-engine"};
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<model::RecordingEmitter> events = std::make_shared<model::RecordingEmitter>();
  std::shared_ptr<MemoryLogger> log = std::make_shared<MemoryLogger>();
  std::shared_ptr<MemKeyring> keyring = std::make_shared<MemKeyring>();
  std::shared_ptr<secrets::Store> secrets;
  std::shared_ptr<store::Store> store;
  SessionEnv env;

  mutable std::mutex jobsMu;
  std::vector<std::string> ran;  // keys of the jobs the scheduler took, in order

  Rig() {
    secrets = secrets::Store::New(dir.path(), {.keyring = keyring, .log = DiscardLogger()});
    auto s = store::Store::Open(dir.file("cache.db"));
    if (s) store = *s;
    env.store = store;
    env.secrets = secrets;
    env.emitter = events;
    env.log = log;
    env.clock = clock;
    env.onJob = [this](const Job& j) {
      std::lock_guard lk(jobsMu);
      ran.push_back(j.key);
    };
  }

  std::vector<std::string> jobsRan() const {
    std::lock_guard lk(jobsMu);
    return ran;
  }
  int countRan(const std::string& key) const {
    std::lock_guard lk(jobsMu);
    return static_cast<int>(std::count(ran.begin(), ran.end(), key));
  }

  std::shared_ptr<Session> session(const model::AccountConfig& acct) {
    return Session::newSession(std::make_shared<SessionEnv>(env), acct);
  }

  // The account-status events published so far.
  std::vector<model::AccountStatus> statuses() const {
    std::vector<model::AccountStatus> out;
    for (const auto& e : events->Named(model::EvAccountStatus))
      out.push_back(std::get<model::AccountStatus>(e.payload));
    return out;
  }
};

// The code and the message of the error's MailError ("?" and the error's
// text when it has none).
inline std::string Code(const Error& e) { return model::AsMailError(e) ? model::AsMailError(e)->Code : "?"; }
inline std::string Msg(const Error& e) { return model::AsMailError(e) ? model::AsMailError(e)->Message : e.Message(); }

// The field a mail error names, "?" for any other error.
inline std::string Field(const Error& e) { return model::AsMailError(e) ? model::AsMailError(e)->Field : "?"; }

// Waits (in real time, generously) until `cond` holds.
using testutil::Eventually;

inline model::AccountConfig Account(const std::string& id) {
  model::AccountConfig a;
  a.ID = id;
  a.Email = id + "@example.test";
  a.Enabled = true;
  a.Auth = model::AuthPassword;
  a.IMAP.Host = "127.0.0.1";
  a.IMAP.Port = 1;
  a.IMAP.Security = model::SecurityNone;
  a.IMAP.Username = id;
  return a;
}

}  // namespace orvesta::engine::testing
