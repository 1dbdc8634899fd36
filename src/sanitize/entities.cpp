/*
 * Turns HTML character references into UTF-8 and escapes text for HTML. UnescapeHTML looks for
 * each "&" and hands the position after it to DecodeCharRef, which sends numbers through
 * NumericRefValue and names through LongestNamedRef, a series of binary searches in the shared
 * table. EscapeHTMLTo works the other way and uses none of this.
 */
#include "sanitize/entities.h"

#include <algorithm>

#include "base/text.h"

namespace orvesta::sanitize {
namespace {

bool IsAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that passed IsHex; anything else falls through to the capital letters and
// gives a meaningless number.
int HexVal(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// windows-1252 meanings of 0x80..0x9F; 0 means "keep the code point".
constexpr char32_t kC1Remap[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

const NamedRef* FindExact(std::string_view name) {
  const NamedRef* begin = kNamedRefs;
  const NamedRef* end = kNamedRefs + kNamedRefCount;
  // Relies on the table being in byte order. The search gives the first name not less than the
  // wanted one, hence the equality check after it.
  const NamedRef* it = std::lower_bound(
      begin, end, name, [](const NamedRef& r, std::string_view n) { return r.name < n; });
  if (it != end && it->name == name) return it;
  return nullptr;
}

}  // namespace

const NamedRef* LongestNamedRef(std::string_view s) {
  // Candidate characters: letters and digits, then at most one ";".
  size_t n = 0;
  while (n < s.size() && n < kNamedRefMaxLen && IsAlnum(static_cast<unsigned char>(s[n]))) n++;
  if (n < s.size() && n < kNamedRefMaxLen && s[n] == ';') n++;
  // Tries the longest candidate first, so "notit;" shrinks until "not" is found. With fewer than
  // two candidate characters the loop does not run.
  for (size_t len = n; len >= 2; len--) {
    if (const NamedRef* r = FindExact(s.substr(0, len))) return r;
  }
  return nullptr;
}

char32_t NumericRefValue(unsigned long long n) {
  if (n == 0 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return kReplacementChar;
  // For example 0x80 becomes U+20AC, while 0x81 has a 0 entry and stays U+0081.
  if (n >= 0x80 && n <= 0x9F && kC1Remap[n - 0x80] != 0) return kC1Remap[n - 0x80];
  return static_cast<char32_t>(n);
}

bool DecodeCharRef(std::string_view s, size_t& pos, bool in_attribute, std::string& out) {
  if (pos >= s.size()) return false;
  unsigned char c = static_cast<unsigned char>(s[pos]);
  if (c == '#') {
    // Works on a copy, so that pos is unchanged if no digits follow.
    size_t p = pos + 1;
    bool hex = false;
    if (p < s.size() && (s[p] == 'x' || s[p] == 'X')) {
      hex = true;
      p++;
    }
    size_t digits_start = p;
    unsigned long long value = 0;
    while (p < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[p]);
      if (hex ? !IsHex(d) : !(d >= '0' && d <= '9')) break;
      // Stops growing once past U+10FFFF, so a long run of digits cannot overflow. The remaining
      // digits are still consumed, and the value ends as the replacement character.
      if (value <= 0x10FFFF) value = value * (hex ? 16 : 10) + (hex ? HexVal(d) : d - '0');
      p++;
    }
    if (p == digits_start) return false;
    if (p < s.size() && s[p] == ';') p++;
    AppendRune(out, NumericRefValue(value));
    pos = p;
    return true;
  }
  if (!IsAlnum(c)) return false;
  const NamedRef* r = LongestNamedRef(s.substr(pos));
  if (r == nullptr) return false;
  size_t after = pos + r->name.size();
  // In the attribute text "?a=1&copy=2" the name "copy" is followed by "=", so it stays literal;
  // in text content it is decoded.
  if (in_attribute && r->name.back() != ';' && after < s.size()) {
    unsigned char next = static_cast<unsigned char>(s[after]);
    if (next == '=' || IsAlnum(next)) return false;
  }
  out.append(r->value);
  pos = after;
  return true;
}

std::string UnescapeHTML(std::string_view s) {
  size_t amp = s.find('&');
  if (amp == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (amp != std::string_view::npos) {
    out.append(s.substr(pos, amp - pos));
    size_t p = amp + 1;
    if (!DecodeCharRef(s, p, false, out)) out.push_back('&');
    // The search resumes after the decoded value, so nothing is decoded twice: "&amp;lt;" gives
    // "&lt;".
    pos = p;
    amp = s.find('&', pos);
  }
  out.append(s.substr(pos));
  return out;
}

void EscapeHTMLTo(std::string& out, std::string_view s) {
  size_t start = 0;
  for (size_t i = 0; i < s.size(); i++) {
    const char* rep;
    switch (s[i]) {
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '&': rep = "&amp;"; break;
      case '\'': rep = "&#39;"; break;
      case '"': rep = "&#34;"; break;
      // Continues the for loop, so rep is set whenever the lines after the switch run.
      default: continue;
    }
    out.append(s.data() + start, i - start);
    out.append(rep);
    start = i + 1;
  }
  // Writes what follows the last escaped character, or the whole text if there was none.
  out.append(s.data() + start, s.size() - start);
}

}  // namespace orvesta::sanitize
