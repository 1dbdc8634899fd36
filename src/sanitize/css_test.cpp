/*
 * Pins what the style sheet and style attribute sanitizer lets through by comparing its output
 * with exact expected text. Whole sheets go through SanitizeCSS, HTML fragments with style
 * elements through styleBlock, and attribute text through ParseDeclarations, while the value
 * checks and splitting helpers are also called directly. The tables are plain data run by a loop
 * below them, so a new case is one more row. Two tests build their input instead: one compares
 * hand-written matchers with regular expressions on random strings, the other feeds a sheet nested
 * very deeply.
 */
#include "sanitize/css.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>

namespace orvesta::sanitize {
namespace {

struct CSSCase {
  const char* name;
  const char* in;
  // Passed as the second argument of SanitizeCSS. With true, a background whose addresses are
  // absolute http or https ones is kept; with false the same declaration goes, and so does a plain
  // "background:red".
  bool remote;
  // Compared byte for byte: a kept declaration ends in ";", a rule or at-rule left with nothing
  // inside disappears, and "" means that nothing of the sheet survived.
  const char* want;
};

// The rows fix how much goes with a bad part. A refused declaration goes alone, a refused selector
// or condition takes its block with it, and an unclosed block takes the rest of the sheet but
// leaves the rules before it.
TEST(SanitizeCSS, Sheets) {
  // Two groups of rows need tracing. At-rules may nest four deep: with blocks a to e the fifth, e,
  // is cut, and a to d stay only if something else is left in them, such as i{color:blue}. In
  // "display:u\\rl(a(b);position:fixed;color:red;x:)" the bad url ends at the first ")", so
  // color:red after it is a declaration of its own and is kept; counting parentheses would swallow
  // it up to the last ")".
  const CSSCase cases[] = {
      {"comment between property and value", "p{color:/* x */red}", false, "p{color:red;}"},
      {"comment anywhere", "/* a */p/* b */{/* c */color:red/* d */}", false, "p{color:red;}"},
      {"unclosed comment stays and fails", "p{color:red} /* open", false, "p{color:red;}"},
      {"unclosed comment inside a block", "p{color:red; /* width:1px}", false, "p{color:red;}"},
      {"import and charset dropped", "@charset \"utf-8\";@import url(x.css);p{color:red}", false,
       "p{color:red;}"},
      {"font-face, keyframes, page dropped",
       "@font-face{font-family:x}@keyframes k{from{color:red}}@page{margin:1cm}p{color:red}", false,
       "p{color:red;}"},
      {"media screen kept", "@media screen{p{color:red}}", false, "@media screen{p{color:red;}}"},
      {"media with parenthesised condition",
       "@MEDIA only screen and (max-width:600px){td{width:100%}}", false,
       "@media only screen and (max-width:600px){td{width:100%;}}"},
      {"media without condition dropped", "@media{p{color:red}}", false, ""},
      {"parenthesis right after the name dropped", "@media(max-width:600px){p{color:red}}", false, ""},
      {"condition keeps its case", "@Supports (DISPLAY:Flex){p{color:red}}", false,
       "@supports (DISPLAY:Flex){p{color:red;}}"},
      {"condition with a forbidden character", "@media screen;x{p{color:red}}", false, ""},
      {"four nested blocks survive",
       "@media a{@media b{@supports c{@media d{p{color:red}}}}}", false,
       "@media a{@media b{@supports c{@media d{p{color:red;}}}}}"},
      {"fifth nested block dropped, empty parents too",
       "@media a{@media b{@media c{@media d{@media e{p{color:red}}}}}}", false, ""},
      {"fifth level dropped, siblings kept",
       "@media a{@media b{@media c{@media d{@media e{p{color:red}}i{color:blue}}}}}", false,
       "@media a{@media b{@media c{@media d{i{color:blue;}}}}}"},
      {"attribute selector with = dropped", "a[href=x]{color:red}p{color:blue}", false,
       "p{color:blue;}"},
      {"attribute selector with quotes dropped", "a[title\"x\"]{color:red}", false, ""},
      {"selector white space collapsed", "div.x \n\t >  p:hover {color:red}", false,
       "div.x > p:hover{color:red;}"},
      {"important mark", "p{color:red!IMPORTANT}", false, "p{color:red !important;}"},
      {"colour name in capitals stays", "p{color:RED}", false, "p{color:RED;}"},
      {"hsl dropped", "p{color:hsl(0,0%,0%)}", false, ""},
      {"transparent", "p{background-color:transparent}", false, "p{background-color:transparent;}"},
      {"rgba", "p{color:rgba(0, 0, 0, .5)}", false, "p{color:rgba(0, 0, 0, .5);}"},
      {"hex colours", "p{color:#fff;border-color:#123456789}", false, "p{color:#fff;}"},
      {"width 100px", "p{width:100px}", false, "p{width:100px;}"},
      {"width in capitals dropped", "p{width:100PX}", false, ""},
      {"calc dropped", "p{width:calc(100% - 2px)}", false, ""},
      {"margin 0 auto", "p{margin:0 auto}", false, "p{margin:0 auto;}"},
      {"unitless line height", "p{line-height:1.5}", false, "p{line-height:1.5;}"},
      {"font family list", "p{font-family:'Open Sans', Arial}", false,
       "p{font-family:'Open Sans', Arial;}"},
      {"font family in double quotes", "p{font-family:\"Open Sans\",sans-serif}", false,
       "p{font-family:\"Open Sans\",sans-serif;}"},
      {"semicolon inside quotes is one declaration", "p{font-family:'a;b';color:red}", false,
       "p{color:red;}"},
      {"property outside the table", "p{position:absolute;color:red}", false, "p{color:red;}"},
      {"declaration without colon", "p{color;width:1px}", false, "p{width:1px;}"},
      {"url in a safe property", "p{display:url(x)}", false, ""},
      {"expression", "p{width:expression(alert(1))}", false, ""},
      {"remote background allowed",
       "p{background:url('https://example.com/a.png') no-repeat}", true,
       "p{background:url('https://example.com/a.png') no-repeat;}"},
      {"remote background image allowed", "p{background-image:url(http://example.com/a.png)}", true,
       "p{background-image:url(http://example.com/a.png);}"},
      {"remote background blocked", "p{background:url(https://example.com/a.png)}", false, ""},
      {"remote colour background blocked", "p{background:red}", false, ""},
      {"mismatched quotes", "p{background:url('https://example.com/a.png\")}", true, ""},
      {"relative address", "p{background:url(/a.png)}", true, ""},
      {"second url not http", "p{background:url(https://a.example/x) url(javascript:x)}", true, ""},
      {"data url background", "p{background:url(data:image/png;base64,AAAA)}", true, ""},
      {"semicolon inside url", "p{background:url('https://a.example/;x')}", true, ""},
      {"unclosed brace ends the sheet", "p{color:red}i{color:blue", false, "p{color:red;}"},
      {"unclosed at-rule ends the sheet", "p{color:red}@media screen{i{color:blue}", false,
       "p{color:red;}"},
      {"at-rule without block or semicolon", "p{color:red}@import x", false, "p{color:red;}"},
      {"rule without brace", "p{color:red} stray text", false, "p{color:red;}"},
      {"leading semicolons", ";;\n p{color:red}", false, "p{color:red;}"},
      {"nested braces count", "p{color:red;x{y}}i{color:blue}", false, "p{color:red;}i{color:blue;}"},
      {"style break-out", "p{color:red}</style><script>alert(1)</script>", false, "p{color:red;}"},
      {"angle bracket in value", "p{font-family:a<b}", false, ""},
      {"empty sheet", "", false, ""},
      {"escaped property name resolved", "p{col\\6f r:red;posit\\ion:fixed}", false,
       "p{color:red;}"},
      {"escaped value resolved and written back", "p{color:r\\65 d;display:u\\rl(x)}", false,
       "p{color:red;}"},
      {"a bad url ends where the browser ends it",
       "p{display:u\\rl(a(b);position:fixed;color:red;x:)}", false, "p{color:red;}"},
      {"a string ends at a line break", "p{font-family:'a\n;color:red;x:'}", false,
       "p{color:red;}"},
      {"image-set with a relative string", "p{background:image-set(\"x.png\" 1x)}", true, ""},
      {"image-set with a protocol-relative url",
       "p{background-image:-webkit-image-set(url(//a.example/x.png) 1x)}", true, ""},
  };
  // EXPECT lets the remaining rows run after a failure, and the name printed with it tells which
  // row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeCSS(c.in, c.remote), c.want) << c.name;
  }
}

// Sheets from several style elements are joined in order into a single element, written without
// attributes. When no rule is left there is no element at all, not an empty one.
TEST(SanitizeCSS, StyleElements) {
  struct Case {
    const char* name;
    const char* html;
    const char* want;
  };
  // In the last row "&#114;" would be the letter r in ordinary text. A style element's content is
  // raw text, so the reference stays as written, its ";" ends the declaration early and nothing
  // valid remains.
  const Case cases[] = {
      {"type text/css", "<style type=\"Text/CSS \">p{color:red}</style>", "<style>p{color:red;}</style>"},
      {"empty type", "<style type=\"\">p{color:red}</style>", "<style>p{color:red;}</style>"},
      {"no type", "<STYLE>p{color:red}</STYLE>", "<style>p{color:red;}</style>"},
      {"other type ignored", "<style type=\"text/less\">p{color:red}</style>", ""},
      {"blank type ignored", "<style type=\"  \">p{color:red}</style>", ""},
      {"two style elements", "<style>p{color:red}</style><p>x</p><style>i{color:blue}</style>",
       "<style>p{color:red;}i{color:blue;}</style>"},
      {"nothing survives", "<style>p{position:fixed}</style>", ""},
      {"unclosed style element", "<style>p{color:red}", "<style>p{color:red;}</style>"},
      {"style in a comment", "<!-- <style>p{color:red}</style> -->", ""},
      {"style inside textarea is text", "<textarea><style>p{color:red}</style></textarea>", ""},
      {"entities are not resolved in style",
       "<style>p{color:&#114;ed}</style>", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(styleBlock(c.html, false), c.want) << c.name;
  }
}

TEST(SanitizeCSS, ValueChecks) {
  EXPECT_TRUE(cssSafeValue("bold"));
  EXPECT_FALSE(cssSafeValue(""));
  EXPECT_FALSE(cssSafeValue("a;b"));
  // In capitals, to show that the check for functions ignores case.
  EXPECT_FALSE(cssSafeValue("URL(x)"));
  EXPECT_TRUE(cssSafeValue("\xE4\xB8\xAD\xE6\x96\x87 1px"));  // letters of any script
  EXPECT_TRUE(cssColorValue(" inherit "));
  EXPECT_FALSE(cssColorValue("red blue"));
  EXPECT_TRUE(cssLengthValue("1px -2.5em .5% auto"));
  // White space alone holds no length, so a list without a single item is refused.
  EXPECT_FALSE(cssLengthValue("   "));
  // The adjacent literals join to "1px 2x". One good item does not carry the list: "2x" has an
  // unknown unit and fails the whole value.
  EXPECT_FALSE(cssLengthValue("1px 2"  "x"));
  EXPECT_TRUE(remoteBackground("url( \"https://a.example/x.png\" ) center"));
  // Each address has to pass, so a valid first url does not excuse a relative second one.
  EXPECT_FALSE(remoteBackground("url(https://a.example/x.png) url(x)"));
  EXPECT_FALSE(remoteBackground("url(https://a.example/x.png) expression(1)"));
  EXPECT_FALSE(cssRemoteValue("url(https://a.example/x.png) ;"));
  EXPECT_TRUE(cssRemoteValue("#fff url(https://a.example/x.png) no-repeat"));
  // A bare string inside image-set is an address too, even without url( ). This one names no
  // scheme and is refused, while the absolute ones two lines below pass.
  EXPECT_FALSE(remoteBackground("image-set('//a.example/x.png' 1x)"));
  EXPECT_FALSE(remoteBackground("-webkit-image-set(\"x.png\" 1x)"));
  EXPECT_TRUE(remoteBackground("image-set('https://a.example/x.png' 1x, url(http://a.example/y) 2x)"));
}

// The hand-written matchers must accept exactly what the patterns accept.
TEST(SanitizeCSS, HandWrittenMatchersAgreeWithThePatterns) {
  // The anchors make PartialMatch cover the whole string. A "#" takes three to eight hex digits,
  // so "#fff" matches and "#123456789", with nine, does not.
  RE2 color(R"((?i)^(#[0-9a-f]{3,8}|[a-z]{3,20}|rgba?\([0-9,.\s%]+\))$)");
  // Case counts here, unlike in the colour pattern, so "100PX" fails. At least one digit must
  // follow an optional point: ".5em" matches, "1." and a lone "px" do not. The word "auto" is
  // outside this pattern, though cssLengthValue accepts it.
  RE2 length(R"(^-?[0-9]*\.?[0-9]+(px|pt|em|rem|%|ex|cm|mm|in)?$)");
  // Fragments rather than random bytes, so that strings close to a match, such as "rgb" with "("
  // and "0", come up often. The last piece is a two-byte UTF-8 letter, which neither pattern
  // accepts.
  const char* pieces[] = {"#", "0", "9", "a", "f", "g", "Z", "rgb", "RGBA", "(", ")", ",", ".",
                          " ", "\t", "%", "-", "px", "em", "rem", "in", "x", "abc", "\xC3\xA9"};
  // The fixed seed yields the same strings on each run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  for (int i = 0; i < 200000; i++) {
    std::string v;
    // From 0 to 7 pieces, so the empty string is tried as well.
    int n = static_cast<int>(rng() % 8);
    for (int j = 0; j < n; j++) v += pieces[rng() % (sizeof(pieces) / sizeof(pieces[0]))];
    // ASSERT ends the test at the first disagreement instead of reporting it again through the
    // remaining rounds.
    ASSERT_EQ(MatchesColorPattern(v), RE2::PartialMatch(v, color)) << v;
    ASSERT_EQ(MatchesLengthPattern(v), RE2::PartialMatch(v, length)) << v;
  }
}

TEST(SanitizeCSS, SplitDeclsAndBraces) {
  auto d = splitDecls("a:b; c:'x;y' ;d:f(;);");
  // Three semicolons split and the text after the last one counts as a piece even when empty,
  // which makes four. The ";" in quotes and the one in parentheses do not split. The size is
  // asserted because the indexing below relies on it.
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0], "a:b");
  EXPECT_EQ(d[1], " c:'x;y' ");
  EXPECT_EQ(d[2], "d:f(;)");
  EXPECT_EQ(d[3], "");
  // The second argument is the index of the opening brace. Its partner is at index 7, past the
  // inner pair, so the content is indexes 2 to 6 and end is 8, just after the closing brace.
  auto b = braceBlock("x{a{b}c}d", 1);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->content, "a{b}c");
  EXPECT_EQ(b->end, 8u);
  EXPECT_FALSE(braceBlock("x{a{b}", 1));
}

// Two kinds of refusal are told apart here: malformed text makes the whole attribute fail, while a
// well-formed declaration that cannot be written back is left out and the others stay.
TEST(ParseDeclarations, StyleAttributes) {
  struct Case {
    const char* in;
    // True with an empty list means that the text parsed but gave no declarations.
    bool ok;
    std::vector<std::string> want;  // "property|value|!" per declaration
  };
  // Each "\\" is one backslash in the input. In "fix\\65 d" the hex digits 65 give "e" and the
  // space only ends the escape, so the value reads "fixed". In "posit\\ion" the "i" is no hex
  // digit and stands for itself.
  const Case cases[] = {
      {"color: red; WIDTH :1px", true, {"color|red|", "WIDTH|1px|"}},
      {"color: red !important;", true, {"color|red|!"}},
      {"color: /* c */ red", true, {"color|red|"}},
      {"font-family: 'a;b'; color: red", true, {"font-family|'a;b'|", "color|red|"}},
      {"a: f(;) g", true, {}},  // a ";" is never written back outside a string
      {";;color:red;;", true, {"color|red|"}},
      {"", true, {}},
      {"color red", false, {}},
      {": red", false, {}},
      {"color: red; }", false, {}},
      {"color: 'open", false, {}},
      {"color: red /* open", false, {}},
      {"color: f(", false, {}},
      {"color: red)", false, {}},
      {"co lor: red", false, {}},
      // Names and values as the browser reads them, written back as read.
      {"posit\\ion: fix\\65 d; col\\6f r:r\\65 d", true, {"position|fixed|", "color|red|"}},
      {"color: red /**/ ! /**/ IMPORT\\41 NT", true, {"color|red|!"}},
      {"x: a /* c */  b\tc", true, {"x|a b c|"}},
      {"font-family: \"a\\\"b\", 'c'", true, {"font-family|'a\"b', 'c'|"}},
      {"x: u\\rl( a )", true, {"x|url(a)|"}},
      {"x: url( 'a' )", true, {"x|url( 'a' )|"}},
      {"x: a\\ b; y: 1\\65 3; z: \\31 a; w: 'a\\\\b'; v: a:b; u: 1", true, {"u|1|"}},
      {"display: u\\rl(a(b);position:fixed", false, {}},
      {"display: url(a b)", false, {}},
      {"x: 'a\nb'", false, {}},
      {"x: a{}", false, {}},
      {"@import x; color: red", false, {}},
      {"x: (a]", false, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseDeclarations(c.in);
    // Must stop here on a mismatch, since the result is dereferenced below.
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (!got) continue;
    std::vector<std::string> flat;
    // Flattened to strings so that a failure prints readable text; the property keeps the case it
    // was written in.
    for (const auto& d : *got) flat.push_back(d.property + "|" + d.value + "|" + (d.important ? "!" : ""));
    EXPECT_EQ(flat, c.want) << c.in;
  }
}

// About one megabyte of nested blocks. Work that recursed once per level could run out of stack
// here; the result is empty because the only rule lies far below the fourth level.
TEST(SanitizeCSS, DeepNestingIsBounded) {
  std::string deep;
  for (int i = 0; i < 100000; i++) deep += "@media a{";
  deep += "p{color:red}";
  // The blocks are closed in full, so the sheet is dropped for its depth and not for a missing
  // brace.
  for (int i = 0; i < 100000; i++) deep += "}";
  EXPECT_EQ(SanitizeCSS(deep, false), "");
}

}  // namespace
}  // namespace orvesta::sanitize
