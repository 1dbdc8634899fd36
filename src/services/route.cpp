// The part route: one decoded part of a stored message, under a policy that
// lets it run nothing, never cached.
#include <openssl/evp.h>

#include <charconv>
#include <map>

#include "base/text.h"
#include "engine/engine.h"
#include "mime/charset.h"
#include "model/errors.h"
#include "services/attachments.h"
#include "services/route.h"
#include "services/runtime.h"

namespace orvesta::services {
namespace {

// Content-Type stays the first header, which the tests read by position, and the body ends with a
// newline.
HttpResponse plain(int status, std::string_view text) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.body = std::string(text) + "\n";
  return r;
}

// The value of one hex digit in either case, such as 11 for 'b' or 'B', and -1 for any other
// character.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The token characters of MIME headers: printable ASCII without the space and the listed
// separators. The unsigned parameter keeps bytes from 128 up out of the negative range, so the
// second comparison refuses them.
bool tokenChar(unsigned char c) {
  if (c <= 32 || c >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

}  // namespace

// One malformed escape in any key or value refuses the whole query. A name without "=" gets an
// empty value, and empty pairs, as in "a=1&&b=2", are skipped.
std::optional<std::map<std::string, std::string>> parseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  auto decode = [](std::string_view s) -> std::optional<std::string> {
    std::string r;
    r.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        r.push_back(' ');
      } else if (s[i] == '%') {
        // Two characters must follow the percent sign: "%2" has size 2 and is refused at i = 0,
        // while "%20" has size 3 and passes.
        if (i + 2 >= s.size()) return std::nullopt;
        int a = hexVal(s[i + 1]), b = hexVal(s[i + 2]);
        if (a < 0 || b < 0) return std::nullopt;
        // The first digit is the high one: "%41" gives 4 * 16 + 1 = 65, which is "A".
        r.push_back(static_cast<char>(a * 16 + b));
        i += 2;
      } else {
        r.push_back(s[i]);
      }
    }
    return r;
  };
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // Without another "&" the rest becomes empty, which ends the loop once this pair is handled.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto k = decode(pair.substr(0, eq));
    // Only the first "=" separates, so "a=b=c" gives the value "b=c".
    auto v = decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!k || !v) return std::nullopt;
    out.emplace(std::move(*k), std::move(*v));  // the first value wins
  }
  return out;
}

// Lowercases the type and, for text types, adds a charset: utf-8, unless the part names one that
// charsetKnown does not know, in which case that name is passed on. Other parameters are dropped.
std::string servedContentType(std::string_view type, const std::map<std::string, std::string>& params) {
  if (type.empty()) return "application/octet-stream";
  std::string t = ToLower(type);
  if (!t.starts_with("text/")) return t;
  std::string charset = "utf-8";
  if (auto it = params.find("charset"); it != params.end() && !it->second.empty() && !charsetKnown(it->second)) {
    charset = it->second;
  }
  return formatMediaType(t, {{"charset", charset}});
}

bool charsetKnown(std::string_view name) { return mime::KnownCharset(name); }

// Picks one of three forms for each value: bare when all characters are token characters, quoted
// when it is other printable ASCII, and percent-encoded when it holds control or non-ASCII bytes.
std::string formatMediaType(std::string_view type, const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out(type);
  for (const auto& [k, v] : params) {
    out += "; ";
    bool ascii = true;
    // An empty value cannot stand bare, so it is written as a pair of quotes.
    bool token = !v.empty();
    for (unsigned char c : v) {
      if (c >= 128 || c < 32 || c == 127) ascii = false;
      if (!tokenChar(c)) token = false;
    }
    if (!ascii) {
      // RFC 2231: the value in UTF-8, every byte outside the attribute
      // characters percent-encoded.
      out += k + "*=utf-8''";
      for (unsigned char c : v) {
        // These three are token characters but have a meaning of their own in the extended form,
        // so they are encoded as well.
        if (tokenChar(c) && c != '*' && c != '\'' && c != '%') {
          out.push_back(static_cast<char>(c));
        } else {
          out += fmt::format("%{:02X}", c);
        }
      }
    } else if (token) {
      out += k + "=" + v;
    } else {
      out += k + "=\"";
      for (char c : v) {
        // Quotes and backslashes get a backslash in front, so a quote in the value does not end
        // the string early.
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      out += "\"";
    }
  }
  return out;
}

// The MailError is looked at first, so an error that carries one is always answered, even if its
// code says cancelled. With write set to false the status and body are not meant to be sent.
HttpResponse partFailure(const Error& err) {
  auto me = model::AsMailError(err);
  if (!me && err.Is(Canceled())) {
    // Nobody waits for the answer of a cancelled request.
    HttpResponse none;
    none.write = false;
    return none;
  }
  if (me && (me->Code == model::CodeInvalidInput || me->Code == model::CodeNotFound)) return plain(404, "Not Found");
  // Everything else, an expired deadline among it, is the server's failure.
  return plain(502, "Bad Gateway");
}

// Checks the path, the method and the wiring before it reads the query, then builds the reference
// and asks the engine for the part. Any missing or malformed parameter gives a 400 before the
// engine is called.
HttpResponse ServeHTTP(const Context& ctx, const HttpRequest& req) {
  if (req.path != "/part" && req.path != "part") return plain(404, "404 page not found");
  if (req.method != "GET" && req.method != "HEAD") return plain(405, "method not allowed");
  auto e = eng();
  if (!e) return plain(503, "not wired");

  auto q = parseQuery(req.rawQuery);
  if (!q) return plain(400, "bad request");
  // Keeps a missing key apart from an empty value, which value() returns as an empty string.
  auto value = [&](const char* key) -> std::optional<std::string> {
    auto it = q->find(key);
    if (it == q->end()) return std::nullopt;
    return it->second;
  };
  auto account = value("account");
  auto folder = value("folder");
  auto uid = value("uid");
  auto part = value("part");
  model::PartRef ref;
  if (!account || account->empty() || !part || part->empty() || !folder || !uid) return plain(400, "bad request");
  {
    const std::string& f = *folder;
    size_t start = (!f.empty() && (f[0] == '+' || f[0] == '-')) ? 1 : 0;
    const char* b = f.data() + start;
    const char* end = f.data() + f.size();
    int64_t v = 0;
    // Refuses an empty number, a lone sign and a second sign, and returns before f[0] below is
    // read from an empty string.
    if (b == end || *b < '0' || *b > '9') return plain(400, "bad request");
    // from_chars takes a minus sign but no plus, so a plus is stepped over here: "+5" gives 5 and
    // "-5" gives -5.
    auto [p, ec] = std::from_chars(f.data() + (f[0] == '+' ? 1 : 0), end, v);
    // Refuses numbers too large for int64_t and anything after the digits, such as "5x".
    if (ec != std::errc() || p != end) return plain(400, "bad request");
    ref.FolderID = v;
  }
  {
    const std::string& u = *uid;
    uint32_t v = 0;
    // A uid has no sign, and the conversion to uint32_t refuses values from 4294967296 up.
    if (u.empty() || u[0] < '0' || u[0] > '9') return plain(400, "bad request");
    auto [p, ec] = std::from_chars(u.data(), u.data() + u.size(), v);
    if (ec != std::errc() || p != u.data() + u.size()) return plain(400, "bad request");
    ref.UID = v;
  }
  ref.AccountID = *account;
  ref.Part = *part;
  const bool download = value("download").value_or("") == "1";

  auto got = (*e)->Part(ctx, ref);
  if (!got) {
    HttpResponse failed = partFailure(got.error());
    // A cancelled request is not logged either.
    if (failed.write) {
      logger()->Debug("services: part", {A("account", ref.AccountID), A("folder", ref.FolderID),
                                         A("uid", ref.UID), A("part", ref.Part), A("err", got.error())});
    }
    return failed;
  }
  const mime::DecodedPart& p = *got;
  const std::string type = servedContentType(p.ContentType, p.Params);
  // The type without parameters, for safeFilename; the Content-Type header uses the value with the
  // charset.
  const std::string bare = p.ContentType.empty() ? std::string("application/octet-stream") : ToLower(p.ContentType);
  const std::string name = safeFilename(p.Filename, bare);
  HttpResponse r;
  r.headers = {
      {"Content-Type", type},
      {"Content-Disposition", formatMediaType(download ? "attachment" : "inline", {{"filename", name}})},
      {"Content-Length", std::to_string(p.Data.size())},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"},
      {"Content-Security-Policy", kPartPolicy},
  };
  // HEAD gets the same headers as GET, with the Content-Length of the full data, but no body.
  if (req.method != "HEAD") r.body = p.Data;
  return r;
}

// Built at the first call and then reused, so FrameScript has to give the same text throughout the
// run.
std::string PagePolicy() {
  static const std::string policy = [] {
    const std::string_view script = FrameScript();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // A browser compares this hash with the exact bytes of the inline script, so the script in the
    // page must match FrameScript to the last space.
    EVP_Digest(script.data(), script.size(), digest, &len, EVP_sha256(), nullptr);
    const std::string hash = Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), len));
    return "default-src 'self'; script-src 'self' 'sha256-" + hash +
           "'; style-src 'self' 'unsafe-inline'; img-src 'self' data: http: https:; font-src 'self' data:; "
           "connect-src 'self'; frame-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'";
  }();
  return policy;
}

}  // namespace orvesta::services
