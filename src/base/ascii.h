// Small ASCII helpers the protocol and message code share: line-break,
// ASCII and MIME token tests, angle-bracket trimming of message ids, and the English
// day and month abbreviations of mail and IMAP dates. (Case mapping of
// ASCII text is AsciiLower/AsciiUpper in text.h.)
#pragma once

#include <array>
#include <string_view>

namespace orvesta {

// True when the text holds a CR or an LF.
bool HasLineBreak(std::string_view s);

// True when every byte is below 0x80.
bool IsASCII(std::string_view s);

// Trims Unicode white space, then "<" and ">" characters, at both ends:
// " <id@host> " gives "id@host".
std::string_view TrimAngles(std::string_view s);

// "Sun" to "Sat", indexed by the day of the week with Sunday 0.
inline constexpr std::array<const char*, 7> kWeekdayAbbrevs = {"Sun", "Mon", "Tue", "Wed",
                                                               "Thu", "Fri", "Sat"};
// "Jan" to "Dec", indexed by the month minus one.
inline constexpr std::array<const char*, 12> kMonthAbbrevs = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A MIME token character (RFC 2045): printable ASCII other than a space
// and the tspecials ()<>@,;:\"/[]?=.
bool IsTokenChar(char c);
// A non-empty run of token characters, such as either half of a media type.
bool IsToken(std::string_view s);

// The month (1 to 12) of an English abbreviation in any case, 0 for none.
int MonthFromAbbrev(std::string_view s);
// True for an English weekday abbreviation in any case.
bool IsWeekdayAbbrev(std::string_view s);

}  // namespace orvesta
