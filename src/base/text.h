// Text helpers shared by every component: quoting, durations, white space,
// case, UTF-8, one-line header text, base64, random identifiers and FNV-1a.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace orvesta {

// Double-quoted, escaped text in the style of Go's %q: \a \b \f \n \r \t \v
// \\ \" escapes, other control characters as \xNN, non-printable runes as
// \uNNNN or \UNNNNNNNN, invalid UTF-8 bytes as \xNN; printable text as is.
std::string Quote(std::string_view s);

// A duration as "1h2m3.5s", "1.5ms", "250µs", "0s" (Go's Duration text).
std::string FormatDuration(Duration d);

// True for every code point with the Unicode White_Space property (the
// no-break space included).
bool IsSpace(char32_t c);
// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// Splits at runs of Unicode white space; no empty fields.
std::vector<std::string> Fields(std::string_view s);

// Simple per-code-point lower/upper casing (no length-changing special
// cases). Invalid UTF-8 bytes become U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// ASCII-only lower- and upper-casing; other bytes untouched.
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
// Equality under simple Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);

// UTF-8.
inline constexpr char32_t kReplacementChar = 0xFFFD;
// Decodes the rune at `pos` and advances `pos`; an invalid sequence yields
// U+FFFD and advances by one byte.
char32_t DecodeRune(std::string_view s, size_t& pos);
// Like DecodeRune, telling an invalid byte apart from a literal U+FFFD.
char32_t DecodeRune(std::string_view s, size_t& pos, bool& valid);
void AppendRune(std::string& out, char32_t c);
bool ValidUTF8(std::string_view s);
// Replaces every run of invalid bytes by `replacement`.
std::string ToValidUTF8(std::string_view s, std::string_view replacement = "\xEF\xBF\xBD");
// Number of runes (an invalid byte counts as one).
size_t RuneCount(std::string_view s);

// One-line text from mail (a subject, a display name, a file name) with at
// most kClingLimit characters in a row that cling to the one before them:
// combining marks and other grapheme extenders, U+200D and the character
// after it, emoji modifiers, tag characters, the second regional indicator
// of a flag, Hangul jamo that continue a syllable and what follows a
// prepended mark. The rest of such a run is dropped. Text in the stream-safe
// format has no more than thirty combining marks in a row, and no emoji
// sequence comes near it; a longer run is one grapheme cluster that a
// browser lays out in time that grows with the square of its length, and
// one line of text takes no break inside it. Linear time; valid UTF-8 stays
// valid, and an invalid byte is kept and counts as a character of its own.
inline constexpr size_t kClingLimit = 30;
std::string LimitClinging(std::string_view s);

// Base64, standard alphabet with padding. Decoding ignores CR and LF and
// refuses anything else that is not base64, including bad padding.
std::string Base64Encode(std::string_view data);
std::optional<std::string> Base64Decode(std::string_view text);
// Base64, URL-safe alphabet without padding.
std::string Base64URLEncode(std::string_view data);
std::optional<std::string> Base64URLDecode(std::string_view text);

// Lower-case hexadecimal.
std::string HexEncode(std::string_view data);

// Random bytes from the system random source (getrandom).
std::string RandomBytes(size_t n);
// A random version 4 UUID, lower case: xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx.
std::string NewUUID();
// A random token of `nbytes` random bytes, as lower-case hexadecimal.
std::string RandomToken(size_t nbytes = 32);

// The 32-bit FNV-1a hash of the bytes, continued from `h` (by default the
// offset basis, so Fnv1a32(a + b) == Fnv1a32(b, Fnv1a32(a))).
constexpr uint32_t Fnv1a32(std::string_view s, uint32_t h = 2166136261u) {
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

// Prefix and suffix tests without regard to ASCII case.
bool HasPrefixFold(std::string_view s, std::string_view prefix);

}  // namespace orvesta
