/*
 * Turns a Content-Type or Content-Disposition value into a lower-case value and a map of UTF-8
 * parameters, in two passes. The first walks the text with a shared index i, which the skip and
 * token helpers move forward, and sorts the raw parameters into three groups by how the name is
 * written. The second decodes the groups in the order plain, numbered segments, name*, so a later
 * form overwrites an earlier one of the same name. A bad media type fails the call; a bad
 * parameter costs at most the rest of the list.
 */
#include "mime/rfc2231.h"

#include <vector>

#include "base/ascii.h"
#include "base/text.h"
#include "mime/charset.h"
#include "mime/encodings.h"
#include "mime/rfc2047.h"

namespace orvesta::mime {

bool IsTokenChar(char c) { return orvesta::IsTokenChar(c); }

bool IsToken(std::string_view s) { return orvesta::IsToken(s); }

namespace {

bool IsWS(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void SkipWS(std::string_view s, size_t& i) {
  while (i < s.size() && IsWS(s[i])) ++i;
}

// Skips white space and comments (RFC 2045 allows them between tokens).
void SkipCFWS(std::string_view s, size_t& i) {
  // White space and comments may alternate, so one comment is skipped per pass until another
  // character follows. An unclosed comment runs to the end of the text.
  while (true) {
    SkipWS(s, i);
    if (i >= s.size() || s[i] != '(') return;
    int depth = 0;
    while (i < s.size()) {
      char c = s[i++];
      if (c == '\\') {
        if (i < s.size()) ++i;
      } else if (c == '(') {
        // Nesting deeper than 256 gives up by moving i to the end, which callers see as no more
        // text.
        if (++depth > 256) {
          i = s.size();
          return;
        }
      } else if (c == ')') {
        if (--depth == 0) break;
      }
    }
  }
}

std::string_view Token(std::string_view s, size_t& i) {
  size_t start = i;
  while (i < s.size() && IsTokenChar(s[i])) ++i;
  return s.substr(start, i - start);
}

struct RawParam {
  std::string value;
  bool extended = false;  // written as name*... (percent-encoded)
};

// Parsed parameters before RFC 2231 assembly, by base name.
struct Pieces {
  std::map<std::string, std::string> plain;
  std::map<std::string, RawParam> single;              // name*
  std::map<std::string, std::map<int, RawParam>> cont;  // name*N, name*N*
};

// "charset'language'value": the charset and the percent-decoded bytes.
void SplitExtended(std::string_view v, std::string& charset, std::string& bytes) {
  size_t q1 = v.find('\'');
  size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
  // With fewer than two quotes there is no charset prefix, and the whole value is percent-decoded.
  // In iso-8859-1'fr'caf%E9.txt the quotes are at 10 and 13, so decoding starts at 14.
  if (q2 == std::string_view::npos) {
    charset.clear();
    bytes = PercentDecode(v);
    return;
  }
  charset = std::string(v.substr(0, q1));
  bytes = PercentDecode(v.substr(q2 + 1));
}

std::string ToText(const std::string& charset, const std::string& bytes) {
  // A charset that can't be converted falls back to reading the bytes as UTF-8.
  if (!charset.empty()) {
    if (auto conv = CharsetToUTF8(charset, bytes)) return *conv;
  }
  return ValidUTF8OrReplace(bytes);
}

}  // namespace

Result<MediaType> ParseMediaType(std::string_view text) {
  size_t i = 0;
  SkipCFWS(text, i);
  std::string_view major = Token(text, i);
  if (major.empty()) return Fail(NewErr("mime: no media type"));
  std::string value = AsciiLower(major);
  SkipWS(text, i);
  if (i < text.size() && text[i] == '/') {
    ++i;
    SkipWS(text, i);
    std::string_view minor = Token(text, i);
    if (minor.empty()) return Fail(NewErr("mime: expected token after slash"));
    value += '/';
    value += AsciiLower(minor);
  }
  SkipCFWS(text, i);
  if (i < text.size() && text[i] != ';') return Fail(NewErr("mime: unexpected content after media type"));

  Pieces pieces;
  size_t count = 0;
  while (i < text.size() && count < kMaxParams) {
    if (text[i] != ';') break;
    ++i;
    SkipCFWS(text, i);
    if (i >= text.size()) break;
    if (text[i] == ';') continue;  // empty parameter
    std::string_view name = Token(text, i);
    if (name.empty()) break;
    SkipWS(text, i);
    if (i >= text.size() || text[i] != '=') break;
    ++i;
    SkipWS(text, i);
    std::string val;
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char c = text[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < text.size()) c = text[i++];
        // Checked after the backslash is resolved, so an escaped line break is dropped as well.
        if (c == '\r' || c == '\n') continue;
        val += c;
      }
      if (!closed) break;
      SkipCFWS(text, i);
      // Stray text after a quoted value: skip to the next parameter.
      while (i < text.size() && text[i] != ';') ++i;
    } else {
      size_t start = i;
      std::string_view tok = Token(text, i);
      SkipCFWS(text, i);
      // For my file.pdf the token is "my" and the next character is "f", so the value is taken
      // again from start.
      if (i < text.size() && text[i] != ';') {
        // Not a token: take the raw text up to the next parameter.
        while (i < text.size() && text[i] != ';') ++i;
        val = std::string(TrimSpace(text.substr(start, i - start)));
      } else {
        val = std::string(tok);
      }
      if (val.empty()) continue;
    }
    ++count;
    std::string lname = AsciiLower(name);
    size_t star = lname.find('*');
    if (star == std::string::npos) {
      pieces.plain.emplace(lname, std::move(val));
      continue;
    }
    std::string base = lname.substr(0, star);
    std::string_view rest = std::string_view(lname).substr(star + 1);
    if (base.empty()) continue;
    if (rest.empty()) {
      pieces.single.emplace(base, RawParam{std::move(val), true});
      continue;
    }
    bool ext = false;
    if (rest.back() == '*') {
      ext = true;
      rest.remove_suffix(1);
    }
    // At most three digits keep n below 1000, so it can't overflow.
    if (rest.empty() || rest.size() > 3) continue;
    bool digits = true;
    int n = 0;
    for (char c : rest) {
      if (c < '0' || c > '9') digits = false;
      n = n * 10 + (c - '0');
    }
    if (!digits || (rest.size() > 1 && rest[0] == '0') || n >= kMaxContinuations) continue;
    pieces.cont[base].emplace(n, RawParam{std::move(val), ext});
  }

  MediaType mt;
  mt.value = std::move(value);
  for (auto& [name, v] : pieces.plain) mt.params[name] = DecodeWordsOrRaw(v);
  for (auto& [name, segs] : pieces.cont) {
    std::string charset, bytes;
    bool any = false;
    // The segments are joined in number order, whatever their order in the text, and stop at the
    // first gap: with 0 and 2, just 0 is used. Without a segment 0 the plain value stays.
    for (int n = 0; n < kMaxContinuations; ++n) {
      auto it = segs.find(n);
      if (it == segs.end()) break;
      any = true;
      if (it->second.extended) {
        if (n == 0) {
          std::string b;
          SplitExtended(it->second.value, charset, b);
          bytes += b;
        } else {
          bytes += PercentDecode(it->second.value);
        }
      } else {
        bytes += it->second.value;
      }
    }
    // Converted after joining, so a character whose bytes are split across two segments comes out
    // whole.
    if (any) mt.params[name] = DecodeWordsOrRaw(ToText(charset, bytes));
  }
  for (auto& [name, v] : pieces.single) {
    std::string charset, bytes;
    SplitExtended(v.value, charset, bytes);
    mt.params[name] = ToText(charset, bytes);
  }
  return mt;
}

}  // namespace orvesta::mime
