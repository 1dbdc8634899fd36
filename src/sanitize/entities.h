// HTML character references: the named table (generated) and the decoding
// of named and numeric references as the HTML tokenizer does it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvesta::sanitize {

struct NamedRef {
  std::string_view name;   // without the leading "&"; legacy names lack ";"
  std::string_view value;  // UTF-8
};

// Sorted by name (byte order). Defined in entities_table.cpp.
extern const NamedRef kNamedRefs[];
extern const size_t kNamedRefCount;
extern const size_t kNamedRefMaxLen;

// The longest name of the table that is a prefix of `s`, or null.
const NamedRef* LongestNamedRef(std::string_view s);

// The code point a numeric reference stands for after the tokenizer's
// replacements (NUL, surrogates and values above U+10FFFF become U+FFFD;
// 0x80..0x9F map through the windows-1252 table).
char32_t NumericRefValue(unsigned long long n);

// Decodes the character reference that starts right after the "&" at
// `s[pos]`. On success appends its value to `out`, advances `pos` past the
// reference and returns true. Returns false (nothing appended, `pos`
// untouched) when the text there is no reference. `in_attribute` applies the
// legacy rule: a name without ";" followed by "=" or an alphanumeric stays
// literal. A numeric reference without digits is not a reference.
bool DecodeCharRef(std::string_view s, size_t& pos, bool in_attribute, std::string& out);

// Resolves every character reference of a text, as in text content.
std::string UnescapeHTML(std::string_view s);

// Escapes <, >, &, ' and " as &lt; &gt; &amp; &#39; &#34; onto `out`.
void EscapeHTMLTo(std::string& out, std::string_view s);

}  // namespace orvesta::sanitize
