// The SQL function the search of cached summaries tests its texts with:
// holds_text(needle, text, ...) is 1 when any of the texts contains the
// needle and 0 otherwise. ASCII letters match in either case and every other
// byte only itself, which is what LIKE '%needle%' (the needle escaped to be
// taken literally) answers for valid UTF-8, without LIKE's walk of its
// pattern one character at a time for each position of each text.
#pragma once

#include <string_view>

struct sqlite3;

namespace orvesta::store {

// True when `text` contains `needle` (which is given with its ASCII letters
// in lower case); ASCII letters of `text` match in either case. An empty
// needle is in every text.
bool holdsFolded(std::string_view text, std::string_view needle);

// Registers holds_text on the connection; false when SQLite refused it.
bool registerTextMatch(sqlite3* db);

}  // namespace orvesta::store
