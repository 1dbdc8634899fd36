/*
 * Decodes mail bodies from base64 and quoted-printable, and percent escapes in extended header
 * values. Each of the two body decoders is a template over an output sink, so one pass serves both
 * to keep the bytes and to count them, and the size reported by CountTransfer matches what
 * DecodeTransfer would store. The transfer functions trim and lower-case the encoding name, then
 * pick a decoder or pass the body through. Faults go into err and repaired endings into damage,
 * while the bytes already written stay in the sink.
 */
#include "mime/encodings.h"

#include <array>

#include <fmt/format.h>

#include "base/text.h"

namespace orvesta::mime {

namespace {

// All three markers must be negative: the fast path in Base64 ORs four table values and tests only
// the sign.
constexpr int8_t kSkip = -2;
constexpr int8_t kBad = -1;
constexpr int8_t kPad = -3;

constexpr std::array<int8_t, 256> MakeB64Table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = kBad;
  const char* alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alpha[i])] = static_cast<int8_t>(i);
  t['\r'] = kSkip;
  t['\n'] = kSkip;
  t[' '] = kSkip;
  t['\t'] = kSkip;
  t['='] = kPad;
  return t;
}
constexpr auto kB64 = MakeB64Table();

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

Error B64Err(size_t pos) { return Errf("illegal base64 data at input byte {}", pos); }

// Decoder outputs: the bytes kept whole, or only counted.
struct KeepBytes {
  std::string& data;
  void Append(const char* p, size_t n) { data.append(p, n); }
  void Push(char c) { data += c; }
};
struct CountBytes {
  int64_t n = 0;
  void Append(const char*, size_t k) { n += static_cast<int64_t>(k); }
  void Push(char) { ++n; }
};

Error MissingPadding() { return NewErr("base64: the body ends without its final padding"); }

template <typename Out>
void Base64(std::string_view in, Out& out, Error& err, Error& damage) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  size_t i = 0;
  while (true) {
    // Fast path: four alphabet characters at a time.
    while (i + 4 <= n) {
      int8_t a = kB64[p[i]], b = kB64[p[i + 1]], c = kB64[p[i + 2]], d = kB64[p[i + 3]];
      // An alphabet value is 0 to 63, so the OR is negative only if some entry is a marker. "TWFu"
      // gives 19, 22, 5 and 46, which pack into 0x4D616E, the bytes "Man".
      if ((a | b | c | d) < 0) break;
      uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
      char buf[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
      out.Append(buf, 3);
      i += 4;
    }
    if (i >= n) return;
    // Slow path: one group with skipped characters, padding or faults.
    uint32_t v = 0;
    int got = 0;
    while (i < n && got < 4) {
      int8_t x = kB64[p[i]];
      if (x == kSkip) {
        ++i;
        continue;
      }
      if (x == kBad) {
        err = B64Err(i);
        return;
      }
      if (x == kPad) break;
      v = (v << 6) | uint32_t(x);
      ++got;
      ++i;
    }
    // A full group goes back to the fast path, now aligned past the line break, so a body whose
    // lines hold whole groups comes here about once a line.
    if (got == 4) {
      char buf[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
      out.Append(buf, 3);
      continue;
    }
    if (i >= n && got == 0) return;
    if (i < n && got < 2) {
      // Padding needs two or three characters of the group before it.
      err = B64Err(i);
      return;
    }
    // Two characters need two pads and three need one. With fewer, a foreign character is an error
    // and the partial group is dropped, while the end of input is damage and the group's whole
    // bytes are still written.
    int pads = 0;
    const int need = 4 - got;
    while (i < n && pads < need) {
      int8_t x = kB64[p[i]];
      if (x == kSkip) {
        ++i;
        continue;
      }
      if (x != kPad) break;
      ++pads;
      ++i;
    }
    if (pads != need) {
      if (i < n) {
        err = B64Err(i);
        return;
      }
      // The body ends inside its last group: keep what it carries.
      damage = MissingPadding();
    }
    // The leftover low bits are shifted out: "TQ==" makes v 1232, and 1232 >> 4 is 77, "M". Three
    // characters hold 18 bits, so 2 are dropped. A lone character has only 6 bits and writes
    // nothing.
    if (got == 2) {
      out.Push(static_cast<char>(v >> 4));
    } else if (got == 3) {
      out.Push(static_cast<char>(v >> 10));
      out.Push(static_cast<char>(v >> 2));
    }
    while (i < n && kB64[p[i]] == kSkip) ++i;
    // Padding ends the data. In "TQ==TQ==" the first "M" is kept and the error names byte 4.
    if (i < n) err = B64Err(i);
    return;
  }
}

template <typename Out>
void QuotedPrintable(std::string_view in, Out& out, Error& err) {
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    // Copy a run of plain bytes at once.
    size_t run = i;
    while (run < n) {
      auto b = static_cast<unsigned char>(in[run]);
      if (b == '=' || b == ' ' || b == '\t' || (b < 0x20 && b != '\r' && b != '\n') || b == 0x7F)
        break;
      ++run;
    }
    out.Append(in.data() + i, run - i);
    i = run;
    if (i >= n) break;
    char c = in[i];
    if (c == ' ' || c == '\t') {
      // Trailing blanks before a line end are transport padding.
      size_t j = i;
      while (j < n && (in[j] == ' ' || in[j] == '\t')) ++j;
      // A CR without LF is no line end here, so blanks before it are kept.
      if (j >= n || in[j] == '\n' || (in[j] == '\r' && j + 1 < n && in[j + 1] == '\n')) {
        i = j;
      } else {
        out.Append(in.data() + i, j - i);
        i = j;
      }
      continue;
    }
    if (c == '=') {
      if (i + 2 < n + 0 && HexVal(in[i + 1]) >= 0 && HexVal(in[i + 2]) >= 0) {
        out.Push(static_cast<char>(HexVal(in[i + 1]) * 16 + HexVal(in[i + 2])));
        i += 3;
        continue;
      }
      // Soft line break: "=" then optional blanks then a line end or the end.
      size_t j = i + 1;
      while (j < n && (in[j] == ' ' || in[j] == '\t')) ++j;
      if (j >= n) {
        i = j;
        continue;
      }
      if (in[j] == '\n') {
        i = j + 1;
        continue;
      }
      if (in[j] == '\r' && j + 1 < n && in[j + 1] == '\n') {
        i = j + 2;
        continue;
      }
      // Only the "=" is consumed, so what follows goes through the normal rules.
      out.Push('=');
      ++i;
      continue;
    }
    // A control byte.
    if (!err) err = Errf("quoted-printable: invalid unescaped byte {:#04x}", static_cast<unsigned char>(c));
    out.Push(c);
    ++i;
  }
}

}  // namespace

Decoded DecodeBase64(std::string_view in) {
  Decoded out;
  out.data.reserve(in.size() / 4 * 3 + 3);
  KeepBytes keep{out.data};
  Base64(in, keep, out.err, out.damage);
  return out;
}

Decoded DecodeQuotedPrintable(std::string_view in) {
  Decoded out;
  out.data.reserve(in.size());
  KeepBytes keep{out.data};
  QuotedPrintable(in, keep, out.err);
  return out;
}

// The names that pass through are repeated in DecodeTransfer and CountTransfer, so a new one has
// to be added in all three.
bool KnownTransferEncoding(std::string_view name) {
  std::string n = AsciiLower(TrimSpace(name));
  return n.empty() || n == "7bit" || n == "8bit" || n == "binary" || n == "base64" ||
         n == "quoted-printable";
}

Decoded DecodeTransfer(std::string_view name, std::string_view body) {
  std::string n = AsciiLower(TrimSpace(name));
  if (n == "base64") return DecodeBase64(body);
  if (n == "quoted-printable") return DecodeQuotedPrintable(body);
  Decoded out;
  out.data.assign(body);
  if (!(n.empty() || n == "7bit" || n == "8bit" || n == "binary")) {
    out.err = Errf("unhandled encoding {}", Quote(TrimSpace(name)));
  }
  return out;
}

DecodedCount CountTransfer(std::string_view name, std::string_view body) {
  std::string n = AsciiLower(TrimSpace(name));
  DecodedCount out;
  CountBytes count;
  if (n == "base64") {
    Base64(body, count, out.err, out.damage);
  } else if (n == "quoted-printable") {
    QuotedPrintable(body, count, out.err);
  } else {
    count.n = static_cast<int64_t>(body.size());
    if (!(n.empty() || n == "7bit" || n == "8bit" || n == "binary")) {
      out.err = Errf("unhandled encoding {}", Quote(TrimSpace(name)));
    }
  }
  out.size = count.n;
  return out;
}

std::string PercentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() + 0 && HexVal(in[i + 1]) >= 0 && HexVal(in[i + 2]) >= 0) {
      out += static_cast<char>(HexVal(in[i + 1]) * 16 + HexVal(in[i + 2]));
      // The loop adds the third step. Decoded output is not scanned again, so "%2541" becomes
      // "%41".
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

}  // namespace orvesta::mime
