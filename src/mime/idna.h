// Domain names to their ASCII form for outgoing addresses: the UTS #46
// lookup rules on ICU, and a plain Punycode conversion of our own used when
// those rules refuse a name (so a name is never silently rewritten, as
// some IDNA libraries do with "ex_ample.com").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvesta::mime {

// UTS #46 ToASCII with non-transitional processing, the STD3 ASCII rules,
// the hyphen, joiner and bidi checks and no check of DNS lengths. Nothing
// when the conversion reports an error.
std::optional<std::string> DomainToASCIIUTS46(std::string_view domain);

// Each label holding non-ASCII characters becomes "xn--" and its Punycode;
// ASCII labels stay as they are; no mapping and no validation. Nothing when
// the text is not valid UTF-8 or a label cannot be encoded.
std::optional<std::string> DomainToASCIIPunycode(std::string_view domain);

// RFC 3492 Punycode of a sequence of code points (without the "xn--"
// prefix); nothing on overflow.
std::optional<std::string> PunycodeEncode(std::u32string_view input);

}  // namespace orvesta::mime
