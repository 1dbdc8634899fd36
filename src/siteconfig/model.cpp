// The built-in logo, the logo of a configuration, and the record the
// interface shows.
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "base/files.h"
#include "base/text.h"
#include "siteconfig/siteconfig.h"

namespace orvesta::siteconfig {
namespace {

// Turns a parsed configuration into the record for the interface and supplies its logo. ToModel
// copies the fields, maps the protocol names through Security, fills in defaults and embeds the
// logo as a data URL. The embedded logo is shared by the whole process: SetEmbeddedLogo has to run
// before the first LogoPNG that needs it, and a lock guards the bytes.
constexpr std::string_view kPNGSignature("\x89PNG\r\n\x1a\n", 8);

// substr cuts to what is there, so data shorter than the signature compares unequal instead of
// being read past its end.
bool isPNG(std::string_view data) { return data.substr(0, kPNGSignature.size()) == kPNGSignature; }

std::shared_mutex& logoMu() {
  // A local static is built on first use, so the lock is ready even for a caller that runs during
  // static initialisation.
  static std::shared_mutex mu;
  return mu;
}

std::string& logoBytes() {
  static std::string bytes;
  return bytes;
}

}  // namespace

void SetEmbeddedLogo(std::string_view png) {
  std::unique_lock lock(logoMu());
  logoBytes().assign(png);
}

std::string getEmbeddedLogo() {
  std::shared_lock lock(logoMu());
  // The copy is made while the lock is held, so a later SetEmbeddedLogo cannot change what the
  // caller has.
  return logoBytes();
}

model::Security Security(std::string_view protocol) {
  std::string p = ToLower(protocol);
  if (p == "plain") return model::SecurityNone;
  if (p == "starttls") return model::SecuritySTARTTLS;
  // An empty or unknown protocol falls to TLS, so only an explicit "plain" turns encryption off.
  return model::SecurityTLS;
}

// Unset counts as on; only an explicit false switches the logos off.
bool Config::SenderLogosEnabled() const { return !(Sync.SenderLogos.has_value() && !*Sync.SenderLogos); }

bool SenderLogosEnabled(const Config* c) { return !c || c->SenderLogosEnabled(); }

std::string Config::logoPath() const {
  const std::string& p = Company.LogoPath;
  if (p.empty()) return {};
  std::filesystem::path path(p);
  if (path.is_absolute()) return p;
  if (Dir.empty()) return path.lexically_normal().string();
  // With Dir "/etc/site" and "../img/logo.png" the result is "/etc/img/logo.png".
  return (std::filesystem::path(Dir) / path).lexically_normal().string();
}

Result<std::string> Config::LogoPNG() const {
  // An empty string means that there is no logo, which is not an error; ToModel then leaves
  // LogoDataURL unset.
  if (Company.LogoPath.empty()) return std::string();
  // For the embedded configuration LogoPath only says that a logo is wanted; the bytes come from
  // SetEmbeddedLogo and no file is read.
  if (Source == kSourceEmbedded) {
    std::string bytes = getEmbeddedLogo();
    if (bytes.empty()) return bytes;
    if (!isPNG(bytes)) return Fail(NewErr("siteconfig: logo: embedded logo is not a PNG"));
    return bytes;
  }
  std::string path = logoPath();
  auto data = ReadRegularFile(path, kMaxLogoBytes);
  if (!data) return Fail(Annotate(fmt::format("siteconfig: logo: {}: {}", path, data.error().Message()), data.error()));
  if (!isPNG(*data)) return Fail(Errf("siteconfig: logo: {}: not a PNG file", path));
  return data;
}

Result<std::string> LogoPNG(const Config* c) {
  if (!c) return std::string();
  return c->LogoPNG();
}

model::SiteConfig Config::ToModel() const {
  model::SiteConfig m;
  m.CompanyName = Company.Name;
  m.SupportEmail = Company.SupportEmail;
  m.Domain = Mail.Domain;
  m.IMAP.Host = Mail.IMAP.Host;
  m.IMAP.Port = Mail.IMAP.Port;
  m.IMAP.Security = Security(Mail.IMAP.Protocol);
  m.SMTP.Host = Mail.SMTP.Host;
  m.SMTP.Port = Mail.SMTP.Port;
  m.SMTP.Security = Security(Mail.SMTP.Protocol);
  m.UsernameStyle = Mail.UsernameStyle.empty() ? "email" : Mail.UsernameStyle;
  m.LockServers = Mail.LockServers;
  m.AllowPublicPresets = Mail.AllowPublicPresets;
  m.BlockRemoteImages = Sync.BlockRemoteImages;
  m.PollIntervalSec = Sync.PollIntervalSeconds;
  m.InitialWindow = Sync.InitialFetchCount;
  m.SenderLogos = SenderLogosEnabled();
  m.Source = Source;
  m.LoadError = LoadError;
  auto logo = LogoPNG();
  // A bad logo does not spoil the record: its message joins the load notes and the other fields
  // stay usable.
  if (!logo) {
    if (!m.LoadError.empty()) m.LoadError += "; ";
    m.LoadError += logo.error().Message();
  } else if (!logo->empty()) {
    m.LogoDataURL = "data:image/png;base64," + Base64Encode(*logo);
  }
  return m;
}

model::SiteConfig ToModel(const Config* c) {
  if (!c) return model::SiteConfig{};
  return c->ToModel();
}

std::string Config::SuggestUsername(std::string_view email) const {
  std::string_view trimmed = TrimSpace(email);
  if (Mail.UsernameStyle == "localpart") {
    size_t at = trimmed.rfind('@');
    if (at != std::string_view::npos) return std::string(trimmed.substr(0, at));
  }
  return std::string(trimmed);
}

}  // namespace orvesta::siteconfig
