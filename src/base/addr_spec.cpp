/*
 * Parses an address in one forward pass of a shared cursor: local part, '@', domain, then a check
 * that nothing is left. The first character of each half picks the reader, with '"' or '[' leading
 * to the delimited forms and anything else to the dot-atom form. A reader that meets a bad
 * character returns false and the whole parse ends, with no second attempt. Address goes the other
 * way and adds quotes where the stored local part needs them.
 */
#include "base/addr_spec.h"

#include "base/text.h"

namespace orvesta {

namespace {

// Controls below 0x20, space and DEL fail here. The quoted and literal readers build on this test,
// so CR and LF cannot get through them, even after a backslash.
bool IsVchar(char32_t c) { return (c >= 0x21 && c <= 0x7E) || c >= 0x80; }
bool IsWsp(char32_t c) { return c == ' ' || c == '\t'; }

// qtext: VCHAR except '"' and '\\'.
bool IsQtext(char32_t c) { return IsVchar(c) && c != '"' && c != '\\'; }
// dtext: VCHAR except '[', ']' and '\\'.
bool IsDtext(char32_t c) { return IsVchar(c) && c != '[' && c != ']' && c != '\\'; }

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool AtEnd() const { return pos_ >= s_.size(); }
  size_t Pos() const { return pos_; }
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }
  // Next code point; false on invalid UTF-8 or at the end.
  bool Next(char32_t& c) {
    if (AtEnd()) return false;
    bool valid = true;
    c = DecodeRune(s_, pos_, valid);
    return valid;
  }
  std::string_view Slice(size_t from, size_t to) const { return s_.substr(from, to - from); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// dot-atom up to the first character that is neither atext nor '.'.
bool ReadDotAtom(Reader& r, std::string& out) {
  size_t start = r.Pos();
  while (!r.AtEnd()) {
    // Decode on a copy, so that the character that ends the atom, such as '@', stays unread for
    // the caller.
    Reader probe = r;
    char32_t c;
    if (!probe.Next(c)) return false;
    if (c != '.' && !IsAtext(c)) break;
    r = probe;
  }
  out.assign(r.Slice(start, r.Pos()));
  // The loop lets dots through anywhere, so "a..b" is read whole and refused here, as is an empty
  // result.
  return IsDotAtom(out);
}

bool ReadQuoted(Reader& r, std::string& out) {
  char32_t c;
  if (!r.Next(c) || c != '"') return false;
  out.clear();
  while (true) {
    if (!r.Next(c)) return false;
    if (c == '"') return true;
    if (c == '\\') {
      if (!r.Next(c) || !(IsVchar(c) || IsWsp(c))) return false;
    } else if (!(IsQtext(c) || IsWsp(c))) {
      return false;
    }
    AppendRune(out, c);
  }
}

bool ReadDomainLiteral(Reader& r, std::string& out) {
  size_t start = r.Pos();
  char32_t c;
  if (!r.Next(c) || c != '[') return false;
  while (true) {
    if (!r.Next(c)) return false;
    if (c == ']') break;
    if (!IsDtext(c)) return false;
  }
  out.assign(r.Slice(start, r.Pos()));
  return true;
}

}  // namespace

bool IsAtext(char32_t c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '/': case '=': case '?': case '^': case '_': case '`': case '{':
    case '|': case '}': case '~':
      return true;
    default:
      return false;
  }
}

bool IsDotAtom(std::string_view s) {
  if (s.empty()) return false;
  bool prev_dot = true;  // a leading dot is refused
  size_t pos = 0;
  while (pos < s.size()) {
    bool valid = true;
    char32_t c = DecodeRune(s, pos, valid);
    if (!valid) return false;
    if (c == '.') {
      if (prev_dot) return false;
      prev_dot = true;
    } else if (IsAtext(c)) {
      prev_dot = false;
    } else {
      return false;
    }
  }
  return !prev_dot;
}

std::optional<AddrSpec> ParseAddrSpec(std::string_view text) {
  Reader r(text);
  AddrSpec out;
  if (r.Peek() == '"') {
    if (!ReadQuoted(r, out.local)) return std::nullopt;
    out.quoted_local = true;
  } else if (!ReadDotAtom(r, out.local)) {
    return std::nullopt;
  }
  char32_t c;
  if (!r.Next(c) || c != '@') return std::nullopt;
  if (r.Peek() == '[') {
    if (!ReadDomainLiteral(r, out.domain)) return std::nullopt;
  } else if (!ReadDotAtom(r, out.domain)) {
    return std::nullopt;
  }
  if (!r.AtEnd()) return std::nullopt;
  return out;
}

std::string AddrSpec::Address() const {
  // The content decides, not quoted_local: "john" in quotes comes back bare, while an empty local
  // part is no dot-atom and is written as "".
  if (IsDotAtom(local)) return local + "@" + domain;
  std::string q = "\"";
  // Going byte by byte is enough, since no byte of a multi-byte UTF-8 sequence equals a quote or a
  // backslash.
  for (char ch : local) {
    if (ch == '"' || ch == '\\') q += '\\';
    q += ch;
  }
  q += '"';
  return q + "@" + domain;
}

}  // namespace orvesta
