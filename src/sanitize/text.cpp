// Plain text and previews from HTML.
#include <re2/re2.h>

#include "base/text.h"
#include "sanitize/policy.h"
#include "sanitize/sanitize.h"

namespace orvesta::sanitize {
namespace {

struct TextPatterns {
  RE2 block{
      R"((?is)<br\b[^>]*>|</?(?:p|div|tr|li|h[1-6]|blockquote|pre|table|ul|ol|dl|dt|dd|hr|section|article|header|footer|address|figure|figcaption|center|option)\b[^>]*>)"};
  RE2 cell_end{R"((?is)</(?:td|th)\s*>)"};
  RE2 spaces{R"([ \t\r\f\v\x{00a0}]+)"};
  RE2 breaks{R"(\n{3,})"};
  RE2 snippet_space{R"([\s\x{00a0}]+)"};
};

const TextPatterns& P() {
  static const TextPatterns p;
  return p;
}

std::string CRLFToLF(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

std::string ToText(std::string_view html) {
  if (html.empty()) return std::string();
  std::string s(html);
  RE2::GlobalReplace(&s, P().block, "\n");
  RE2::GlobalReplace(&s, P().cell_end, " ");
  s = CRLFToLF(unescape(stripPolicy().Sanitize(s)));
  RE2::GlobalReplace(&s, P().spaces, " ");
  std::string joined;
  joined.reserve(s.size());
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    std::string_view line(s.data() + start, (nl == std::string::npos ? s.size() : nl) - start);
    if (start != 0) joined.push_back('\n');
    joined.append(TrimSpace(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  RE2::GlobalReplace(&joined, P().breaks, "\n\n");
  return std::string(TrimSpace(joined));
}

namespace {

// A preview needs only the start of a body, so it is made from a prefix of
// the body (of kFirstPrefix bytes, four times longer at every retry) until
// the text it yields reaches past the preview by more than kPrefixSlack
// characters, or the prefix is the whole body. The tokenizer, the
// sanitiser and the patterns all read forward: the text of a prefix is the
// start of the whole body's text, except for what an unfinished tag,
// entity or character at the prefix's end changes, which is never more
// than the longest entity name.
constexpr size_t kFirstPrefix = size_t{64} << 10;
constexpr size_t kPrefixSlack = 64;

// The text of `body` (HTML or plain) with white space collapsed, trimmed.
std::string PreviewText(std::string_view body, bool html) {
  std::string s = html ? ToText(body) : std::string(body);
  RE2::GlobalReplace(&s, P().snippet_space, " ");
  std::string_view t = TrimSpace(s);
  if (t.size() != s.size()) s = std::string(t);
  return s;
}

}  // namespace

std::string Snippet(std::string_view text, std::string_view html, int n) {
  if (n <= 0) return std::string();
  const bool from_html = TrimSpace(text).empty();
  const std::string_view body = from_html ? html : text;
  std::string t;
  for (size_t len = kFirstPrefix;; len *= 4) {
    if (len >= body.size()) {
      t = PreviewText(body, from_html);
      break;
    }
    size_t cut = len;
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) cut--;  // not inside a character
    t = PreviewText(body.substr(0, cut), from_html);
    if (RuneCount(t) > static_cast<size_t>(n) + kPrefixSlack) break;
  }
  if (RuneCount(t) <= static_cast<size_t>(n)) return t;
  size_t pos = 0;
  for (int i = 0; i < n && pos < t.size(); i++) DecodeRune(t, pos);
  return std::string(TrimSpace(std::string_view(t).substr(0, pos)));
}

}  // namespace orvesta::sanitize
