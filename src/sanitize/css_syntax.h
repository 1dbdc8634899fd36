// A CSS tokenizer that reads text the way a browser does (the tokenization
// of the CSS syntax module): escapes resolved in names, strings and urls,
// url and bad-url tokens, bad strings at a line break, the input
// preprocessed (CR LF, CR and FF read as LF; NUL and invalid UTF-8 as
// U+FFFD). The sanitiser checks declarations on these tokens, so the
// boundaries and names it checks are the ones the browser acts on, and it
// writes back what it checked (AppendCSSToken), never the original text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvesta::sanitize {

enum class CSSTokenType {
  kIdent, kFunction, kAtKeyword, kHash, kString, kBadString, kURL, kBadURL, kDelim,
  kNumber, kPercentage, kDimension, kWhitespace, kCDO, kCDC, kColon, kSemicolon, kComma,
  kOpenSquare, kCloseSquare, kOpenParen, kCloseParen, kOpenCurly, kCloseCurly,
};

struct CSSToken {
  CSSTokenType type = CSSTokenType::kWhitespace;
  // Escapes resolved: the name of an ident, function (without "("),
  // at-keyword (without "@") or hash (without "#"); the contents of a
  // string or url; the code point of a delim; the number as written for
  // numbers, percentages and dimensions.
  std::string value;
  std::string unit;       // dimensions only
  bool hash_id = false;   // a hash whose name would start an identifier
  char quote = '"';       // strings only: the quote they were written with
  size_t begin = 0;       // input bytes [begin, end) the token was read from
  size_t end = 0;
};

class CSSTokenizer {
 public:
  explicit CSSTokenizer(std::string_view css) : in_(css) {}

  // Reads the next token; false at the end of the input. A comment is read
  // as white space (a run of white space and comments is one token), so a
  // value written back keeps its tokens apart where a comment did.
  bool Next(CSSToken& tok);

  // Whether the input read so far held a parse error: a comment, string or
  // url that the input ends in, a bad string or url, an escape at the end.
  bool ParseError() const { return error_; }

 private:
  char32_t Decode(size_t p, size_t& next) const;
  char32_t Peek(int ahead = 0) const;
  char32_t Consume();
  char32_t ConsumeEscape();
  std::string ConsumeName();
  void ConsumeNumeric(CSSToken& t);
  void ConsumeIdentLike(CSSToken& t);
  void ConsumeString(char32_t quote, CSSToken& t);
  void ConsumeURL(CSSToken& t);
  void ConsumeBadURL(CSSToken& t);

  std::string_view in_;
  size_t pos_ = 0;
  bool error_ = false;
};

// Appends the token so that a tokenizer reads it back as the same token.
// False when that would need an escape (a string holding a line break,
// a backslash or both quotes; a url holding a blank, quote, parenthesis or
// backslash), for bad strings and bad urls, and for a backslash delim.
bool AppendCSSToken(std::string& out, const CSSToken& t);

// Whether two tokens are the same (type, value, unit, hash type; white
// space compares equal to white space).
bool SameCSSToken(const CSSToken& a, const CSSToken& b);

}  // namespace orvesta::sanitize
