// RFC 2047 encoded words in header text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvesta::mime {

// Decodes every encoded word ("=?charset?B|Q?text?=") of header text to
// UTF-8. White space between two adjacent encoded words is dropped, and
// adjacent words in one charset are decoded together, so a multi-byte
// character split across words survives. A malformed word (bad base64,
// bad Q escape, missing parts) is kept as it stands. An encoded word in a
// charset that no converter knows fails the whole text with
// "unknown charset: unhandled charset \"x\"".
Result<std::string> DecodeHeaderText(std::string_view text);

// Text with "=?" goes through DecodeHeaderText; the decoded text on
// success, else the text unchanged. Text without "=?" is returned as is.
std::string DecodeWordsOrRaw(std::string_view text);

// True when the whole text is one encoded word.
bool IsEncodedWord(std::string_view text);

}  // namespace orvesta::mime
