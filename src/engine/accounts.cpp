// The engine's account operations: listing with live status, saving with
// passwords, enabling, reconnecting, deleting and moving passwords into the
// system keychain. They keep the accounts file, the credential store, the
// mail store's data of the account and its running session in step.
//
// Order of writes in a save: credential store, accounts file, (after a
// change of incoming server) the mail store, then the session. A session
// is never reconfigured in place: every save stops it and starts a new one
// from the stored copy. Engine::mu_ guards the registry only and is never
// held while a session starts or stops (a stop can take seconds).
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "config/normalize.h"
#include "engine/engine.h"
#include "engine/session.h"
#include "model/errors.h"
#include "secrets/secrets.h"
#include "syncer/events.h"

namespace orvesta::engine {

namespace {

constexpr char kEmailFixed[] =
    "the e-mail address of an existing account can't be changed; add a new account instead";
constexpr char kPasswordRequired[] = "the password is required";
// A stored password is only ever sent to the server it was saved for.
constexpr char kPasswordForNewServer[] = "the server changed: enter the password again";

Error noCredentialStore(const std::string& accountID) {
  return accountError(accountID, model::CodeInternal, "no credential store");
}

// The live status of the account: its session's, or a fresh one.
model::AccountStatus statusOf(Engine& e, const model::AccountConfig& acct) {
  if (auto s = e.session(acct.ID)) return s->snapshot();
  model::AccountStatus st;
  st.AccountID = acct.ID;
  st.State = acct.Enabled ? model::StateOffline : model::StateDisabled;
  return st;
}

model::Account accountOf(Engine& e, const model::AccountConfig& acct) {
  model::Account out;
  static_cast<model::AccountConfig&>(out) = acct;
  out.Status = statusOf(e, acct);
  return out;
}

// Another incoming server: host (without regard to case), port or user
// name (exactly). The security mode does not count.
bool incomingMoved(const model::ServerConfig& stored, const model::ServerConfig& now) {
  return !EqualFold(stored.Host, now.Host) || stored.Port != now.Port || stored.Username != now.Username;
}

}  // namespace

std::vector<model::Account> Engine::Accounts() {
  std::vector<model::Account> out;
  for (const auto& acct : opts_.Config->Accounts()) out.push_back(accountOf(*this, acct));
  return out;
}

Result<model::Account> Engine::Account(const std::string& accountID) {
  auto acct = accountConfig(accountID);
  if (!acct) return Fail(unknownAccount(accountID));
  return accountOf(*this, *acct);
}

std::vector<model::AccountStatus> Engine::Statuses() {
  std::vector<model::AccountStatus> out;
  for (const auto& acct : opts_.Config->Accounts()) out.push_back(statusOf(*this, acct));
  return out;
}

Result<model::Account> Engine::SaveAccount(const Context& ctx, const model::AccountInput& input) {
  if (model::AccountIDTooLong(input.ID)) return Fail(model::AccountIDTooLongError());
  model::AccountInput in = input;
  const std::optional<model::AccountConfig> existing = accountConfig(in.ID);
  if (!existing) {
    in.Enabled = true;
    in.Position = static_cast<int64_t>(opts_.Config->Accounts().size());
  } else if (in.CreatedAt == 0) {
    in.CreatedAt = existing->CreatedAt;
  }
  const int64_t nowMs = now_->Wall();
  TRY(config::Normalize(&in, nowMs));
  const std::string id = in.ID;

  if (existing && !EqualFold(TrimSpace(existing->Email), in.Email)) {
    return Fail(model::Invalid("email", kEmailFixed));
  }
  const bool serverChanged = existing && incomingMoved(existing->IMAP, in.IMAP);

  std::string imapPassword, smtpPassword;
  if (in.Auth != model::AuthXOAuth2) {
    imapPassword = in.IMAPPassword;
    smtpPassword = in.SMTPPassword;
    if (!existing && imapPassword.empty()) return Fail(model::Invalid("imapPassword", kPasswordRequired));
    if (existing) {
      // Kept passwords stay with the servers they were saved for: a form
      // that moves a server (or weakens its security) brings the password.
      auto before = normalizedStored(*existing, nowMs);
      const bool imapSame = before && sameServer(in.IMAP, before->IMAP);
      const bool smtpSame = before && sameServer(in.SMTP, before->SMTP);
      if (imapPassword.empty() && !imapSame) return Fail(model::Invalid("imapPassword", kPasswordForNewServer));
      if (smtpPassword.empty() && !smtpSame) {
        if (imapPassword.empty()) return Fail(model::Invalid("smtpPassword", kPasswordForNewServer));
        smtpPassword = imapPassword;  // "same as incoming" on the new SMTP server
      }
    }
  }

  std::string backend = existing ? existing->SecretBackend : std::string();
  if ((!imapPassword.empty() || !smtpPassword.empty()) && !opts_.Secrets) return Fail(noCredentialStore(id));
  if (!imapPassword.empty()) {
    auto put = opts_.Secrets->Put(id, "imap", imapPassword);
    if (!put) return Fail(WithAccount(put.error(), id));
    backend = *put;
  }
  if (!smtpPassword.empty()) {
    auto put = opts_.Secrets->Put(id, "smtp", smtpPassword);
    if (!put) return Fail(WithAccount(put.error(), id));
    if (backend.empty()) {
      backend = *put;
    } else if (backend != *put) {
      if (!imapPassword.empty()) {
        auto again = opts_.Secrets->Put(id, "imap", imapPassword);
        if (again && *again == *put) backend = *put;
      }
      log_->Warn("engine: imap and smtp secrets landed in different backends", {A("account", id)});
    }
  }
  in.SecretBackend = backend;

  model::AccountConfig cfg = in;  // without the passwords
  if (auto st = opts_.Config->Upsert(cfg); !st) return Fail(WithAccount(st.error(), id));
  auto stored = accountConfig(id);
  if (!stored) return Fail(unknownAccount(id));  // deleted meanwhile

  if (serverChanged) {
    stopSession(id);
    // The outbox and queued uploads stay: a waiting message goes out, and
    // its Sent copy is saved, through the new settings.
    if (auto dropped = opts_.Store->ClearAccountCache(ctx, id); !dropped) {
      log_->Warn("engine: purging cache after server change failed", {A("account", id), A("err", dropped.error())});
    } else {
      if (*dropped > 0) {
        log_->Warn("engine: queued changes of the old server dropped", {A("account", id), A("count", *dropped)});
      }
      log_->Info("engine: incoming server changed, cached mail cleared",
                 {A("account", id), A("imap", endpoint(stored->IMAP.Host, stored->IMAP.Port, stored->IMAP.Security))});
    }
    emit(model::EvFoldersChanged, model::FoldersChanged{id});
  }
  restartSession(*stored);
  return accountOf(*this, *stored);
}

void Engine::restartSession(const model::AccountConfig& acct) {
  std::shared_ptr<Session> old;
  bool runs;
  {
    std::lock_guard lk(mu_);
    if (auto it = sessions_.find(acct.ID); it != sessions_.end()) {
      old = std::move(it->second);
      sessions_.erase(it);
    }
    runs = started_ && !stopped_;
  }
  if (old) old->Stop();
  if (runs && acct.Enabled) {
    auto fresh = newSession(acct);
    {
      std::lock_guard lk(mu_);
      // A stop of the engine, or another restart that registered its
      // session first, wins; this session is dropped unstarted.
      if (stopped_ || sessions_.contains(acct.ID)) return;
      sessions_[acct.ID] = fresh;
    }
    fresh->start();
    return;
  }
  emit(model::EvAccountStatus, statusOf(*this, acct));
}

void Engine::stopSession(const std::string& accountID) {
  std::shared_ptr<Session> old;
  {
    std::lock_guard lk(mu_);
    if (auto it = sessions_.find(accountID); it != sessions_.end()) {
      old = std::move(it->second);
      sessions_.erase(it);
    }
  }
  if (old) old->Stop();
}

Status Engine::DeleteAccount(const Context& ctx, const std::string& accountID) {
  auto acct = accountConfig(accountID);
  if (!acct) return Fail(unknownAccount(accountID));
  stopSession(accountID);
  if (auto st = opts_.Config->Delete(accountID); !st) {
    // Nothing is removed; the account keeps running as it did.
    if (auto still = accountConfig(accountID)) restartSession(*still);
    return Fail(WithAccount(st.error(), accountID));
  }
  // A reconnect that raced the stop may have started a session again.
  stopSession(accountID);

  Error storeErr;
  if (auto st = opts_.Store->DeleteAccount(ctx, accountID); !st) storeErr = WithAccount(st.error(), accountID);
  Error secretErr;
  if (opts_.Secrets) {
    if (auto st = opts_.Secrets->Delete(accountID); !st) {
      log_->Warn("engine: deleting secrets failed", {A("account", accountID), A("err", st.error())});
      secretErr = WithAccount(st.error(), accountID);
    }
  }
  if (storeErr) return Fail(storeErr);
  if (secretErr) return Fail(secretErr);
  return {};
}

Status Engine::SetEnabled(const Context&, const std::string& accountID, bool enabled) {
  auto acct = accountConfig(accountID);
  if (!acct) return Fail(unknownAccount(accountID));
  if (acct->Enabled == enabled && (!enabled || session(accountID))) return {};
  acct->Enabled = enabled;
  if (auto st = opts_.Config->Upsert(*acct); !st) return Fail(WithAccount(st.error(), accountID));
  if (enabled) {
    restartSession(*acct);
  } else {
    stopSession(accountID);
    emit(model::EvAccountStatus, statusOf(*this, *acct));
  }
  return {};
}

Status Engine::Reconnect(const std::string& accountID) {
  auto acct = accountConfig(accountID);
  if (!acct) return Fail(unknownAccount(accountID));
  if (!acct->Enabled) return Fail(accountError(accountID, model::CodeOffline, "the account is disabled"));
  if (auto s = session(accountID)) {
    s->syncSlot().MarkStale();
    s->fetchSlot().MarkStale();
    s->idleSlot().MarkStale();
    s->clearAuth();
  } else {
    restartSession(*acct);
  }
  return {};
}

std::pair<model::SecretBackend, Error> Engine::MigrateSecrets(const std::string& accountID) {
  auto acct = accountConfig(accountID);
  if (!acct) return {"", unknownAccount(accountID)};
  if (!opts_.Secrets) return {"", noCredentialStore(accountID)};
  auto [backend, err] = opts_.Secrets->Migrate(accountID);
  if (!backend.empty() && backend != acct->SecretBackend && (!err || backend == secrets::kBackendFile)) {
    acct->SecretBackend = backend;
    if (auto st = opts_.Config->Upsert(*acct); !st) return {backend, WithAccount(st.error(), accountID)};
    if (auto s = session(accountID)) s->setBackend(backend);
  }
  return {backend, WithAccount(err, accountID)};
}

Result<model::TestResult> Engine::TestConnection(const Context& ctx, const model::AccountInput& input) {
  return engine::TestConnection(ctx, accountDeps(), input);
}

model::DeviceAuthInfo Engine::DeviceAuthInfo() { return delAuth_.DeviceAuthInfo(accountDeps()); }

Result<model::DeleteAuth> Engine::AuthorizeDelete(const Context& ctx, const std::string& accountID,
                                                  const std::string& password) {
  return delAuth_.AuthorizeDelete(accountDeps(), ctx, accountID, password);
}

Status Engine::ConsumeDeleteToken(const std::string& accountID, const std::string& token) {
  return delAuth_.ConsumeDeleteToken(accountDeps(), accountID, token);
}

}  // namespace orvesta::engine
