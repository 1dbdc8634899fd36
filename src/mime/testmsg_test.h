// Helpers for the message tests.
#pragma once

#include <string>
#include <string_view>

namespace orvesta::mime::testing {

// Turns every LF into CR LF, so tests can write messages readably.
inline std::string CRLF(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace orvesta::mime::testing
