/*
 * Turns an XML document held in memory into tokens, one for each call of Next. Next looks at the
 * characters under the cursor and hands over to the method for text, tag, end tag, instruction or
 * declaration, which moves the cursor past what it read. Names of open elements sit on a stack
 * that end tags must match and that must be empty when the input ends. A failure does not put the
 * cursor back, so callers should stop at the first one.
 */
#include "logos/xml_reader.h"

#include <fmt/format.h>

#include "base/text.h"

namespace orvesta::logos {
namespace {

bool isXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Any byte of a multi-byte UTF-8 character counts as part of a name; readName checks the encoding
// once the name is complete. The parameter is unsigned because std::isalpha is undefined for most
// negative values.
bool nameStart(unsigned char c) { return std::isalpha(c) || c == '_' || c == ':' || c >= 0x80; }
bool nameChar(unsigned char c) { return nameStart(c) || std::isdigit(c) || c == '-' || c == '.'; }

// XML 1.0 Char.
bool xmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

void splitName(const std::string& name, std::string& prefix, std::string& local) {
  size_t colon = name.find(':');
  // A colon at either end makes no prefix, and only the first one splits: "s:script" gives "s" and
  // "script", "a:b:c" gives "a" and "b:c", while ":a" stays whole as the local name. Prefixes are
  // not resolved to namespaces.
  if (colon == std::string::npos || colon == 0 || colon + 1 == name.size()) {
    prefix.clear();
    local = name;
    return;
  }
  prefix = name.substr(0, colon);
  local = name.substr(colon + 1);
}

}  // namespace

xmlReader::xmlReader(std::string_view doc) : in_(doc) {
  if (in_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
}

Error xmlReader::syntax(std::string_view msg) const { return Errf("XML syntax error on line {}: {}", line_, msg); }

// Lines are counted here alone, so input that may hold a newline must be passed with this method.
// readName moves pos_ itself, which works because no name character is a newline.
void xmlReader::advance(size_t n) {
  for (size_t i = 0; i < n && pos_ < in_.size(); ++i, ++pos_) {
    if (in_[pos_] == '\n') ++line_;
  }
}

void xmlReader::skipSpace() {
  while (pos_ < in_.size() && isXMLSpace(in_[pos_])) advance(1);
}

Status xmlReader::checkChars(std::string_view s) const {
  size_t p = 0;
  while (p < s.size()) {
    bool valid = true;
    char32_t c = DecodeRune(s, p, valid);
    if (!valid) return Fail(syntax("invalid UTF-8"));
    if (!xmlChar(c)) return Fail(syntax(fmt::format("illegal character code U+{:04X}", static_cast<uint32_t>(c))));
  }
  return {};
}

Result<std::string> xmlReader::readName() {
  size_t start = pos_;
  if (pos_ >= in_.size() || !nameStart(static_cast<unsigned char>(in_[pos_]))) return Fail(syntax("expected name"));
  while (pos_ < in_.size() && nameChar(static_cast<unsigned char>(in_[pos_]))) ++pos_;
  std::string name(in_.substr(start, pos_ - start));
  if (!ValidUTF8(name)) return Fail(syntax("invalid UTF-8"));
  return name;
}

// After "&": a predefined entity or a character reference, appended.
Status xmlReader::readReference(std::string& out) {
  size_t semi = in_.find(';', pos_);
  // The highest character, "#x10FFFF", takes 8 characters, so 12 leaves room for some leading
  // zeros, while a stray & is not paired with a distant semicolon.
  if (semi == std::string_view::npos || semi - pos_ > 12) return Fail(syntax("invalid character entity"));
  std::string_view ref = in_.substr(pos_, semi - pos_);
  if (ref == "lt") out += '<';
  else if (ref == "gt") out += '>';
  else if (ref == "amp") out += '&';
  else if (ref == "apos") out += '\'';
  else if (ref == "quot") out += '"';
  else if (ref.size() >= 2 && ref[0] == '#') {
    // Only a small x marks hexadecimal: "&#X41;" is taken as decimal and fails on the X.
    bool hex = ref[1] == 'x';
    std::string_view digits = ref.substr(hex ? 2 : 1);
    if (digits.empty()) return Fail(syntax("invalid character entity &" + std::string(ref) + ";"));
    uint32_t v = 0;
    for (char c : digits) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return Fail(syntax("invalid character entity &" + std::string(ref) + ";"));
      v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      // Tested after each digit so that v cannot overflow: at most 0x10FFFF enters the next step,
      // which gives no more than 0x10FFFFF. For "#x6A", v is 6, then 6 * 16 + 10 = 106, the letter
      // j.
      if (v > 0x10FFFF) return Fail(syntax("invalid character entity &" + std::string(ref) + ";"));
    }
    if (!xmlChar(v)) return Fail(syntax("invalid character entity &" + std::string(ref) + ";"));
    AppendRune(out, v);
  } else {
    return Fail(syntax("invalid character entity &" + std::string(ref) + ";"));
  }
  advance(semi + 1 - pos_);
  return {};
}

Result<xmlToken> xmlReader::Next() {
  // The second half of a self-closing tag. This comes before the end-of-input test, since after
  // "<svg/>" the input is used up while the end token is still owed.
  if (pending_end_) {
    pending_end_ = false;
    xmlToken t;
    t.kind = xmlToken::EndElement;
    t.prefix = std::move(pending_prefix_);
    t.local = std::move(pending_local_);
    return t;
  }
  if (pos_ >= in_.size()) {
    if (!stack_.empty()) return Fail(syntax("unexpected EOF"));
    // A default token marks the end. A document with no root, or with two, gets here without an
    // error, so the caller has to judge that.
    return xmlToken{};
  }
  if (in_[pos_] != '<') return readText();
  if (startsWith("</")) return readEndTag();
  if (startsWith("<?")) return readPI();
  if (startsWith("<!")) return readMarkupDecl();
  return readTag();
}

Result<xmlToken> xmlReader::readText() {
  xmlToken t;
  t.kind = xmlToken::CharData;
  while (pos_ < in_.size() && in_[pos_] != '<') {
    char c = in_[pos_];
    if (c == '&') {
      advance(1);
      TRY(readReference(t.text));
      continue;
    }
    if (c == ']' && startsWith("]]>")) return Fail(syntax("unescaped ]]> not in CDATA section"));
    t.text += c;
    advance(1);
  }
  TRY(checkChars(t.text));
  if (stack_.empty()) {
    for (char c : t.text) {
      if (!isXMLSpace(c)) return Fail(syntax("text outside the root element"));
    }
  } else {
    seen_markup_ = true;
  }
  return t;
}

Result<xmlToken> xmlReader::readTag() {
  advance(1);  // "<"
  auto name = TRY(readName());
  seen_markup_ = true;
  xmlToken t;
  t.kind = xmlToken::StartElement;
  splitName(name, t.prefix, t.local);
  for (;;) {
    // If no space is skipped and the tag does not end here, an attribute follows directly on what
    // came before, as in a="1"b="2", and is refused below.
    size_t before = pos_;
    skipSpace();
    if (pos_ >= in_.size()) return Fail(syntax("unexpected EOF"));
    if (startsWith("/>")) {
      advance(2);
      // A self-closed element never goes on the stack; Next turns these fields into its end token
      // on the following call.
      pending_end_ = true;
      pending_prefix_ = t.prefix;
      pending_local_ = t.local;
      break;
    }
    if (in_[pos_] == '>') {
      advance(1);
      if (stack_.size() >= kMaxDepth) return Fail(syntax("elements nested too deeply"));
      stack_.push_back(name);
      break;
    }
    if (pos_ == before) return Fail(syntax("expected space before attribute"));
    auto an = TRY(readName());
    skipSpace();
    if (pos_ >= in_.size() || in_[pos_] != '=') return Fail(syntax("attribute name without = in element"));
    advance(1);
    skipSpace();
    if (pos_ >= in_.size() || (in_[pos_] != '"' && in_[pos_] != '\'')) return Fail(syntax("unquoted or missing attribute value in element"));
    char quote = in_[pos_];
    advance(1);
    xmlAttr a;
    splitName(an, a.prefix, a.local);
    for (;;) {
      if (pos_ >= in_.size()) return Fail(syntax("unexpected EOF"));
      char c = in_[pos_];
      if (c == quote) {
        advance(1);
        break;
      }
      if (c == '<') return Fail(syntax("unescaped < inside quoted string"));
      if (c == '&') {
        advance(1);
        TRY(readReference(a.value));
        continue;
      }
      a.value += c;
      advance(1);
    }
    TRY(checkChars(a.value));
    // Names are compared as written, so href and xlink:href may stand together.
    for (const auto& other : t.attrs) {
      if (other.prefix == a.prefix && other.local == a.local) return Fail(syntax("attribute " + an + " given twice"));
    }
    t.attrs.push_back(std::move(a));
  }
  return t;
}

Result<xmlToken> xmlReader::readEndTag() {
  advance(2);  // "</"
  auto name = TRY(readName());
  skipSpace();
  if (pos_ >= in_.size()) return Fail(syntax("unexpected EOF"));
  if (in_[pos_] != '>') return Fail(syntax("invalid characters between </" + name + " and >"));
  advance(1);
  if (stack_.empty()) return Fail(syntax("unexpected end element </" + name + ">"));
  if (stack_.back() != name) {
    return Fail(syntax("element <" + stack_.back() + "> closed by </" + name + ">"));
  }
  stack_.pop_back();
  xmlToken t;
  t.kind = xmlToken::EndElement;
  splitName(name, t.prefix, t.local);
  return t;
}

Result<xmlToken> xmlReader::readMarkupDecl() {
  xmlToken t;
  if (startsWith("<!--")) {
    // The first "--" must be the one that closes the comment, which is why "<!-- a -- b -->" is
    // refused.
    size_t end = in_.find("--", pos_ + 4);
    if (end == std::string_view::npos) return Fail(syntax("unexpected EOF"));
    if (end + 2 >= in_.size() || in_[end + 2] != '>') return Fail(syntax("invalid sequence \"--\" not allowed in comments"));
    seen_markup_ = true;
    t.kind = xmlToken::Comment;
    t.text = std::string(in_.substr(pos_ + 4, end - pos_ - 4));
    TRY(checkChars(t.text));
    advance(end + 3 - pos_);
    return t;
  }
  if (startsWith("<![CDATA[")) {
    if (stack_.empty()) return Fail(syntax("CDATA section outside the root element"));
    size_t end = in_.find("]]>", pos_ + 9);
    if (end == std::string_view::npos) return Fail(syntax("unexpected EOF in CDATA section"));
    // References stay undecoded in this text. seen_markup_ needs no update, because an open
    // element means readTag has already set it.
    t.kind = xmlToken::CharData;
    t.text = std::string(in_.substr(pos_ + 9, end - pos_ - 9));
    TRY(checkChars(t.text));
    advance(end + 3 - pos_);
    return t;
  }
  // Any other declaration: handed out whole (quotes and nested brackets
  // respected) so that the caller can refuse it; never interpreted.
  size_t p = pos_ + 2;
  // Counts the "<" at pos_. In <!DOCTYPE a [<!ENTITY b "c">]> the inner "<" raises it to 2, its
  // ">" lowers it to 1, and the last ">" brings it to 0 and ends the scan.
  int depth = 1;
  char quote = 0;
  for (; p < in_.size(); ++p) {
    char c = in_[p];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') quote = c;
    else if (c == '<') ++depth;
    else if (c == '>' && --depth == 0) break;
  }
  if (p >= in_.size()) return Fail(syntax("unexpected EOF"));
  seen_markup_ = true;
  t.kind = xmlToken::Directive;
  t.text = std::string(in_.substr(pos_ + 2, p - pos_ - 2));
  advance(p + 1 - pos_);
  return t;
}

Result<xmlToken> xmlReader::readPI() {
  // Taken before this instruction sets seen_markup_ itself, or no declaration could count as the
  // first markup.
  bool first = !seen_markup_;
  advance(2);  // "<?"
  auto target = TRY(readName());
  size_t end = in_.find("?>", pos_);
  if (end == std::string_view::npos) return Fail(syntax("unexpected EOF"));
  xmlToken t;
  t.kind = xmlToken::ProcInst;
  t.local = target;
  t.text = std::string(TrimSpace(in_.substr(pos_, end - pos_)));
  if (end > pos_ && !isXMLSpace(in_[pos_])) return Fail(syntax("expected space after the instruction target"));
  advance(end + 2 - pos_);
  TRY(checkChars(t.text));
  seen_markup_ = true;
  if (AsciiLower(target) == "xml") {
    if (target != "xml" || !first) return Fail(syntax("XML declaration not at the start of the document"));
    // Only UTF-8 (or its ASCII subset) is read.
    size_t enc = t.text.find("encoding");
    // A declaration that names no encoding is accepted. Otherwise the value lies between the next
    // quote and its match, so encoding='ISO-8859-1' yields "iso-8859-1" and is refused.
    if (enc != std::string::npos) {
      size_t q = t.text.find_first_of("\"'", enc);
      if (q == std::string::npos) return Fail(syntax("malformed XML declaration"));
      size_t q2 = t.text.find(t.text[q], q + 1);
      if (q2 == std::string::npos) return Fail(syntax("malformed XML declaration"));
      std::string name = AsciiLower(std::string_view(t.text).substr(q + 1, q2 - q - 1));
      if (name != "utf-8" && name != "utf8" && name != "us-ascii") {
        return Fail(syntax("encoding " + Quote(t.text.substr(q + 1, q2 - q - 1)) + " declared; only UTF-8 is read"));
      }
    }
  }
  return t;
}

}  // namespace orvesta::logos
