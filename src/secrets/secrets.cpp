/*
 * Stores account passwords in the system keychain, or in the local secrets file when the keychain
 * refuses one. Put writes one password, then a helper brings the account's other password to the
 * same back end and clears outdated copies. Get asks the memory cache first, then the back end its
 * caller names, so callers have to keep the name that Put or Migrate returned. The helpers ending
 * in Locked expect mu_ to be held already; std::mutex is not recursive, so they must not lock it
 * again.
 */
#include "secrets/secrets.h"

#include <vector>

#include "model/errors.h"
#include "applog/applog.h"

namespace orvesta::secrets {


namespace {

// These words are also the last part of the stored entry names, so changing one would leave
// existing passwords unreachable.
constexpr char kIMAP[] = "imap";
constexpr char kSMTP[] = "smtp";
constexpr const char* kProtos[] = {kIMAP, kSMTP};

// Whatever is not "imap" maps to "imap", so the caller must have checked proto first, as Put does.
std::string otherProto(std::string_view proto) { return proto == kIMAP ? kSMTP : kIMAP; }

// The prefix and the internal code show only when the cause has no MailError in its chain, since
// Wrap hands an existing one back as it is.
Error wrapInternal(const Error& cause, std::string_view what) {
  return model::Wrap(cause, model::CodeInternal, std::string(what) + cause.Message());
}

}  // namespace

const Error& ErrSecretNotFound() {
  // One static object serves all callers, which the comparison by identity depends on.
  static const Error e = NewSentinel("secret not found");
  return e;
}

std::string keyringUser(std::string_view accountID, std::string_view proto) {
  // The same string is the key in the cache, the file and the keychain: "a1" and "imap" give
  // "a1/imap".
  std::string user(accountID);
  user += '/';
  user += proto;
  return user;
}

Error keyringError(const std::string& accountID, const Error& failure) {
  // Wrap hands back a MailError already in the failure's chain, which
  // others may hold: the retry and the account go on a copy.
  Error e = model::Wrap(failure, model::CodeKeyring, "the system keychain is unavailable: " + failure.Message());
  auto me = std::make_shared<model::MailError>(*model::AsMailError(e));
  me->Retryable = true;
  if (me->AccountID.empty()) me->AccountID = accountID;
  return Error(std::move(me));
}

Error tooBigError(const std::string& proto, const Error& failure) {
  Error e = model::Invalid(proto + "Password", "the password is too long for the system keychain");
  // Keeping the failure as the cause lets callers still test the result with
  // Is(ErrKeyringTooBig()).
  model::AsMailError(e)->Cause = failure;
  return e;
}

std::shared_ptr<Store> Store::New(std::string dir, Options opts) {
  return std::make_shared<Store>(std::move(dir), std::move(opts));
}

// The parameter dir is moved from first, so file_ is built from the member dir_, which must stay
// declared before file_.
Store::Store(std::string dir, Options opts)
    : dir_(std::move(dir)),
      file_(dir_),
      log_(opts.log ? std::move(opts.log) : applog::DefaultLogger()),
      keyring_(opts.keyring ? std::move(opts.keyring) : NewSecretServiceKeyring()) {}

// ---- keychain access: every write goes through keyringSet ----

Status Store::keyringSet(const std::string& accountID, const std::string& proto, std::string_view password) {
  return keyringSetUser(keyringUser(accountID, proto), password);
}

Status Store::keyringSetUser(const std::string& user, std::string_view password) {
  return keyring_->Set(kServiceName, user, password);
}

Result<std::string> Store::keyringGetUser(const std::string& user) { return keyring_->Get(kServiceName, user); }

Status Store::keyringDeleteUser(const std::string& user) { return keyring_->Delete(kServiceName, user); }

// ---- Put ----

Result<std::string> Store::Put(const std::string& accountID, const std::string& proto, const std::string& password) {
  if (accountID.empty()) return Fail(model::Invalid("id", "account id is required"));
  // Later steps rely on this check, because otherProto would accept an unknown protocol without
  // complaint.
  if (proto != kIMAP && proto != kSMTP) return Fail(model::Invalid("proto", "unknown protocol " + proto));

  std::lock_guard lock(mu_);
  const std::string user = keyringUser(accountID, proto);
  // The keychain is tried even when the account now lives in the file; this is how an account
  // moves back once the keychain works again.
  Status set = keyringSet(accountID, proto, password);
  if (set) return afterKeyringPutLocked(accountID, proto, password);

  const Error& failure = set.error();
  // An oversized password does not fall back to the file. Returning here leaves the cache and the
  // earlier stored password as they were.
  if (failure.Is(ErrKeyringTooBig())) return Fail(tooBigError(proto, failure));

  log_->Warn("keyring unavailable, storing password in the local secrets file",
             {A("account", accountID), A("proto", proto), A("err", failure)});
  if (Status st = file_.Put(user, password); !st) {
    return Fail(wrapInternal(st.error(), "cannot store the password: "));
  }
  // Cached only after the file took the password, so a failed Put does not change what Get
  // answers.
  mem_.insert_or_assign(user, password);
  return afterFilePutLocked(accountID, proto);
}

// Runs once the file holds the new password. Trouble with the other password or the old keychain
// entry is logged and does not fail the Put.
std::string Store::afterFilePutLocked(const std::string& accountID, const std::string& proto) {
  const std::string other = otherProto(proto);
  const std::string otherUser = keyringUser(accountID, other);

  auto held = file_.Get(otherUser);
  // The outer level tells whether the file could be read, the inner one whether the entry exists;
  // a failed read counts as not held.
  bool fileHolds = held.has_value() && held->has_value();
  if (!fileHolds) {
    std::optional<std::string> value;
    // The cache comes first because the keychain has just refused a write and may not answer a
    // read either.
    if (auto it = mem_.find(otherUser); it != mem_.end()) {
      value = it->second;
    } else if (auto got = keyringGetUser(otherUser); got) {
      value = std::move(*got);
    } else if (!got.error().Is(ErrKeyringNotFound())) {
      log_->Warn("cannot read the account's other secret from the keyring to move it to the local secrets file",
                 {A("account", accountID), A("proto", other), A("err", got.error())});
    }
    if (value) {
      if (Status st = file_.Put(otherUser, *value); !st) {
        log_->Warn("cannot copy the account's other secret to the local secrets file",
                   {A("account", accountID), A("proto", other), A("err", st.error())});
      } else {
        mem_.insert_or_assign(otherUser, *value);
      }
    }
  }

  // This entry may hold the previous password, which a later keychain read would return. It goes
  // only now that the file has the new one.
  if (Status del = keyringDeleteUser(keyringUser(accountID, proto)); !del && !del.error().Is(ErrKeyringNotFound())) {
    log_->Warn("password stored in the local secrets file but the old keyring copy could not be removed",
               {A("account", accountID), A("proto", proto), A("err", del.error())});
  }
  return kBackendFile;
}

std::string Store::afterKeyringPutLocked(const std::string& accountID, const std::string& proto,
                                         const std::string& password) {
  const std::string user = keyringUser(accountID, proto);
  // Without a secrets file there is nothing to move and no old copy to remove.
  if (!file_.Exists()) {
    mem_.insert_or_assign(user, password);
    return kBackendKeyring;
  }

  std::vector<std::string> moved;
  Error failure;
  {
    // Example: "a1/imap" went to the file while the keychain failed, and now "a1/smtp" reached the
    // keychain. The IMAP password is copied over here, and its file copy stays until both are in
    // the keychain.
    const std::string other = otherProto(proto);
    const std::string otherUser = keyringUser(accountID, other);
    auto held = file_.Get(otherUser);
    if (!held) {
      failure = held.error();
    } else if (held->has_value()) {
      if (Status st = keyringSet(accountID, other, **held); !st) {
        failure = st.error();
      } else {
        mem_.insert_or_assign(otherUser, **held);
        moved.push_back(otherUser);
      }
    }
  }

  if (failure) {
    log_->Warn("cannot move the account's other secret to the keyring, keeping passwords in the local secrets file",
               {A("account", accountID), A("proto", proto), A("err", failure)});
    // The file is written before the keychain entry is deleted, so the new password is held
    // somewhere at each step.
    if (file_.Put(user, password)) {
      (void)keyringDeleteUser(user);
      for (const std::string& m : moved) (void)keyringDeleteUser(m);
      mem_.insert_or_assign(user, password);
      return kBackendFile;
    }
    mem_.insert_or_assign(user, password);
    return kBackendKeyring;
  }

  if (Status st = file_.Delete(user); !st) {
    log_->Warn("password stored in the keyring but the old file copy could not be removed",
               {A("account", accountID), A("err", st.error())});
  }
  for (const std::string& m : moved) {
    if (Status st = file_.Delete(m); !st) {
      log_->Warn("secret moved to the keyring but the file copy could not be removed",
                 {A("account", accountID), A("err", st.error())});
    }
  }
  mem_.insert_or_assign(user, password);
  return kBackendKeyring;
}

// ---- Get ----

Result<std::string> Store::Get(const std::string& accountID, const std::string& proto, const std::string& backend) {
  if (accountID.empty()) return Fail(ErrSecretNotFound());
  std::lock_guard lock(mu_);
  auto got = getLocked(accountID, proto, backend);
  // Only a missing SMTP entry leads to the IMAP password. A keychain or file failure is returned,
  // or it would be hidden behind a password that may be the wrong one.
  if (!got && proto == kSMTP && got.error().Is(ErrSecretNotFound())) {
    return getLocked(accountID, kIMAP, backend);
  }
  return got;
}

Result<std::string> Store::getLocked(const std::string& accountID, const std::string& proto,
                                     const std::string& backend) {
  const std::string user = keyringUser(accountID, proto);
  // A cached password is returned whatever back end is named, even an empty or unknown one.
  if (auto it = mem_.find(user); it != mem_.end()) return it->second;
  if (backend == kBackendFile) {
    auto held = file_.Get(user);
    if (!held) return Fail(wrapInternal(held.error(), "cannot read the local secrets file: "));
    if (held->has_value()) {
      mem_.insert_or_assign(user, **held);
      return std::move(**held);
    }
  } else if (backend == kBackendKeyring) {
    auto got = keyringGetUser(user);
    if (got) {
      // The cache takes its copy before the next line moves the string out.
      mem_.insert_or_assign(user, *got);
      return std::move(*got);
    }
    if (!got.error().Is(ErrKeyringNotFound())) return Fail(keyringError(accountID, got.error()));
  }
  return Fail(ErrSecretNotFound());
}

// ---- Delete ----

Status Store::Delete(const std::string& accountID) {
  // Put refuses an empty id, so there is nothing to remove.
  if (accountID.empty()) return {};
  std::lock_guard lock(mu_);
  Error keyFail;
  Error fileFail;
  bool fileHeld = false;
  // The loop goes on after a failure, so trouble with the IMAP entry does not keep the SMTP entry
  // from being tried. The first failure of each back end is kept.
  for (const char* proto : kProtos) {
    const std::string user = keyringUser(accountID, proto);
    mem_.erase(user);
    if (Status st = keyringDeleteUser(user); !st && !st.error().Is(ErrKeyringNotFound()) && !keyFail) {
      keyFail = st.error();
    }
    // This has to be asked before the file entry is deleted below; the answer decides whether a
    // keychain failure matters.
    if (file_.Exists()) {
      auto held = file_.Get(user);
      if (held && held->has_value()) fileHeld = true;
    }
    if (Status st = file_.Delete(user); !st && !fileFail) {
      fileFail = wrapInternal(st.error(), "cannot update the local secrets file: ");
    }
  }
  if (!keyFail && !fileFail) return {};
  // The file held a password, so it is taken as the account's back end and the keychain failure
  // becomes a warning.
  if (keyFail && !fileFail && fileHeld) {
    log_->Warn("account secrets removed from the local secrets file; the system keychain could not be checked",
               {A("account", accountID), A("err", keyFail)});
    return {};
  }
  if (!keyFail) return Fail(fileFail);
  return Fail(keyringError(accountID, keyFail));
}

// ---- Migrate ----

MigrateResult Store::Migrate(const std::string& accountID) {
  if (accountID.empty()) return {"", model::Invalid("id", "account id is required")};
  std::lock_guard lock(mu_);
  // All entries are copied before any file entry is deleted. If IMAP is copied and SMTP then
  // fails, the file still holds both and "file" remains a true answer.
  std::vector<std::string> moved;
  for (const char* proto : kProtos) {
    const std::string user = keyringUser(accountID, proto);
    auto held = file_.Get(user);
    if (!held) return {kBackendFile, wrapInternal(held.error(), "cannot read the local secrets file: ")};
    if (!held->has_value()) continue;
    if (Status st = keyringSet(accountID, proto, **held); !st) {
      // This becomes a form error and not a retryable one, because the same password would be too
      // long again.
      if (st.error().Is(ErrKeyringTooBig())) return {kBackendFile, tooBigError(proto, st.error())};
      return {kBackendFile, keyringError(accountID, st.error())};
    }
    mem_.insert_or_assign(user, **held);
    moved.push_back(user);
  }
  for (const std::string& m : moved) {
    if (Status st = file_.Delete(m); !st) {
      log_->Warn("secrets migrated to the keyring but the file copy could not be removed",
                 {A("account", accountID), A("err", st.error())});
    }
  }
  return {kBackendKeyring, Error()};
}

}  // namespace orvesta::secrets
