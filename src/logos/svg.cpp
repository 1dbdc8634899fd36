// The SVG check of BIMI logos: an allow-or-refuse check over the tokens of
// a strict XML reader. A logo passes only when it is a single,
// self-contained <svg> drawing: no scripts, event handlers, animation,
// foreign content, links or references outside the document, no
// declarations (so no entities and no DOCTYPE bombs), no backslash escapes,
// and no CSS that runs script, imports or loads fonts.
#include <algorithm>

#include "base/text.h"
#include "logos/internal.h"
#include "logos/xml_reader.h"

namespace orvesta::logos {
namespace {

// Lower-case, since names are folded before the comparison. Names starting with animate are
// refused by a separate prefix test.
constexpr std::string_view forbiddenElements[] = {"script", "foreignobject", "image", "use",   "a",
                                                  "iframe", "embed",         "object", "set"};
constexpr std::string_view fragmentFuncs[] = {"url(", "image(", "image-set(", "src("};

Error svgErr(std::string_view text) { return NewErr("logos: svg: " + std::string(text)); }

}  // namespace

Error checkCSS(std::string_view text) {
  // CSS escapes could spell a forbidden word in a form the plain searches below would miss, so a
  // backslash is refused first.
  if (text.find('\\') != std::string_view::npos) return svgErr("backslash escapes are not allowed");
  std::string lower = AsciiLower(text);
  for (std::string_view bad : {"javascript:", "@import", "@font-face"}) {
    if (lower.find(bad) != std::string::npos) return svgErr("script, import or font-face reference is not allowed");
  }
  for (std::string_view fn : fragmentFuncs) {
    size_t at = 0;
    while ((at = lower.find(fn, at)) != std::string::npos) {
      size_t p = at + fn.size();
      // Blanks and quotes before the target are skipped: in url('#g') p moves from 4 to 5 and
      // finds '#', while url(x.png) stops at x and is refused. A text ending after the parenthesis
      // is refused too.
      while (p < lower.size() && (lower[p] == ' ' || lower[p] == '\t' || lower[p] == '\r' || lower[p] == '\n' ||
                                  lower[p] == '"' || lower[p] == '\'')) {
        ++p;
      }
      if (p >= lower.size() || lower[p] != '#') {
        return svgErr(std::string(fn.substr(0, fn.size() - 1)) + "() must reference a fragment");
      }
      // Goes on after this match, so a second reference in the same text is checked as well.
      at += fn.size();
    }
  }
  return {};
}

// The prefix plays no part: xlink:href meets the same rule as href. An empty Error means the
// attribute passes.
Error checkAttr(std::string_view /*space*/, std::string_view local, std::string_view value) {
  std::string name = AsciiLower(local);
  if (name.starts_with("on")) return svgErr("attribute " + std::string(local) + " is not allowed");
  if (name == "href") {
    std::string_view v = value;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\r' || v.front() == '\n')) v.remove_prefix(1);
    if (!v.starts_with("#")) return svgErr("href must reference a fragment");
  }
  // Every value gets the CSS check, not just style, because presentation attributes such as fill
  // can hold url().
  return checkCSS(value);
}

Error ValidateSVG(std::string_view doc) {
  xmlReader rd(doc);
  // depth counts open elements, top the root elements seen, style the open style elements. The
  // first broken rule ends the check.
  int depth = 0, top = 0, style = 0;
  for (;;) {
    auto tok = rd.Next();
    if (!tok) return Annotate("logos: svg: " + tok.error().Message(), tok.error());
    switch (tok->kind) {
      case xmlToken::End:
        if (top == 1 && depth == 0) return {};
        return svgErr("no svg root");
      case xmlToken::StartElement: {
        std::string name = AsciiLower(tok->local);
        if (depth == 0) {
          // A second svg after the first has closed finds depth 0 again, raises top to 2 and is
          // refused.
          ++top;
          if (top > 1 || name != "svg") return svgErr("root element must be a single <svg>");
        }
        if (std::find(std::begin(forbiddenElements), std::end(forbiddenElements), name) != std::end(forbiddenElements) ||
            name.starts_with("animate")) {
          return svgErr("element <" + tok->local + "> is not allowed");
        }
        for (const auto& a : tok->attrs) {
          if (Error e = checkAttr(a.prefix, a.local, a.value)) return e;
        }
        if (name == "style") ++style;
        ++depth;
        break;
      }
      case xmlToken::EndElement:
        if (AsciiLower(tok->local) == "style") --style;
        --depth;
        break;
      case xmlToken::CharData:
        // A count, not the last element's name, so text in elements nested inside style is checked
        // too.
        if (style > 0) {
          if (Error e = checkCSS(tok->text)) return e;
        }
        break;
      case xmlToken::Directive:
        return svgErr("DOCTYPE/ENTITY declarations are not allowed");
      case xmlToken::ProcInst:
        if (tok->local != "xml") return svgErr("processing instruction " + Quote(tok->local) + " is not allowed");
        break;
      case xmlToken::Comment:
        break;
    }
  }
}

}  // namespace orvesta::logos
