// Reading the deployment file's YAML. yaml-cpp accepts any key and
// duplicate keys silently, so the document is walked by hand: every map is
// checked against the keys it may hold, and every value against its type,
// with the line and the key in the message.
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <set>

#include "base/text.h"
#include "siteconfig/siteconfig.h"

namespace orvesta::siteconfig {
namespace {

// Turns YAML text into a checked Config. Parse loads the node tree, decode walks it block by block
// through walkMap, and the read functions store each value straight into the Config. The first
// error stops the walk and travels up as the returned Error, so a half-filled Config is never
// handed out. Text is trimmed and lowered only after the walk, and Validate then sees the final
// values. Line numbers are counted from one here, while yaml-cpp counts from zero.
int lineOf(const YAML::Node& n) { return n.Mark().line + 1; }

Error at(const YAML::Node& n, std::string text) { return Errf("line {}: {}", lineOf(n), text); }

// yaml-cpp tags an unquoted scalar without an explicit tag "?" and a quoted one "!". This is how
// 993 passes as a number while "993" in quotes is refused.
bool isPlain(const YAML::Node& n) { return n.Tag() == "?"; }

// Walks one mapping: `visit(key, value)` handles each known key and returns
// an error for a bad value. Unknown and repeated keys are refused.
template <class Visit>
Error walkMap(const YAML::Node& node, std::string_view where, std::initializer_list<std::string_view> keys,
              Visit&& visit) {
  // A key with nothing after it, such as a bare "mail:", counts as an empty block and leaves its
  // fields as they were.
  if (node.IsNull()) return Error();
  if (!node.IsMap()) {
    return where.empty() ? at(node, "the document must be a mapping of keys")
                         : at(node, fmt::format("{} must be a mapping of keys", where));
  }
  std::set<std::string, std::less<>> seen;
  // Iterate by value: the iterator's operator-> hands out a proxy whose
  // nodes do not outlive the expression.
  for (const auto& entry : node) {
    const YAML::Node& key = entry.first;
    if (!key.IsScalar()) return at(key, "keys must be plain words");
    const std::string& name = key.Scalar();
    bool known = false;
    // Because only listed keys reach visit, the callers can let their last return stand for the
    // one key left untested. A key added to a list therefore needs its own test in the visitor, or
    // it is stored in that last field.
    for (std::string_view k : keys) known = known || k == name;
    // Grows with the nesting, so a server's host is reported as "mail.imap.host".
    std::string path = where.empty() ? name : fmt::format("{}.{}", where, name);
    if (!known) {
      return where.empty() ? at(key, fmt::format("unknown key {}", Quote(name)))
                           : at(key, fmt::format("unknown key {} in {}", Quote(name), where));
    }
    // The error points at the second occurrence, since the first was accepted when it was met.
    if (!seen.insert(name).second) return at(key, fmt::format("key {} is given twice", Quote(path)));
    if (Error e = visit(name, entry.second, path)) return e;
  }
  return Error();
}

Error readText(const YAML::Node& n, const std::string& path, std::string& out) {
  // A null value leaves the field's default in place, and readInt does the same.
  if (n.IsNull()) return Error();
  if (!n.IsScalar()) return at(n, fmt::format("{} must be a text", path));
  // Takes the scalar as written, whatever it looks like, so an unquoted 123 is a valid name.
  out = n.Scalar();
  return Error();
}

Error readInt(const YAML::Node& n, const std::string& path, int64_t& out) {
  if (n.IsNull()) return Error();
  // Quoted text is not taken for a number unless it is explicitly tagged as an integer.
  if (n.IsScalar() && (isPlain(n) || n.Tag() == "tag:yaml.org,2002:int")) {
    std::string_view s = n.Scalar();
    // std::from_chars does not accept a leading plus, so "+60" is read as "60".
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be consumed: "10s" stops at the "s" and "0x10" at the "x", and both are
    // refused.
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) {
      out = v;
      return Error();
    }
    // 9223372036854775808, one above the largest int64_t, gets this message instead of being
    // called no number.
    if (ec == std::errc::result_out_of_range) return at(n, fmt::format("{} {} is out of range", path, n.Scalar()));
  }
  return at(n, fmt::format("{} must be a whole number, not {}", path, Quote(n.IsScalar() ? n.Scalar() : "a block")));
}

// Keeps three states: true, false and not given. SenderLogos needs the third, because unset means
// on there.
Error readBool(const YAML::Node& n, const std::string& path, std::optional<bool>& out) {
  if (n.IsNull()) {
    out.reset();
    return Error();
  }
  if (n.IsScalar() && (isPlain(n) || n.Tag() == "tag:yaml.org,2002:bool")) {
    // The spellings are matched exactly, so "tRUE" is refused, and so are 1 and 0.
    static const std::set<std::string, std::less<>> yes = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
    static const std::set<std::string, std::less<>> no = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
    if (yes.count(n.Scalar())) {
      out = true;
      return Error();
    }
    if (no.count(n.Scalar())) {
      out = false;
      return Error();
    }
  }
  return at(n, fmt::format("{} must be true or false, not {}", path, Quote(n.IsScalar() ? n.Scalar() : "a block")));
}

Error readBool(const YAML::Node& n, const std::string& path, bool& out) {
  std::optional<bool> v;
  if (Error e = readBool(n, path, v)) return e;
  // Here a null value becomes false and overwrites the field, unlike in readText and readInt,
  // which leave it alone.
  out = v.value_or(false);
  return Error();
}

Error readServer(const YAML::Node& n, const std::string& where, ServerBlock& s) {
  return walkMap(n, where, {"host", "port", "protocol"}, [&](const std::string& k, const YAML::Node& v, const std::string& p) {
    if (k == "host") return readText(v, p, s.Host);
    if (k == "port") return readInt(v, p, s.Port);
    return readText(v, p, s.Protocol);
  });
}

Error decode(const YAML::Node& root, Config& c) {
  return walkMap(root, "", {"company", "mail", "sync"}, [&](const std::string& block, const YAML::Node& v, const std::string&) {
    if (block == "company") {
      return walkMap(v, "company", {"name", "supportEmail", "logoPath"},
                     [&](const std::string& k, const YAML::Node& x, const std::string& p) {
                       if (k == "name") return readText(x, p, c.Company.Name);
                       if (k == "supportEmail") return readText(x, p, c.Company.SupportEmail);
                       return readText(x, p, c.Company.LogoPath);
                     });
    }
    if (block == "mail") {
      return walkMap(v, "mail", {"domain", "imap", "smtp", "usernameStyle", "lockServers", "allowPublicPresets"},
                     [&](const std::string& k, const YAML::Node& x, const std::string& p) {
                       if (k == "domain") return readText(x, p, c.Mail.Domain);
                       if (k == "imap") return readServer(x, p, c.Mail.IMAP);
                       if (k == "smtp") return readServer(x, p, c.Mail.SMTP);
                       if (k == "usernameStyle") return readText(x, p, c.Mail.UsernameStyle);
                       if (k == "lockServers") return readBool(x, p, c.Mail.LockServers);
                       return readBool(x, p, c.Mail.AllowPublicPresets);
                     });
    }
    return walkMap(v, "sync", {"pollIntervalSeconds", "initialFetchCount", "blockRemoteImages", "senderLogos"},
                   [&](const std::string& k, const YAML::Node& x, const std::string& p) {
                     if (k == "pollIntervalSeconds") return readInt(x, p, c.Sync.PollIntervalSeconds);
                     if (k == "initialFetchCount") return readInt(x, p, c.Sync.InitialFetchCount);
                     if (k == "blockRemoteImages") return readBool(x, p, c.Sync.BlockRemoteImages);
                     return readBool(x, p, c.Sync.SenderLogos);
                   });
  });
}

// The trimmed text is copied into a new string before s is overwritten, as the view from TrimSpace
// points into s itself.
void trim(std::string& s) { s = std::string(TrimSpace(s)); }
void trimLower(std::string& s) { s = ToLower(TrimSpace(s)); }

}  // namespace

Result<Config> Parse(std::string_view data) {
  YAML::Node root;
  try {
    // Load reads the first document only.
    root = YAML::Load(std::string(data));
  } catch (const YAML::Exception& e) {
    // Not every error carries a position; without this test the message would name a meaningless
    // line.
    if (e.mark.is_null()) return Fail(Errf("siteconfig: parse: {}", e.msg));
    return Fail(Errf("siteconfig: parse: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  } catch (const std::exception& e) {
    return Fail(Errf("siteconfig: parse: {}", e.what()));
  }
  // No document at all (empty input or only comments) has no position.
  if (root.IsNull() && root.Mark().is_null()) return Fail(NewErr("siteconfig: empty document"));

  Config c;
  Error err;
  try {
    // yaml-cpp can also throw while nodes are being read, so the walk has its own handler and
    // Parse still answers with a Result.
    err = decode(root, c);
  } catch (const YAML::Exception& e) {
    err = NewErr(e.msg);
  }
  if (err) return Fail(Annotate("siteconfig: parse: " + err.Message(), err));

  // Has to come before Validate, so that a host of blanks is checked as the empty text it becomes.
  trim(c.Mail.IMAP.Host);
  trim(c.Mail.SMTP.Host);
  trim(c.Mail.Domain);
  trim(c.Company.Name);
  trim(c.Company.SupportEmail);
  trim(c.Company.LogoPath);
  trimLower(c.Mail.IMAP.Protocol);
  trimLower(c.Mail.SMTP.Protocol);
  // SuggestUsername compares the style exactly, so "LocalPart" from the file has to become
  // "localpart" here.
  trimLower(c.Mail.UsernameStyle);

  if (Status st = Validate(&c); !st) return Fail(st.error());
  return c;
}

}  // namespace orvesta::siteconfig
