/*
 * Turns raw account form input into a complete, consistent account or refuses it with the name of
 * the field at fault. Normalize works in place and in a fixed order, because later defaults draw
 * on earlier results: the cleaned e-mail address feeds the name and the IMAP user name, that user
 * name feeds SMTP, and the id feeds the colour. The address, server, colour and IP helpers hold no
 * state and can be called on their own.
 */
#include "config/normalize.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"
#include "base/addr_spec.h"
#include "model/enums.h"
#include "model/errors.h"

namespace orvesta::config {

namespace {

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }
std::string TrimLower(std::string_view s) { return ToLower(TrimSpace(s)); }

constexpr const char* kPresetNames[] = {
    model::PresetCustom, model::PresetCompany, model::PresetGmail,   model::PresetOutlook,
    model::PresetICloud, model::PresetYahoo,   model::PresetFastmail,
};

// The comparison is exact, so "Gmail" is unknown while "gmail" is accepted.
bool KnownPreset(std::string_view p) {
  for (const char* name : kPresetNames) {
    if (p == name) return true;
  }
  return false;
}

std::string FormatIPv6(const unsigned char b[16]) {
  std::array<unsigned, 8> g{};
  // The bytes are in network order, high byte first: 0x20 and 0x01 form the group 0x2001.
  for (int i = 0; i < 8; ++i) g[i] = (static_cast<unsigned>(b[2 * i]) << 8) | b[2 * i + 1];
  // The longest run of zero groups, at least two long; the first on a tie.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of two equal runs, and a lone zero group is never
    // shortened. In 2001:db8:0:0:1:0:0:1 the run at group 2 wins over the one at group 5, giving
    // 2001:db8::1:0:0:1.
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i takes the last step past the run.
      i += best_len - 1;
      continue;
    }
    // No separator is added at the start or straight after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

}  // namespace

std::string CanonicalIP(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  unsigned char b[16];
  if (inet_pton(AF_INET6, s.c_str(), b) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4-mapped address has ten zero bytes and then ff ff; the last four bytes are the IPv4
    // address, so ::ffff:c000:201 becomes 192.0.2.1.
    if (std::memcmp(b, kMapped, 12) == 0) return fmt::format("{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
    return FormatIPv6(b);
  }
  if (inet_pton(AF_INET, s.c_str(), b) == 1) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  return {};
}

// The remainder is 0 to 9, so the divisor must match the length of kPalette. The same id gives the
// same colour each time.
std::string ColorFor(std::string_view id) { return kPalette[Fnv1a32(id) % 10]; }

bool validColor(std::string_view c) {
  if (c.size() != 7 || c[0] != '#') return false;
  for (size_t i = 1; i < 7; ++i) {
    // Upper-case digits are refused, so callers lower-case the text first.
    char ch = c[i];
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

bool validAddress(std::string_view addr) {
  if (addr.find_first_of(" <>\t\r\n\"") != std::string_view::npos) return false;
  size_t at = addr.rfind('@');
  // An "@" at either end is refused here, which also makes sure that `domain` is not empty when
  // front and back are read below.
  if (at == std::string_view::npos || at == 0 || at == addr.size() - 1) return false;
  std::string_view domain = addr.substr(at + 1);
  if (domain.find('.') == std::string_view::npos || domain.front() == '.' || domain.back() == '.') return false;
  auto parsed = ParseAddrSpec(addr);
  // Parsing alone is not enough: the parsed parts, put together again, must equal the input apart
  // from case, so text that the parser drops or rewrites is refused.
  return parsed && EqualFold(parsed->Address(), addr);
}

Status normalizeServer(model::ServerConfig& s, std::string_view prefix, const std::string& default_user,
                       int64_t tls_port, int64_t other_port) {
  std::string field(prefix);
  s.Host = TrimLower(s.Host);
  s.Username = Trim(s.Username);
  if (s.Username.empty()) s.Username = default_user;
  if (s.Host.empty()) return Fail(model::Invalid(field + ".host", "server host is required"));

  size_t first = s.Host.find_first_not_of("[]");
  size_t last = s.Host.find_last_not_of("[]");
  // Brackets are stripped only for the IP test: "[2001:db8::1]" is tried as "2001:db8::1", while
  // "[::1]:993" leaves "::1]:993", which is no address.
  std::string bare = first == std::string::npos ? std::string() : s.Host.substr(first, last - first + 1);
  std::string ip = CanonicalIP(bare);
  if (!ip.empty() && s.Host.find(':') != std::string::npos) {
    s.Host = ip;
  } else if (s.Host.find_first_of(" /\\@:[]") != std::string::npos) {
    return Fail(model::Invalid(field + ".host", "server host must be a hostname or IP address without port or path"));
  }

  if (s.Security.empty()) {
    s.Security = model::SecurityTLS;
  } else if (s.Security != model::SecurityTLS && s.Security != model::SecuritySTARTTLS &&
             s.Security != model::SecurityNone) {
    return Fail(model::Invalid(field + ".security", "unknown security mode " + s.Security));
  }
  // Depends on the security mode settled above. Zero means not given, so the range check below
  // sees either a default or the caller's own number.
  if (s.Port == 0) s.Port = s.Security == model::SecurityTLS ? tls_port : other_port;
  if (s.Port < 1 || s.Port > 65535) return Fail(model::Invalid(field + ".port", "port must be between 1 and 65535"));
  return {};
}

Status Normalize(model::AccountInput* in, int64_t now_ms) {
  if (!in) return Fail(model::Invalid("", "missing account"));
  model::AccountInput& a = *in;

  a.Name = Trim(a.Name);
  a.DisplayName = Trim(a.DisplayName);
  a.Email = TrimLower(a.Email);
  if (a.Email.empty()) return Fail(model::Invalid("email", "e-mail address is required"));
  if (!validAddress(a.Email)) {
    return Fail(model::Invalid("email", "enter a valid e-mail address (name@example.com)"));
  }
  if (a.Name.empty()) a.Name = a.Email;

  std::vector<std::string> aliases;
  for (const std::string& raw : a.Aliases) {
    std::string alias = TrimLower(raw);
    // Blank entries and the account's own address are dropped silently; both sides are already
    // lower-case, so plain equality is enough.
    if (alias.empty() || alias == a.Email) continue;
    if (std::find(aliases.begin(), aliases.end(), alias) != aliases.end()) continue;
    if (!validAddress(alias)) {
      return Fail(model::Invalid("aliases", "alias " + alias + " is not a valid e-mail address"));
    }
    aliases.push_back(std::move(alias));
  }
  // Assigned only after every alias passed, so a refusal leaves the caller's list as it was.
  a.Aliases = std::move(aliases);

  // The id must be settled before the colour below is derived from it.
  if (a.ID.empty()) a.ID = NewUUID();
  if (a.CreatedAt == 0) a.CreatedAt = now_ms;

  if (a.Preset.empty()) {
    a.Preset = model::PresetCustom;
  } else if (!KnownPreset(a.Preset)) {
    return Fail(model::Invalid("preset", "unknown preset " + a.Preset));
  }
  // This overrides the caller's choice, even an explicit false.
  if (a.Preset == model::PresetGmail) a.SkipSentAppend = true;

  if (a.Auth.empty()) {
    a.Auth = model::AuthPassword;
  } else if (a.Auth != model::AuthPassword && a.Auth != model::AuthXOAuth2) {
    return Fail(model::Invalid("auth", "unknown auth method " + a.Auth));
  }

  // IMAP goes first because its settled user name, the e-mail address if none was given, becomes
  // the default for SMTP.
  if (auto st = normalizeServer(a.IMAP, "imap", a.Email, 993, 143); !st) return st;
  a.SMTP.Username = Trim(a.SMTP.Username);
  if (a.SMTP.Username.empty()) a.SMTP.Username = a.IMAP.Username;
  if (auto st = normalizeServer(a.SMTP, "smtp", a.IMAP.Username, 465, 587); !st) return st;

  if (a.InitialWindow == 0) {
    a.InitialWindow = 500;
  } else if (a.InitialWindow < 50) {
    // Negative values also land here: -5 becomes 50. Only an exact zero selects the default of
    // 500.
    a.InitialWindow = 50;
  } else if (a.InitialWindow > 5000) {
    a.InitialWindow = 5000;
  }
  if (a.PollIntervalSec == 0) {
    a.PollIntervalSec = 300;
  } else if (a.PollIntervalSec < 30) {
    a.PollIntervalSec = 30;
  }

  a.Color = TrimLower(a.Color);
  // A bad colour is replaced and not refused, unlike the other fields with a fixed form.
  if (!validColor(a.Color)) a.Color = ColorFor(a.ID);

  for (std::string* role : {&a.Roles.Sent, &a.Roles.Drafts, &a.Roles.Trash, &a.Roles.Junk, &a.Roles.Archive}) {
    *role = Trim(*role);
  }
  return {};
}

}  // namespace orvesta::config
