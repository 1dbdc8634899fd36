#include "mime/reader.h"

#include "base/text.h"
#include "mime/charset.h"
#include "mime/rfc2231.h"

namespace orvesta::mime {

Result<Entity> ReadEntity(std::string_view data, bool part) {
  Entity e;
  size_t body = 0;
  TRY(ReadHeader(data, e.header, body, e.damage));
  if (e.damage && e.header.fields.empty() && !part) return Fail(e.damage);
  e.body = data.substr(body);
  if (const std::string* ct = e.header.Find("Content-Type")) {
    if (auto mt = ParseMediaType(*ct)) {
      e.media_type = std::move(mt->value);
      e.params = std::move(mt->params);
    } else {
      e.media_type = AsciiLower(TrimSpace(*ct));
      e.content_type_ok = false;
    }
  } else {
    e.media_type = "text/plain";
  }
  e.encoding = AsciiLower(TrimSpace(e.header.Get("Content-Transfer-Encoding")));
  if (e.IsMultipart()) return e;  // a multipart body is never transfer-encoded
  if (!KnownTransferEncoding(e.encoding)) {
    e.soft_kind = SoftKind::kEncoding;
    e.soft = Errf("encoding error: unhandled encoding {}", Quote(e.encoding));
  } else if (e.media_type.starts_with("text/")) {
    auto it = e.params.find("charset");
    if (it != e.params.end() && !TrimSpace(it->second).empty() && !KnownCharset(it->second)) {
      e.soft_kind = SoftKind::kCharset;
      e.soft = Errf("unknown charset: unhandled charset {}", Quote(TrimSpace(it->second)));
    }
  }
  return e;
}

namespace {

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Base64 decoded from the alphabet characters alone: stray bytes and
// padding in the wrong place are passed over. A group left incomplete at
// the end keeps its whole bytes.
Decoded repairBase64(std::string_view body, Error first_fault) {
  std::string kept;
  kept.reserve(body.size());
  for (char c : body) {
    if (isBase64Char(c)) kept.push_back(c);
  }
  Decoded out = DecodeBase64(kept);
  // The padding was dropped with the rest: only the first fault is news.
  out.damage = {};
  out.err = std::move(first_fault);
  return out;
}

}  // namespace

Decoded ReadBody(const Entity& e, bool repair) {
  Decoded out;
  if (e.soft_kind == SoftKind::kEncoding || e.IsMultipart()) {
    out.data.assign(e.body);
  } else {
    out = DecodeTransfer(e.encoding, e.body);
    if (repair && out.err && EqualFold(TrimSpace(e.encoding), "base64")) out = repairBase64(e.body, out.err);
    if (e.soft_kind == SoftKind::kNone && e.media_type.starts_with("text/")) {
      auto it = e.params.find("charset");
      if (it != e.params.end() && !TrimSpace(it->second).empty()) {
        if (auto conv = CharsetToUTF8(it->second, out.data)) out.data = std::move(*conv);
      }
    }
  }
  return out;
}

DecodedCount CountBody(const Entity& e) {
  // Text converted from a charset changes its length: decode it whole.
  auto cs = e.params.find("charset");
  const bool converted = e.soft_kind == SoftKind::kNone && e.media_type.starts_with("text/") &&
                         cs != e.params.end() && !TrimSpace(cs->second).empty();
  if (converted || e.IsMultipart() || e.soft_kind == SoftKind::kEncoding) {
    Decoded d = ReadBody(e);
    return DecodedCount{static_cast<int64_t>(d.data.size()), d.err, d.damage};
  }
  return CountTransfer(e.encoding, e.body);
}

namespace {

bool IsLWSP(char c) { return c == ' ' || c == '\t'; }

struct Delim {
  size_t start = 0;  // where the part before it ends (before its CR LF)
  size_t next = 0;   // the first byte after the delimiter line
  bool close = false;
};

// Checks a delimiter line at `at` (pointing at "--boundary"): true when it
// is one, with its line end and whether it closes the multipart.
bool DelimiterAt(std::string_view body, size_t at, std::string_view delim, Delim& d) {
  size_t i = at + delim.size();
  if (body.compare(i, 2, "--") == 0) {
    d.close = true;
    size_t eol = body.find('\n', i);
    d.next = eol == std::string_view::npos ? body.size() : eol + 1;
    return true;
  }
  while (i < body.size() && IsLWSP(body[i])) ++i;
  if (i < body.size() && body[i] == '\r') ++i;
  if (i >= body.size()) {
    d.next = body.size();
    return true;
  }
  if (body[i] != '\n') return false;
  d.next = i + 1;
  d.close = false;
  return true;
}

// The next delimiter line at or after `from`, which must be at the start
// of a line: either `from` itself when at the start of the body, or after
// a line feed.
bool FindDelimiter(std::string_view body, size_t from, std::string_view delim, bool atStart, Delim& d) {
  if (atStart && body.substr(0, delim.size()) == delim && DelimiterAt(body, 0, delim, d)) {
    d.start = 0;
    return true;
  }
  std::string pattern = "\n";
  pattern += delim;
  size_t k = from;
  while (true) {
    k = body.find(pattern, k);
    if (k == std::string_view::npos) return false;
    if (DelimiterAt(body, k + 1, delim, d)) {
      d.start = (k > 0 && body[k - 1] == '\r') ? k - 1 : k;
      return true;
    }
    ++k;
  }
}

}  // namespace

Walker::Walker(Entity root) : root_(std::move(root)) {}

void Walker::Open(const Entity& e, const std::vector<int>& path) {
  auto it = e.params.find("boundary");
  if (it == e.params.end() || it->second.empty()) {
    pending_ = NewErr("multipart: missing boundary parameter");
    return;
  }
  if (stack_.size() >= kMaxMultipartDepth) {
    pending_ = Errf("multipart: nested deeper than {} levels", kMaxMultipartDepth);
    return;
  }
  Frame f;
  f.delimiter = "--" + it->second;
  f.body = e.body;
  f.path = path;
  stack_.push_back(std::move(f));
}

Result<bool> Walker::Next() {
  if (ended_) return false;
  if (!root_done_) {
    root_done_ = true;
    current_ = root_;
    path_.clear();
    if (current_.IsMultipart()) Open(current_, path_);
    return true;
  }
  while (true) {
    if (pending_) {
      ended_ = true;
      Error e = pending_;
      pending_ = Error();
      return Fail(e);
    }
    if (stack_.empty()) {
      ended_ = true;
      return false;
    }
    Frame& f = stack_.back();
    if (f.finished) {
      Error broken = f.broken;
      stack_.pop_back();
      if (broken) {
        ended_ = true;
        return Fail(broken);
      }
      continue;
    }
    Delim d;
    if (!f.started) {
      f.started = true;
      if (!FindDelimiter(f.body, 0, f.delimiter, true, d)) {
        ended_ = true;
        return Fail(Errf("multipart: boundary {} not found", Quote(f.delimiter.substr(2))));
      }
      if (d.close) {
        f.finished = true;
        continue;
      }
      f.pos = d.next;
    }
    if (f.pos >= f.body.size()) {
      ended_ = true;
      return Fail(NewErr("multipart: unexpected EOF after a boundary"));
    }
    size_t partStart = f.pos;
    bool truncated = false;
    std::string_view content;
    if (FindDelimiter(f.body, partStart - 1, f.delimiter, false, d)) {
      size_t end = d.start < partStart ? partStart : d.start;
      content = f.body.substr(partStart, end - partStart);
      if (d.close) {
        f.finished = true;
      } else {
        f.pos = d.next;
      }
    } else {
      content = f.body.substr(partStart);
      truncated = true;
      f.finished = true;
    }
    auto child = ReadEntity(content, true);
    if (!child) {
      ended_ = true;
      return Fail(Prefix("multipart", child.error()));
    }
    child->truncated = truncated;
    std::vector<int> path = f.path;
    path.push_back(f.next_index++);
    if (truncated) {
      // Reported once the part (and what it holds) has been walked.
      f.broken = Errf("multipart: unexpected EOF: closing boundary {} missing",
                      Quote(std::string_view(f.delimiter).substr(2)));
    }
    current_ = std::move(*child);
    path_ = std::move(path);
    if (current_.IsMultipart()) Open(current_, path_);
    return true;
  }
}

}  // namespace orvesta::mime
