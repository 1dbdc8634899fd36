/*
 * Turns CSS text into tokens one call at a time and writes single tokens back as text. Next looks
 * at one or more code points ahead, picks the kind of token and hands the rest to a reader for
 * names, numbers, strings or urls. All reading goes through Decode, which normalises the input,
 * while Peek and Consume share the position pos_. A parse error sets error_, which stays set for
 * the life of the tokenizer, so it is meaningful for the whole text once Next has returned false.
 * AppendCSSToken and SameCSSToken serve callers that rewrite tokens and check the result by
 * reading it again.
 */
#include "sanitize/css_syntax.h"

#include "base/text.h"

namespace orvesta::sanitize {
namespace {

// Lies above the last code point, 0x10FFFF. As it is also above 0x80, IsNameStart has to exclude
// it by name, or ConsumeName would never stop at the end of the input.
constexpr char32_t kEOF = 0xFFFFFFFF;

bool IsDigit(char32_t c) { return c >= '0' && c <= '9'; }
bool IsHex(char32_t c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a digit that passed IsHex. Setting bit 0x20 folds upper case to lower: 'F' (0x46) becomes
// 'f' (0x66), giving 5 + 10 = 15.
int HexValue(char32_t c) { return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
bool IsLetter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Every code point beyond ASCII counts as a name code point, as browsers
// read it.
bool IsNameStart(char32_t c) { return IsLetter(c) || c == '_' || (c >= 0x80 && c != kEOF); }
bool IsName(char32_t c) { return IsNameStart(c) || IsDigit(c) || c == '-'; }
bool IsWhite(char32_t c) { return c == '\n' || c == '\t' || c == ' '; }
bool IsNonPrintable(char32_t c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F;
}
// The end of the input counts as a valid second code point; ConsumeEscape then flags the error and
// yields U+FFFD.
bool ValidEscape(char32_t a, char32_t b) { return a == '\\' && b != '\n'; }
// Three code points are needed because a hyphen alone decides nothing: "-x", "--" and "-\66" start
// a name, "-1" does not.
bool StartsName(char32_t a, char32_t b, char32_t c) {
  if (a == '-') return IsNameStart(b) || b == '-' || ValidEscape(b, c);
  if (a == '\\') return ValidEscape(a, b);
  return IsNameStart(a);
}
bool StartsNumber(char32_t a, char32_t b, char32_t c) {
  if (a == '+' || a == '-') return IsDigit(b) || (b == '.' && IsDigit(c));
  if (a == '.') return IsDigit(b);
  return IsDigit(a);
}

}  // namespace

// Sets `next` to the position after the code point. At the end it stays at p, so reading there
// again keeps giving kEOF.
char32_t CSSTokenizer::Decode(size_t p, size_t& next) const {
  if (p >= in_.size()) {
    next = p;
    return kEOF;
  }
  auto b = static_cast<unsigned char>(in_[p]);
  if (b < 0x80) {
    next = p + 1;
    // CR LF takes two bytes but comes back as one LF, so one Consume passes over the whole line
    // break.
    if (b == '\r') {
      if (next < in_.size() && in_[next] == '\n') next++;
      return '\n';
    }
    if (b == '\f') return '\n';
    if (b == 0) return kReplacementChar;
    return b;
  }
  next = p;
  return DecodeRune(in_, next);
}

// Decodes again from pos_, so `ahead` counts code points rather than bytes, and looking past the
// end gives kEOF.
char32_t CSSTokenizer::Peek(int ahead) const {
  size_t p = pos_;
  char32_t c = kEOF;
  for (int i = 0; i <= ahead; i++) {
    size_t next;
    c = Decode(p, next);
    p = next;
  }
  return c;
}

char32_t CSSTokenizer::Consume() {
  size_t next;
  char32_t c = Decode(pos_, next);
  pos_ = next;
  return c;
}

// After the backslash.
char32_t CSSTokenizer::ConsumeEscape() {
  char32_t c = Consume();
  if (c == kEOF) {
    error_ = true;
    return kReplacementChar;
  }
  // Any other code point stands for itself: the "\r" in "u\rl(" is simply the letter r.
  if (!IsHex(c)) return c;
  uint32_t v = HexValue(c);
  // Takes at most six digits, so v stays within 0xFFFFFF and cannot overflow before the range
  // check below.
  for (int n = 1; n < 6 && IsHex(Peek()); n++) v = v * 16 + HexValue(Consume());
  // One white space ends the digits and belongs to the escape: "\69 on" reads as "ion", without a
  // space.
  if (IsWhite(Peek())) Consume();
  if (v == 0 || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return kReplacementChar;
  return v;
}

// Accepts digits at the start and may return an empty string, so callers first check that a name
// is there.
std::string CSSTokenizer::ConsumeName() {
  std::string out;
  while (true) {
    char32_t c = Peek();
    if (IsName(c)) {
      Consume();
      AppendRune(out, c);
    } else if (ValidEscape(c, Peek(1))) {
      Consume();
      AppendRune(out, ConsumeEscape());
    } else {
      return out;
    }
  }
}

// Expects pos_ at the sign, dot or first digit, with StartsNumber already true. The number is kept
// as written, never converted.
void CSSTokenizer::ConsumeNumeric(CSSToken& t) {
  std::string& repr = t.value;
  if (Peek() == '+' || Peek() == '-') repr.push_back(static_cast<char>(Consume()));
  while (IsDigit(Peek())) repr.push_back(static_cast<char>(Consume()));
  if (Peek() == '.' && IsDigit(Peek(1))) {
    repr.push_back(static_cast<char>(Consume()));
    while (IsDigit(Peek())) repr.push_back(static_cast<char>(Consume()));
  }
  char32_t e = Peek();
  // Has to come before the unit check, or "1e3" would become a dimension with the unit "e3".
  // Without a digit after it the e is a unit, as in "1e".
  if ((e == 'e' || e == 'E') &&
      (IsDigit(Peek(1)) || ((Peek(1) == '+' || Peek(1) == '-') && IsDigit(Peek(2))))) {
    repr.push_back(static_cast<char>(Consume()));
    // Takes the sign or the first digit of the exponent; the loop below reads what remains.
    repr.push_back(static_cast<char>(Consume()));
    while (IsDigit(Peek())) repr.push_back(static_cast<char>(Consume()));
  }
  if (StartsName(Peek(), Peek(1), Peek(2))) {
    t.type = CSSTokenType::kDimension;
    t.unit = ConsumeName();
  } else if (Peek() == '%') {
    Consume();
    t.type = CSSTokenType::kPercentage;
  } else {
    t.type = CSSTokenType::kNumber;
  }
}

void CSSTokenizer::ConsumeIdentLike(CSSToken& t) {
  t.value = ConsumeName();
  if (Peek() != '(') {
    t.type = CSSTokenType::kIdent;
    return;
  }
  Consume();
  // The name is compared after its escapes are resolved, so "\75 RL(" is recognised as a url too.
  if (EqualFold(t.value, "url")) {
    while (IsWhite(Peek()) && IsWhite(Peek(1))) Consume();
    // The loop above leaves one white space in place, so "url( 'a b')" gives a function, a
    // white-space token and then the string.
    char32_t a = Peek();
    char32_t b = Peek(1);
    if (!(a == '"' || a == '\'' || (IsWhite(a) && (b == '"' || b == '\'')))) {
      t.value.clear();
      ConsumeURL(t);
      return;
    }
  }
  t.type = CSSTokenType::kFunction;
}

void CSSTokenizer::ConsumeString(char32_t quote, CSSToken& t) {
  t.type = CSSTokenType::kString;
  t.quote = static_cast<char>(quote);
  while (true) {
    size_t before = pos_;
    char32_t c = Consume();
    if (c == quote) return;
    if (c == kEOF) {
      error_ = true;
      return;
    }
    if (c == '\n') {
      // Puts the line break back, so that it becomes a white-space token and reading goes on after
      // it: a quote, "a", a line break and "b" give a bad string, white space and the name b.
      pos_ = before;
      error_ = true;
      t.type = CSSTokenType::kBadString;
      return;
    }
    if (c == '\\') {
      char32_t n = Peek();
      // A backslash at the very end adds nothing to the value; the next round meets kEOF and
      // records the error.
      if (n == kEOF) continue;
      if (n == '\n') {
        Consume();
        continue;
      }
      AppendRune(t.value, ConsumeEscape());
      continue;
    }
    AppendRune(t.value, c);
  }
}

// After "url(" and the white space that follows it.
void CSSTokenizer::ConsumeURL(CSSToken& t) {
  t.type = CSSTokenType::kURL;
  while (IsWhite(Peek())) Consume();
  while (true) {
    char32_t c = Consume();
    if (c == ')') return;
    if (c == kEOF) {
      error_ = true;
      return;
    }
    if (IsWhite(c)) {
      while (IsWhite(Peek())) Consume();
      // White space may only stand before the closing parenthesis; "url(a b)" is a bad url.
      if (Peek() == ')') {
        Consume();
        return;
      }
      if (Peek() == kEOF) {
        error_ = true;
        return;
      }
      ConsumeBadURL(t);
      return;
    }
    if (c == '"' || c == '\'' || c == '(' || IsNonPrintable(c)) {
      ConsumeBadURL(t);
      return;
    }
    if (c == '\\') {
      if (!ValidEscape(c, Peek())) {
        ConsumeBadURL(t);
        return;
      }
      AppendRune(t.value, ConsumeEscape());
      continue;
    }
    AppendRune(t.value, c);
  }
}

// A bad url ends at the first ")" that is not escaped, or at the end.
void CSSTokenizer::ConsumeBadURL(CSSToken& t) {
  error_ = true;
  t.type = CSSTokenType::kBadURL;
  t.value.clear();
  while (true) {
    char32_t c = Consume();
    if (c == ')' || c == kEOF) return;
    // Consumes the escaped code point as well, so an escaped ")" does not end the token:
    // "url(a(b\);c);d" leaves ";d" to be read next.
    if (ValidEscape(c, Peek())) ConsumeEscape();
  }
}

// Resets the fields the readers append to, so one CSSToken can be reused in a loop. On false, type
// and end still hold what the previous call left.
bool CSSTokenizer::Next(CSSToken& t) {
  t.value.clear();
  t.unit.clear();
  t.hash_id = false;
  t.quote = '"';
  t.begin = pos_;
  char32_t c = Peek();
  if (c == kEOF) return false;
  if (IsWhite(c) || (c == '/' && Peek(1) == '*')) {
    while (true) {
      char32_t d = Peek();
      if (IsWhite(d)) {
        Consume();
      } else if (d == '/' && Peek(1) == '*') {
        size_t close = in_.find("*/", pos_ + 2);
        if (close == std::string_view::npos) {
          error_ = true;
          // The unclosed comment still comes back as a white-space token; the following call
          // returns false.
          pos_ = in_.size();
          break;
        }
        pos_ = close + 2;
      } else {
        break;
      }
    }
    t.type = CSSTokenType::kWhitespace;
    t.end = pos_;
    return true;
  }
  // The first code point is taken here. Branches whose reader needs to see it again set pos_ back
  // to t.begin.
  Consume();
  auto delim = [&] {
    t.type = CSSTokenType::kDelim;
    AppendRune(t.value, c);
  };
  switch (c) {
    case '"':
    case '\'':
      ConsumeString(c, t);
      break;
    case '#':
      if (IsName(Peek()) || ValidEscape(Peek(), Peek(1))) {
        t.type = CSSTokenType::kHash;
        // Must look before ConsumeName moves on. "#1a" is a hash with hash_id false, "#fff" one
        // with true.
        t.hash_id = StartsName(Peek(), Peek(1), Peek(2));
        t.value = ConsumeName();
      } else {
        delim();
      }
      break;
    case '(': t.type = CSSTokenType::kOpenParen; break;
    case ')': t.type = CSSTokenType::kCloseParen; break;
    case '[': t.type = CSSTokenType::kOpenSquare; break;
    case ']': t.type = CSSTokenType::kCloseSquare; break;
    case '{': t.type = CSSTokenType::kOpenCurly; break;
    case '}': t.type = CSSTokenType::kCloseCurly; break;
    case ',': t.type = CSSTokenType::kComma; break;
    case ':': t.type = CSSTokenType::kColon; break;
    case ';': t.type = CSSTokenType::kSemicolon; break;
    case '+':
    case '.':
      if (StartsNumber(c, Peek(), Peek(1))) {
        pos_ = t.begin;
        ConsumeNumeric(t);
      } else {
        delim();
      }
      break;
    case '-':
      if (StartsNumber(c, Peek(), Peek(1))) {
        pos_ = t.begin;
        // The order of these tests matters: "-->" is tried before names, since StartsName also
        // accepts "--".
        ConsumeNumeric(t);
      } else if (Peek() == '-' && Peek(1) == '>') {
        Consume();
        Consume();
        t.type = CSSTokenType::kCDC;
      } else if (StartsName(c, Peek(), Peek(1))) {
        pos_ = t.begin;
        ConsumeIdentLike(t);
      } else {
        delim();
      }
      break;
    case '<':
      if (Peek() == '!' && Peek(1) == '-' && Peek(2) == '-') {
        Consume();
        Consume();
        Consume();
        t.type = CSSTokenType::kCDO;
      } else {
        delim();
      }
      break;
    case '@':
      if (StartsName(Peek(), Peek(1), Peek(2))) {
        t.type = CSSTokenType::kAtKeyword;
        t.value = ConsumeName();
      } else {
        delim();
      }
      break;
    case '\\':
      // Fails only before a line break, which stays unread and becomes the next white-space token.
      if (ValidEscape(c, Peek())) {
        pos_ = t.begin;
        ConsumeIdentLike(t);
      } else {
        error_ = true;
        delim();
      }
      break;
    default:
      if (IsDigit(c)) {
        pos_ = t.begin;
        ConsumeNumeric(t);
      } else if (IsNameStart(c)) {
        pos_ = t.begin;
        ConsumeIdentLike(t);
      } else {
        delim();
      }
  }
  t.end = pos_;
  return true;
}

// Each refusal comes before anything is appended, so `out` is unchanged on false. Names are
// written without escapes: "\31 a" comes out as "1a", which reads back as a dimension. Callers
// have to read the text again and compare with SameCSSToken.
bool AppendCSSToken(std::string& out, const CSSToken& t) {
  switch (t.type) {
    case CSSTokenType::kIdent: out += t.value; return true;
    case CSSTokenType::kFunction: out += t.value; out += '('; return true;
    case CSSTokenType::kAtKeyword: out += '@'; out += t.value; return true;
    case CSSTokenType::kHash: out += '#'; out += t.value; return true;
    case CSSTokenType::kString: {
      if (t.value.find_first_of("\\\n") != std::string::npos) return false;
      char q = t.quote;
      if (t.value.find(q) != std::string::npos) {
        // Switches to the other quote when the string holds its own: the value a'b written in
        // apostrophes comes out in double quotes.
        q = q == '"' ? '\'' : '"';
        if (t.value.find(q) != std::string::npos) return false;
      }
      out += q;
      out += t.value;
      out += q;
      return true;
    }
    case CSSTokenType::kURL:
      for (unsigned char c : t.value) {
        if (IsWhite(c) || c == '"' || c == '\'' || c == '(' || c == ')' || c == '\\' ||
            IsNonPrintable(c)) {
          return false;
        }
      }
      out += "url(";
      out += t.value;
      out += ')';
      return true;
    case CSSTokenType::kBadString:
    case CSSTokenType::kBadURL:
      return false;
    case CSSTokenType::kDelim:
      // Written out alone, it would form an escape with whatever is appended next.
      if (t.value == "\\") return false;
      out += t.value;
      return true;
    case CSSTokenType::kNumber: out += t.value; return true;
    case CSSTokenType::kPercentage: out += t.value; out += '%'; return true;
    // A unit can run into the number: "1\65 3" has the unit "e3" and is written as "1e3", which
    // reads back as a plain number.
    case CSSTokenType::kDimension: out += t.value; out += t.unit; return true;
    case CSSTokenType::kWhitespace: out += ' '; return true;
    case CSSTokenType::kCDO: out += "<!--"; return true;
    case CSSTokenType::kCDC: out += "-->"; return true;
    case CSSTokenType::kColon: out += ':'; return true;
    case CSSTokenType::kSemicolon: out += ';'; return true;
    case CSSTokenType::kComma: out += ','; return true;
    case CSSTokenType::kOpenSquare: out += '['; return true;
    case CSSTokenType::kCloseSquare: out += ']'; return true;
    case CSSTokenType::kOpenParen: out += '('; return true;
    case CSSTokenType::kCloseParen: out += ')'; return true;
    case CSSTokenType::kOpenCurly: out += '{'; return true;
    case CSSTokenType::kCloseCurly: out += '}'; return true;
  }
  return false;
}

bool SameCSSToken(const CSSToken& a, const CSSToken& b) {
  if (a.type != b.type) return false;
  if (a.type == CSSTokenType::kWhitespace) return true;
  // Offsets and the quote are left out on purpose, as both can differ once a token has been
  // written back.
  return a.value == b.value && a.unit == b.unit && a.hash_id == b.hash_id;
}

}  // namespace orvesta::sanitize
