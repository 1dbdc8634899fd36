/*
 * Converts names between UTF-8 and a form in which printable ASCII stands for itself, "&-" means
 * '&', and other characters travel as UTF-16 units in base64 between '&' and '-'. The encoder
 * gathers such units until a printable character or the end of the name arrives, and FlushUtf16
 * then writes them as one run. The decoder walks the text once and gives up at the first byte or
 * run that breaks the rules, so a caller gets a whole name or nothing.
 */
#include "imapx/mutf7.h"

#include <vector>

#include "base/text.h"

namespace orvesta::imapx {

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int B64Val(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

// Writes the pending units as one run and empties the list; with none pending it writes nothing.
// U+00E9 has the bits 000000 001110 1001, which give 'A', 'O' and, padded with two zero bits, 'k':
// "&AOk-".
void FlushUtf16(std::string& out, std::vector<uint16_t>& units) {
  if (units.empty()) return;
  out += '&';
  uint32_t bits = 0;
  int nbits = 0;
  for (uint16_t u : units) {
    // At most 4 bits are left over from the unit before, so 20 bits are in use and what the shift
    // pushes out at the top was already written.
    bits = (bits << 16) | u;
    nbits += 16;
    while (nbits >= 6) {
      nbits -= 6;
      out += kB64[(bits >> nbits) & 0x3F];
    }
  }
  if (nbits > 0) out += kB64[(bits << (6 - nbits)) & 0x3F];
  out += '-';
  units.clear();
}
}  // namespace

std::string EncodeMailboxName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::vector<uint16_t> units;
  size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = DecodeRune(s, pos);
    if (c >= 0x20 && c <= 0x7E) {
      // Pending units go out before the printable character, or the order of the name would
      // change.
      FlushUtf16(out, units);
      if (c == '&') {
        out += "&-";
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    if (c >= 0x10000) {
      // Above U+FFFF a surrogate pair is needed: U+1F600 leaves 0xF600, which gives 0xD83D and
      // 0xDE00.
      char32_t v = c - 0x10000;
      units.push_back(static_cast<uint16_t>(0xD800 + (v >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(c));
    }
  }
  FlushUtf16(out, units);
  return out;
}

std::optional<std::string> DecodeMailboxName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return std::nullopt;
    if (c != '&') {
      out += c;
      i++;
      continue;
    }
    // '-' is not in the base64 alphabet, so the first one after '&' ends the run.
    size_t end = s.find('-', i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    if (end == i + 1) {
      out += '&';
      i = end + 1;
      continue;
    }
    uint32_t bits = 0;
    int nbits = 0;
    char32_t high = 0;
    bool any = false;
    for (size_t j = i + 1; j < end; j++) {
      int v = B64Val(s[j]);
      if (v < 0) return std::nullopt;
      bits = (bits << 6) | static_cast<uint32_t>(v);
      nbits += 6;
      if (nbits >= 16) {
        nbits -= 16;
        auto u = static_cast<char32_t>((bits >> nbits) & 0xFFFF);
        any = true;
        if (u >= 0xD800 && u <= 0xDBFF) {
          // A high surrogate must be followed at once by a low one; `high` holds it until then.
          if (high) return std::nullopt;
          high = u;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
          if (!high) return std::nullopt;
          AppendRune(out, 0x10000 + ((high - 0xD800) << 10) + (u - 0xDC00));
          high = 0;
        } else {
          if (high) return std::nullopt;
          // Printable ASCII must not be encoded.
          if (u >= 0x20 && u <= 0x7E) return std::nullopt;
          AppendRune(out, u);
        }
      }
    }
    // Refuses a run too short for one unit, a high surrogate left alone, a surplus base64
    // character (6 or more bits left) and padding bits that are not zero.
    if (!any || high || nbits >= 6 || (bits & ((1u << nbits) - 1)) != 0) return std::nullopt;
    i = end + 1;
  }
  return out;
}

}  // namespace orvesta::imapx
