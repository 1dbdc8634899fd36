// Dates of mail headers: the strict RFC 5322 date-time (with its obsolete
// forms) and a lenient reading of the layouts that real mailers write.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace orvesta::mime {

// A point in time with the zone offset it was written in. The default
// value is the zero time ("no date").
struct DateTime {
  bool valid = false;
  int64_t unix_seconds = 0;   // seconds since 1970-01-01 UTC
  int32_t nanos = 0;          // fraction of the second, when written
  int32_t offset_seconds = 0; // zone offset east of UTC as written

  bool IsZero() const { return !valid; }
  int64_t UnixMillis() const { return unix_seconds * 1000 + nanos / 1000000; }
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// RFC 5322 date-time: [day-of-week ","] day month year hour ":" minute
// [":" second] zone, with comments and white space between the tokens
// (so a trailing "(PST)" is fine), two- and three-digit years, and the
// obsolete zones UT, GMT, EST/EDT, CST/CDT, MST/MDT, PST/PDT and the
// military letters (read as +0000).
Result<DateTime> ParseDate(std::string_view text);

// The lenient reading of a Date that failed strictly: a trailing comment
// is cut, then 13 layouts are tried in order (see dates.cpp); the zero
// time when none matches.
DateTime LenientDate(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);

}  // namespace orvesta::mime
