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

// Header text as one line shows it (a subject, a display name, a file
// name): DecodeWordsOrRaw, then no more than kClingLimit characters in a
// row that cling to the one before (base/text.h LimitClinging).
std::string DecodeDisplayText(std::string_view text);

// True when the whole text is one encoded word.
bool IsEncodedWord(std::string_view text);

// True when the text holds a byte outside printable ASCII other than a
// space or a tab: such header text must be written as encoded words.
bool NeedsEncoding(std::string_view text);

// Writes UTF-8 text as encoded words in the charset "utf-8" with the 'Q'
// or 'B' encoding. Each word is at most 75 characters, words split only
// between characters and are separated by single spaces. Q writes a space
// as "_" and escapes "=", "?", "_" and every byte outside printable ASCII.
// `first` caps the length of the first word, so that it fits on the line
// where it starts (at least one character is always written).
std::string EncodeWords(std::string_view utf8, char encoding, size_t first = 75);

}  // namespace orvesta::mime
