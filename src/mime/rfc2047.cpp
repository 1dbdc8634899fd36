/*
 * Converts header text from encoded words to UTF-8 and back. Decoding looks for "=?", has
 * WordReader check and decode one word at a time, and gathers the bytes of adjoining words in one
 * charset so that they are converted as a unit. Malformed words are copied as text, while an
 * unknown charset fails the call; the wrappers for display turn that failure into the raw text.
 * Encoding cuts UTF-8 at character boundaries and starts a new word whenever the next character
 * would pass the length limit.
 */
#include "mime/rfc2047.h"

#include <algorithm>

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

// CR and LF count too, so a folded line between two encoded words is still blank.
bool IsWSP(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The charset is a view into the scanned text and must not outlive it. Read fills the fields only
// when it succeeds.
struct Word {
  std::string_view charset;  // without an RFC 2231 language suffix
  std::string bytes;         // decoded, still in the charset
  size_t end = 0;            // position after "?="
};

// Bounds the search for the "?" after the charset, so a text full of "=?" cannot make each attempt
// scan to the end. A language suffix counts toward it.
constexpr size_t kMaxCharsetLen = 64;

// Finds encoded words in one text. The searches for the closing "?=" and
// for white space only move forward, so scanning a text costs time in
// proportion to its length however many "=?" it holds.
class WordReader {
 public:
  explicit WordReader(std::string_view s) : s_(s) {}

  // Reads the encoded word starting at `pos` ("=?" there). False when the
  // text there is not a well-formed encoded word.
  bool Read(size_t pos, Word& w) {
    size_t cs = pos + 2;
    // The extra one leaves room for the "?" itself after a charset of exactly 64 characters.
    size_t limit = std::min(s_.size(), cs + kMaxCharsetLen + 1);
    size_t q1 = cs;
    while (q1 < limit && s_[q1] != '?') {
      // Stopping at "=" lets "=?=?utf-8?..." fail at the outer start; the caller then retries two
      // bytes on and finds the inner word.
      if (IsWSP(s_[q1]) || s_[q1] == '=') return false;
      ++q1;
    }
    if (q1 >= limit || q1 == cs) return false;
    std::string_view charset = s_.substr(cs, q1 - cs);
    // One encoding letter and a "?" must follow; the size test comes first because it keeps both
    // reads in range.
    if (q1 + 3 > s_.size() || s_[q1 + 2] != '?') return false;
    char enc = s_[q1 + 1];
    size_t textStart = q1 + 3;
    // The search starts after the "?" that ends the encoding letter. In "=?utf-8?q?=41?=" that "?"
    // and the "=" of "=41" would otherwise look like the closing mark.
    size_t close = NextClose(textStart);
    if (close == std::string_view::npos) return false;
    // White space inside the text makes the word malformed. With none left NextSpace gives the
    // size, which is past `close`.
    if (NextSpace(textStart) < close) return false;
    std::string_view text = s_.substr(textStart, close - textStart);
    // "utf-8*en" becomes "utf-8"; a charset that is nothing but a suffix is rejected below.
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
          // Two digits must follow the "=", so an escape cut short at the end, as in "=4", rejects
          // the word.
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

 private:
  // The first "?=" at or after `from`.
  size_t NextClose(size_t from) {
    // An earlier search that began at or before `from` and found nothing answers this one too.
    if (close_ == std::string_view::npos && closeFrom_ <= from) return close_;
    // The last hit still holds if it is not behind `from`: after a search from 10 found 50, a call
    // from 30 reuses it and a call from 60 searches again.
    if (close_ != std::string_view::npos && close_ >= from && closeFrom_ <= from) return close_;
    closeFrom_ = from;
    close_ = s_.find("?=", from);
    return close_;
  }
  // The first white space at or after `from` (the size when none).
  size_t NextSpace(size_t from) {
    if (spaceFrom_ <= from && space_ >= from) return space_;
    spaceFrom_ = from;
    space_ = from;
    while (space_ < s_.size() && !IsWSP(s_[space_])) ++space_;
    return space_;
  }

  std::string_view s_;
  // The start values of npos make the first call of each search run, since no position reaches
  // them.
  size_t close_ = 0, closeFrom_ = std::string_view::npos;
  size_t space_ = 0, spaceFrom_ = std::string_view::npos;
};

}  // namespace

bool IsEncodedWord(std::string_view text) {
  // Eight is the shortest form: "=?", one charset character, "?", the letter, "?", no text and
  // "?=".
  if (text.size() < 8 || text.substr(0, 2) != "=?") return false;
  Word w;
  WordReader r(text);
  return r.Read(0, w) && w.end == text.size();
}

Result<std::string> DecodeHeaderText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Bytes of adjacent words in one charset, converted together.
  std::string pending;
  // Lower-cased; empty means that no word is waiting to be converted.
  std::string pendingCharset;
  // Must run before plain text is added to `out`, or that text would overtake the words before it.
  auto flush = [&]() -> Status {
    if (pendingCharset.empty()) return {};
    auto conv = CharsetToUTF8(pendingCharset, pending);
    if (!conv) return Fail(Prefix("unknown charset", conv.error()));
    out += *conv;
    pending.clear();
    pendingCharset.clear();
    return {};
  };
  WordReader reader(s);
  size_t i = 0;
  bool prevWord = false;
  while (i < s.size()) {
    size_t at = s.find("=?", i);
    if (at == std::string_view::npos) {
      TRY(flush());
      out.append(s.substr(i));
      break;
    }
    Word w;
    if (!reader.Read(at, w)) {
      TRY(flush());
      // Copies through the "=?" and resumes right after it, so a proper word that begins inside
      // the broken one is still found.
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
    // Two adjoining words with "=C3" and "=A9" in utf-8 are not flushed between them and together
    // give one "é". A change of charset or text in between ends the run.
    if (!joins || AsciiLower(w.charset) != pendingCharset) {
      TRY(flush());
    }
    if (!joins) out.append(between);
    // Checked here, before the name is lower-cased, so the error quotes the charset as the header
    // wrote it.
    if (!KnownCharset(w.charset)) {
      return Fail(Errf("unknown charset: unhandled charset {}", Quote(w.charset)));
    }
    pendingCharset = AsciiLower(w.charset);
    pending += w.bytes;
    i = w.end;
    prevWord = true;
  }
  // Converts the run that is still waiting when the text ends with an encoded word.
  TRY(flush());
  return out;
}

std::string DecodeWordsOrRaw(std::string_view text) {
  if (text.find("=?") == std::string_view::npos) return std::string(text);
  auto r = DecodeHeaderText(text);
  // One unknown charset therefore leaves the whole text raw, including words that could be
  // decoded.
  if (!r) return std::string(text);
  return std::move(*r);
}

std::string DecodeDisplayText(std::string_view text) { return LimitClinging(DecodeWordsOrRaw(text)); }

bool NeedsEncoding(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    // CR, LF and DEL count as needing encoding, as does every byte of a non-ASCII character.
    if ((b < 0x20 && b != '\t') || b >= 0x7F) return true;
  }
  return false;
}

namespace {

constexpr size_t kMaxWordLen = 75;
constexpr std::string_view kQPrefix = "=?utf-8?q?";
constexpr std::string_view kBPrefix = "=?utf-8?b?";

// Length of the UTF-8 sequence starting with `b` (1 for stray bytes).
size_t RuneLen(unsigned char b) {
  if (b >= 0xF0 && b <= 0xF4) return 4;
  // Bytes from 0xF5 up also arrive here and count as single stray bytes.
  if (b >= 0xE0) return b <= 0xEF ? 3 : 1;
  if (b >= 0xC2) return 2;
  return 1;
}

void AppendQ(std::string& out, std::string_view rune) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : rune) {
    auto b = static_cast<unsigned char>(c);
    if (b == ' ') {
      out += '_';
    } else if (b > 0x20 && b < 0x7F && b != '=' && b != '?' && b != '_') {
      out += c;
    } else {
      out += '=';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
}

// The length AppendQ would write. Both must use the same test for plain characters, or words could
// pass the limit.
size_t QLen(std::string_view rune) {
  size_t n = 0;
  for (char c : rune) {
    auto b = static_cast<unsigned char>(c);
    n += (b == ' ' || (b > 0x20 && b < 0x7F && b != '=' && b != '?' && b != '_')) ? 1 : 3;
  }
  return n;
}

}  // namespace

std::string EncodeWords(std::string_view s, char encoding, size_t first) {
  const bool b64 = encoding == 'B' || encoding == 'b';
  const std::string_view prefix = b64 ? kBPrefix : kQPrefix;
  // The prefix takes 10 characters and "?=" two, which leaves 63 for the content.
  const size_t wordMax = kMaxWordLen - prefix.size() - 2;
  // The comparison comes before the subtraction because size_t would wrap around. A `first` of 12
  // or less gives 0, and the first word then holds a single character.
  const size_t firstMax = std::min(first, kMaxWordLen) > prefix.size() + 2
                              ? std::min(first, kMaxWordLen) - prefix.size() - 2
                              : 0;
  std::string out;
  std::string chunk;  // raw bytes (B) or encoded text (Q) of the current word
  size_t chunkBytes = 0;
  size_t maxContent = firstMax;
  auto flush = [&] {
    // The cap from `first` applies to the first word alone; later ones get the full length.
    maxContent = wordMax;
    if (!out.empty()) out += ' ';
    out += prefix;
    out += b64 ? Base64Encode(chunk) : chunk;
    out += "?=";
    chunk.clear();
    chunkBytes = 0;
  };
  size_t i = 0;
  while (i < s.size()) {
    // A sequence cut off by the end of the text is taken as far as it goes.
    size_t n = std::min(RuneLen(static_cast<unsigned char>(s[i])), s.size() - i);
    std::string_view rune = s.substr(i, n);
    if (b64) {
      // Base64 writes 4 characters for every 3 bytes begun: 45 bytes give 60 and fit into 63, 46
      // give 64 and start a new word. The test for an empty chunk keeps a character wider than the
      // limit from flushing empty words.
      if ((chunkBytes + n + 2) / 3 * 4 > maxContent && chunkBytes > 0) flush();
      chunk.append(rune);
      chunkBytes += n;
    } else {
      if (chunk.size() + QLen(rune) > maxContent && !chunk.empty()) flush();
      AppendQ(chunk, rune);
    }
    i += n;
  }
  if (!chunk.empty() || out.empty()) flush();
  return out;
}

}  // namespace orvesta::mime
