#include "sanitize/url.h"

#include <unicode/uidna.h>

#include <array>
#include <cstring>

#include "base/text.h"

namespace orvesta::sanitize {
namespace {

bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int HexVal(unsigned char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsSpecial(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

int DefaultPort(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return -1;
}

enum class EncodeSet { kC0, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

bool InSet(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c >= 0x7F) return true;
  switch (set) {
    case EncodeSet::kC0:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kSpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::kPath:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
             c == '`' || c == '{' || c == '}';
    case EncodeSet::kUserinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
             c == '`' || c == '{' || c == '}' || c == '/' || c == ':' || c == ';' ||
             c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
  }
  return true;
}

void PercentEncode(std::string& out, std::string_view s, EncodeSet set) {
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (InSet(c, set)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() &&
        IsHex(static_cast<unsigned char>(s[i + 1])) && IsHex(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(HexVal(static_cast<unsigned char>(s[i + 1])) * 16 +
                                      HexVal(static_cast<unsigned char>(s[i + 2]))));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool ForbiddenHost(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool ForbiddenDomain(unsigned char c) {
  return ForbiddenHost(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// One IPv4 part: decimal, 0x hexadecimal or 0 octal; empty after a prefix
// is 0.
std::optional<uint64_t> ParseIPv4Number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (unsigned char c : s) {
    int d;
    if (radix == 16 && IsHex(c)) {
      d = HexVal(c);
    } else if (radix == 10 && IsDigit(c)) {
      d = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    v = v * radix + d;
    if (v > (1ull << 40)) v = 1ull << 40;  // saturate: anything this big fails
  }
  return v;
}

std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

bool EndsInANumber(std::string_view host) {
  auto parts = SplitDots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (unsigned char c : last) digits = digits && IsDigit(c);
    if (digits) return true;
  }
  return ParseIPv4Number(last).has_value();
}

std::optional<std::string> ParseIPv4(std::string_view host) {
  auto parts = SplitDots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> nums;
  for (auto p : parts) {
    auto n = ParseIPv4Number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (size_t i = 0; i + 1 < nums.size(); i++) {
    if (nums[i] > 255) return std::nullopt;
  }
  uint64_t limit = 1ull << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return std::nullopt;
  uint64_t ipv4 = nums.back();
  for (size_t i = 0; i + 1 < nums.size(); i++) ipv4 += nums[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; i--) {
    out += std::to_string((ipv4 >> (8 * i)) & 255);
    if (i > 0) out.push_back('.');
  }
  return out;
}

std::optional<std::string> ParseIPv6(std::string_view in) {
  std::array<uint16_t, 8> addr{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    piece++;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      p++;
      piece++;
      compress = piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && at(p) != -1 && IsHex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + HexVal(static_cast<unsigned char>(at(p)));
      p++;
      length++;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            p++;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !IsDigit(static_cast<unsigned char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && IsDigit(static_cast<unsigned char>(at(p)))) {
          int n = at(p) - '0';
          if (v4 == -1) {
            v4 = n;
          } else if (v4 == 0) {
            return std::nullopt;
          } else {
            v4 = v4 * 10 + n;
          }
          if (v4 > 255) return std::nullopt;
          p++;
        }
        addr[piece] = static_cast<uint16_t>(addr[piece] * 0x100 + v4);
        seen++;
        if (seen == 2 || seen == 4) piece++;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      p++;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    addr[piece] = static_cast<uint16_t>(value);
    piece++;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(addr[piece], addr[compress + swaps - 1]);
      piece--;
      swaps--;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (addr[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && addr[j] == 0) j++;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; i++) {
    if (ignore0 && addr[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[5];
    int n = 0;
    uint16_t v = addr[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (v >> shift) & 15;
      if (d != 0 || started || shift == 0) {
        buf[n++] = kHex[d];
        started = true;
      }
    }
    out.append(buf, n);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

UIDNA* Uts46() {
  static UIDNA* idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* u = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &err);
    return U_FAILURE(err) ? nullptr : u;
  }();
  return idna;
}

std::optional<std::string> DomainToASCII(const std::string& domain) {
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  if (ascii) {
    // ASCII without Punycode labels only changes case.
    std::string lower = AsciiLower(domain);
    if (lower.find("xn--") == std::string::npos) return lower;
  }
  UIDNA* idna = Uts46();
  if (idna == nullptr || !ValidUTF8(domain)) return std::nullopt;
  UErrorCode err = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  std::string out(domain.size() * 4 + 64, '\0');
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                     out.data(), static_cast<int32_t>(out.size()), &info, &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    err = U_ZERO_ERROR;
    out.assign(n, '\0');
    n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                               out.data(), static_cast<int32_t>(out.size()), &info, &err);
  }
  if (U_FAILURE(err)) return std::nullopt;
  uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~ignored) != 0) return std::nullopt;
  out.resize(n);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> ParseHost(std::string_view input, bool special) {
  if (!input.empty() && input[0] == '[') {
    if (input.back() != ']') return std::nullopt;
    return ParseIPv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (unsigned char c : input) {
      if (ForbiddenHost(c)) return std::nullopt;
    }
    std::string out;
    PercentEncode(out, input, EncodeSet::kC0);
    return out;
  }
  std::string domain = PercentDecode(input);
  auto ascii = DomainToASCII(domain);
  if (!ascii) return std::nullopt;
  for (unsigned char c : *ascii) {
    if (ForbiddenDomain(c)) return std::nullopt;
  }
  if (EndsInANumber(*ascii)) return ParseIPv4(*ascii);
  return ascii;
}

bool IsSingleDot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool IsDoubleDot(std::string_view s) {
  std::string l = AsciiLower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

std::optional<URL> ParseURL(std::string_view raw) {
  // Strip C0 controls and spaces at both ends, and every tab and newline.
  size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) b++;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) e--;
  std::string in;
  in.reserve(e - b);
  for (size_t i = b; i < e; i++) {
    char c = raw[i];
    if (c != '\t' && c != '\n' && c != '\r') in.push_back(c);
  }
  if (!ValidUTF8(in)) in = ToValidUTF8(in);

  URL url;
  size_t p = 0;
  if (in.empty() || !IsAlpha(static_cast<unsigned char>(in[0]))) return std::nullopt;
  while (p < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[p]);
    if (IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.') {
      url.scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      p++;
    } else {
      break;
    }
  }
  if (p >= in.size() || in[p] != ':') return std::nullopt;  // no scheme: relative
  p++;
  if (url.scheme == "file") return std::nullopt;
  bool special = IsSpecial(url.scheme);
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  std::string_view rest(in);
  rest.remove_prefix(p);
  bool has_authority = false;
  if (special) {
    while (!rest.empty() && is_slash(rest[0])) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') end++;
    std::string_view auth = rest.substr(0, end);
    rest.remove_prefix(end);
    size_t at = auth.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view cred = auth.substr(0, at);
      auth.remove_prefix(at + 1);
      // Earlier "@" signs belong to the credentials.
      size_t colon = cred.find(':');
      std::string_view user = cred.substr(0, colon);
      PercentEncode(url.username, user, EncodeSet::kUserinfo);
      if (colon != std::string_view::npos) {
        PercentEncode(url.password, cred.substr(colon + 1), EncodeSet::kUserinfo);
      }
      if (auth.empty()) return std::nullopt;
    }
    // Host and port: the port follows the last ":" outside brackets.
    size_t colon = std::string_view::npos;
    bool in_brackets = false;
    for (size_t i = 0; i < auth.size(); i++) {
      if (auth[i] == '[') in_brackets = true;
      if (auth[i] == ']') in_brackets = false;
      if (auth[i] == ':' && !in_brackets) {
        colon = i;
        break;
      }
    }
    std::string_view host = auth.substr(0, colon);
    if (colon != std::string_view::npos) {
      std::string_view port = auth.substr(colon + 1);
      if (host.empty()) return std::nullopt;
      if (!port.empty()) {
        uint32_t v = 0;
        for (unsigned char c : port) {
          if (!IsDigit(c)) return std::nullopt;
          v = v * 10 + (c - '0');
          if (v > 65535) return std::nullopt;
        }
        if (static_cast<int>(v) != DefaultPort(url.scheme)) url.port = static_cast<uint16_t>(v);
      }
    }
    if (host.empty()) {
      if (special) return std::nullopt;
      if (!url.username.empty() || !url.password.empty() || url.port) return std::nullopt;
      url.host = "";
    } else {
      auto h = ParseHost(host, special);
      if (!h) return std::nullopt;
      url.host = std::move(*h);
    }
  }

  // Path.
  size_t qf = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, qf);
  rest.remove_prefix(qf == std::string_view::npos ? rest.size() : qf);
  if (!special && !has_authority && (path.empty() || path[0] != '/')) {
    url.opaque_path = true;
    PercentEncode(url.path, path, EncodeSet::kC0);
  } else {
    std::vector<std::string> segs;
    bool had_slash = !path.empty() && is_slash(path[0]);
    if (had_slash) path.remove_prefix(1);
    // A special URL always has a path; "foo://host" has none, "foo://host/"
    // has one empty segment.
    if (had_slash || special) {
      size_t start = 0;
      while (true) {
        size_t i = start;
        while (i < path.size() && !is_slash(path[i])) i++;
        std::string_view seg = path.substr(start, i - start);
        bool at_slash = i < path.size();
        if (IsDoubleDot(seg)) {
          if (!segs.empty()) segs.pop_back();
          if (!at_slash) segs.emplace_back();
        } else if (IsSingleDot(seg)) {
          if (!at_slash) segs.emplace_back();
        } else {
          std::string enc;
          PercentEncode(enc, seg, EncodeSet::kPath);
          segs.push_back(std::move(enc));
        }
        if (!at_slash) break;
        start = i + 1;
      }
    }
    for (const auto& s : segs) {
      url.path.push_back('/');
      url.path += s;
    }
  }

  if (!rest.empty() && rest[0] == '?') {
    size_t hash = rest.find('#');
    std::string_view q = rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1);
    url.query.emplace();
    PercentEncode(*url.query, q, special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
    rest.remove_prefix(hash == std::string_view::npos ? rest.size() : hash);
  }
  if (!rest.empty() && rest[0] == '#') {
    url.fragment.emplace();
    PercentEncode(*url.fragment, rest.substr(1), EncodeSet::kFragment);
  }
  return url;
}

std::string URL::Serialize() const {
  std::string out = scheme;
  out.push_back(':');
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out.push_back(':');
        out += password;
      }
      out.push_back('@');
    }
    out += *host;
    if (port) {
      out.push_back(':');
      out += std::to_string(*port);
    }
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    out += "/.";
  }
  out += path;
  if (query) {
    out.push_back('?');
    out += *query;
  }
  if (fragment) {
    out.push_back('#');
    out += *fragment;
  }
  return out;
}

}  // namespace orvesta::sanitize
