/*
 * Converts domain names to ASCII along two separate paths that do not call each other. The first
 * hands the whole name to one ICU converter shared by the process and reads back both its status
 * and its list of name errors. The second cuts the name at each '.', copies ASCII labels and runs
 * the others through PunycodeEncode. All three public functions give nullopt on failure, so a
 * partly converted name does not reach the caller.
 */
#include "mime/idna.h"

#include <unicode/uidna.h>

#include <memory>
#include <vector>

#include "base/text.h"

namespace orvesta::mime {
namespace {

// The errors of the DNS length checks, which outgoing addresses skip.
constexpr uint32_t kLengthErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

struct IdnaCloser {
  void operator()(UIDNA* p) const { uidna_close(p); }
};

// One converter for the process; ICU's UTS #46 object is immutable once
// opened and may be shared by threads.
const UIDNA* Converter() {
  // The initialiser runs once, at the first call, and its result stays for the life of the
  // process. A failed open is remembered as well: each later call then gets null, and
  // DomainToASCIIUTS46 answers nullopt.
  static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                   UIDNA_NONTRANSITIONAL_TO_ASCII,
                               &status);
    if (U_FAILURE(status)) p = nullptr;
    return std::unique_ptr<UIDNA, IdnaCloser>(p);
  }();
  return idna.get();
}

}  // namespace

std::optional<std::string> DomainToASCIIUTS46(std::string_view domain) {
  const UIDNA* idna = Converter();
  if (idna == nullptr) return std::nullopt;
  // The shift binds tighter than the comparison, so names above 1048576 bytes are refused. That
  // bound also keeps the buffer below at 4194368 bytes or less, which fits the int32_t lengths ICU
  // takes.
  if (domain.size() > 1 << 20) return std::nullopt;
  // A first guess at the output size; an 11-byte name gets 108 bytes.
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Status is reset for each attempt because ICU functions return at once when they are handed a
    // failed status.
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    // On overflow ICU returns the full length it needs, so the second attempt gets a buffer of
    // that size plus one for the terminating NUL.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    // ICU reports a bad name in info.errors while status still says success, so both have to be
    // checked. Errors of length are masked out and the others refuse the name.
    if ((info.errors & ~kLengthErrors) != 0) return std::nullopt;
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return std::nullopt;
}

// ASCII characters go out first, in order, followed by '-'. Then the remaining code points are
// inserted in rising order, each written as a delta that tells a decoder how many (code point,
// position) steps to advance. For "bücher" the basic part is "bcher-", the delta for ü is (252 -
// 128) * 6 + 1 = 745, and its digits are "kva", giving "bcher-kva".
std::optional<std::string> PunycodeEncode(std::u32string_view input) {
  constexpr uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700, initial_bias = 72,
                     initial_n = 128;
  constexpr uint32_t kMax = 0xFFFFFFFFu;
  auto digit = [](uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
  // Picks the bias for the next delta from the size of the last one, so that deltas of similar
  // size need few digits. The first delta is damped harder, by 700 instead of 2. In the "bücher"
  // example 745 / 700 = 1, and 36 * 1 / (1 + 38) = 0 becomes the bias.
  auto adapt = [](uint32_t delta, uint32_t numpoints, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / numpoints;
    uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
  };

  std::string out;
  for (char32_t c : input) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  const uint32_t b = static_cast<uint32_t>(out.size());
  uint32_t h = b;
  // The delimiter is written only after basic characters; an input without any starts directly
  // with the digits of its first delta.
  if (b > 0) out += '-';
  uint32_t n = initial_n, delta = 0, bias = initial_bias;
  const uint32_t total = static_cast<uint32_t>(input.size());
  while (h < total) {
    // Finds the smallest code point not yet handled. While h is below total there is one left, and
    // it is at least n.
    uint32_t m = kMax;
    for (char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    // The limit is tested by division before the product is formed, since the multiplication
    // itself could wrap in 32 bits.
    if (m - n > (kMax - delta) / (h + 1)) return std::nullopt;
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : input) {
      // A smaller code point is already in the output, so passing it moves the insertion position
      // by one. Reaching zero means that delta wrapped.
      if (c < n) {
        if (++delta == 0) return std::nullopt;
      }
      if (c == n) {
        // Writes delta in digits of varying base, least significant first. For 745 with bias 72
        // the thresholds are 1, 1 and 26: the digits are 10, 21 and 0, or "kva". A digit below its
        // threshold ends the number.
        uint32_t q = delta;
        for (uint32_t k = base;; k += base) {
          uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
          if (q < t) break;
          out += digit(t + (q - t) % (base - t));
          q = (q - t) / (base - t);
        }
        out += digit(q);
        bias = adapt(delta, h + 1, h == b);
        delta = 0;
        ++h;
      }
    }
    // Steps past the end of the string and on to the next code point, so the next round starts
    // counting at position zero.
    ++delta;
    ++n;
  }
  return out;
}

std::optional<std::string> DomainToASCIIPunycode(std::string_view domain) {
  // Checked before any decoding, so the label loop meets well-formed sequences. It also makes a
  // split at the byte '.' sound, because that byte does not occur inside a multi-byte character.
  if (!ValidUTF8(domain)) return std::nullopt;
  std::string out;
  size_t start = 0;
  while (true) {
    // Only the ASCII dot separates labels. Empty labels pass through, so "a..b" and a trailing dot
    // come out unchanged.
    size_t dot = domain.find('.', start);
    std::string_view label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos
                                                                                 : dot - start);
    bool ascii = true;
    for (char c : label) {
      if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    }
    if (ascii) {
      out += label;
    } else {
      std::u32string runes;
      // The loop has no step of its own: it relies on DecodeRune moving pos past the character it
      // returns.
      for (size_t pos = 0; pos < label.size();) runes += DecodeRune(label, pos);
      auto enc = PunycodeEncode(runes);
      if (!enc) return std::nullopt;
      out += "xn--";
      out += *enc;
    }
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

}  // namespace orvesta::mime
