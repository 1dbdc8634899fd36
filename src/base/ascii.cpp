/*
 * Classifies and trims text byte by byte; trimming returns a view into the caller's text, which
 * must outlive it. The month and weekday lookups share one table search and differ only in how
 * they turn its index, or -1, into a result.
 */
#include "base/ascii.h"

#include <strings.h>

#include "base/text.h"

namespace orvesta {

bool IsTokenChar(char c) {
  auto b = static_cast<unsigned char>(c);
  if (b <= 0x20 || b >= 0x7F) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=':
      return false;
    default:
      return true;
  }
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool IsASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string_view TrimAngles(std::string_view s) {
  // White space goes once, before the brackets, so "< a >" keeps its inner spaces.
  s = TrimSpace(s);
  while (!s.empty() && (s.front() == '<' || s.front() == '>')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '<' || s.back() == '>')) s.remove_suffix(1);
  return s;
}

namespace {

template <size_t N>
int IndexOf(const std::array<const char*, N>& names, std::string_view s) {
  // The view may lack a terminator, so the length is checked before three bytes are compared. It
  // also refuses "Decem".
  if (s.size() != 3) return -1;
  for (size_t i = 0; i < N; ++i) {
    if (strncasecmp(names[i], s.data(), 3) == 0) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

// No match gives -1 + 1 = 0.
int MonthFromAbbrev(std::string_view s) { return IndexOf(kMonthAbbrevs, s) + 1; }

bool IsWeekdayAbbrev(std::string_view s) { return IndexOf(kWeekdayAbbrevs, s) >= 0; }

}  // namespace orvesta
