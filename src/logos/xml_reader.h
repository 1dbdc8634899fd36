// A strict XML token reader: start and end tags (with attributes),
// character data (text and CDATA), declarations, processing instructions
// and comments. Well-formedness is required: tags must nest and match,
// attribute values must be quoted, names well formed, no attribute twice,
// only the five predefined entities and character references, valid UTF-8
// and XML characters, only UTF-8 declared, no text outside the elements but
// white space. Declarations ("<!DOCTYPE ...", "<!ENTITY ...") are handed
// out as tokens, never interpreted. No recursion; depth is capped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvesta::logos {

struct xmlAttr {
  std::string prefix;  // "xlink" of xlink:href; empty without one
  std::string local;
  std::string value;   // references resolved
};

struct xmlToken {
  enum Kind { StartElement, EndElement, CharData, Comment, ProcInst, Directive, End };
  Kind kind = End;
  std::string prefix;  // elements
  std::string local;   // elements; the target of a processing instruction
  std::vector<xmlAttr> attrs;
  std::string text;    // character data (resolved), comment, directive or instruction body
};

class xmlReader {
 public:
  explicit xmlReader(std::string_view doc);
  // The next token; End at the end of a well-formed input; an error
  // ("XML syntax error on line N: ...") otherwise.
  Result<xmlToken> Next();

  static constexpr size_t kMaxDepth = 256;

 private:
  Error syntax(std::string_view msg) const;
  bool startsWith(std::string_view s) const { return in_.substr(pos_).starts_with(s); }
  void advance(size_t n);
  Result<std::string> readName();
  Status readReference(std::string& out);
  Result<xmlToken> readTag();
  Result<xmlToken> readEndTag();
  Result<xmlToken> readMarkupDecl();
  Result<xmlToken> readPI();
  Result<xmlToken> readText();
  Status checkChars(std::string_view s) const;
  void skipSpace();

  std::string_view in_;
  size_t pos_ = 0;
  int line_ = 1;
  bool seen_markup_ = false;  // anything but the leading white space was read
  std::vector<std::string> stack_;
  bool pending_end_ = false;  // a self-closing tag's end comes next
  std::string pending_prefix_, pending_local_;
};

}  // namespace orvesta::logos
