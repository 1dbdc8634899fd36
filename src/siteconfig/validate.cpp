// Validate: the site configuration's servers (host, port, protocol), the
// user-name style and the sync limits.
#include <arpa/inet.h>

#include "base/text.h"
#include "siteconfig/siteconfig.h"

namespace orvesta::siteconfig {
namespace {

constexpr int64_t kMinPollSeconds = 30;
constexpr int64_t kMinFetchCount = 50;
constexpr int64_t kMaxFetchCount = 5000;

// A std::string is taken because inet_pton needs a terminated text. 16 bytes hold an IPv6 address,
// the larger of the two kinds; the bytes themselves are not used.
bool isIP(const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET6, s.c_str(), buf) == 1 || ::inet_pton(AF_INET, s.c_str(), buf) == 1;
}

}  // namespace

Status validateHost(std::string_view prefix, std::string_view host) {
  // A blank host means that no server is given, which is allowed.
  if (TrimSpace(host).empty()) return {};
  std::string_view bare = host;
  while (!bare.empty() && (bare.front() == '[' || bare.front() == ']')) bare.remove_prefix(1);
  while (!bare.empty() && (bare.back() == '[' || bare.back() == ']')) bare.remove_suffix(1);
  // An IPv6 literal, bracketed or not, stays as written.
  if (bare.find(':') != std::string_view::npos && isIP(std::string(bare))) return {};
  for (unsigned char ch : host) {
    if (ch == ' ' || ch == '/' || ch == '\\' || ch == '@' || ch == ':' || ch == '[' || ch == ']' || ch < 32 ||
        ch == 127) {
      return Fail(Errf("siteconfig: {}.host {}: must be a hostname or IP address without port, scheme or path",
                       prefix, Quote(host)));
    }
  }
  return {};
}

Status validateServer(std::string_view prefix, std::string_view host, int64_t port, std::string_view protocol) {
  if (!protocol.empty() && protocol != "ssl" && protocol != "starttls" && protocol != "plain") {
    return Fail(Errf("siteconfig: {}.protocol {}: must be ssl, starttls or plain", prefix, Quote(protocol)));
  }
  if (Status st = validateHost(prefix, host); !st) return st;
  // Without a host, 0 stands for no port; with one, the port must be at least 1. A negative port
  // fails either way.
  int64_t minPort = TrimSpace(host).empty() ? 0 : 1;
  if (port < minPort || port > 65535) {
    return Fail(Errf("siteconfig: {}.port {}: must be between 1 and 65535", prefix, port));
  }
  return {};
}

// Stops at the first fault: IMAP, SMTP, user-name style, then the sync limits, and within a server
// protocol, host, port.
Status Validate(const Config* c) {
  if (!c) return Fail(NewErr("siteconfig: nil config"));
  const MailBlock& m = c->Mail;
  if (Status st = validateServer("mail.imap", m.IMAP.Host, m.IMAP.Port, m.IMAP.Protocol); !st) return st;
  if (Status st = validateServer("mail.smtp", m.SMTP.Host, m.SMTP.Port, m.SMTP.Protocol); !st) return st;
  if (!m.UsernameStyle.empty() && m.UsernameStyle != "email" && m.UsernameStyle != "localpart") {
    return Fail(Errf("siteconfig: mail.usernameStyle {}: must be \"email\" or \"localpart\"", Quote(m.UsernameStyle)));
  }
  const SyncBlock& s = c->Sync;
  // 0 means not given and passes; -5 and 10 both fall below the floor of 30. There is no upper
  // limit.
  if (s.PollIntervalSeconds != 0 && s.PollIntervalSeconds < kMinPollSeconds) {
    return Fail(Errf("siteconfig: sync.pollIntervalSeconds {}: minimum is {}", s.PollIntervalSeconds, kMinPollSeconds));
  }
  if (s.InitialFetchCount != 0 && (s.InitialFetchCount < kMinFetchCount || s.InitialFetchCount > kMaxFetchCount)) {
    return Fail(Errf("siteconfig: sync.initialFetchCount {}: must be between {} and {}", s.InitialFetchCount,
                     kMinFetchCount, kMaxFetchCount));
  }
  return {};
}

}  // namespace orvesta::siteconfig
