#include "store/text_match.h"

#include <sqlite3.h>

#include <cstring>
#include <string>

namespace orvesta::store {

namespace {

inline unsigned char foldASCII(unsigned char c) { return c >= 'A' && c <= 'Z' ? c | 0x20 : c; }

std::string foldNeedle(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(foldASCII(static_cast<unsigned char>(c)));
  return out;
}

void holdsText(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc < 1) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  // The needle is the same for every row of a statement: folded once and
  // kept with the statement while SQLite keeps it.
  std::string local;
  const auto* kept = static_cast<const std::string*>(sqlite3_get_auxdata(ctx, 0));
  if (!kept) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    local = foldNeedle(std::string_view(p ? p : "", p ? static_cast<size_t>(sqlite3_value_bytes(argv[0])) : 0));
    sqlite3_set_auxdata(ctx, 0, new std::string(local), [](void* v) { delete static_cast<std::string*>(v); });
    kept = &local;
  }
  for (int i = 1; i < argc; i++) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
    if (!p) continue;
    // A text ends at its first NUL, as it does for LIKE.
    std::string_view text(p, ::strnlen(p, static_cast<size_t>(sqlite3_value_bytes(argv[i]))));
    if (holdsFolded(text, *kept)) {
      sqlite3_result_int(ctx, 1);
      return;
    }
  }
  sqlite3_result_int(ctx, 0);
}

}  // namespace

bool holdsFolded(std::string_view text, std::string_view needle) {
  const size_t n = needle.size();
  if (n == 0) return true;
  if (text.size() < n) return false;
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const auto* k = reinterpret_cast<const unsigned char*>(needle.data());
  const unsigned char first = k[0];
  // A letter's two cases are looked for together; any other byte by memchr.
  const bool letter = first >= 'a' && first <= 'z';
  const size_t last = text.size() - n;
  for (size_t i = 0; i <= last; i++) {
    if (letter) {
      if (foldASCII(t[i]) != first) continue;
    } else {
      const void* hit = std::memchr(t + i, first, last - i + 1);
      if (!hit) return false;
      i = static_cast<size_t>(static_cast<const unsigned char*>(hit) - t);
    }
    size_t j = 1;
    while (j < n && foldASCII(t[i + j]) == k[j]) j++;
    if (j == n) return true;
  }
  return false;
}

bool registerTextMatch(sqlite3* db) {
  return sqlite3_create_function_v2(db, "holds_text", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                    nullptr, &holdsText, nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace orvesta::store
