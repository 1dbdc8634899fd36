// The network guard: the public-address test, the dialler that connects
// only to checked addresses, and the redirect policy with the client that
// follows redirects by hand.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "logos/internal.h"

namespace orvesta::logos {

// ---- Addresses ----

std::string IPAddress::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (len == 4) {
    ::inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
  }
  if (len == 16) {
    ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
    return buf;
  }
  return "<nil>";
}

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  IPAddress ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.len = 4;
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.len = 16;
    return ip;
  }
  return std::nullopt;
}

// The length is checked before the cast, so that a short sockaddr is not read past its end. The
// bytes stay in network order, as the range tests expect.
std::optional<IPAddress> addrOf(const sockaddr* sa, socklen_t len) {
  IPAddress ip;
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
    ip.len = 4;
    return ip;
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
    ip.len = 16;
    return ip;
  }
  return std::nullopt;
}

namespace {

struct Prefix4 {
  uint8_t a, b, c, d;
  int bits;
};

bool in4(const uint8_t* ip, const Prefix4& p) {
  uint32_t v = (uint32_t{ip[0]} << 24) | (uint32_t{ip[1]} << 16) | (uint32_t{ip[2]} << 8) | ip[3];
  uint32_t n = (uint32_t{p.a} << 24) | (uint32_t{p.b} << 16) | (uint32_t{p.c} << 8) | p.d;
  uint32_t mask = p.bits == 0 ? 0 : ~uint32_t{0} << (32 - p.bits);
  return (v & mask) == (n & mask);
}

// Whether the first `bits` bits of two 16-byte addresses agree.
bool in6(const uint8_t* ip, const std::array<uint8_t, 16>& net, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // A prefix that ends inside a byte gets a partial mask: for 10 bits the first byte uses 0xFF
    // and the second, with 2 bits left, 0xC0. So fe80 to febf match kFE80.
    uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((ip[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

// A deny list: one matching row refuses the address, so rows may overlap and their order does not
// matter.
bool public4(const uint8_t* ip) {
  static constexpr Prefix4 refused[] = {
      {127, 0, 0, 0, 8},    // loopback
      {169, 254, 0, 0, 16}, // link-local unicast
      {224, 0, 0, 0, 24},   // link-local multicast
      {10, 0, 0, 0, 8},     // private
      {172, 16, 0, 0, 12},  {192, 168, 0, 0, 16},
      {0, 0, 0, 0, 32},     // unspecified
      {224, 0, 0, 0, 4},    // multicast
      // Reserved ranges refused besides the standard classes.
      {0, 0, 0, 0, 8},      {100, 64, 0, 0, 10}, {192, 0, 0, 0, 24}, {198, 18, 0, 0, 15}, {240, 0, 0, 0, 4},
  };
  for (const auto& p : refused) {
    if (in4(ip, p)) return false;
  }
  return true;
}

// Only the leading bytes are written out, the rest are zero; the prefix length stands at each call
// in public6 and must be kept in step with these values.
const std::array<uint8_t, 16> kNAT64 = {0, 0x64, 0xff, 0x9b};
const std::array<uint8_t, 16> k6to4 = {0x20, 0x02};
const std::array<uint8_t, 16> k100 = {0x01, 0x00};
const std::array<uint8_t, 16> kFC00 = {0xfc};
const std::array<uint8_t, 16> kFE80 = {0xfe, 0x80};

// Expects that publicIP has already taken out the IPv4-mapped form, which no test here recognises.
bool public6(const uint8_t* ip) {
  static const std::array<uint8_t, 16> zero{};
  static const std::array<uint8_t, 16> loop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(ip, loop.data(), 16) == 0) return false;  // loopback
  if (in6(ip, kFE80, 10)) return false;                      // link-local unicast
  // The low four bits of the second byte are the multicast scope, as in ff02::1 with scope 2.
  bool multicast = ip[0] == 0xff;
  if (multicast && (ip[1] & 0x0f) == 0x02) return false;  // link-local multicast
  if (multicast && (ip[1] & 0x0f) == 0x01) return false;  // interface-local multicast
  if (in6(ip, kFC00, 7)) return false;                    // private (unique local)
  if (std::memcmp(ip, zero.data(), 16) == 0) return false;  // unspecified
  if (multicast) return false;
  if (in6(ip, k100, 64)) return false;  // discard-only
  // Addresses that carry an IPv4 address are judged by it.
  if (in6(ip, kNAT64, 96)) return public4(ip + 12);
  if (in6(ip, k6to4, 16)) return public4(ip + 2);
  return true;
}

}  // namespace

bool publicIP(std::span<const uint8_t> ip) {
  if (ip.size() == 4) return public4(ip.data());
  if (ip.size() != 16) return false;
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.data(), mapped, 12) == 0) return public4(ip.data() + 12);
  return public6(ip.data());
}

bool publicAddr(const IPAddress& ip) { return publicIP(std::span<const uint8_t>(ip.bytes.data(), ip.len)); }

// ---- Dialling ----

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// IPv6 needs the brackets to keep the port apart, as in "[2001:db8::1]:443".
std::string hostPort(const IPAddress& ip, uint16_t port) {
  return ip.len == 16 ? fmt::format("[{}]:{}", ip.ToString(), port) : fmt::format("{}:{}", ip.ToString(), port);
}

// Connects a TCP socket to one literal address, within `timeout` and the
// context.
Result<UniqueFd> connectTo(const Context& ctx, const IPAddress& ip, uint16_t port, Duration timeout) {
  std::string op = "dial tcp " + hostPort(ip, port);
  sockaddr_storage ss{};
  socklen_t sl;
  if (ip.len == 4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, ip.bytes.data(), 4);
    sl = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, ip.bytes.data(), 16);
    sl = sizeof(sockaddr_in6);
  }
  // Non-blocking, so that connect returns at once and the wait happens in poll, where the context
  // can end it. CLOEXEC keeps the descriptor out of programs the process starts.
  UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (fd.get() < 0) return Fail(ErrnoErr(op, errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), sl) == 0) return fd;
  if (errno != EINPROGRESS) return Fail(ErrnoErr(op, errno));

  auto deadline = MonoClock::now() + timeout;
  // The earlier of the two limits wins: a 10 s timeout with 3 s left in the context gives 3 s.
  if (auto r = ctx.Remaining(); r && MonoClock::now() + *r < deadline) deadline = MonoClock::now() + *r;
  for (;;) {
    if (ctx.Err()) return Fail(ctx.Err());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - MonoClock::now()).count();
    if (left <= 0) return Fail(Annotate(op + ": i/o timeout", DeadlineExceeded()));
    pollfd pf[2] = {{fd.get(), POLLOUT, 0}, {ctx.Fd(), POLLIN, 0}};
    // Waits in slices of at most one second, so the context is checked even when it has no
    // descriptor; in that case the second entry is left out of the count.
    int n = ::poll(pf, ctx.Fd() >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoErr(op, errno));
    }
    // Only an event on the socket ends the wait, errors included. An event on the context's
    // descriptor leads back to the check at the top of the loop.
    if (pf[0].revents != 0) break;
  }
  // A writable socket only means that the attempt is over; SO_ERROR tells whether it succeeded.
  int soerr = 0;
  socklen_t el = sizeof soerr;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &el) != 0) return Fail(ErrnoErr(op, errno));
  if (soerr != 0) return Fail(ErrnoErr(op, soerr));
  return fd;
}

// Splits "host:port" and "[v6]:port".
bool splitHostPort(std::string_view target, std::string& host, uint16_t& port) {
  // The last colon starts the port. "[::1]:443" gives "::1" and 443, while a bare "::1:443" is
  // refused because its host part still holds colons.
  size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(target.substr(0, colon));
  std::string_view p = target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string::npos) return false;
  // Five digits keep the sum at 99999 or less, so it cannot overflow before the range check below.
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535 || host.empty()) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

// The name is looked up once and the socket is connected to the very address that was tested.
// Handing the name on to connect would allow a second lookup with a different answer.
DialFunc guardedDial(LookupIPFunc lookup, Duration timeout) {
  return [lookup = std::move(lookup), timeout](const Context& ctx, std::string_view network,
                                                std::string_view target) -> Result<Dialed> {
    if (network != "tcp" && network != "tcp4" && network != "tcp6") return Fail(NewErr("logos: unsupported network " + std::string(network)));
    std::string host;
    uint16_t port = 0;
    if (!splitHostPort(target, host, port)) return Fail(NewErr("logos: malformed address " + Quote(target)));

    std::vector<IPAddress> addrs;
    // A literal address needs no lookup but goes through the same publicAddr test below.
    if (auto lit = IPAddress::Parse(host)) {
      addrs.push_back(*lit);
    } else {
      // The four seconds cover the lookup alone; each connection attempt then gets `timeout`
      // within the caller's context.
      auto [lctx, lcancel] = WithTimeout(ctx, std::chrono::seconds(4));
      ScopedCancel release(lcancel);
      auto r = TRY(lookup(lctx, host));
      addrs = std::move(r);
    }

    Error last;
    for (const IPAddress& ip : addrs) {
      if (!publicAddr(ip)) {
        last = notPublicError(ip);
        continue;
      }
      auto c = connectTo(ctx, ip, port, timeout);
      if (c) return Dialed{std::move(*c), ip, port};
      last = c.error();
      // Once the context has ended, further attempts could only fail as well.
      if (ctx.Err()) break;
    }
    if (last) return Fail(last);
    return Fail(NewErr("logos: no address for " + host));
  };
}

// ---- Redirects ----

Error checkRedirect(const sanitize::URL& next, size_t requests_so_far) {
  // Get counts a request before it asks, so the first request and two redirects pass, and a third
  // redirect arrives with 3 and is refused.
  if (requests_so_far >= 3) return NewErr("logos: too many redirects");
  if (next.scheme != "https") return ErrOnlyHTTPS();
  return {};
}

namespace {

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::vector<std::string_view> out;
  bool trailing = false;
  size_t i = 0;
  // The bound is inclusive so that the empty segment after a final slash is seen: "/a/" yields "a"
  // and "", which join to "/a/" again.
  while (i <= in.size()) {
    size_t j = in.find('/', i);
    if (j == std::string_view::npos) j = in.size();
    std::string_view seg = in.substr(i, j - i);
    trailing = false;
    if (seg == ".") {
      trailing = true;
    } else if (seg == "..") {
      // A ".." above the root is dropped: "/a/../../b" becomes "/b".
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else if (!(seg.empty() && i == 0)) {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r;
  for (auto s : out) {
    r += '/';
    r += s;
  }
  // A final "." or ".." names a directory, so "/a/b/.." becomes "/a/" and not "/a".
  if (trailing || r.empty()) r += '/';
  return r;
}

}  // namespace

// Tries the forms in turn: with a scheme, "//host", then an empty, absolute or relative path. Each
// result goes through ParseURL, so a malformed one is reported there. The base must have a host,
// which is dereferenced below.
std::optional<sanitize::URL> resolveReference(const sanitize::URL& base, std::string_view ref) {
  ref = TrimSpace(ref);
  if (ref.size() > 8192) return std::nullopt;
  // An absolute reference has a scheme: letters, digits, + - . before ":".
  size_t colon = ref.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    // A colon alone proves nothing: in "/a:b" or "?t=1:2" the text before it is no valid scheme,
    // and the reference stays relative.
    bool scheme = std::isalpha(static_cast<unsigned char>(ref[0])) != 0;
    for (size_t i = 0; scheme && i < colon; ++i) {
      char c = ref[i];
      scheme = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    }
    if (scheme) return sanitize::ParseURL(ref);
  }
  std::string authority = *base.host;
  if (base.port) authority += ":" + std::to_string(*base.port);
  std::string prefix = base.scheme + "://";
  if (ref.starts_with("//")) return sanitize::ParseURL(base.scheme + ":" + std::string(ref));
  std::string_view path = ref, rest;
  size_t q = ref.find_first_of("?#");
  if (q != std::string_view::npos) {
    path = ref.substr(0, q);
    rest = ref.substr(q);
  }
  std::string target;
  if (path.empty()) {
    target = base.path;
    // An empty path keeps the base path, and the base query too unless the reference brings its
    // own. On "/a?x=1", "?p=2" gives "/a?p=2" and "#top" gives "/a?x=1#top".
    if (rest.empty() || rest[0] == '#') {
      if (base.query) target += "?" + *base.query;
    }
  } else if (path[0] == '/') {
    target = removeDotSegments(path);
  } else {
    // Replaces what follows the last slash of the base path: "/a/b" with "c" gives "/a/c". Without
    // a slash, rfind returns npos, the added 1 wraps to 0, and the path starts from "/".
    std::string merged = base.path.substr(0, base.path.rfind('/') + 1);
    if (merged.empty()) merged = "/";
    merged += path;
    target = removeDotSegments(merged);
  }
  return sanitize::ParseURL(prefix + authority + target + std::string(rest));
}

// Loops until an answer is no redirect or has no Location, and hands that answer back whatever its
// status. The starting URL needs a host as soon as a redirect has to be resolved against it.
Result<Response> HTTPClient::Get(const Context& ctx, const sanitize::URL& url,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 size_t max_body) {
  sanitize::URL current = url;
  size_t requests = 0;
  for (;;) {
    Request req;
    req.URL = current.Serialize();
    req.Headers = headers;
    req.MaxBody = max_body;
    auto resp = transport_->RoundTrip(ctx, req);
    ++requests;
    if (!resp) return resp;
    int st = resp->Status;
    bool redirect = st == 301 || st == 302 || st == 303 || st == 307 || st == 308;
    if (!redirect || resp->Location.empty()) return resp;
    auto next = resolveReference(current, resp->Location);
    if (!next) return Fail(NewErr("logos: bad redirect location " + Quote(resp->Location)));
    if (Error e = checkRedirect(*next, requests)) return Fail(e);
    // Keeps the precondition of resolveReference, which uses the host of `current` on the next
    // round.
    if (!next->host || next->host->empty()) return Fail(ErrOnlyHTTPS());
    current = std::move(*next);
  }
}

}  // namespace orvesta::logos
