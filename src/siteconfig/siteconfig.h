// The site configuration: the deployment file orvesta.yaml that a company
// ships beside the program (branding, default mail servers, presets and
// sync defaults). Found in a fixed lookup order, read and validated, with a
// copy built into the program as the fallback, and turned into the model's
// SiteConfig for the interface. The built-in company logo (a PNG) lives in
// one process-wide variable behind a read-write lock.
//
// Only regular files are read, up to a size cap, so a path naming a FIFO or
// a device cannot hang start-up or exhaust memory.
//
// Depends on base and model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/enums.h"
#include "model/records.h"

namespace orvesta::siteconfig {

// The environment variable that names a deployment file.
inline constexpr char kEnvVar[] = "ORVESTA_CONFIG";
inline constexpr char kFileName[] = "orvesta.yaml";
inline constexpr char kSourceEmbedded[] = "embedded";
// The largest deployment file and logo file read.
inline constexpr size_t kMaxConfigBytes = 1 << 20;
inline constexpr size_t kMaxLogoBytes = 16 << 20;

// Protocol values: "ssl", "starttls", "plain", or empty.
using Protocol = std::string;

struct ServerBlock {
  std::string Host;
  int64_t Port = 0;
  siteconfig::Protocol Protocol;
};

struct CompanyBlock {
  std::string Name;
  std::string SupportEmail;
  std::string LogoPath;
};

struct MailBlock {
  std::string Domain;
  ServerBlock IMAP;
  ServerBlock SMTP;
  std::string UsernameStyle;  // "email", "localpart" or empty
  bool LockServers = false;
  bool AllowPublicPresets = false;
};

struct SyncBlock {
  int64_t PollIntervalSeconds = 0;  // 0: none given
  int64_t InitialFetchCount = 0;    // 0: none given
  bool BlockRemoteImages = false;
  std::optional<bool> SenderLogos;  // absent or null: true
};

struct Config {
  CompanyBlock Company;
  MailBlock Mail;
  SyncBlock Sync;
  // Never read from YAML:
  std::string Source;     // the file used, or "embedded"
  std::string Dir;        // that file's directory; empty for the built-in copy
  std::string LoadError;  // notes on files passed over, joined with "; "

  // False only when senderLogos is given as false.
  bool SenderLogosEnabled() const;
  // The company logo's path: empty when unset, absolute as is, else
  // joined to Dir.
  std::string logoPath() const;
  // The logo's bytes (empty when there is none), or why it cannot be used.
  Result<std::string> LogoPNG() const;
  // What the interface shows.
  model::SiteConfig ToModel() const;
  // The login to suggest for an address.
  std::string SuggestUsername(std::string_view email) const;
};

// The forms that accept "no configuration" (null): SenderLogosEnabled is
// then true, ToModel an empty record, LogoPNG no bytes.
bool SenderLogosEnabled(const Config* c);
model::SiteConfig ToModel(const Config* c);
Result<std::string> LogoPNG(const Config* c);

// The paths to try, in order: $ORVESTA_CONFIG (absolute), orvesta.yaml
// beside the executable, orvesta.yaml in `configDir`; repeats left out.
std::vector<std::string> Candidates(const std::string& configDir);
// Candidates from explicit inputs (empty ones are absent).
std::vector<std::string> CandidatesFor(std::string_view envValue, std::string_view exePath,
                                       std::string_view configDir);

// The first good deployment file of the candidates, else the built-in copy
// (`embedded`), with LoadError listing the files passed over. Fails only
// when the built-in copy cannot be parsed.
Result<Config> Load(std::string_view embedded, const std::string& configDir);
// Load over explicit candidates; `firstFromEnv` says the first one came
// from ORVESTA_CONFIG.
Result<Config> LoadFrom(std::string_view embedded, const std::vector<std::string>& candidates, bool firstFromEnv);

// One candidate: nullopt when the path does not exist.
Result<std::optional<Config>> loadFile(const std::string& path);

// Decodes the first YAML document, refusing unknown keys, trims and
// lower-cases, then validates.
Result<Config> Parse(std::string_view data);

Status Validate(const Config* c);
Status validateServer(std::string_view prefix, std::string_view host, int64_t port, std::string_view protocol);
Status validateHost(std::string_view prefix, std::string_view host);

// The account security of a protocol: "plain" -> "none", "starttls" ->
// "starttls", anything else -> "tls".
model::Security Security(std::string_view protocol);

// The built-in company logo, registered at start-up.
void SetEmbeddedLogo(std::string_view png);
std::string getEmbeddedLogo();

// The deployment file and the company logo compiled into the program.
std::string_view EmbeddedDefault();
std::string_view EmbeddedLogo();

}  // namespace orvesta::siteconfig
