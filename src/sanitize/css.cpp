#include "sanitize/css.h"

#include <re2/re2.h>

#include <array>
#include <unordered_map>
#include <cctype>

#include "base/text.h"
#include "sanitize/tokenizer.h"

namespace orvesta::sanitize {
namespace {

struct CSSPatterns {
  RE2 comment{R"((?s)/\*.*?\*/)"};
  RE2 selector{R"(^[\pL\pN\s.#:>+~*,\-\[\]()%_]+$)"};
  RE2 condition{R"(^[\pL\pN\s():,.\-]+$)"};
  RE2 important{R"((?i)\s*!\s*important\s*$)"};
  RE2 safe{R"(^[\pL\pN\s.,%#()\-'/!"]+$)"};
  RE2 remote{R"((?i)^https?://[^\s"'()<>\\]+$)"};
  RE2 url_func{R"((?i)url\(\s*(['"]?)([^'"()\s]*)\s*(['"]?)\s*\))"};
  RE2 font_name{R"(^('[a-z \-]+'|[a-z \-]+)$)"};
};

const CSSPatterns& P() {
  static const CSSPatterns p;
  return p;
}

constexpr std::array<std::string_view, 27> kLengthProps = {
    "font-size", "line-height", "letter-spacing", "width", "height", "max-width",
    "min-width", "max-height", "min-height", "margin", "margin-top", "margin-right",
    "margin-bottom", "margin-left", "padding", "padding-top", "padding-right",
    "padding-bottom", "padding-left", "border-width", "border-radius",
    "border-top-left-radius", "border-top-right-radius", "border-bottom-left-radius",
    "border-bottom-right-radius", "border-spacing", "text-indent"};

constexpr std::array<std::string_view, 24> kSafeProps = {
    "font-weight", "font-style", "text-align", "text-decoration", "vertical-align",
    "white-space", "display", "float", "clear", "border-style", "border-collapse",
    "table-layout", "list-style-type", "text-transform", "overflow-wrap", "word-break",
    "border", "border-top", "border-right", "border-bottom", "border-left",
    "background-size", "background-position", "background-repeat"};

bool IsCSSSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool IsASCIIDigit(char c) { return c >= '0' && c <= '9'; }
bool IsASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsASCIIHex(char c) {
  return IsASCIIDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool Contains(std::string_view s, std::string_view what) {
  return s.find(what) != std::string_view::npos;
}

// Replaces every url(...) of `v`: by `good` when `accept` holds for the
// match, else by `bad`.
template <class Accept>
std::string ReplaceURLFuncs(std::string_view v, Accept accept, std::string_view good,
                            std::string_view bad) {
  std::string out;
  re2::StringPiece input(v.data(), v.size());
  re2::StringPiece m[4];
  size_t pos = 0;
  while (pos <= v.size() &&
         P().url_func.Match(input, pos, v.size(), RE2::UNANCHORED, m, 4)) {
    size_t start = m[0].data() - v.data();
    out.append(v.substr(pos, start - pos));
    out.append(accept(m) ? good : bad);
    pos = start + m[0].size();
    if (m[0].empty()) {  // cannot happen ("url(" is required), but never loop
      if (pos < v.size()) out.push_back(v[pos]);
      pos++;
    }
  }
  if (pos < v.size()) out.append(v.substr(pos));
  return out;
}

}  // namespace

// The colour pattern written out by hand (it runs for most declarations):
// (?i)^(#[0-9a-f]{3,8}|[a-z]{3,20}|rgba?\([0-9,.\s%]+\))$
bool MatchesColorPattern(std::string_view v) {
  if (v.empty()) return false;
  if (v[0] == '#') {
    if (v.size() < 4 || v.size() > 9) return false;
    for (char c : v.substr(1)) {
      if (!IsASCIIHex(c)) return false;
    }
    return true;
  }
  bool letters = v.size() >= 3 && v.size() <= 20;
  for (char c : v) letters = letters && IsASCIILetter(c);
  if (letters) return true;
  size_t open = v.find('(');
  if (open == std::string_view::npos) return false;
  std::string name = AsciiLower(v.substr(0, open));
  if (name != "rgb" && name != "rgba") return false;
  std::string_view args = v.substr(open + 1);
  if (args.size() < 2 || args.back() != ')') return false;
  args.remove_suffix(1);
  for (char c : args) {
    if (!(IsASCIIDigit(c) || c == ',' || c == '.' || c == '%' || IsCSSSpace(c))) return false;
  }
  return true;
}

// The length pattern written out by hand:
// ^-?[0-9]*\.?[0-9]+(px|pt|em|rem|%|ex|cm|mm|in)?$
bool MatchesLengthPattern(std::string_view v) {
  size_t i = 0;
  if (i < v.size() && v[i] == '-') i++;
  size_t int_start = i;
  while (i < v.size() && IsASCIIDigit(v[i])) i++;
  size_t int_digits = i - int_start;
  if (i < v.size() && v[i] == '.') {
    i++;
    size_t frac_start = i;
    while (i < v.size() && IsASCIIDigit(v[i])) i++;
    if (i == frac_start) return false;
  } else if (int_digits == 0) {
    return false;
  }
  std::string_view unit = v.substr(i);
  return unit.empty() || unit == "px" || unit == "pt" || unit == "em" || unit == "rem" ||
         unit == "%" || unit == "ex" || unit == "cm" || unit == "mm" || unit == "in";
}

bool ContainsFold(std::string_view s, std::string_view lower) {
  if (lower.empty()) return true;
  char first = lower[0];
  char first_upper = first >= 'a' && first <= 'z' ? static_cast<char>(first - 32) : first;
  for (size_t i = 0; i + lower.size() <= s.size(); i++) {
    if (s[i] != first && s[i] != first_upper) continue;
    size_t j = 1;
    for (; j < lower.size(); j++) {
      char c = s[i + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != lower[j]) break;
    }
    if (j == lower.size()) return true;
  }
  return false;
}

PropCheck cssPropCheck(std::string_view name) {
  static const std::unordered_map<std::string_view, PropCheck> table = [] {
    std::unordered_map<std::string_view, PropCheck> t;
    for (auto p : {"color", "background-color", "border-color"}) t[p] = PropCheck::kColor;
    t["font-family"] = PropCheck::kFontFamily;
    for (auto p : kLengthProps) t[p] = PropCheck::kLength;
    for (auto p : kSafeProps) t[p] = PropCheck::kSafe;
    return t;
  }();
  auto it = table.find(name);
  return it == table.end() ? PropCheck::kNone : it->second;
}

bool cssSafeValue(std::string_view v) {
  if (v.empty() || !RE2::FullMatch(v, P().safe)) return false;
  std::string l = ToLower(v);
  return !Contains(l, "url(") && !Contains(l, "expression(");
}

bool cssColorValue(std::string_view v) {
  std::string_view t = TrimSpace(v);
  return MatchesColorPattern(t) || t == "transparent" || t == "inherit";
}

bool cssLengthValue(std::string_view v) {
  bool any = false;
  size_t pos = 0;
  while (pos < v.size()) {
    // Words are separated by runs of Unicode white space.
    size_t start = pos;
    char32_t c = DecodeRune(v, pos);
    if (IsSpace(c)) continue;
    size_t end = pos;
    while (end < v.size()) {
      size_t next = end;
      if (IsSpace(DecodeRune(v, next))) break;
      end = next;
    }
    std::string_view w = v.substr(start, end - start);
    pos = end;
    any = true;
    if (w == "auto" || w == "inherit" || w == "normal") continue;
    if (!MatchesLengthPattern(w)) return false;
  }
  return any;
}

bool remoteBackground(std::string_view v) {
  if (Contains(ToLower(v), "expression(")) return false;
  if (v.find_first_of("<>\\;{}") != std::string_view::npos) return false;
  std::string replaced = ReplaceURLFuncs(
      v,
      [](const re2::StringPiece* m) {
        return m[1] == m[3] && RE2::FullMatch(m[2], P().remote);
      },
      "", "url(");
  return !Contains(ToLower(replaced), "url(");
}

bool cssRemoteValue(std::string_view v) {
  if (!remoteBackground(v)) return false;
  std::string replaced = ReplaceURLFuncs(
      v, [](const re2::StringPiece*) { return true; }, "x", "x");
  return cssSafeValue(replaced);
}

bool attrFontFamily(std::string_view lowered) {
  size_t start = 0;
  while (true) {
    size_t comma = lowered.find(',', start);
    std::string_view name = TrimSpace(lowered.substr(start, comma == std::string_view::npos
                                                               ? std::string_view::npos
                                                               : comma - start));
    if (!RE2::FullMatch(name, P().font_name)) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

std::vector<std::string> extractStyles(std::string_view html) {
  std::vector<std::string> out;
  if (!ContainsFold(html, "<style")) return out;
  Tokenizer tz(html);
  Token tok;
  bool in_style = false;
  bool usable = false;
  std::string collected;
  auto finish = [&]() {
    if (in_style && usable && !TrimSpace(collected).empty()) out.push_back(collected);
    in_style = false;
    collected.clear();
  };
  while (tz.Next(tok)) {
    if (tok.type == TokenType::kStartTag && tok.data == "style") {
      finish();
      in_style = true;
      usable = true;
      if (const Attribute* type = tok.Attr("type"); type != nullptr && !type->value.empty()) {
        usable = AsciiLower(TrimSpace(type->value)) == "text/css";
      }
    } else if (in_style && tok.type == TokenType::kText) {
      collected += tok.data;
    } else if (in_style && tok.type == TokenType::kEndTag && tok.data == "style") {
      finish();
    }
  }
  finish();
  return out;
}

std::string styleBlock(std::string_view html, bool allow_remote) {
  std::string css;
  for (const auto& sheet : extractStyles(html)) css += SanitizeCSS(sheet, allow_remote);
  if (css.empty()) return css;
  return "<style>" + css + "</style>";
}

std::string SanitizeCSS(std::string_view css, bool allow_remote) {
  std::string text(css);
  RE2::GlobalReplace(&text, P().comment, "");
  return sanitizeRules(text, 0, allow_remote);
}

std::optional<BraceBlock> braceBlock(std::string_view s, size_t open) {
  int depth = 0;
  for (size_t i = open; i < s.size(); i++) {
    if (s[i] == '{') {
      depth++;
    } else if (s[i] == '}') {
      depth--;
      if (depth == 0) return BraceBlock{s.substr(open + 1, i - open - 1), i + 1};
    }
  }
  return std::nullopt;
}

std::string sanitizeRules(std::string_view s, int depth, bool allow_remote) {
  std::string out;
  if (depth > 4) return out;
  while (true) {
    size_t skip = 0;
    while (skip < s.size() &&
           (s[skip] == ' ' || s[skip] == '\t' || s[skip] == '\r' || s[skip] == '\n' || s[skip] == ';')) {
      skip++;
    }
    s.remove_prefix(skip);
    if (s.empty()) return out;

    if (s[0] == '@') {
      size_t stop = s.find_first_of(";{");
      if (stop == std::string_view::npos) return out;
      if (s[stop] == ';') {  // a statement at-rule: @import, @charset, ...
        s.remove_prefix(stop + 1);
        continue;
      }
      std::string_view prelude = TrimSpace(s.substr(1, stop - 1));
      auto block = braceBlock(s, stop);
      if (!block) return out;
      s.remove_prefix(block->end);
      size_t space = prelude.find(' ');
      std::string name = AsciiLower(TrimSpace(prelude.substr(0, space)));
      std::string_view cond =
          space == std::string_view::npos ? std::string_view() : TrimSpace(prelude.substr(space + 1));
      if ((name != "media" && name != "supports") || cond.empty() ||
          !RE2::FullMatch(cond, P().condition)) {
        continue;
      }
      std::string inner = sanitizeRules(block->content, depth + 1, allow_remote);
      if (!inner.empty()) {
        out += "@";
        out += name;
        out += " ";
        out.append(cond);
        out += "{";
        out += inner;
        out += "}";
      }
      continue;
    }

    size_t brace = s.find('{');
    if (brace == std::string_view::npos) return out;
    std::string selector;
    bool in_space = false;
    for (char c : s.substr(0, brace)) {
      if (IsCSSSpace(c) || c == '\v') {
        in_space = true;
        continue;
      }
      if (in_space && !selector.empty()) selector.push_back(' ');
      in_space = false;
      selector.push_back(c);
    }
    auto block = braceBlock(s, brace);
    if (!block) return out;
    s.remove_prefix(block->end);
    if (selector.empty() || !RE2::FullMatch(selector, P().selector)) continue;
    std::string decls = sanitizeDecls(block->content, allow_remote);
    if (!decls.empty()) {
      out += selector;
      out += "{";
      out += decls;
      out += "}";
    }
  }
}

std::vector<std::string_view> splitDecls(std::string_view block) {
  std::vector<std::string_view> out;
  size_t start = 0;
  int parens = 0;
  char quote = 0;
  for (size_t i = 0; i < block.size(); i++) {
    char c = block[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(') {
      parens++;
    } else if (c == ')') {
      if (parens > 0) parens--;
    } else if (c == ';' && parens == 0) {
      out.push_back(block.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(block.substr(start));
  return out;
}

std::string sanitizeDecls(std::string_view block, bool allow_remote) {
  std::string out;
  for (std::string_view decl : splitDecls(block)) {
    size_t colon = decl.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = AsciiLower(TrimSpace(decl.substr(0, colon)));
    std::string_view value = TrimSpace(decl.substr(colon + 1));
    bool important = false;
    re2::StringPiece m;
    if (P().important.Match(value, 0, value.size(), RE2::UNANCHORED, &m, 1)) {
      important = true;
      value = TrimSpace(value.substr(0, m.data() - value.data()));
    }
    PropCheck check = cssPropCheck(name);
    bool keep = false;
    if (check != PropCheck::kNone) {
      if (cssSafeValue(value)) {
        switch (check) {
          case PropCheck::kColor: keep = cssColorValue(value); break;
          case PropCheck::kLength: keep = cssLengthValue(value); break;
          case PropCheck::kFontFamily:
          case PropCheck::kSafe: keep = true; break;
          case PropCheck::kNone: break;
        }
      }
    } else if (allow_remote && (name == "background" || name == "background-image")) {
      keep = cssRemoteValue(value);
    }
    if (!keep) continue;
    out += name;
    out += ":";
    out.append(value);
    if (important) out += " !important";
    out += ";";
  }
  return out;
}

std::string ResolveCSSEscapes(std::string_view v) {
  if (v.find('\\') == std::string_view::npos) return std::string(v);
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i] != '\\') {
      out.push_back(v[i]);
      continue;
    }
    size_t j = i + 1;
    uint32_t cp = 0;
    int n = 0;
    while (j < v.size() && n < 6 && std::isxdigit(static_cast<unsigned char>(v[j]))) {
      char c = v[j];
      cp = cp * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
      j++;
      n++;
    }
    if (n == 0) {
      out.push_back('\\');
      continue;
    }
    if (j < v.size() && v[j] == '\r' && j + 1 < v.size() && v[j + 1] == '\n') {
      j += 2;
    } else if (j < v.size() && IsCSSSpace(v[j])) {
      j++;
    }
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
    AppendRune(out, cp);
    i = j - 1;
  }
  return out;
}

std::optional<std::vector<Declaration>> ParseDeclarations(std::string_view text) {
  std::vector<Declaration> out;
  std::string current;  // the declaration being read, comments replaced
  int parens = 0;
  size_t i = 0;
  auto finish = [&]() -> bool {
    std::string_view d = TrimSpace(current);
    if (d.empty()) {
      current.clear();
      return true;
    }
    size_t colon = d.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = TrimSpace(d.substr(0, colon));
    if (name.empty()) return false;
    for (unsigned char c : name) {
      bool ident = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '_' || c >= 0x80;
      if (!ident) return false;
    }
    Declaration decl;
    decl.property.assign(name);
    std::string_view value = TrimSpace(d.substr(colon + 1));
    re2::StringPiece m;
    if (P().important.Match(value, 0, value.size(), RE2::UNANCHORED, &m, 1)) {
      decl.important = true;
      value = TrimSpace(value.substr(0, m.data() - value.data()));
    }
    decl.value.assign(value);
    out.push_back(std::move(decl));
    current.clear();
    return true;
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) return std::nullopt;
      current.push_back(' ');
      i = end + 2;
      continue;
    }
    if (c == '"' || c == '\'') {
      size_t j = i + 1;
      while (j < text.size() && text[j] != c) {
        if (text[j] == '\n' || text[j] == '\r' || text[j] == '\f') return std::nullopt;
        if (text[j] == '\\') j++;
        j++;
      }
      if (j >= text.size()) return std::nullopt;
      current.append(text.substr(i, j + 1 - i));
      i = j + 1;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= text.size()) return std::nullopt;
      current.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    if (c == '{' || c == '}') return std::nullopt;
    if (c == '(') parens++;
    if (c == ')') {
      if (parens == 0) return std::nullopt;
      parens--;
    }
    if (c == ';' && parens == 0) {
      if (!finish()) return std::nullopt;
      i++;
      continue;
    }
    current.push_back(c);
    i++;
  }
  if (parens != 0) return std::nullopt;
  if (!finish()) return std::nullopt;
  return out;
}

}  // namespace orvesta::sanitize
