#include "sanitize/css_syntax.h"

#include <gtest/gtest.h>

#include <string>

namespace orvesta::sanitize {
namespace {

// The tokens of `css`, one word each: "ident:x", "url:x", "badurl", "ws",
// the punctuation itself, and so on; "!" at the end when a parse error was met.
std::string Dump(std::string_view css) {
  CSSTokenizer tz(css);
  CSSToken t;
  std::string out;
  while (tz.Next(t)) {
    if (!out.empty()) out += ' ';
    switch (t.type) {
      case CSSTokenType::kIdent: out += "ident:" + t.value; break;
      case CSSTokenType::kFunction: out += "fn:" + t.value; break;
      case CSSTokenType::kAtKeyword: out += "at:" + t.value; break;
      case CSSTokenType::kHash: out += (t.hash_id ? "hashid:" : "hash:") + t.value; break;
      case CSSTokenType::kString: out += "str:" + t.value; break;
      case CSSTokenType::kBadString: out += "badstr"; break;
      case CSSTokenType::kURL: out += "url:" + t.value; break;
      case CSSTokenType::kBadURL: out += "badurl"; break;
      case CSSTokenType::kDelim: out += "delim:" + t.value; break;
      case CSSTokenType::kNumber: out += "num:" + t.value; break;
      case CSSTokenType::kPercentage: out += "pct:" + t.value; break;
      case CSSTokenType::kDimension: out += "dim:" + t.value + "," + t.unit; break;
      case CSSTokenType::kWhitespace: out += "ws"; break;
      case CSSTokenType::kCDO: out += "<!--"; break;
      case CSSTokenType::kCDC: out += "-->"; break;
      default: AppendCSSToken(out, t);
    }
  }
  if (tz.ParseError()) out += " !";
  return out;
}

TEST(CSSTokenizer, ReadsAsTheBrowserDoes) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      // Escapes of ordinary letters and hexadecimal ones resolve in names.
      {"u\\rl(x)", "url:x"},
      {"\\75 RL(x)", "url:x"},
      {"posit\\ion:fixed", "ident:position : ident:fixed"},
      {"posit\\69 on", "ident:position"},
      {"e\\xpression(", "fn:expression"},
      {"\\0 x", "ident:\xEF\xBF\xBDx"},
      // A quote after url( makes a function and a string.
      {"url( 'a b')", "fn:url ws str:a b )"},
      // Bad urls end at the first ")" that is not escaped.
      {"u\\rl(a(b);position:fixed)", "badurl ; ident:position : ident:fixed ) !"},
      {"url(a b);c", "badurl ; ident:c !"},
      {"url(a'b);c:d')", "badurl ; ident:c : ident:d str:) !"},
      {"url(a(b\\);c);d", "badurl ; ident:d !"},
      {"url(a\\)b)", "url:a)b"},
      {"url(  a  )", "url:a"},
      // Strings end at a line break as bad strings; escapes and line
      // continuations resolve.
      {"'a\nb'", "badstr ws ident:b str: !"},
      {"'a\\\nb' \"\\27 x\"", "str:ab ws str:'x"},
      {"'open", "str:open !"},
      // Comments read as white space; one that never closes runs to the end.
      {"a/**/b /* c */ d", "ident:a ws ident:b ws ident:d"},
      {"a /* open", "ident:a ws !"},
      {"url(/**/x)", "url:/**/x"},
      // Numbers, units, hashes, CDO and CDC.
      {"1\\65 m 1e3 -.5% +2px 1e", "dim:1,em ws num:1e3 ws pct:-.5 ws dim:+2,px ws dim:1,e"},
      {"#fff #1a #-x", "hashid:fff ws hash:1a ws hashid:-x"},
      {"<!-- --> -x --y", "<!-- ws --> ws ident:-x ws ident:--y"},
      {"a\r\nb\fc", "ident:a ws ident:b ws ident:c"},
      {"\\\n", "delim:\\ ws !"},
      {"a\\", "ident:a\xEF\xBF\xBD !"},
  };
  for (const auto& c : cases) EXPECT_EQ(Dump(c.in), c.want) << c.in;
}

TEST(CSSTokenizer, WritesTokensBackAsRead) {
  // Every token that AppendCSSToken accepts reads back as the same token.
  const char* inputs[] = {"u\\rl(x) 'a\"b' \"c'd\" #\\66 f 1\\65 m -x --y <!-- --> , : [ ] ( )",
                          "\\31 a", "a\\ b", "'a\\\\b'", "url(a\\ b)", "'x\\a y'"};
  for (const char* in : inputs) {
    CSSTokenizer tz(in);
    CSSToken t;
    while (tz.Next(t)) {
      std::string out;
      if (!AppendCSSToken(out, t)) continue;
      CSSTokenizer again(out);
      CSSToken u;
      bool same = again.Next(u) && SameCSSToken(t, u);
      // A name that needs an escape ("1a", "a b") reads back differently;
      // the declaration reader checks for that and drops such a value.
      if (out == "1a" || out == "a b") {
        EXPECT_FALSE(same) << out;
        continue;
      }
      EXPECT_TRUE(same) << in << " -> " << out;
    }
  }
  std::string out;
  CSSToken t;
  t.type = CSSTokenType::kString;
  t.value = "a'b\"c";
  EXPECT_FALSE(AppendCSSToken(out, t));  // both quotes
  t.value = "a\nb";
  EXPECT_FALSE(AppendCSSToken(out, t));
  t.type = CSSTokenType::kURL;
  t.value = "a b";
  EXPECT_FALSE(AppendCSSToken(out, t));
  t.type = CSSTokenType::kBadURL;
  EXPECT_FALSE(AppendCSSToken(out, t));
}

}  // namespace
}  // namespace orvesta::sanitize
