// Charsets: label lookup with the aliases that mail and the web use, and
// conversion to UTF-8 on ICU.
//
// Labels follow the WHATWG encoding labels, so "iso-8859-1", "latin1" and
// "us-ascii" read as windows-1252 and "gb2312" as GBK. A label that is not
// in that table is tried against ICU's own alias table. Conversion never
// fails on bad input bytes: they become U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvesta::mime {

// The canonical name of the charset a label stands for ("windows-1252",
// "utf-8", "shift_jis", ...), or nothing when no converter knows it.
// Case and surrounding white space of the label are ignored.
std::optional<std::string> CanonicalCharset(std::string_view label);

// True when `CharsetToUTF8` can convert from the label. This is the test
// the part route and the parser use to decide whether a declared charset
// is known.
bool KnownCharset(std::string_view label);

// Converts `data` from the charset named by `label` to UTF-8. Invalid or
// unmapped input becomes U+FFFD. An unknown label fails with the text
// "unhandled charset \"<label>\"".
Result<std::string> CharsetToUTF8(std::string_view label, std::string_view data);

// Replaces invalid UTF-8 sequences by U+FFFD, returning `s` unchanged
// (without copying) when it is already valid.
std::string ValidUTF8OrReplace(std::string s);

// 8-bit text that names no charset: `s` unchanged when it is valid UTF-8,
// else read as windows-1252 (the fallback for unknown single-byte text).
// The result is always valid UTF-8.
std::string UTF8OrWindows1252(std::string s);

}  // namespace orvesta::mime
