// The steps behind the resolver, shared by the component's files and its
// tests: errors, the guard, the HTTP client with its redirect policy, the
// lookup steps, the XML reader and the SVG checks.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logos/logos.h"
#include "sanitize/url.h"

namespace orvesta::logos {

// ---- Errors ----

// An HTTP status other than 200: "logos: unexpected status 404".
class statusError : public ErrorNode {
 public:
  explicit statusError(int code) : code_(code) {}
  std::string Message() const override;
  std::vector<Error> Causes() const override { return {ErrUnexpectedStatus()}; }
  int code() const { return code_; }

 private:
  int code_;
};

Error newStatusError(int code);
// "logos: address is not publicly routable: 10.0.0.1", counting as ErrNotPublic.
Error notPublicError(const IPAddress& ip);

// Whether a failed step may succeed soon (the miss is then cached briefly).
bool isTransient(const Error& err);

// ---- Guard ----

bool publicIP(std::span<const uint8_t> ip);
bool publicAddr(const IPAddress& ip);
// The address of a socket address (IPv4 or IPv6), if it is one.
std::optional<IPAddress> addrOf(const sockaddr* sa, socklen_t len);

// Closes its descriptor when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// A connection made by the guard: a connected TCP socket and the checked
// address it reaches.
struct Dialed {
  UniqueFd fd;
  IPAddress addr;
  uint16_t port = 0;
};

// (context, network, "host:port") → connection.
using DialFunc = std::function<Result<Dialed>(const Context&, std::string_view network, std::string_view target)>;

// Resolves the host with `lookup` (4 s), walks the addresses in order,
// dials only the public ones (each attempt limited to `timeout`) and
// returns the first connection; else the last refusal or failure.
DialFunc guardedDial(LookupIPFunc lookup, Duration timeout);

// The redirect policy: nothing when following to `next` is allowed after
// `requests_so_far` requests.
Error checkRedirect(const sanitize::URL& next, size_t requests_so_far);

// The absolute URL that `ref` (a Location header) names, seen from `base`.
std::optional<sanitize::URL> resolveReference(const sanitize::URL& base, std::string_view ref);

// An HTTP client: a transport plus the redirect policy.
class HTTPClient {
 public:
  explicit HTTPClient(std::shared_ptr<Transport> t) : transport_(std::move(t)) {}
  // GETs `url` (absolute, already checked to be https), following
  // redirects by hand under checkRedirect.
  Result<Response> Get(const Context& ctx, const sanitize::URL& url,
                       const std::vector<std::pair<std::string, std::string>>& headers, size_t max_body);

 private:
  std::shared_ptr<Transport> transport_;
};

// ---- Lookup ----

inline constexpr size_t kMaxSVG = 32768;
inline constexpr size_t kMaxIcon = 262144;

// What the lookup steps need of the resolver.
struct LookupDeps {
  LookupTXTFunc txt;
  std::shared_ptr<HTTPClient> client;
  std::shared_ptr<Logger> log;
};

struct LookupResult {
  store::SenderLogoRow row;  // the domain; source, type and data when found
  bool definitive = false;
};

LookupResult lookup(const LookupDeps& d, const Context& ctx, const std::string& mail_domain,
                    const std::string& org_domain);

struct BIMIResult {
  std::string svg;
  bool found = false;
  bool transient = false;
};
BIMIResult bimi(const LookupDeps& d, const Context& ctx, const std::string& mail_domain,
                const std::string& org_domain);

struct BIMIRecordResult {
  std::string location;
  bool found = false;
  bool transient = false;
};
BIMIRecordResult bimiRecord(const LookupDeps& d, const Context& ctx, const std::string& mail_domain,
                            const std::string& org_domain);

// The location of a BIMI record ("v=BIMI1; l=...; a=..."), when valid.
std::optional<std::string> parseBIMI(std::string_view record);
bool looksLikeSVG(std::string_view body);

struct IconResult {
  std::string type;
  std::string data;
  bool found = false;
  bool transient = false;
};
IconResult siteIcon(const LookupDeps& d, const Context& ctx, const std::string& org_domain);

// The image type by the leading bytes; empty when not recognised.
std::string iconType(std::string_view data);

Result<std::string> fetch(const LookupDeps& d, const Context& ctx, std::string_view url, size_t limit);

bool isConsumerDomain(std::string_view org_domain);
const std::vector<std::string_view>& consumerDomains();

// ---- SVG ----

Error checkAttr(std::string_view space, std::string_view local, std::string_view value);
Error checkCSS(std::string_view text);

}  // namespace orvesta::logos
