// AccountService: the presets the account form offers, the deployment's
// defaults applied before a save or test, deletion with its token, moving
// secrets and opening links; the methods that are one engine call are
// generated (forwards.cpp).
#include "config/presets.h"
#include "engine/engine.h"
#include "model/errors.h"
#include "services/attachments.h"
#include "services/methods.h"
#include "services/policy.h"
#include "services/runtime.h"

namespace orvesta::services {

// Without a deployment configuration the full list is returned. With one, the company preset comes
// first when an IMAP or SMTP host is set, then the public presets, cut down to the custom one
// unless AllowPublicPresets is on.
std::vector<model::PresetInfo> presetsFor(const siteconfig::Config* s) {
  if (s == nullptr) return config::Presets();
  std::vector<model::PresetInfo> out;
  const bool company = !s->Mail.IMAP.Host.empty() || !s->Mail.SMTP.Host.empty();
  if (company) {
    model::SiteConfig m = s->ToModel();
    m.LogoDataURL.clear();
    out.push_back(config::CompanyPreset(m));
    // The lock counts only with a company host; without one the list below is still offered, so
    // the form is not left empty by the lock alone.
    if (s->Mail.LockServers) return out;
  }
  for (const auto& p : config::PublicPresets()) {
    if (s->Mail.AllowPublicPresets || p.Preset == model::PresetCustom) out.push_back(p);
  }
  return out;
}

// Edits the input in place. Zero means "not chosen" for the two sync numbers, so a value from the
// form wins: with InitialFetchCount 500, a window of 0 becomes 500 but 200 stays 200. Locked
// servers work the other way and overwrite the form.
void applySiteDefaults(model::AccountInput& in, const siteconfig::Config* s) {
  if (s == nullptr) return;
  if (in.InitialWindow == 0 && s->Sync.InitialFetchCount > 0) in.InitialWindow = s->Sync.InitialFetchCount;
  if (in.PollIntervalSec == 0 && s->Sync.PollIntervalSeconds > 0) in.PollIntervalSec = s->Sync.PollIntervalSeconds;
  if (s->Mail.LockServers && !s->Mail.IMAP.Host.empty()) {
    in.Preset = model::PresetCompany;
    in.IMAP.Host = s->Mail.IMAP.Host;
    in.IMAP.Port = s->Mail.IMAP.Port;
    in.IMAP.Security = siteconfig::Security(s->Mail.IMAP.Protocol);
    // With no SMTP host configured, the SMTP values from the form stay even under the lock.
    if (!s->Mail.SMTP.Host.empty()) {
      in.SMTP.Host = s->Mail.SMTP.Host;
      in.SMTP.Port = s->Mail.SMTP.Port;
      in.SMTP.Security = siteconfig::Security(s->Mail.SMTP.Protocol);
    }
  }
}

Result<std::vector<model::PresetInfo>> AccountService_Presets(const Context&) {
  auto s = site();
  // The pointer refers to the local `s`, which outlives the call.
  return presetsFor(s ? &*s : nullptr);
}

Result<model::SiteConfig> AccountService_SiteConfig(const Context&) {
  auto s = site();
  // Unlike the preset list, this has no fallback when there is no configuration.
  if (!s) return Fail(notWired());
  return s->ToModel();
}

Result<model::PlatformInfo> AccountService_Platform(const Context&) {
  return model::PlatformInfo{.OS = "linux", .Mobile = false};
}

Result<model::Account> AccountService_Save(const Context& ctx, const model::AccountInput& input) {
  auto e = eng();
  if (!e) return Fail(e.error());
  // The defaults go into a copy, as the caller's input is const.
  model::AccountInput in = input;
  auto s = site();
  applySiteDefaults(in, s ? &*s : nullptr);
  return (*e)->SaveAccount(ctx, in);
}

Status AccountService_Delete(const Context& ctx, const std::string& id, const std::string& token) {
  auto e = eng();
  if (!e) return Fail(e.error());
  // Never delete without a valid token: a refused or expired one ends it.
  if (auto ok = (*e)->ConsumeDeleteToken(id, token); !ok) return ok;
  return (*e)->DeleteAccount(ctx, id);
}

Result<std::string> AccountService_MoveSecretsToKeyring(const Context&, const std::string& id) {
  auto e = eng();
  if (!e) return Fail(e.error());
  // The backend name is used only when the error is empty.
  auto [backend, err] = (*e)->MigrateSecrets(id);
  if (err) return Fail(err);
  return backend;
}

Result<model::TestResult> AccountService_TestConnection(const Context& ctx, const model::AccountInput& input) {
  auto e = eng();
  if (!e) return Fail(e.error());
  model::AccountInput in = input;
  auto s = site();
  // The same defaults as in a save, so the test tries the servers that a save would hand to the
  // engine.
  applySiteDefaults(in, s ? &*s : nullptr);
  // Lists are plain vectors, written as [] when empty: never null.
  return (*e)->TestConnection(ctx, in);
}

Status AccountService_OpenURL(const Context&, const std::string& url) {
  // What goes to the desktop is the re-serialised link from the check, not the string received.
  auto checked = checkExternalURL(url);
  if (!checked) return Fail(checked.error());
  return openExternalURL(*checked);
}

}  // namespace orvesta::services
