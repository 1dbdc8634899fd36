// Skipping of RFC 5322 comments and folding white space, shared by the
// header-field readers that do not keep comment text (dates, message ids).
#pragma once

#include <cstddef>
#include <string_view>

namespace orvesta::mime {

// Deepest comment nesting accepted; deeper input is refused.
inline constexpr int kMaxCFWSCommentDepth = 256;

// Advances `pos` past white space (space, tab, CR, LF) and comments, which
// may nest and hold quoted pairs. False when a comment does not close or
// nests deeper than kMaxCFWSCommentDepth.
inline bool SkipCFWS(std::string_view s, size_t& pos) {
  while (pos < s.size()) {
    char c = s[pos];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++pos;
    } else if (c == '(') {
      int depth = 0;
      while (true) {
        if (pos >= s.size()) return false;
        char d = s[pos++];
        if (d == '\\') {
          if (pos < s.size()) ++pos;
        } else if (d == '(') {
          if (++depth > kMaxCFWSCommentDepth) return false;
        } else if (d == ')') {
          if (--depth == 0) break;
        }
      }
    } else {
      break;
    }
  }
  return true;
}

}  // namespace orvesta::mime
