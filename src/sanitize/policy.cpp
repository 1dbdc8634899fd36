/*
 * Rebuilds HTML from its tokens, writing out listed elements and the attributes whose values pass
 * a rule. One set of lookup tables, shared by the policies, ties an attribute to a pattern, a URL
 * check or a remote-background check, while style attributes are filtered declaration by
 * declaration. The work happens in a single pass that decides each token in turn, tracks what is
 * open, and appends to the caller's string. Budgets for remote addresses and dropped alt text come
 * in through Bounds, and the counts go back the same way, so a style sheet handled earlier draws
 * on the same remote budget.
 */
#include "sanitize/policy.h"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/text.h"
#include "sanitize/css.h"
#include "sanitize/entities.h"
#include "sanitize/nesting.h"
#include "sanitize/tokenizer.h"
#include "sanitize/url.h"

namespace orvesta::sanitize {
namespace {

// Decides which branch of the attribute switch in SanitizeTo judges a value: a pattern match, no
// check at all, CheckURL, or a pattern that counts only when remote content is allowed.
enum class RuleKind { kPattern, kAny, kURL, kBackground };

struct Rule {
  RuleKind kind = RuleKind::kPattern;
  // Points at a member of Tables, which owns the pattern. It stays null for kAny and kURL, whose
  // branches do not read it.
  const RE2* re = nullptr;
};

using AttrRules = std::unordered_map<std::string, Rule>;

// The rules hold pointers to the RE2 members of this same object, so it has to stay at one address
// for as long as the rules are used. T() ensures that by keeping a single static instance.
struct Tables {
  // Patterns shared by several attributes.
  RE2 id{R"([a-zA-Z0-9\:\-_\.]+)"};
  // The star lets an empty value through, so alt="" on an image is kept. Double quotes, angle
  // brackets, ampersands and equals signs are outside the set, and a value holding one is dropped
  // whole.
  RE2 title{R"(^[\p{L}\p{N}\s\-_',\[\]!\./\\\(\)]*$)"};
  RE2 dir{R"((?i)^(rtl|ltr)$)"};
  RE2 lang{R"([a-zA-Z]{2,20})"};
  RE2 cls{R"(^([\s\p{L}\p{N}_-]+)$)"};
  RE2 face{R"(^[\p{L}\p{N}\s,'"\-]+$)"};
  // Takes #fff, red or rgb(0, 0, 0). #ff is refused, because the hash form needs three to eight
  // hex digits.
  RE2 color{R"((?i)^(#[0-9a-f]{3,8}|[a-z]{3,20}|rgba?\([0-9,.\s%]+\))$)"};
  RE2 font_size{R"(^[+-]?[1-7]$)"};
  RE2 align{R"((?i)^(center|justify|left|right|char)$)"};
  RE2 list_type{R"((?i)^(circle|disc|square|a|A|i|I|1)$)"};
  RE2 integer{R"(^[0-9]+$)"};
  // A whole number with an optional percent sign: 50 and 50% pass, 50px does not.
  RE2 size{R"(^[0-9]+[%]?$)"};
  RE2 valign{R"((?i)^(baseline|bottom|middle|top)$)"};
  RE2 scope{R"((?i)(?:row|col)(?:group)?)"};
  RE2 name{R"(^[\p{L}\p{N}_\-:.]+$)"};
  RE2 img_align{R"((?i)^(left|right|top|texttop|middle|absmiddle|baseline|bottom|absbottom)$)"};
  RE2 remote{R"((?i)^https?://[^\s"'()<>\\]+$)"};
  // Matches only the start of a data URL's path. CheckURL uses the length of the match to find
  // where the base64 payload begins.
  RE2 data_image{R"(^image/(gif|jpeg|png|svg\+xml|webp);base64,)"};

  std::unordered_set<std::string> elements;
  // Elements dropped together with everything inside them. A tag that is in neither this set nor
  // `elements` loses only the tag, and its text stays.
  std::unordered_set<std::string> skip_content;
  AttrRules global;
  std::unordered_map<std::string, AttrRules> by_element;

  Tables() {
    for (const char* e :
         {"p", "div", "span", "br", "hr", "wbr", "h1", "h2", "h3", "h4", "h5", "h6",
          "blockquote", "pre", "code", "em", "strong", "b", "i", "u", "s", "strike", "small",
          "big", "sub", "sup", "tt", "abbr", "cite", "q", "mark", "del", "ins", "center",
          "font", "address", "ul", "ol", "li", "dl", "dt", "dd", "section", "article",
          "header", "footer", "figure", "figcaption", "a", "img", "table", "caption", "col",
          "colgroup", "thead", "tbody", "tfoot", "tr", "td", "th", "body"}) {
      elements.insert(e);
    }
    for (const char* e : {"frame", "frameset", "iframe", "noembed", "noframes", "noscript",
                          "nostyle", "object", "script", "style", "title"}) {
      skip_content.insert(e);
    }
    auto pat = [](const RE2& re) { return Rule{RuleKind::kPattern, &re}; };
    // Tried only when the element has no rule of its own for the attribute.
    global = {{"id", pat(id)}, {"title", pat(title)}, {"dir", pat(dir)},
              {"lang", pat(lang)}, {"class", pat(cls)}};
    // Assigning a whole map replaces any rules the element already had, as it does for a and img
    // below. Elements named in the loops get their rules through operator[], which adds to what is
    // there: div collects align, bgcolor and background from three loops.
    by_element["font"] = {{"face", pat(face)}, {"color", pat(color)}, {"size", pat(font_size)}};
    for (const char* e : {"p", "div", "h1", "h2", "h3", "h4", "h5", "h6"}) {
      by_element[e]["align"] = pat(align);
    }
    for (const char* e : {"table", "tr", "td", "th", "body", "div"}) {
      by_element[e]["bgcolor"] = pat(color);
    }
    for (const char* e : {"ol", "ul", "li"}) by_element[e]["type"] = pat(list_type);
    by_element["li"]["value"] = pat(integer);
    auto& table = by_element["table"];
    table["width"] = pat(size);
    table["height"] = pat(size);
    table["summary"] = pat(title);
    table["cellpadding"] = pat(integer);
    table["cellspacing"] = pat(integer);
    table["border"] = pat(integer);
    for (const char* e : {"col", "colgroup"}) {
      auto& r = by_element[e];
      r["align"] = pat(align);
      r["width"] = pat(size);
      r["height"] = pat(size);
      r["span"] = pat(integer);
      r["valign"] = pat(valign);
    }
    for (const char* e : {"thead", "tr", "tbody", "tfoot"}) {
      by_element[e]["align"] = pat(align);
      by_element[e]["valign"] = pat(valign);
    }
    for (const char* e : {"td", "th"}) {
      auto& r = by_element[e];
      r["abbr"] = pat(title);
      r["align"] = pat(align);
      r["valign"] = pat(valign);
      r["colspan"] = pat(integer);
      r["rowspan"] = pat(integer);
      r["headers"] = pat(cls);
      r["width"] = pat(size);
      r["height"] = pat(size);
      r["scope"] = pat(scope);
      r["nowrap"] = Rule{RuleKind::kAny, nullptr};
    }
    by_element["a"] = {{"href", Rule{RuleKind::kURL, nullptr}}, {"name", pat(name)}};
    by_element["img"] = {{"src", Rule{RuleKind::kURL, nullptr}}, {"alt", pat(title)},
                         {"width", pat(size)},  {"height", pat(size)},
                         {"align", pat(img_align)}, {"border", pat(integer)}};
    // Only the remote policy looks at this rule.
    for (const char* e : {"table", "tr", "td", "th", "body", "div"}) {
      by_element[e]["background"] = Rule{RuleKind::kBackground, &remote};
    }
  }
};

const Tables& T() {
  // Built on first use. The language makes this initialisation happen once even when several
  // threads arrive together, and the tables are const afterwards.
  static const Tables t;
  return t;
}

// Stripped from a property name before its check is looked up, so -webkit-color is judged as
// color. The prefix still appears in the output, since the property is written back as it was
// given.
constexpr std::array<std::string_view, 15> kVendorPrefixes = {
    "-webkit-", "-moz-", "-ms-", "-o-", "mso-", "-xv-", "-atsc-", "-wap-",
    "-khtml-", "prince-", "-ah-", "-hp-", "-ro-", "-rim-", "-tc-"};

// Text and attribute values are written escaped; NUL characters in text
// are dropped, as a browser drops them in a body.
void EscapeText(std::string& out, std::string_view s) {
  if (s.find('\0') == std::string_view::npos) {
    EscapeHTMLTo(out, s);
    return;
  }
  std::string clean;
  for (char c : s) {
    if (c != '\0') clean.push_back(c);
  }
  EscapeHTMLTo(out, clean);
}

// The value cut to at most kMaxAttrValue bytes, at a character boundary.
bool CutValue(std::string& value) {
  if (value.size() <= kMaxAttrValue) return false;
  // The byte at n is the first one cut off. While it is a UTF-8 continuation byte the cut would
  // split a character, so n moves back: with a two-byte character at 4095 and 4096, the value ends
  // at 4095 bytes.
  size_t n = kMaxAttrValue;
  while (n > 0 && (static_cast<unsigned char>(value[n]) & 0xC0) == 0x80) n--;
  value.resize(n);
  return true;
}

// A title cut to at most kMaxTitleChars characters (at the start of the
// first one beyond).
void CutTitle(std::string& value) {
  size_t chars = 0;
  for (size_t i = 0; i < value.size(); i++) {
    // Continuation bytes are not counted, so `chars` counts characters and not bytes.
    if ((static_cast<unsigned char>(value[i]) & 0xC0) == 0x80) continue;
    // The comparison uses the count before the increment, so it first holds at the start of
    // character 301 and exactly 300 are kept.
    if (chars++ == kMaxTitleChars) {
      value.resize(i);
      return;
    }
  }
}

// A zero-width space after every kTitleRunChars characters of a run
// without white space (when more follow in the run).
void BreakTitleRuns(std::string& value) {
  // Filled only from the first break on. A title that needs none is left as it is, without a copy.
  std::string out;
  size_t run = 0;
  bool changed = false;
  for (size_t i = 0; i < value.size(); i++) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    bool starts = (c & 0xC0) != 0x80;
    if (starts) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
        run = 0;
      } else if (run++ == kTitleRunChars) {
        if (!changed) out.assign(value, 0, i);
        changed = true;
        out.append("\xE2\x80\x8B");
        run = 1;
      }
    }
    if (changed) out.push_back(value[i]);
  }
  if (changed) value = std::move(out);
}

// Only the value is escaped. The names passed in are style, rel, target or a key of the rule
// tables, so none of them needs it.
void WriteAttr(std::string& out, std::string_view name, std::string_view value) {
  out.push_back(' ');
  out.append(name);
  out.append("=\"");
  EscapeHTMLTo(out, value);
  out.push_back('"');
}

}  // namespace

// Returns the URL as serialised after parsing, not the input text. The two out-parameters may be
// null and are written only when the URL is accepted, so callers must initialise them.
std::optional<std::string> CheckURL(std::string_view value, bool* has_host, bool* http) {
  std::string_view v = TrimSpace(value);
  std::string cleaned;
  // White space inside the trimmed value refuses it, except in a data: URL, whose payload may be
  // folded over several lines.
  if (v.find_first_of(" \t\n") != std::string_view::npos) {
    if (v.substr(0, 5) != "data:") return std::nullopt;
  }
  if (v.substr(0, 5) == "data:") {
    size_t comma = v.find(',');
    if (comma != std::string_view::npos && v.substr(0, comma + 1).ends_with(";base64,")) {
      // The line breaks are taken out of the payload only. `v` then views `cleaned`, which is why
      // that string is declared at function scope.
      cleaned.assign(v.substr(0, comma + 1));
      for (char c : v.substr(comma + 1)) {
        if (c != '\r' && c != '\n') cleaned.push_back(c);
      }
      v = cleaned;
    }
  }
  auto url = ParseURL(v);
  if (!url) return std::nullopt;
  const std::string& s = url->scheme;
  if (s != "mailto" && s != "http" && s != "https" && s != "data") return std::nullopt;
  if (s == "data") {
    if (url->query || url->fragment || url->host) return std::nullopt;
    re2::StringPiece m;
    // `m` receives the whole matched prefix. For image/png;base64, that is 17 bytes, and what
    // follows must decode as base64 or the URL is refused.
    if (!T().data_image.Match(url->path, 0, url->path.size(), RE2::ANCHOR_START, &m, 1)) {
      return std::nullopt;
    }
    if (!Base64Decode(std::string_view(url->path).substr(m.size()))) return std::nullopt;
  }
  if (has_host != nullptr) *has_host = url->host.has_value();
  if (http != nullptr) *http = s == "http" || s == "https";
  return url->Serialize();
}

std::optional<std::string> SanitizeStyleAttr(std::string_view value, bool allow_remote) {
  std::string text(value);
  // Ends the last declaration, so that "color: red" is read like "color: red;".
  if (text.empty() || text.back() != ';') text.push_back(';');
  std::string out;
  // Each declaration is decided alone, and one that fails is left out without affecting the
  // others. If the parse as a whole fails, even those already accepted are discarded.
  bool parsed = ForEachDeclaration(text, [&](const Declaration& d) {
    std::string name = AsciiLower(d.property);
    for (std::string_view prefix : kVendorPrefixes) {
      if (std::string_view(name).starts_with(prefix)) name.erase(0, prefix.size());
    }
    // The checks see the value as the browser reads it, and what they
    // accepted is what is written back.
    std::string lv = ToLower(d.value);
    bool keep = false;
    switch (cssPropCheck(name)) {
      case PropCheck::kColor: keep = cssColorValue(lv); break;
      case PropCheck::kFontFamily: keep = attrFontFamily(lv); break;
      case PropCheck::kLength: keep = cssLengthValue(lv); break;
      case PropCheck::kSafe:
        keep = lv.find("url(") == std::string::npos && lv.find("expression(") == std::string::npos;
        break;
      // Properties without a check are dropped, except the two background ones when remote content
      // is allowed and the value passes remoteBackground.
      case PropCheck::kNone:
        keep = allow_remote && (name == "background" || name == "background-image") &&
               remoteBackground(lv);
        break;
    }
    if (!keep) return;
    if (!out.empty()) out.append("; ");
    out.append(d.property);
    out.append(": ");
    out.append(d.value);
    if (d.important) out.append(" !important");
  });
  if (!parsed || out.empty()) return std::nullopt;
  return out;
}

Policy newPolicy(bool allow_remote) {
  return Policy(allow_remote ? Policy::Kind::kRemote : Policy::Kind::kBlocking);
}

const Policy& blockingPolicy() {
  static const Policy p = newPolicy(false);
  return p;
}

const Policy& remotePolicy() {
  static const Policy p = newPolicy(true);
  return p;
}

const Policy& stripPolicy() {
  static const Policy p(Policy::Kind::kStrip);
  return p;
}

std::string Policy::Sanitize(std::string_view html) const {
  std::string out;
  SanitizeTo(out, html);
  return out;
}

void Policy::SanitizeTo(std::string& out, std::string_view html, int* shortened) const {
  // Fresh bounds, so a call through this overload starts with full budgets and reports nothing but
  // the shortened count.
  Bounds bounds;
  SanitizeTo(out, html, bounds);
  if (shortened != nullptr) *shortened = bounds.shortened;
}

namespace {

// The number of addresses in a kept value (each has its "://").
int AddressesIn(std::string_view v) {
  int n = 0;
  for (size_t p = v.find("://"); p != std::string_view::npos; p = v.find("://", p + 3)) n++;
  return n;
}

}  // namespace

// Appends to `out` and leaves what it already holds alone. `bounds` is both input and output: the
// remote and alt-text budgets continue from the values passed in.
void Policy::SanitizeTo(std::string& out, std::string_view html, Bounds& bounds) const {
  const Tables& t = T();
  // Takes `n` addresses from the budget when it has them (it goes below 0
  // once an address was refused).
  auto take_remote = [&](int n) {
    if (n == 0) return true;
    bounds.remote_left -= n;
    return bounds.remote_left >= 0;
  };
  int images = 0;
  int& dropped_images = bounds.images_dropped;
  int elements = 0;
  size_t text = 0;
  Nesting nesting;
  std::vector<std::string_view> closes;
  int cut = 0;
  // The order matters for titles: bytes are cut first, then characters, and the breaks go in last
  // so that they do not count towards the 300. Only the byte cut raises `cut`; a title shortened
  // just by CutTitle is not reported.
  auto keep_text = [&](std::vector<std::pair<std::string_view, std::string>>& kept, std::string_view name,
                       std::string&& value) {
    if (CutValue(value)) cut++;
    if (name == "title") {
      CutTitle(value);
      BreakTitleRuns(value);
    }
    kept.emplace_back(name, std::move(value));
  };
  const bool remote = kind_ == Kind::kRemote;
  const size_t start = out.size();
  out.reserve(start + html.size() + html.size() / 8);
  Tokenizer tz(html);
  Token tok;
  // Open skip-content elements by name; content is dropped while any is open.
  std::unordered_map<std::string, int> skipping;
  int skip_total = 0;
  // For every open a: whether its tags were written.
  std::vector<bool> open_links;
  std::vector<std::pair<std::string_view, std::string>> kept;

  while (tz.Next(tok)) {
    // Tested before the token is handled, so the text token that crosses kMaxText is written whole
    // and the next start tag or text ends the body. 6,000 ordinary elements at weight 4 reach the
    // limit of 24,000, as do 24,000 line breaks.
    if (kind_ != Kind::kStrip && skip_total == 0 &&
        ((tok.type == TokenType::kStartTag && (elements >= kMaxElements * kElementWeight || text >= kMaxText)) ||
         (tok.type == TokenType::kText && text >= kMaxText))) {
      // The body ends here: what is open is closed, and the note follows.
      bounds.cut = true;
      // The open elements are closed first, so that the note does not land inside a table cell or
      // a link.
      for (std::string_view name : nesting.OpenNames()) {
        out.append("</");
        out.append(name);
        out.push_back('>');
      }
      out.append("<hr><p>");
      EscapeHTMLTo(out, kCutNote);
      out.append("</p>");
      break;
    }
    switch (tok.type) {
      case TokenType::kComment:
      case TokenType::kDoctype:
        break;

      case TokenType::kText:
        if (skip_total == 0 && !tok.data.empty()) {
          if (kind_ != Kind::kStrip) nesting.Text();
          text += tok.data.size();
          EscapeText(out, tok.data);
        }
        break;

      case TokenType::kStartTag: {
        const std::string& name = tok.data;
        if (t.skip_content.count(name) != 0) {
          // Counting it would drop the rest of the message, as no end tag would bring the total
          // back to 0.
          if (name != "frame") {  // frame is a void element
            skipping[name]++;
            skip_total++;
          }
          break;
        }
        if (skip_total > 0 || kind_ == Kind::kStrip) break;
        auto element = t.elements.find(name);
        if (element == t.elements.end()) break;

        // Holds attribute names as views tied to the current token, so the entries must be used
        // before the next call of tz.Next.
        kept.clear();
        std::string alt;
        bool unloaded = false;  // an image past the remote budget
        auto element_rules = t.by_element.find(name);
        bool href_has_host = false;
        bool has_href = false;
        for (Attribute& a : tok.attrs) {
          if (a.name == "style") {
            // The value is not moved here, because the second attempt below reads it again.
            auto s = SanitizeStyleAttr(a.value, remote);
            // Past the budget, a style keeps no remote background.
            if (s && remote && !take_remote(AddressesIn(*s))) s = SanitizeStyleAttr(a.value, false);
            if (s) kept.emplace_back(a.name, std::move(*s));
            continue;
          }
          // Copied before keep_text can move the value away. It is the raw text, not yet checked
          // against a pattern, and is escaped if it is written in place of the image.
          if (a.name == "alt") alt = a.value;
          const Rule* rule = nullptr;
          if (element_rules != t.by_element.end()) {
            auto it = element_rules->second.find(a.name);
            if (it != element_rules->second.end()) rule = &it->second;
          }
          if (rule == nullptr) {
            auto it = t.global.find(a.name);
            if (it != t.global.end()) rule = &it->second;
          }
          if (rule == nullptr) continue;
          switch (rule->kind) {
            case RuleKind::kPattern:
              if (RE2::PartialMatch(a.value, *rule->re)) keep_text(kept, a.name, std::move(a.value));
              break;
            case RuleKind::kAny:
              keep_text(kept, a.name, std::move(a.value));
              break;
            case RuleKind::kBackground:
              // take_remote comes last, so a value that fails the pattern costs nothing from the
              // budget.
              if (remote && RE2::PartialMatch(a.value, *rule->re) && take_remote(1)) {
                kept.emplace_back(a.name, std::move(a.value));
              }
              break;
            case RuleKind::kURL: {
              bool has_host = false, http = false;
              auto url = CheckURL(a.value, &has_host, &http);
              if (!url) break;
              if (name == "img" && http && kind_ == Kind::kBlocking) url = "blocked:" + *url;
              if (name == "img" && http && remote && !take_remote(1)) {
                // Leaves only the switch. The remaining attributes are still read, so an alt that
                // comes after src is available below.
                unloaded = true;
                break;
              }
              if (name == "a") {
                has_href = true;
                href_has_host = has_host;
              }
              kept.emplace_back(a.name, std::move(*url));
              break;
            }
          }
        }
        bool is_link = name == "a";
        bool is_image = name == "img";
        // `images` goes up only for an image that kept an attribute and was not refused by the
        // remote budget. The 251st such image is the first to be dropped.
        if (is_image && !kept.empty() && (unloaded || ++images > kMaxImages)) {
          // Past the bounds an image is its alt text, while the dropped
          // images' text stays within its budget; once one does not fit,
          // those after it write nothing.
          if (!unloaded) dropped_images++;
          kept.clear();
          std::string text(alt);
          CutValue(text);
          if (text.size() <= bounds.dropped_alt_left) {
            bounds.dropped_alt_left -= text.size();
            EscapeText(out, text);
          } else {
            bounds.dropped_alt_left = 0;
            // Counted only for images that are also in images_dropped, because Render subtracts
            // one from the other. Images past the remote budget show up through remote_left
            // instead.
            if (!unloaded) bounds.images_silent++;
          }
        }
        // A link or image without any kept attribute is not written. For a link the false entry
        // makes the matching end tag disappear too, so its text remains as plain text.
        if ((is_link || is_image) && kept.empty()) {
          if (is_link && !tok.self_closing) open_links.push_back(false);
          break;
        }
        // (an a dropped for its depth counts as written: its end tag is dropped there)
        if (is_link && !tok.self_closing) open_links.push_back(true);
        const size_t tag_start = out.size();
        out.push_back('<');
        out.append(name);
        for (const auto& [n, v] : kept) WriteAttr(out, n, v);
        // Neither rel nor target has a rule, so the message's own are already gone and these
        // cannot appear twice. Links without a host get rel alone.
        if (has_href) {
          WriteAttr(out, "rel", href_has_host ? "noreferrer noopener" : "noreferrer");
          if (href_has_host) WriteAttr(out, "target", "_blank");
        }
        // *element is the table's own string, which outlives the token that `name` refers to. The
        // tag is passed as written so far, without its closing bracket, and is taken out again if
        // Start refuses it.
        if (!nesting.Start(*element, std::string_view(out).substr(tag_start), closes)) {
          // Too deep: the element keeps its text; what its tag would have
          // closed is closed by name.
          out.resize(tag_start);
          for (std::string_view c : closes) {
            out.append("</");
            out.append(c);
            out.push_back('>');
          }
          break;
        }
        out.append(tok.self_closing ? "/>" : ">");
        elements += *element == "br" || *element == "wbr" ? kLineBreakWeight : kElementWeight;
        break;
      }

      case TokenType::kEndTag: {
        const std::string& name = tok.data;
        if (t.skip_content.count(name) != 0) {
          auto it = skipping.find(name);
          if (it != skipping.end() && it->second > 0) {
            it->second--;
            skip_total--;
          }
          break;
        }
        if (skip_total > 0 || kind_ == Kind::kStrip || t.elements.count(name) == 0) break;
        // Links are matched last opened, first closed. An end tag whose start was not written is
        // dropped here, before Nesting hears of it.
        if (name == "a" && !open_links.empty()) {
          bool written = open_links.back();
          open_links.pop_back();
          if (!written) break;
        }
        if (!nesting.End(name)) break;
        out.append("</");
        out.append(name);
        out.push_back('>');
        break;
      }
    }
  }
  // Set, not added to, unlike images_dropped, which counts on from the value passed in.
  bounds.shortened = cut;
  std::string_view written = std::string_view(out).substr(start);
  if (!ValidUTF8(written)) {
    // `written` is a view into `out`, so the repaired copy has to exist before `out` is cut back.
    // Only the part appended by this call is checked.
    std::string valid = ToValidUTF8(written);
    out.resize(start);
    out += valid;
  }
}

}  // namespace orvesta::sanitize
