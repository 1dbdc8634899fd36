// Content-Type and Content-Disposition values with their parameters,
// including RFC 2231 continuations, charsets and languages.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvesta::mime {

// Parameters kept per header, and continuation segments per parameter;
// what lies beyond is ignored.
inline constexpr size_t kMaxParams = 64;
inline constexpr int kMaxContinuations = 64;

struct MediaType {
  std::string value;                          // "type/subtype" or a disposition, lower case
  std::map<std::string, std::string> params;  // names lower case, values decoded to UTF-8
};

// Parses "value *(; name=value)". The value is a token, optionally
// "/" and a second token (so dispositions parse too); a value that is not
// one fails. Parameters are read leniently: a parameter that cannot be
// read ends the list (those before it stay), a repeated name keeps its
// first value, an unquoted value with stray characters runs to the next
// ";". RFC 2231 forms (name*=charset'lang'%XX, name*0, name*1*, ...) are
// joined and converted to UTF-8; values holding encoded words are
// decoded.
Result<MediaType> ParseMediaType(std::string_view text);

// RFC 2045 token character.
bool IsTokenChar(char c);
bool IsToken(std::string_view s);

}  // namespace orvesta::mime
