#include "mime/rfc2047.h"

#include "base/text.h"
#include "mime/charset.h"
#include "mime/encodings.h"

namespace orvesta::mime {

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsWSP(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct Word {
  std::string_view charset;  // without an RFC 2231 language suffix
  std::string bytes;         // decoded, still in the charset
  size_t end = 0;            // position after "?="
};

// Reads the encoded word starting at `pos` ("=?" there). False when the
// text there is not a well-formed encoded word.
bool ReadWord(std::string_view s, size_t pos, Word& w) {
  size_t cs = pos + 2;
  size_t q1 = s.find('?', cs);
  if (q1 == std::string_view::npos || q1 == cs) return false;
  std::string_view charset = s.substr(cs, q1 - cs);
  for (char c : charset) {
    if (IsWSP(c) || c == '=') return false;
  }
  if (q1 + 3 > s.size() || s[q1 + 2] != '?') return false;
  char enc = s[q1 + 1];
  size_t textStart = q1 + 3;
  size_t close = s.find("?=", textStart);
  if (close == std::string_view::npos) return false;
  std::string_view text = s.substr(textStart, close - textStart);
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return false;
  }
  if (auto star = charset.find('*'); star != std::string_view::npos) charset = charset.substr(0, star);
  if (charset.empty()) return false;
  std::string out;
  if (enc == 'B' || enc == 'b') {
    Decoded d = DecodeBase64(text);
    if (d.err) return false;
    out = std::move(d.data);
  } else if (enc == 'Q' || enc == 'q') {
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c == '_') {
        out += ' ';
      } else if (c == '=') {
        if (i + 2 >= text.size()) return false;
        int h = HexVal(text[i + 1]), l = HexVal(text[i + 2]);
        if (h < 0 || l < 0) return false;
        out += static_cast<char>(h * 16 + l);
        i += 2;
      } else {
        out += c;
      }
    }
  } else {
    return false;
  }
  w.charset = charset;
  w.bytes = std::move(out);
  w.end = close + 2;
  return true;
}

}  // namespace

bool IsEncodedWord(std::string_view text) {
  if (text.size() < 8 || text.substr(0, 2) != "=?") return false;
  Word w;
  return ReadWord(text, 0, w) && w.end == text.size();
}

Result<std::string> DecodeHeaderText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Bytes of adjacent words in one charset, converted together.
  std::string pending;
  std::string pendingCharset;
  auto flush = [&]() -> Status {
    if (pendingCharset.empty()) return {};
    auto conv = CharsetToUTF8(pendingCharset, pending);
    if (!conv) return Fail(Prefix("unknown charset", conv.error()));
    out += *conv;
    pending.clear();
    pendingCharset.clear();
    return {};
  };
  size_t i = 0;
  bool prevWord = false;
  while (i < s.size()) {
    size_t at = s.find("=?", i);
    if (at == std::string_view::npos) {
      if (auto st = flush(); !st) return Fail(st.error());
      out.append(s.substr(i));
      break;
    }
    Word w;
    if (!ReadWord(s, at, w)) {
      if (auto st = flush(); !st) return Fail(st.error());
      out.append(s.substr(i, at + 2 - i));
      i = at + 2;
      prevWord = false;
      continue;
    }
    std::string_view between = s.substr(i, at - i);
    bool blank = true;
    for (char c : between) {
      if (!IsWSP(c)) {
        blank = false;
        break;
      }
    }
    bool joins = prevWord && blank;
    if (!joins || AsciiLower(w.charset) != pendingCharset) {
      if (auto st = flush(); !st) return Fail(st.error());
    }
    if (!joins) out.append(between);
    if (!KnownCharset(w.charset)) {
      return Fail(Errf("unknown charset: unhandled charset {}", Quote(w.charset)));
    }
    pendingCharset = AsciiLower(w.charset);
    pending += w.bytes;
    i = w.end;
    prevWord = true;
  }
  if (auto st = flush(); !st) return Fail(st.error());
  return out;
}

std::string DecodeWordsOrRaw(std::string_view text) {
  if (text.find("=?") == std::string_view::npos) return std::string(text);
  auto r = DecodeHeaderText(text);
  if (!r) return std::string(text);
  return std::move(*r);
}

}  // namespace orvesta::mime
