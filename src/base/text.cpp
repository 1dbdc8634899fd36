/*
 * Text and byte helpers: UTF-8 decoding and repair, quoting, durations, trimming and case, limits
 * on combining runes, Base64, hex and random identifiers. Most of the Unicode functions walk their
 * input through DecodeRune, which moves a position forward and reports whether the bytes were well
 * formed, so each caller picks its own treatment of malformed bytes. Character properties and case
 * mappings beyond ASCII come from ICU. Random tokens and UUIDs are built from RandomBytes through
 * HexEncode. Nothing here keeps state between calls.
 */
#include "base/text.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <unicode/uchar.h>

namespace orvesta {

// ---- UTF-8 ---------------------------------------------------------------

char32_t DecodeRune(std::string_view s, size_t& pos, bool& valid) {
  // A malformed sequence moves pos by exactly one byte, so loops over the text make progress and
  // resume at the next byte. At the end of the input pos stays put. The `valid` flag is what tells
  // a bad byte from a real U+FFFD in the text, as both return the same rune.
  valid = false;
  if (pos >= s.size()) return kReplacementChar;
  auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    valid = true;
    return b0;
  }
  int need;
  char32_t c;
  char32_t min;
  // C0 and C1 could only begin overlong forms and F5 upwards would exceed U+10FFFF, so none of
  // them is accepted as a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    // The smallest value that needs this length. E0 80 AF would decode to 0x2F, which is below
    // 0x800 and so is refused as overlong.
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    min = 0x10000;
  } else {
    ++pos;
    return kReplacementChar;
  }
  // pos + need is the index of the last byte, so a sequence cut off by the end of the text is
  // refused before any read past it.
  if (pos + need >= s.size()) {
    ++pos;
    return kReplacementChar;
  }
  for (int i = 1; i <= need; ++i) {
    auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return kReplacementChar;
    }
    // Each continuation byte adds six bits. For E2 82 AC, c goes from 0x2 to 0x82 to 0x20AC, the
    // euro sign.
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return kReplacementChar;
  }
  pos += need + 1;
  valid = true;
  return c;
}

char32_t DecodeRune(std::string_view s, size_t& pos) {
  bool valid;
  return DecodeRune(s, pos, valid);
}

void AppendRune(std::string& out, char32_t c) {
  // Surrogates and values above U+10FFFF have no UTF-8 form, so they are replaced and the appended
  // bytes are well formed for any c. U+00E9 takes the two-byte branch and gives C3 A9.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementChar;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    bool valid;
    DecodeRune(s, pos, valid);
    if (!valid) return false;
  }
  return true;
}

// A run of malformed bytes gives one replacement, however long it is: with "?" the bytes 'a', FF,
// FE, 'b' become "a?b". An empty replacement simply removes them. A U+FFFD already in the text is
// valid and is copied.
std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  bool in_bad_run = false;
  while (pos < s.size()) {
    size_t start = pos;
    bool valid;
    DecodeRune(s, pos, valid);
    if (valid) {
      out.append(s.substr(start, pos - start));
      in_bad_run = false;
    } else if (!in_bad_run) {
      out.append(replacement);
      in_bad_run = true;
    }
  }
  return out;
}

// Each malformed byte counts as one rune, because DecodeRune steps over it alone.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    DecodeRune(s, pos);
    ++n;
  }
  return n;
}

// ---- Quoting ----------------------------------------------------------------

namespace {

bool IsPrintRune(char32_t c) {
  if (c == ' ') return true;
  if (c < 0x20 || c == 0x7F) return false;
  int64_t mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    bool valid;
    char32_t c = DecodeRune(s, pos, valid);
    if (!valid) {
      // Written as its raw byte value, which keeps it apart from a real U+FFFD, printed as it
      // stands.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[start]));
      continue;
    }
    // Each `continue` moves the enclosing loop to the next rune, so only runes without a short
    // escape get past the switch.
    switch (c) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (IsPrintRune(c)) {
      out.append(s.substr(start, pos - start));
    } else if (c < ' ' || c == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if (c < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
    }
  }
  out += '"';
  return out;
}

// ---- Durations ----------------------------------------------------------------

namespace {

// Writes the fraction of v (prec digits) into the reversed buffer, dropping
// trailing zeros; returns v with those digits removed.
uint64_t FracRev(std::string& rev, uint64_t v, int prec) {
  // Stays false while only trailing zeros have been seen. For v = 1500 and prec = 3 the two zeros
  // are skipped, "5" and "." are appended and 1 is returned, which reads "1.5" once reversed. When
  // every digit is zero no point is written either.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

// Appends the lowest digit first. Zero needs its own case, as the loop would write nothing for it.
void IntRev(std::string& rev, uint64_t v) {
  if (v == 0) {
    rev += '0';
    return;
  }
  while (v > 0) {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

// Builds the text from its last character to its first, since division yields the lowest digits
// first, and reverses it at the end. Below one second it uses a single unit, ns, µs or ms; from
// there on it uses hours, minutes and seconds.
std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  bool neg = ns < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude does not
  // fit in the signed type.
  uint64_t u = neg ? (~static_cast<uint64_t>(ns) + 1) : static_cast<uint64_t>(ns);
  std::string rev;  // built backwards
  constexpr uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    int prec;
    rev += 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      rev += 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ" reversed byte-wise
    } else {
      prec = 6;
      rev += 'm';
    }
    // prec is the number of digits below the chosen unit: 1,500,000 ns has prec 6 and becomes
    // "1.5ms".
    u = FracRev(rev, u, prec);
    IntRev(rev, u);
  } else {
    rev += 's';
    u = FracRev(rev, u, 9);
    // For 90.5 s, FracRev leaves 90 whole seconds: 30 are written here and 1 goes on as minutes,
    // giving "1m30.5s". A larger unit appears only when it is not zero, but the smaller ones after
    // it do even at zero, so one hour is "1h0m0s".
    IntRev(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      IntRev(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        IntRev(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

// ---- White space and case -------------------------------------------------------

bool IsSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range of typographic spaces ends at U+200A, so the zero-width space U+200B does not
      // count as white space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Returns a view into s, so the caller must keep the underlying text alive. Malformed bytes are
// not white space and stop the trimming on either side. Text that is all white space gives an
// empty view.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t pos = start;
    bool valid;
    char32_t c = DecodeRune(s, pos, valid);
    if (!valid || !IsSpace(c)) break;
    start = pos;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune.
    size_t back = end - 1;
    while (back > start && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80 && end - back < 4) --back;
    size_t pos = back;
    bool valid;
    char32_t c = DecodeRune(s, pos, valid);
    // The rune found must end exactly at `end`. For 'a', ' ', 80 the step back passes the stray 80
    // and lands on the space, whose decoding stops one byte short, so nothing is trimmed.
    if (!valid || pos != end || !IsSpace(c)) break;
    end = back;
  }
  return s.substr(start, end - start);
}

// Splits at runs of white space, so no field is empty and "  a  b" gives "a" and "b". field_start
// is npos while between fields. Malformed bytes belong to the field they stand in.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t pos = 0;
  size_t field_start = std::string_view::npos;
  while (pos < s.size()) {
    size_t start = pos;
    bool valid;
    char32_t c = DecodeRune(s, pos, valid);
    bool space = valid && IsSpace(c);
    if (space) {
      if (field_start != std::string_view::npos) {
        out.emplace_back(s.substr(field_start, start - field_start));
        field_start = std::string_view::npos;
      }
    } else if (field_start == std::string_view::npos) {
      field_start = start;
    }
  }
  if (field_start != std::string_view::npos) out.emplace_back(s.substr(field_start));
  return out;
}

namespace {

// Applies map to each rune, with a short path for ASCII. A malformed byte reaches map as U+FFFD
// and is written back as three bytes, so the result can be longer than the input and the reserved
// size is only a first guess.
template <class Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      out += static_cast<char>(map(b));
      ++pos;
      continue;
    }
    char32_t c = DecodeRune(s, pos);
    AppendRune(out, map(c));
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view s) {
  return MapRunes(s, [](char32_t c) -> char32_t {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
  });
}

// Maps one rune to one rune, so a letter whose capital form takes several, such as "ß", stays as
// it is.
std::string ToUpper(std::string_view s) {
  return MapRunes(s, [](char32_t c) -> char32_t {
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
    return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
  });
}

// Changes only the bytes A to Z. Length, malformed bytes and letters beyond ASCII are kept, which
// ToLower does not promise.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  }
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
  }
  return out;
}

// Compares rune by rune under simple case folding. Two positions are needed because equal runes
// may differ in length: the Kelvin sign takes three bytes and matches the one-byte "k". Malformed
// bytes decode to U+FFFD and so match one another.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ca = DecodeRune(a, i);
    char32_t cb = DecodeRune(b, j);
    if (ca == cb) continue;
    if (u_foldCase(static_cast<UChar32>(ca), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(cb), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  // Both texts must be used up, or one would be a mere prefix of the other.
  return i == a.size() && j == b.size();
}

// Folds ASCII letters only and compares other bytes exactly. An empty prefix matches any text.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

// ---- One-line header text -----------------------------------------------------

namespace {

bool breaksAround(int gcb) { return gcb == U_GCB_CONTROL || gcb == U_GCB_CR || gcb == U_GCB_LF; }

// Walks text rune by rune and says whether a rune belongs to the one before
// it (no grapheme break between them, or a zero-width joiner before it).
class Clinging {
 public:
  // Must be called once for each rune in text order, since the answer depends on what earlier
  // calls recorded. ASCII is classified here without a property lookup, and a malformed byte never
  // clings.
  bool Step(char32_t c, bool valid) {
    int gcb = U_GCB_OTHER;
    if (!valid) {
      gcb = U_GCB_OTHER;
    } else if (c < 0x80) {
      gcb = c < 0x20 || c == 0x7F ? U_GCB_CONTROL : U_GCB_OTHER;
      if (c == '\r') gcb = U_GCB_CR;
      if (c == '\n') gcb = U_GCB_LF;
    } else {
      gcb = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_GRAPHEME_CLUSTER_BREAK);
    }
    // Decided before the fields below change, because clingsTo needs them to describe the runes
    // before c.
    bool clings = valid && clingsTo(c, gcb);
    regionals_ = gcb == U_GCB_REGIONAL_INDICATOR ? regionals_ + 1 : 0;
    joiner_ = valid && c == 0x200D;
    prev_ = gcb;
    return clings;
  }

 private:
  bool clingsTo(char32_t c, int gcb) const {
    // White space always starts a character of its own, as one line shows.
    if (breaksAround(gcb) || breaksAround(prev_) || IsSpace(c)) return false;
    if (joiner_) return true;
    switch (gcb) {
      case U_GCB_EXTEND: case U_GCB_ZWJ: case U_GCB_SPACING_MARK:
        return true;
      case U_GCB_REGIONAL_INDICATOR:
        // Regional indicators pair up into flags. In a row of four, the second and fourth cling
        // while the third begins a new pair.
        if (regionals_ % 2 == 1) return true;
        break;
      default:
        break;
    }
    // Takes in combining marks of every kind, including those whose break class is not listed
    // above.
    if ((U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0) return true;
    if (prev_ == U_GCB_PREPEND) return true;
    // The jamo of one Hangul syllable.
    switch (prev_) {
      case U_GCB_L:
        // A syllable runs from leading consonants through vowels to trailing consonants, so each
        // case admits only what may come next.
        return gcb == U_GCB_L || gcb == U_GCB_V || gcb == U_GCB_LV || gcb == U_GCB_LVT;
      case U_GCB_LV: case U_GCB_V:
        return gcb == U_GCB_V || gcb == U_GCB_T;
      case U_GCB_LVT: case U_GCB_T:
        return gcb == U_GCB_T;
      default:
        return false;
    }
  }

  int prev_ = U_GCB_CONTROL;  // nothing clings to the start of the text
  bool joiner_ = false;
  size_t regionals_ = 0;
};

}  // namespace

// Keeps the first kClingLimit runes of every clinging run and drops the rest up to the next rune
// that does not cling. With a limit of 2, a letter with five accents would keep two. Dropped runes
// still pass through Step, so the walk follows the input rather than the shortened text.
std::string LimitClinging(std::string_view s) {
  std::string out;
  Clinging walk;
  size_t held = 0;         // runes in a row that clung
  size_t from = 0;         // start of the text kept and not yet copied
  bool dropping = false;
  bool cut = false;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    bool valid;
    char32_t c = DecodeRune(s, pos, valid);
    if (!walk.Step(c, valid)) {
      held = 0;
      if (dropping) {
        dropping = false;
        // Copying resumes at the rune that ended the run, so the dropped part lies between two
        // copied stretches.
        from = start;
      }
      continue;
    }
    if (dropping) continue;
    if (++held > kClingLimit) {
      if (!cut) out.reserve(s.size());
      out.append(s.substr(from, start - from));
      dropping = cut = true;
    }
  }
  if (!cut) return std::string(s);
  // When the text ends while dropping, everything kept was already copied at the cut.
  if (!dropping) out.append(s.substr(from));
  return out;
}

// ---- Base64 -------------------------------------------------------------------

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Turns each three bytes into four characters of six bits: "Man" is 0x4D616E and gives "TWFu". One
// or two bytes left over give two or three characters, filled up to four with '=' when pad is set,
// so "M" becomes "TQ==".
std::string Encode(std::string_view data, const char* alpha, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Returns -1 for anything outside the chosen alphabet. That includes '=', so padding in the middle
// of a text makes Decode fail.
int Value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (!url && c == '+') return 62;
  if (!url && c == '/') return 63;
  if (url && c == '-') return 62;
  if (url && c == '_') return 63;
  return -1;
}

std::optional<std::string> Decode(std::string_view text, bool url) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    // Line breaks are skipped so that wrapped text decodes; spaces and tabs are refused.
    if (c == '\r' || c == '\n') continue;
    clean += c;
  }
  if (!url) {
    // The standard form must be padded to full groups of four, counted without line breaks.
    if (clean.size() % 4 != 0) return std::nullopt;
    size_t pads = 0;
    while (pads < 2 && pads < clean.size() && clean[clean.size() - 1 - pads] == '=') ++pads;
    clean.resize(clean.size() - pads);
    if (pads > 0 && clean.size() % 4 == 0) return std::nullopt;
  }
  // One character beyond the full groups holds six bits, too few for a byte.
  if (clean.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : clean) {
    int v = Value(c, url);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // At most 12 bits are pending here, so older bits shifted out at the top of acc have already
    // been written.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The 2 or 4 bits left after a short last group are dropped whatever their value, so "TQ==" and
  // "TR==" both give "M".
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return Encode(data, kStd, true); }
std::optional<std::string> Base64Decode(std::string_view text) { return Decode(text, false); }
std::string Base64URLEncode(std::string_view data) { return Encode(data, kURL, false); }
std::optional<std::string> Base64URLDecode(std::string_view text) {
  for (char c : text) {
    if (c == '=') return std::nullopt;
  }
  return Decode(text, true);
}

std::string HexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (char ch : data) {
    // Made unsigned first, or a byte from 0x80 up could be negative and index outside the table.
    auto b = static_cast<unsigned char>(ch);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// ---- Randomness ---------------------------------------------------------------

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // The call may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on from what it has.
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no entropy source: nothing safe to do
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string NewUUID() {
  std::string b = RandomBytes(16);
  // Sets the version to 4 in the high half of byte 6, and the next line sets the top two bits of
  // byte 8 to 10, the standard variant. 0xAB becomes 0x4B here, and 0xFF becomes 0xBF there. The
  // other 122 bits stay random.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string h = HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

// The token has two hex digits for each random byte, so 16 bytes give 32 characters.
std::string RandomToken(size_t nbytes) { return HexEncode(RandomBytes(nbytes)); }

}  // namespace orvesta
