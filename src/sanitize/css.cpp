/*
 * Rewrites CSS so that only allowed rules, properties and values remain. styleBlock gathers the
 * style elements of a document and passes each sheet to SanitizeCSS; sanitizeRules checks
 * conditions and selectors, recursing into at-rule blocks, and sanitizeDecls checks the
 * declarations. Values are judged as ForEachDeclaration writes them back from tokens, not as they
 * stood in the source. What fails a check is left out, not repaired. remote_left is one budget of
 * remote addresses, counted down along the whole chain.
 */
#include "sanitize/css.h"

#include <re2/re2.h>

#include <array>
#include <functional>
#include <unordered_map>

#include "base/text.h"
#include "sanitize/css_syntax.h"
#include "sanitize/tokenizer.h"

namespace orvesta::sanitize {
namespace {

struct CSSPatterns {
  RE2 comment{R"((?s)/\*.*?\*/)"};
  RE2 selector{R"(^[\pL\pN\s.#:>+~*,\-\[\]()%_]+$)"};
  RE2 condition{R"(^[\pL\pN\s():,.\-]+$)"};
  RE2 important{R"((?i)\s*!\s*important\s*$)"};
  // Has no colon, semicolon, brace or backslash; cssRemoteValue relies on the missing colon.
  RE2 safe{R"(^[\pL\pN\s.,%#()\-'/!"]+$)"};
  RE2 remote{R"((?i)^https?://[^\s"'()<>\\]+$)"};
  // Group 1 is the opening quote, 2 the address, 3 the closing quote. RE2 has no back-references,
  // so remoteBackground compares 1 with 3 itself.
  RE2 url_func{R"((?i)url\(\s*(['"]?)([^'"()\s]*)\s*(['"]?)\s*\))"};
  RE2 font_name{R"(^('[a-z \-]+'|[a-z \-]+)$)"};
};

const CSSPatterns& P() {
  static const CSSPatterns p;
  return p;
}

// Values of these are checked word by word in cssLengthValue: "margin: 0 auto" passes, "font-size:
// large" does not.
constexpr std::array<std::string_view, 27> kLengthProps = {
    "font-size", "line-height", "letter-spacing", "width", "height", "max-width",
    "min-width", "max-height", "min-height", "margin", "margin-top", "margin-right",
    "margin-bottom", "margin-left", "padding", "padding-top", "padding-right",
    "padding-bottom", "padding-left", "border-width", "border-radius",
    "border-top-left-radius", "border-top-right-radius", "border-bottom-left-radius",
    "border-bottom-right-radius", "border-spacing", "text-indent"};

// For these, passing cssSafeValue is enough; the words themselves are not looked up.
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
    // The match points into v, so subtracting the pointers gives its offset.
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
    // The "#" plus 3 to 8 hex digits, hence 4 to 9 characters.
    if (v.size() < 4 || v.size() > 9) return false;
    for (char c : v.substr(1)) {
      if (!IsASCIIHex(c)) return false;
    }
    return true;
  }
  // There is no list of colour names: any word of 3 to 20 ASCII letters passes, "inherit"
  // included.
  bool letters = v.size() >= 3 && v.size() <= 20;
  for (char c : v) letters = letters && IsASCIILetter(c);
  if (letters) return true;
  size_t open = v.find('(');
  if (open == std::string_view::npos) return false;
  std::string name = AsciiLower(v.substr(0, open));
  if (name != "rgb" && name != "rgba") return false;
  std::string_view args = v.substr(open + 1);
  // Something must stand before the closing parenthesis: "rgb()" leaves only ")" here, size 1, and
  // is refused.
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
  // For "-.5em" the sign is skipped, no integer digits are found, 5 is the fraction and "em" the
  // unit. "5." fails because a point needs a digit after it. Units are compared in lower case
  // only, so "12PX" is refused.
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

// `lower` must already be in lower case; only ASCII letters of s are folded. An empty `lower` is
// found in any text.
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

// Expects the name in lower case. The keys are views of string literals, so they outlive the
// table. A name that is not listed gives kNone.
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
  // The pattern lets letters and parentheses through, so "url(" and "expression(" would pass it;
  // lowering first catches them in any mix of case.
  std::string l = ToLower(v);
  return !Contains(l, "url(") && !Contains(l, "expression(");
}

bool cssColorValue(std::string_view v) {
  std::string_view t = TrimSpace(v);
  return MatchesColorPattern(t) || t == "transparent" || t == "inherit";
}

// Each word must be a length or one of three keywords: "0 auto" passes, "10px large" fails. A
// value with no word at all is refused, which is what `any` records.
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
      // Looks one rune ahead without committing: end moves only when the next rune belongs to the
      // word, so the white space stays out of w.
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

// Tests only the addresses in the value and a few forbidden characters; cssRemoteValue checks the
// rest.
bool remoteBackground(std::string_view v) {
  if (Contains(ToLower(v), "expression(")) return false;
  if (v.find_first_of("<>\\;{}") != std::string_view::npos) return false;
  // An acceptable url(...) vanishes and any other turns into "url(". One search for "url("
  // afterwards then finds the refused ones, those the pattern never matched, such as an unclosed
  // one, and one that the removal itself joined together.
  std::string replaced = ReplaceURLFuncs(
      v,
      [](const re2::StringPiece* m) {
        // Equal groups mean the same quote on both sides or none on either.
        return m[1] == m[3] && RE2::FullMatch(m[2], P().remote);
      },
      "", "url(");
  if (Contains(ToLower(replaced), "url(")) return false;
  // image-set() and the like load strings as addresses: every string and
  // url must be an absolute http or https address too.
  CSSTokenizer tz(v);
  CSSToken t;
  while (tz.Next(t)) {
    if (t.type == CSSTokenType::kBadString || t.type == CSSTokenType::kBadURL) return false;
    if ((t.type == CSSTokenType::kString || t.type == CSSTokenType::kURL) &&
        !RE2::FullMatch(t.value, P().remote)) {
      return false;
    }
  }
  return !tz.ParseError();
}

bool cssRemoteValue(std::string_view v) {
  if (!remoteBackground(v)) return false;
  // With each url(...) replaced, the rest can go through the plain check. The filler is not empty
  // because a value made of a single url would then become empty and be refused. An address given
  // as a bare string, as in image-set(), keeps its colon and is refused here.
  std::string replaced = ReplaceURLFuncs(
      v, [](const re2::StringPiece*) { return true; }, "x", "x");
  return cssSafeValue(replaced);
}

// Expects lower-case text, since the pattern knows only a-z. One name that does not match refuses
// the whole list, and so does an empty one, as in "arial,,serif".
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
  // A plain scan first, so that a document without a style element is not tokenized.
  if (!ContainsFold(html, "<style")) return out;
  Tokenizer tz(html);
  Token tok;
  bool in_style = false;
  bool usable = false;
  std::string collected;
  // Ends the sheet being collected and does nothing when none is open. It also runs at a new start
  // tag and at the end of the input, so a sheet without its end tag is still returned.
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
      // A missing or empty type counts as CSS; otherwise it must be text/css, whatever the case
      // and surrounding space.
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

std::string styleBlock(std::string_view html, bool allow_remote, int* remote_left) {
  std::string css;
  // Each sheet is cleaned by itself, so a brace left open in one cannot swallow the next, while
  // the remote budget runs on across them all.
  for (const auto& sheet : extractStyles(html)) css += SanitizeCSS(sheet, allow_remote, remote_left);
  if (css.empty()) return css;
  return "<style>" + css + "</style>";
}

std::string SanitizeCSS(std::string_view css, bool allow_remote, int* remote_left) {
  std::string text(css);
  // Comments go first because sanitizeRules scans raw characters and would take a brace or
  // semicolon inside a comment for syntax.
  RE2::GlobalReplace(&text, P().comment, "");
  return sanitizeRules(text, 0, allow_remote, remote_left);
}

// s[open] must be the opening brace. For "a{b{}}" with open = 1 the depth is back at 0 at index 5,
// so the content is "b{}" and end is 6, just past the closing brace. A block that never closes
// gives nullopt.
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

// Consumes s from the front, rule by rule. Views taken from it stay valid, as remove_prefix moves
// only the view and not the text. An unclosed block, or a tail without a brace, ends the scan, and
// what was written so far is returned.
std::string sanitizeRules(std::string_view s, int depth, bool allow_remote, int* remote_left) {
  std::string out;
  // Bounds the recursion: at-rule blocks are read down to four levels, and a fifth yields nothing.
  // An enclosing at-rule left empty by this is not written either.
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
      // The "@" is at 0, so the length is stop - 1: "@media print{" has stop = 12 and gives "media
      // print".
      std::string_view prelude = TrimSpace(s.substr(1, stop - 1));
      auto block = braceBlock(s, stop);
      if (!block) return out;
      s.remove_prefix(block->end);
      size_t space = prelude.find(' ');
      std::string name = AsciiLower(TrimSpace(prelude.substr(0, space)));
      std::string_view cond =
          space == std::string_view::npos ? std::string_view() : TrimSpace(prelude.substr(space + 1));
      // s is already past the block, so any other at-rule, such as @font-face, is skipped together
      // with its content. The name must be followed by a space, as it is cut off there.
      if ((name != "media" && name != "supports") || cond.empty() ||
          !RE2::FullMatch(cond, P().condition)) {
        continue;
      }
      std::string inner = sanitizeRules(block->content, depth + 1, allow_remote, remote_left);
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
    // A run of white space becomes one space, written only when another character follows, so both
    // ends come out trimmed: "div  > p " gives "div > p".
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
    // The pattern has no "=" and no quotes: [hidden] passes, while [type="text"] costs the whole
    // rule. One refused selector in a comma list takes the others with it.
    if (selector.empty() || !RE2::FullMatch(selector, P().selector)) continue;
    std::string decls = sanitizeDecls(block->content, allow_remote, remote_left);
    if (!decls.empty()) {
      out += selector;
      out += "{";
      out += decls;
      out += "}";
    }
  }
}

// Splitting first lets sanitizeDecls drop one bad declaration and keep its neighbours, where
// ForEachDeclaration would give up on the whole block. Kinds of brackets are not paired here; a
// mismatch is refused when the piece is parsed.
std::vector<std::string_view> splitDecls(std::string_view block) {
  // A ";" ends a declaration only outside strings, urls, functions and
  // blocks, as the browser reads it.
  std::vector<std::string_view> out;
  CSSTokenizer tz(block);
  CSSToken t;
  size_t start = 0;
  size_t depth = 0;
  while (tz.Next(t)) {
    switch (t.type) {
      case CSSTokenType::kFunction:
      case CSSTokenType::kOpenParen:
      case CSSTokenType::kOpenSquare:
      case CSSTokenType::kOpenCurly:
        depth++;
        break;
      case CSSTokenType::kCloseParen:
      case CSSTokenType::kCloseSquare:
      case CSSTokenType::kCloseCurly:
        // A stray closing bracket must not wrap the unsigned depth round to a huge value, which
        // would hide the semicolons after it.
        if (depth > 0) depth--;
        break;
      case CSSTokenType::kSemicolon:
        if (depth == 0) {
          out.push_back(block.substr(start, t.begin - start));
          start = t.end;
        }
        break;
      default:
        break;
    }
  }
  // The last declaration needs no semicolon. After a final one this piece is empty and
  // sanitizeDecls passes over it.
  out.push_back(block.substr(start));
  return out;
}

std::string sanitizeDecls(std::string_view block, bool allow_remote, int* remote_left) {
  std::string out;
  for (std::string_view text : splitDecls(block)) {
    // The name and value as the browser reads them (escapes resolved,
    // comments gone), written back as checked.
    Declaration d;
    int n = 0;
    // A true result is not enough: n stays 0 for an empty piece and for a value that Finish
    // refused.
    if (!ForEachDeclaration(text, [&](Declaration& one) {
          d = std::move(one);
          n++;
        }) ||
        n != 1) {
      continue;
    }
    std::string name = AsciiLower(d.property);
    const std::string& value = d.value;
    // The two background properties are not in the table, so they give kNone and are kept only
    // through the allow_remote branch; without it even a plain colour there is dropped.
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
      if (keep && remote_left != nullptr) {
        // Each address has its "://"; past the budget the declaration goes.
        int n = 0;
        for (size_t p = value.find("://"); p != std::string::npos; p = value.find("://", p + 3)) n++;
        // (the budget goes below 0 once an address was refused)
        if (n > 0) *remote_left -= n;
        keep = *remote_left >= 0;
      }
    }
    if (!keep) continue;
    out += name;
    out += ":";
    out += value;
    if (d.important) out += " !important";
    out += ";";
  }
  return out;
}

namespace {

// One declaration being read: its value written back token by token.
struct DeclReader {
  struct Mark {
    size_t out_pos;  // where the token starts in the written value
    size_t raw_end;  // where it ends in the input
    bool bang;
    bool important;
  };

  Declaration decl;
  bool writable = true;
  size_t raw_begin = std::string_view::npos;  // the value's first token
  // Three suffice: a closing "!" and "important", and the token before them, whose raw_end is the
  // end of the value once those two are cut off.
  Mark marks[3];  // the last three tokens that are not white space
  // Counts every such token, not just the three kept, so that Finish can tell how many marks are
  // filled.
  size_t n_marks = 0;

  void Add(const CSSToken& t) {
    if (t.type == CSSTokenType::kWhitespace) {
      // Leading white space is dropped and a run becomes one space.
      if (!decl.value.empty() && decl.value.back() != ' ') decl.value.push_back(' ');
      return;
    }
    // A colon or semicolon left inside the value could start a declaration
    // where the value is read in another context; none of the values we
    // keep needs one outside a string or url.
    if (t.type == CSSTokenType::kColon || t.type == CSSTokenType::kSemicolon) writable = false;
    if (raw_begin == std::string_view::npos) raw_begin = t.begin;
    marks[0] = marks[1];
    marks[1] = marks[2];
    marks[2] = Mark{decl.value.size(), t.end,
                    t.type == CSSTokenType::kDelim && t.value == "!",
                    t.type == CSSTokenType::kIdent && EqualFold(t.value, "important")};
    n_marks++;
    if (!AppendCSSToken(decl.value, t)) writable = false;
  }

  // The declaration when it can be written back as read.
  std::optional<Declaration> Finish(std::string_view text) {
    size_t raw_end = n_marks > 0 ? marks[2].raw_end : 0;
    // For "red !important" the "!" has out_pos 4, so the value is cut to "red " and then trimmed,
    // and raw_end goes back to the end of "red". With nothing before the "!", value and raw text
    // are both empty.
    if (n_marks >= 2 && marks[1].bang && marks[2].important) {
      decl.important = true;
      decl.value.resize(marks[1].out_pos);
      raw_end = n_marks >= 3 ? marks[0].raw_end : 0;
      if (n_marks == 2) raw_begin = std::string_view::npos;
    }
    while (!decl.value.empty() && decl.value.back() == ' ') decl.value.pop_back();
    // A backslash in the written value refuses it, so no kept value depends on how a reader
    // resolves escapes.
    if (!writable || decl.value.find('\\') != std::string::npos) return std::nullopt;
    // What we write must read back as the same tokens.
    std::string_view raw =
        raw_begin == std::string_view::npos ? std::string_view() : text.substr(raw_begin, raw_end - raw_begin);
    CSSTokenizer a(raw), b(decl.value);
    CSSToken ta, tb;
    while (true) {
      bool more_a = a.Next(ta);
      bool more_b = b.Next(tb);
      if (more_a != more_b) return std::nullopt;
      if (!more_a) break;
      if (!SameCSSToken(ta, tb)) return std::nullopt;
    }
    if (b.ParseError()) return std::nullopt;
    return std::move(decl);
  }
};

}  // namespace

// Calls f in source order, as soon as a declaration ends. An error further on still makes the
// result false, so a caller must then discard what f received. A declaration that Finish refuses
// is passed over without changing the result. f may move from its argument.
bool ForEachDeclaration(std::string_view text, const std::function<void(Declaration&)>& f) {
  CSSTokenizer tz(text);
  CSSToken t;
  enum class State { kStart, kName, kValue } state = State::kStart;
  DeclReader reader;
  std::string open;  // the closing characters of the open blocks
  auto finish = [&] {
    if (auto d = reader.Finish(text)) f(*d);
    reader = DeclReader();
    state = State::kStart;
  };
  while (tz.Next(t)) {
    const CSSTokenType type = t.type;
    // Braces would make the browser read a nested rule, whose extent a
    // style attribute has no use for: such an attribute is refused whole.
    if (type == CSSTokenType::kOpenCurly || type == CSSTokenType::kCloseCurly) return false;
    switch (state) {
      case State::kStart:
        if (type == CSSTokenType::kWhitespace || type == CSSTokenType::kSemicolon) break;
        // Anything but an identifier here, such as a stray "*" before a name, refuses the whole
        // text.
        if (type != CSSTokenType::kIdent) return false;
        reader.decl.property = std::move(t.value);
        state = State::kName;
        break;
      case State::kName:
        if (type == CSSTokenType::kWhitespace) break;
        if (type != CSSTokenType::kColon) return false;
        state = State::kValue;
        break;
      case State::kValue:
        // Inside open brackets a semicolon does not end the value; it goes on to Add, which marks
        // the declaration as not writable.
        if (type == CSSTokenType::kSemicolon && open.empty()) {
          finish();
          break;
        }
        if (type == CSSTokenType::kFunction || type == CSSTokenType::kOpenParen) {
          open.push_back(')');
        } else if (type == CSSTokenType::kOpenSquare) {
          open.push_back(']');
        } else if (type == CSSTokenType::kCloseParen || type == CSSTokenType::kCloseSquare) {
          char want = type == CSSTokenType::kCloseParen ? ')' : ']';
          // The innermost bracket must close first: in "([)]" the ")" arrives while "]" is
          // expected.
          if (open.empty() || open.back() != want) return false;
          open.pop_back();
        }
        reader.Add(t);
        break;
    }
  }
  // An unclosed comment, string, url or block, a bad string or url: the
  // text is not a declaration list that reads the same everywhere.
  if (tz.ParseError() || !open.empty() || state == State::kName) return false;
  // A last declaration without a semicolon is reported here. Empty text never leaves kStart and
  // gives true without a call.
  if (state == State::kValue) finish();
  return true;
}

std::optional<std::vector<Declaration>> ParseDeclarations(std::string_view text) {
  std::vector<Declaration> out;
  // Returning nullopt also throws away the declarations collected before the error.
  if (!ForEachDeclaration(text, [&](Declaration& d) { out.push_back(std::move(d)); })) {
    return std::nullopt;
  }
  return out;
}

}  // namespace orvesta::sanitize
