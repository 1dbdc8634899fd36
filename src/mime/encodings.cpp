#include "mime/encodings.h"

#include <array>

#include <fmt/format.h>

#include "base/text.h"

namespace orvesta::mime {

namespace {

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

}  // namespace

Decoded DecodeBase64(std::string_view in) {
  Decoded out;
  out.data.reserve(in.size() / 4 * 3 + 3);
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  size_t i = 0;
  // Fast path: four alphabet characters at a time.
  while (true) {
    while (i + 4 <= n) {
      int8_t a = kB64[p[i]], b = kB64[p[i + 1]], c = kB64[p[i + 2]], d = kB64[p[i + 3]];
      if ((a | b | c | d) < 0) break;
      uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
      char buf[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
      out.data.append(buf, 3);
      i += 4;
    }
    if (i >= n) return out;
    // Slow path: one group with skipped characters, padding or faults.
    uint32_t v = 0;
    int got = 0;
    size_t groupStart = i;
    while (i < n && got < 4) {
      int8_t x = kB64[p[i]];
      if (x == kSkip) {
        ++i;
        continue;
      }
      if (x == kBad) {
        out.err = B64Err(i);
        return out;
      }
      if (x == kPad) break;
      v = (v << 6) | uint32_t(x);
      ++got;
      ++i;
    }
    if (got == 4) {
      char buf[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
      out.data.append(buf, 3);
      continue;
    }
    if (i >= n) {
      if (got == 0) return out;
      out.err = B64Err(groupStart);
      return out;
    }
    // Padding: needs 2 or 3 characters before it and completes the group.
    if (got < 2) {
      out.err = B64Err(i);
      return out;
    }
    int pads = 0;
    int need = 4 - got;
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
      out.err = B64Err(i < n ? i : groupStart);
      return out;
    }
    if (got == 2) {
      out.data += static_cast<char>(v >> 4);
    } else {
      out.data += static_cast<char>(v >> 10);
      out.data += static_cast<char>(v >> 2);
    }
    while (i < n && kB64[p[i]] == kSkip) ++i;
    if (i < n) out.err = B64Err(i);
    return out;
  }
}

Decoded DecodeQuotedPrintable(std::string_view in) {
  Decoded out;
  out.data.reserve(in.size());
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
    out.data.append(in.data() + i, run - i);
    i = run;
    if (i >= n) break;
    char c = in[i];
    if (c == ' ' || c == '\t') {
      // Trailing blanks before a line end are transport padding.
      size_t j = i;
      while (j < n && (in[j] == ' ' || in[j] == '\t')) ++j;
      if (j >= n || in[j] == '\n' || (in[j] == '\r' && j + 1 < n && in[j + 1] == '\n')) {
        i = j;
      } else {
        out.data.append(in.data() + i, j - i);
        i = j;
      }
      continue;
    }
    if (c == '=') {
      if (i + 2 < n + 0 && HexVal(in[i + 1]) >= 0 && HexVal(in[i + 2]) >= 0) {
        out.data += static_cast<char>(HexVal(in[i + 1]) * 16 + HexVal(in[i + 2]));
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
      out.data += '=';
      ++i;
      continue;
    }
    // A control byte.
    if (!out.err) out.err = Errf("quoted-printable: invalid unescaped byte {:#04x}", static_cast<unsigned char>(c));
    out.data += c;
    ++i;
  }
  return out;
}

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

std::string PercentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() + 0 && HexVal(in[i + 1]) >= 0 && HexVal(in[i + 2]) >= 0) {
      out += static_cast<char>(HexVal(in[i + 1]) * 16 + HexVal(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

}  // namespace orvesta::mime
