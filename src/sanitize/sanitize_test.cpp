/*
 * Pins down the exact output of Render, ToText, Snippet and the steps that embed inline images.
 * Most tests hold a table of named cases and run them through one loop, so a failure prints the
 * case's name and the later cases still run. Inputs for the size limits are built from the limit
 * constants, at the bound and just past it, and the expected warnings are compared along with the
 * HTML. No state passes from one test to another; they share only constants and the small string
 * builders.
 */
#include "sanitize/sanitize.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.h"
#include "sanitize/entities.h"
#include "sanitize/nesting.h"
#include "sanitize/policy.h"

namespace orvesta::sanitize {
namespace {

// For the cases that have no inline images; with it Render has nothing to put in place of a cid
// address.
const InlineParts kNoParts;

// U+200B in UTF-8, three bytes but one character.
const std::string kZwsp = "\xE2\x80\x8B";

// A run of one character without white space as a kept title writes it: a
// zero-width space after every kTitleRunChars characters that more follow.
std::string BrokenRun(const std::string& ch, size_t k) {
  std::string out;
  for (size_t i = 0; i < k; i++) {
    // The break goes in before the character that would exceed the run, never at the end. With a
    // run of 24 characters, k = 24 gives no break, k = 25 gives one before the last character, and
    // k = 49 gives two.
    if (i > 0 && i % kTitleRunChars == 0) out += kZwsp;
    out += ch;
  }
  return out;
}

// The texts are C strings, so a case here cannot contain a NUL byte; NulInText covers that with an
// explicit length. `blocked` is the number of disarmed images Render must report.
struct RenderCase {
  const char* name;
  const char* in;
  bool remote;
  const char* want;
  int blocked;
};

TEST(Render, Policy) {
  // Only img sources add to `blocked`: a remote background is dropped outright and leaves the
  // count at 0. An img or a link left without attributes loses its tags, while a p or a div stays.
  // CSS escapes are resolved before a name is judged: \69 with the space after it is the letter i,
  // so the escaped "position" is recognised and dropped, and r\65 d is written back as red.
  const RenderCase cases[] = {
      {"empty", "", false, "", 0},
      {"remote image blocked", "<img src=\"https://example.com/a.png\" alt=\"A\">", false,
       "<img src=\"blocked:https://example.com/a.png\" alt=\"A\">", 1},
      {"remote image allowed", "<img src=\"https://example.com/a.png\" alt=\"A\">", true,
       "<img src=\"https://example.com/a.png\" alt=\"A\">", 0},
      {"two remote images", "<img src=http://a.example/1><img src=HTTPS://B.example/2>", false,
       "<img src=\"blocked:http://a.example/1\"><img src=\"blocked:https://b.example/2\">", 2},
      {"remote background attribute blocked",
       "<table background=\"https://example.com/bg.png\"><tr><td>x</td></tr></table>", false,
       "<table><tr><td>x</td></tr></table>", 0},
      {"remote background attribute allowed",
       "<td background=\"https://example.com/bg.png\">x</td>", true,
       "<td background=\"https://example.com/bg.png\">x</td>", 0},
      {"remote background in style blocked",
       "<div style=\"background-image:url(https://example.com/bg.png)\">x</div>", false,
       "<div>x</div>", 0},
      {"remote background in style allowed",
       "<div style=\"background:url(https://example.com/bg.png)\">x</div>", true,
       "<div style=\"background: url(https://example.com/bg.png)\">x</div>", 0},
      {"https link", "<a href=\"https://example.com/x\" target=_self rel=opener>go</a>", false,
       "<a href=\"https://example.com/x\" rel=\"noreferrer noopener\" target=\"_blank\">go</a>", 0},
      {"mailto link", "<a href=\"mailto:a@example.com\" title=\"Mail\">m</a>", false,
       "<a href=\"mailto:a@example.com\" title=\"Mail\" rel=\"noreferrer\">m</a>", 0},
      {"javascript link removed", "<a href=\"javascript:alert(1)\">text</a>", false, "text", 0},
      {"obfuscated javascript link",
       "<a href=\"  JaVa&#x0D;ScRiPt&colon;alert(1)\">a</a><a href=\"&#106;avascript:x\">b</a>"
       "<a href=\"\x01javascript:x\">c</a><a href=\"jav&#x09;ascript:x\">d</a>",
       false, "abcd", 0},
      {"relative link and image", "<a href=\"/x\">a</a><img src=\"x.png\"><img src=\"//h/x.png\">",
       false, "a", 0},
      {"bare fragment link", "<a href=\"#top\" name=\"n\">a</a>", false, "<a name=\"n\">a</a>", 0},
      {"data text/html", "<a href=\"data:text/html,<script>alert(1)</script>\">x</a>"
       "<img src=\"data:text/html;base64,PHNjcmlwdD4=\">", false, "x", 0},
      {"data image accepted", "<img src=\"data:image/png;base64,iVBO\r\nRw0K\">", false,
       "<img src=\"data:image/png;base64,iVBORw0K\">", 0},
      {"data image with bad base64", "<img src=\"data:image/png;base64,iV*O\">", false, "", 0},
      {"data image with fragment", "<img src=\"data:image/png;base64,iVBO#x\">", false, "", 0},
      {"data image of another type", "<img src=\"data:image/bmp;base64,iVBO\">", false, "", 0},
      {"script style title with content",
       "<title>T</title><script>alert(1)</script>a<style>p{}</style>b<noscript>n</noscript>", false,
       "ab", 0},
      {"object and iframe content", "<object><param>x</object><iframe src=x>y</iframe>z", false,
       "z", 0},
      {"body keeps bgcolor", "<html><head></head><body bgcolor=\"#fff\" onload=x>t</body></html>",
       false, "<body bgcolor=\"#fff\">t</body>", 0},
      {"style attribute keeps the colour",
       "<p style=\"position:absolute;COLOR:Red\">x</p>", false, "<p style=\"COLOR: Red\">x</p>", 0},
      {"font family in double quotes dropped in attribute",
       "<p style='font-family:\"Open Sans\"'>x</p><p style=\"font-family:'open sans', arial\">y</p>",
       false, "<p>x</p><p style=\"font-family: &#39;open sans&#39;, arial\">y</p>", 0},
      {"vendor prefixes and escapes",
       "<p style=\"-webkit-color: re\\64; mso-line-height-rule: exactly; -moz-width: 10PX\">x</p>",
       false, "<p style=\"-webkit-color: red; -moz-width: 10PX\">x</p>", 0},
      {"escaped url in a style attribute",
       "<p style=\"display: u\\72l(x); float: left\">x</p>", false,
       "<p style=\"float: left\">x</p>", 0},
      {"escaped names are read as the browser reads them",
       "<p style=\"posit\\ion:fixed; col\\6f r: r\\65 d; posit\\69 on: sticky\">x</p>", false,
       "<p style=\"color: red\">x</p>", 0},
      {"a bad url makes the browser read the declarations after it: attribute removed",
       "<p style=\"display:u\\rl(a(b);position:fixed;top:0;x:)\">x</p>"
       "<p style=\"display:url(a'b);position:fixed;x:')\">y</p>", false, "<p>x</p><p>y</p>", 0},
      {"escaped function names are checked resolved",
       "<p style=\"display: e\\xpression(1); float: u\\rl(x)\">x</p>", false, "<p>x</p>", 0},
      {"comments between tokens become one space",
       "<p style=\"margin:1px/**/2px; color:/* c */red\">x</p>", false,
       "<p style=\"margin: 1px 2px; color: red\">x</p>", 0},
      {"image-set strings must be absolute http addresses",
       "<p style=\"background-image: image-set('//evil.example/x' 1x)\">a</p>"
       "<p style=\"background: -webkit-image-set('x.png' 1x)\">b</p>"
       "<p style=\"background-image: image-set('https://a.example/x.png' 1x)\">c</p>",
       true,
       "<p>a</p><p>b</p>"
       "<p style=\"background-image: image-set(&#39;https://a.example/x.png&#39; 1x)\">c</p>", 0},
      {"unparsable style attribute removed", "<p style=\"color:red; {}\">x</p>", false, "<p>x</p>",
       0},
      {"important in a style attribute", "<p style=\"color: red !important\">x</p>", false,
       "<p style=\"color: red !important\">x</p>", 0},
      {"event handlers removed",
       "<p onclick=\"x\" ONMOUSEOVER=y id=\"a\">t</p><img src=https://e.example/ onerror=alert(1)>",
       false, "<p id=\"a\">t</p><img src=\"blocked:https://e.example/\">", 1},
      {"attributes that fail their pattern",
       "<p id=\"!!\" dir=\"up\" lang=\"x\" class=\"a;b\" title=\"a<b\" align=middle>t</p>", false,
       "<p>t</p>", 0},
      {"unanchored patterns",
       "<p id=\"a b\" lang=\"en-US\"><td scope=\"xrowx\">c</td></p>", false,
       "<p id=\"a b\" lang=\"en-US\"><td scope=\"xrowx\">c</td></p>", 0},
      {"table attributes",
       "<table width=\"100%\" cellpadding=0 border=1 summary=\"S\" bgcolor=red height=\"1px\">"
       "<tr valign=top align=CENTER><td colspan=2 nowrap headers=\"h1 h2\">c</td></tr></table>",
       false,
       "<table width=\"100%\" cellpadding=\"0\" border=\"1\" summary=\"S\" bgcolor=\"red\">"
       "<tr valign=\"top\" align=\"CENTER\"><td colspan=\"2\" nowrap=\"\" headers=\"h1 h2\">c</td></tr></table>",
       0},
      {"font attributes", "<font face=\"Arial, 'Times'\" color=\"#ff0000\" size=\"+2\">f</font>",
       false, "<font face=\"Arial, &#39;Times&#39;\" color=\"#ff0000\" size=\"+2\">f</font>", 0},
      {"lists", "<ol type=\"A\"><li value=\"3\" type=\"x\">i</li></ol>", false,
       "<ol type=\"A\"><li value=\"3\">i</li></ol>", 0},
      {"dangerous elements lose their tags",
       "<svg><circle onload=alert(1)/>s</svg><math>m</math><form action=x><input value=v>f</form>"
       "<base href=\"https://evil.example/\"><meta http-equiv=refresh content=\"0;url=x\">"
       "<link rel=stylesheet href=x><embed src=x><applet>a</applet>",
       false, "smfa", 0},
      {"text escaped", "<p>1 < 2 & \"q\" 'a' ></p>", false,
       "<p>1 &lt; 2 &amp; &#34;q&#34; &#39;a&#39; &gt;</p>", 0},
      {"entities decoded and escaped again", "&lt;script&gt;&amp;&nbsp;", false,
       "&lt;script&gt;&amp;\xC2\xA0", 0},
      {"attribute break-out", "<p title='x\" onmouseover=\"alert(1)'>t</p>", false, "<p>t</p>", 0},
      {"attribute break-out kept escaped", "<img alt='x\" onerror=\"y' src=\"https://a.example/\">",
       false, "<img src=\"blocked:https://a.example/\">", 1},
      {"comments and doctype removed", "<!DOCTYPE html><!-- <script>x</script> -->t<!--x", false,
       "t", 0},
      {"a without attributes removed with its end tag", "<a>x</a><b>y</b>", false, "x<b>y</b>", 0},
      {"nested a keeps the right end tags", "<a href=\"mailto:x@y\">1<a>2</a>3</a>", false,
       "<a href=\"mailto:x@y\" rel=\"noreferrer\">123</a>", 0},
      {"img without attributes removed", "<img onerror=x>t", false, "t", 0},
      {"self closing kept", "<br/><hr><div/>", false, "<br/><hr><div/>", 0},
      {"mXSS through svg style",
       "<svg><style><img src=x onerror=alert(1)></style></svg>", false, "", 0},
      {"textarea content is text", "<textarea><img src=x onerror=alert(1)></textarea>", false,
       "&lt;img src=x onerror=alert(1)&gt;", 0},
      {"style element comes back first", "<p>x</p><style>p{color:red;position:fixed}</style>",
       false, "<style>p{color:red;}</style><p>x</p>", 0},
      {"style break-out", "<style>p{color:red}</style><style></style><script>alert(1)</script>",
       false, "<style>p{color:red;}</style>", 0},
  };
  // A failed expectation does not stop the loop, so one run lists every case that a change
  // affects. Warnings are not compared here; the tests of the limits do that.
  for (const auto& c : cases) {
    Rendered r = Render(c.in, kNoParts, c.remote);
    EXPECT_EQ(r.html, c.want) << c.name;
    EXPECT_EQ(r.blocked, c.blocked) << c.name;
  }
}

TEST(Render, NulInText) {
  // The length counts both NUL bytes: three bytes up to b, three for the start tag, two for c and
  // its NUL, four for the end tag. Without it the string would end after the first letter.
  std::string in("a\0b<p>c\0</p>", 12);
  EXPECT_EQ(Render(in, kNoParts, false).html, "ab<p>c</p>");
}

// A kept attribute value longer than the bound keeps its first bytes up to
// a character boundary; Render says how many values it cut. URLs are not cut.
TEST(Render, AttributeValueCap) {
  // The two warning texts below spell the bound out as 4096, so they have to change together with
  // the constant.
  const size_t cap = kMaxAttrValue;
  const std::string t(cap, 't');
  const std::string e2 = "\xC3\xA9";  // two bytes
  // Fills the bound exactly with two-byte characters. Behind the one-byte x of its case the value
  // has 4097 bytes, and a cut at 4096 would split the last character, so the expected value stops
  // at 4095: the x and cap - 2 bytes.
  std::string accents;
  for (size_t i = 0; i < cap / 2; i++) accents += e2;
  // Twice the bound is 8192 characters, a multiple of four, so the base64 consists of complete
  // groups.
  const std::string big_png = "data:image/png;base64," + std::string(2 * cap, 'A');
  const std::string one = "1 attribute value was longer than 4096 bytes; its end was dropped";
  const std::string two = "2 attribute values were longer than 4096 bytes; their ends were dropped";
  struct Case {
    const char* name;
    std::string in;
    std::string want;
    std::vector<std::string> warnings;
  };
  // The case with both title and alt counts two cut values, although the title then shrinks
  // further to its own limit in characters. The number in the warning is of values over the byte
  // bound, not of characters lost.
  const Case cases[] = {
      {"class below the bound", "<p class=\"" + t.substr(1) + "\">x</p>", "<p class=\"" + t.substr(1) + "\">x</p>", {}},
      {"class at the bound", "<p class=\"" + t + "\">x</p>", "<p class=\"" + t + "\">x</p>", {}},
      {"class above the bound", "<p class=\"" + t + std::string(1 << 20, 'u') + "\">x</p>", "<p class=\"" + t + "\">x</p>",
       {one}},
      {"alt above the bound", "<img alt=\"" + t + "u\" src=\"https://a.example/i.png\">",
       "<img alt=\"" + t + "\" src=\"blocked:https://a.example/i.png\">", {one}},
      {"title and alt above, on one image (the title is shorter still)", "<img title=\"" + t + "u\" alt=\"" + t + "u\">",
       "<img title=\"" + BrokenRun("t", kMaxTitleChars) + "\" alt=\"" + t + "\">", {two}},
      {"cut before a character that does not fit", "<p class=\"x" + accents + "\">x</p>",
       "<p class=\"x" + accents.substr(0, cap - 2) + "\">x</p>", {one}},
      {"a long image URL is kept whole", "<img src=\"" + big_png + "\">", "<img src=\"" + big_png + "\">", {}},
  };
  for (const auto& c : cases) {
    Rendered r = Render(c.in, kNoParts, false);
    EXPECT_EQ(r.html, c.want) << c.name;
    EXPECT_EQ(r.warnings, c.warnings) << c.name;
  }
}

// A title shows as a tooltip: it keeps at most kMaxTitleChars characters
// (whole ones), whatever their size in bytes, and a break opportunity after
// every kTitleRunChars characters without white space; other values keep
// theirs.
TEST(Render, TitleCap) {
  const size_t n = kMaxTitleChars;
  // Stands in for the file's Repeat helper, which is defined only after this test.
  auto rep = [](const std::string& s, size_t k) {
    std::string out;
    for (size_t i = 0; i < k; i++) out += s;
    return out;
  };
  // Tells characters from bytes. The title of n such characters followed by ten of three bytes
  // must lose exactly those ten, although the n kept ones already take 2n bytes.
  const std::string e = "\xC3\xA9";          // two bytes
  const std::string han = "\xE6\xBC\xA2";     // three bytes
  const std::string one = "1 attribute value was longer than 4096 bytes; its end was dropped";
  struct Case {
    const char* name;
    std::string in;
    std::string want;
    std::vector<std::string> warnings;
  };
  // A title over its character limit but under the byte bound is shortened without a warning; only
  // the 1 MiB title goes past both and is reported. The punctuation case fixes the run at 24
  // characters: six units of four, then the break, then the seventh unit.
  const Case cases[] = {
      {"a title at the bound stays, its run broken", "<p title=\"" + rep("t", n) + "\">x</p>", "<p title=\"" + BrokenRun("t", n) + "\">x</p>", {}},
      {"one character more is dropped", "<p title=\"" + rep("t", n) + "u\">x</p>", "<p title=\"" + BrokenRun("t", n) + "\">x</p>", {}},
      {"characters of two and three bytes count as one", "<a href=\"https://a.example/\" title=\"" + rep(e, n) + rep(han, 10) + "\">x</a>",
       "<a href=\"https://a.example/\" title=\"" + BrokenRun(e, n) + "\" rel=\"noreferrer noopener\" target=\"_blank\">x</a>", {}},
      {"a 1 MiB title on an image: cut, and the reader says so", "<img title=\"" + rep("t", 1 << 20) + "\" alt=\"dot\">",
       "<img title=\"" + BrokenRun("t", n) + "\" alt=\"dot\">", {one}},
      {"a title of words stays as written", "<p title=\"Quarterly report, final (draft) - see page 2\">x</p>",
       "<p title=\"Quarterly report, final (draft) - see page 2\">x</p>", {}},
      {"a run of the bound stays whole", "<p title=\"a " + rep("t", kTitleRunChars) + " b\">x</p>",
       "<p title=\"a " + rep("t", kTitleRunChars) + " b\">x</p>", {}},
      {"one character more: a break before it", "<p title=\"a " + rep("t", kTitleRunChars) + "u\">x</p>",
       "<p title=\"a " + rep("t", kTitleRunChars) + kZwsp + "u\">x</p>", {}},
      {"white space starts a run anew", "<p title=\"" + rep(rep("t", kTitleRunChars) + "\t", 3) + "\">x</p>",
       "<p title=\"" + rep(rep("t", kTitleRunChars) + "\t", 3) + "\">x</p>", {}},
      {"punctuation is part of a run", "<p title=\"" + rep("a/b.", 7) + "\">x</p>",
       "<p title=\"" + rep("a/b.", 6) + kZwsp + "a/b.\">x</p>", {}},
      {"an alt text longer than a title stays", "<img alt=\"" + rep("a", 4 * n) + "\">", "<img alt=\"" + rep("a", 4 * n) + "\">", {}},
  };
  // The warnings are compared as well, because an unwanted one on an ordinary title would show up
  // nowhere in the HTML.
  for (const auto& c : cases) {
    Rendered r = Render(c.in, kNoParts, false);
    EXPECT_EQ(r.html, c.want) << c.name;
    EXPECT_EQ(r.warnings, c.warnings) << c.name;
  }
}

std::string Repeat(const std::string& s, size_t k) {
  std::string out;
  // The exact size is known beforehand, and some callers ask for many thousands of copies, so the
  // string is allocated once.
  out.reserve(s.size() * k);
  for (size_t i = 0; i < k; i++) out += s;
  return out;
}

// Counts matches that do not overlap: the search goes on behind each match, so "aa" occurs once in
// "aaa". `what` must not be empty, or the search would never move forward.
size_t Occurrences(std::string_view s, std::string_view what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string_view::npos; p = s.find(what, p + what.size())) n++;
  return n;
}

// Elements past a depth lose their tags and keep their text, as the
// browser would nest them: what closes an open paragraph, item, cell or row
// closes it here too, so that ordinary mail keeps all of its tags.
TEST(Render, NestingDepth) {
  const size_t d = kMaxDepth;
  // Puts a running number into each copy, for tests where equal elements would behave differently
  // from distinct ones, or where each link needs its own address.
  auto numbered = [](const std::string& before, size_t k, const std::string& after) {
    std::string out;
    for (size_t i = 0; i < k; i++) out += before + std::to_string(i) + after;
    return out;
  };
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // empty: the input as it is
  };
  // The unclosed cases open three times as many elements as the depth allows. If they nested, the
  // later tags would be dropped, so getting the input back unchanged shows that each one closed
  // the one before it.
  const Case cases[] = {
      {"nested to the bound", Repeat("<div>", d) + "x" + Repeat("</div>", d), ""},
      {"past it: tags dropped, the text kept",
       Repeat("<div>", d + 100) + "deep" + Repeat("</div>", d + 100) + "<p>after</p>",
       Repeat("<div>", d) + "deep" + Repeat("</div>", d) + "<p>after</p>"},
      {"text between the dropped tags stays", Repeat("<div>", d) + "<b>a<i>b</i>c</b>" + Repeat("</div>", d),
       Repeat("<div>", d) + "abc" + Repeat("</div>", d)},
      {"unclosed paragraphs close each other", Repeat("<p>para", 3 * d), ""},
      {"unclosed list items", "<ul>" + Repeat("<li>item", 3 * d) + "</ul><dl>" + Repeat("<dt>t<dd>d", 3 * d) + "</dl>", ""},
      {"unclosed cells and rows", "<table>" + Repeat("<tr>" + Repeat("<td>c", 4), 3 * d) + "</table>", ""},
      {"tables one after another, and headings", Repeat("<table><tr><td>x</table>", 3 * d) + Repeat("<h1>a<h2>b", 3 * d), ""},
      {"links one after another", numbered("<a href=\"https://a.example/", 3 * d, "\" rel=\"noreferrer noopener\" target=\"_blank\">x</a>"), ""},
  };
  // An empty `want` stands for the input itself, which spares the unchanged cases a second copy of
  // a long string.
  for (const auto& c : cases) {
    EXPECT_EQ(Render(c.in, kNoParts, false).html, c.want.empty() ? c.in : c.want) << c.name;
  }

  // The browser does not close an element over a block inside it, and
  // opens again the formatting elements a block closed: those count.
  std::string spans = Render(Repeat("<span><div>x</span>", 3 * d), kNoParts, false).html;
  // The end tag of the span is ignored because a div stands open inside it, so each copy adds two
  // levels that stay open. With a depth of 100, the first 50 copies would keep their div.
  EXPECT_EQ(Occurrences(spans, "<div>"), d / 2);
  // The dropped tags take no text with them. The letter x occurs in neither tag name, so counting
  // it counts the texts.
  EXPECT_EQ(Occurrences(spans, "x"), 3 * d);
  // Each div closes over an open b, which the parser opens again in the next div. The differing
  // ids keep all of them on its list, so the k-th b stands under its div and k - 1 reopened ones.
  std::string bold = Render(numbered("<div><b id=\"b", 3 * d, "\">t</div>"), kNoParts, false).html;
  // The div takes one of the levels, so fewer than d of these tags fit. The lower limit below
  // leaves a little room and still catches a count that stops far too early.
  EXPECT_LT(Occurrences(bold, "<b "), d);
  EXPECT_GT(Occurrences(bold, "<b "), d - 4);
  EXPECT_EQ(Occurrences(bold, "t"), 3 * d);
  // Three alike are all the parser keeps to open again.
  EXPECT_EQ(Render(Repeat("<div><b>t</div>", 3 * d), kNoParts, false).html, Repeat("<div><b>t</div>", 3 * d));
  // What closes an element makes room at the bound.
  EXPECT_EQ(Render(Repeat("<span>", d - 1) + "<p>a<b>b<p>c", kNoParts, false).html,
            Repeat("<span>", d - 1) + "<p>ab<p>c");
}

// Images past kMaxImages are their alt text; blocked, they count up to that
// number. With remote content allowed, addresses past kMaxRemote (images,
// background attributes, style attributes and style sheets together) are
// dropped, and the reader says so.
TEST(Render, ImageAndRequestCaps) {
  // Makes the images from `from` up to but not including `to`. The number is in both the address
  // and the alt text, so the end of the output shows which images were dropped.
  auto images = [](const std::string& src, int from, int to) {
    std::string out;
    for (int i = from; i < to; i++) out += "<img src=\"" + src + std::to_string(i) + ".png\" alt=\"i" + std::to_string(i) + "\">";
    return out;
  };
  const std::string kPng = "data:image/png;base64,iVBORw0K#";
  {
    Rendered r = Render(images("https://a.example/", 0, kMaxImages + 5), kNoParts, false);
    // The five images past the limit are not counted as blocked, because they come out as text and
    // there is nothing left to disarm.
    EXPECT_EQ(r.blocked, kMaxImages);
    EXPECT_EQ(Occurrences(r.html, "<img "), static_cast<size_t>(kMaxImages));
    EXPECT_TRUE(r.html.ends_with("\">i" + std::to_string(kMaxImages) + "i" + std::to_string(kMaxImages + 1) + "i" +
                                 std::to_string(kMaxImages + 2) + "i" + std::to_string(kMaxImages + 3) + "i" +
                                 std::to_string(kMaxImages + 4)));
    // Stops this test if the count is wrong, since the next line reads the first element.
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0], "The message has more than " + std::to_string(kMaxImages) + " images; 5 of them are shown as their text");
  }
  {
    // Data images count too.
    std::string in;
    // Remote content is allowed and no address is remote, so only the limit on images can act
    // here.
    for (int i = 0; i < kMaxImages + 1; i++) in += "<img src=\"data:image/png;base64,iVBORw0K\" alt=\"d\">";
    Rendered r = Render(in, kNoParts, true);
    EXPECT_EQ(Occurrences(r.html, "<img "), static_cast<size_t>(kMaxImages));
    EXPECT_TRUE(r.html.ends_with(">d"));
  }
  {
    Rendered r = Render("<p>x</p>" + images("https://a.example/", 0, kMaxRemote + 3), kNoParts, true);
    // With remote content allowed nothing is disarmed, and images dropped for exceeding the limit
    // do not count as blocked either.
    EXPECT_EQ(r.blocked, 0);
    EXPECT_EQ(Occurrences(r.html, "<img "), static_cast<size_t>(kMaxRemote));
    EXPECT_TRUE(r.html.ends_with("\">i" + std::to_string(kMaxRemote) + "i" + std::to_string(kMaxRemote + 1) + "i" +
                                 std::to_string(kMaxRemote + 2)));
    EXPECT_EQ(r.warnings, std::vector<std::string>{"The message names more than " + std::to_string(kMaxRemote) +
                                                   " remote images and backgrounds; the rest were not loaded"});
  }
  {
    // At the bound nothing is dropped or said.
    Rendered r = Render(images("https://a.example/", 0, kMaxRemote), kNoParts, true);
    EXPECT_EQ(Occurrences(r.html, "<img "), static_cast<size_t>(kMaxRemote));
    EXPECT_TRUE(r.warnings.empty());
  }
  {
    // A style sheet's backgrounds, then the body's: the budget is shared.
    std::string css = "<style>";
    // Uses up all but two of the addresses, each in a rule of its own. The td background and the
    // first div take the last two, so the second div loses its style and the img becomes its alt
    // text.
    for (int i = 0; i < kMaxRemote - 2; i++) css += ".c" + std::to_string(i) + "{background:url(https://a.example/" + std::to_string(i) + ")}";
    css += "</style>";
    std::string in = css + "<td background=\"https://a.example/td\">a</td>" +
                     "<div style=\"color: red; background-image: url(https://a.example/s)\">b</div>" +
                     "<div style=\"background-image: url(https://a.example/t)\">c</div>" +
                     "<img src=\"https://a.example/i.png\" alt=\"img\">";
    Rendered r = Render(in, kNoParts, true);
    // Each address that survives contains "://" once, and the output has no data URLs, so this
    // counts the remote addresses in the sheet, the attributes and the styles together.
    EXPECT_EQ(Occurrences(r.html, "://"), static_cast<size_t>(kMaxRemote));
    EXPECT_TRUE(r.html.ends_with("<td background=\"https://a.example/td\">a</td>"
                                 "<div style=\"color: red; background-image: url(https://a.example/s)\">b</div>"
                                 "<div>c</div>img"))
        << r.html.substr(r.html.size() - 300);
    // The style and the image that were dropped share one warning.
    EXPECT_EQ(r.warnings.size(), 1u);
  }
  // The images dropped at the bounds write kMaxDroppedAlt bytes of alt text
  // together at most; once one does not fit, those after it write nothing.
  {
    const std::string alt(100, 'a');
    // Rounded down, since an alt text is written whole or not at all. A budget of 4096 bytes takes
    // 40 texts of 100 bytes; the 96 bytes left over are too few for another.
    const int fit = static_cast<int>(kMaxDroppedAlt / alt.size());
    // One image for each alt text, in order, each with its own address. The images kept are
    // therefore the first ones, and the tail of the output comes from the rest.
    auto with_alt = [](const std::vector<std::string>& alts) {
      std::string out;
      for (size_t i = 0; i < alts.size(); i++) out += "<img src=\"https://a.example/" + std::to_string(i) + ".png\" alt=\"" + alts[i] + "\">";
      return out;
    };
    auto alts = [](int n, const std::string& a) { return std::vector<std::string>(n, a); };
    // Takes its first list by value, so it can append to it and return it without touching the
    // caller's.
    auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    const std::string more = "The message has more than " + std::to_string(kMaxImages) + " images; ";
    const std::string unloaded = "The message names more than " + std::to_string(kMaxRemote) +
                                 " remote images and backgrounds; the rest were not loaded";
    struct Case {
      const char* name;
      std::vector<std::string> alts;
      bool remote;
      std::string tail;  // the text after the last image kept
      std::vector<std::string> warnings;
    };
    // In the case that ends the budget, the first dropped text leaves one byte. "cc" needs two and
    // is left out, and "d" is left out too although one byte would hold it. The empty text has
    // nothing to lose and counts among the two shown.
    const Case cases[] = {
        {"blocked, dropped alt text up to the budget", alts(kMaxImages + fit, alt), false, Repeat(alt, fit),
         {more + std::to_string(fit) + " of them are shown as their text"}},
        {"blocked, past the budget nothing", alts(kMaxImages + fit + 60, alt), false, Repeat(alt, fit),
         {more + std::to_string(fit) + " of them are shown as their text, 60 more are left out"}},
        {"allowed, past the budget nothing", alts(kMaxRemote + fit + 60, alt), true, Repeat(alt, fit), {unloaded}},
        {"one that does not fit ends the budget",
         join(alts(kMaxImages, "k"), {std::string(kMaxDroppedAlt - 1, 'b'), "cc", "d", ""}), false,
         std::string(kMaxDroppedAlt - 1, 'b'), {more + "2 of them are shown as their text, 2 more are left out"}},
        {"an alt cut to its bound fits whole", join(alts(kMaxImages, "k"), {std::string(2 * kMaxAttrValue, 'e'), "f"}),
         false, std::string(kMaxAttrValue, 'e'),
         {"1 attribute value was longer than " + std::to_string(kMaxAttrValue) + " bytes; its end was dropped",
          more + "1 of them are shown as their text, 1 more are left out"}},
    };
    for (const auto& c : cases) {
      Rendered r = Render(with_alt(c.alts), kNoParts, c.remote);
      // In the allowed case the limit on remote addresses stops the images, not the one on images,
      // so this line needs the two constants to be equal.
      EXPECT_EQ(Occurrences(r.html, "<img "), static_cast<size_t>(kMaxImages)) << c.name;
      // No alt text here contains ">", so what follows the last one is all the text of the dropped
      // images.
      const std::string tail = r.html.substr(r.html.rfind('>') + 1);
      // The sizes are compared first and the texts only as a truth value, so a failure prints two
      // numbers and not thousands of letters.
      EXPECT_EQ(tail.size(), c.tail.size()) << c.name;
      EXPECT_TRUE(tail == c.tail) << c.name;
      EXPECT_EQ(r.warnings, c.warnings) << c.name;
    }
  }
}

// A body past kMaxElements elements or kMaxText bytes of text ends with a
// note that says so, what was open closed before it; plain text (for
// quoting) keeps all of it.
TEST(Render, LongBodyIsCut) {
  // Escapes the note the way text in a body is escaped, so the expected HTML holds whatever
  // characters the constant contains. The warning in `said` carries the same words unescaped.
  std::string note = "<hr><p>";
  EscapeHTMLTo(note, kCutNote);
  note += "</p>";
  const std::vector<std::string> said = {std::string(kCutNote)};
  // Exactly the text bound. Without its first byte, the "b" of the following paragraph brings the
  // total up to the bound, and nothing is cut.
  const std::string big(kMaxText, 'a');
  struct Case {
    const char* name;
    std::string in;
    std::string want;
    std::vector<std::string> warnings;
  };
  // In the long table, the table counts one and each row two, but the tbody the parser adds counts
  // nothing. With a bound of 10, the table and four rows make 9, the fifth tr makes 10 and its td
  // is one too many. The open tr, the tbody and the table are then closed before the note.
  const Case cases[] = {
      {"elements at the bound", Repeat("<p>x</p>", kMaxElements), Repeat("<p>x</p>", kMaxElements), {}},
      {"one more", Repeat("<p>x</p>", kMaxElements) + "<p>y</p>", Repeat("<p>x</p>", kMaxElements) + note, said},
      {"line breaks count a quarter", Repeat("<br>", 4 * kMaxElements), Repeat("<br>", 4 * kMaxElements), {}},
      {"one line break more", Repeat("<br>", 4 * kMaxElements) + "<br>", Repeat("<br>", 4 * kMaxElements) + note, said},
      {"a long table: what is open is closed", "<table>" + Repeat("<tr><td>x</td></tr>", kMaxElements),
       "<table>" + Repeat("<tr><td>x</td></tr>", kMaxElements / 2 - 1) + "<tr></tr></tbody></table>" + note, said},
      {"text below the bound", "<p>" + big.substr(1) + "</p><p>b</p>", "<p>" + big.substr(1) + "</p><p>b</p>", {}},
      {"text at the bound", "<p><a href=\"mailto:a@b\">" + big + "</a> more</p><p>b</p>",
       "<p><a href=\"mailto:a@b\" rel=\"noreferrer\">" + big + "</a></p>" + note, said},
  };
  for (const auto& c : cases) {
    Rendered r = Render(c.in, kNoParts, false);
    EXPECT_EQ(r.html.size(), c.want.size()) << c.name;
    // Shows only the last 200 bytes on failure, where the note stands. The check on the size keeps
    // the start position from wrapping round on a short result, which would make substr throw.
    EXPECT_TRUE(r.html == c.want) << c.name << ": ends " << r.html.substr(r.html.size() > 200 ? r.html.size() - 200 : 0);
    EXPECT_EQ(r.warnings, c.warnings) << c.name;
  }
  // Twice the bound goes in and every x comes out, so the limit belongs to the display and not to
  // the text conversion.
  EXPECT_EQ(Occurrences(ToText(Repeat("<p>x</p>", 2 * kMaxElements)), "x"), 2u * kMaxElements);
}

// Long ordinary mail shows whole: a shop's newsletter of layout tables in
// tables (200 products) and a mailing list's digest of 150 messages.
TEST(Render, LongOrdinaryMailIsNotCut) {
  // One product cell: a table inside the row's table, with a remote image, three links and a
  // nested table for the button. The depth and the element count of real layouts come from this
  // nesting.
  auto col = [](const std::string& n) {
    return "<td class=\"col\" width=\"50%\" valign=\"top\" style=\"padding:8px\"><table width=\"100%\" cellpadding=\"0\">"
           "<tr><td><a href=\"https://click.example/p?" + n + "\"><img src=\"https://img.example/" + n +
           ".jpg\" width=\"280\" alt=\"Product\"></a></td></tr><tr><td style=\"padding:6px 0\"><h3 style=\"margin:0\">"
           "<a href=\"https://click.example/p?" + n + "\">Product name</a></h3></td></tr><tr><td><p>A short description, "
           "<strong>now 20% off</strong>.</p><span style=\"color:#c00\">&euro;49.99</span> <s>&euro;59.99</s></td></tr>"
           "<tr><td><table cellpadding=\"0\"><tr><td bgcolor=\"#1a73e8\"><a href=\"https://click.example/b?" + n +
           "\">Shop now</a></td></tr></table></td></tr></table></td>";
  };
  std::string newsletter = "<html><head><style>td{font-family:Arial}</style></head><body><table width=\"100%\"><tr><td>"
                           "<table width=\"600\"><tr><td><table><tr>" +
                           Repeat("<td><a href=\"https://shop.example/c\">Category</a></td>", 6) + "</tr></table></td></tr>";
  // A hundred rows of two cells give the products the numbers 0 to 199, so the mail names 200
  // remote images. A spacer row follows every fifth row, twenty in all.
  for (int i = 0; i < 100; i++) {
    newsletter += "<tr><td><table width=\"100%\"><tr>" + col(std::to_string(2 * i)) + col(std::to_string(2 * i + 1)) +
                  "</tr></table></td></tr>";
    if (i % 5 == 4) newsletter += "<tr><td><div style=\"height:1px\">&nbsp;</div></td></tr>";
  }
  newsletter += "<tr><td><p>" + Repeat("<a href=\"https://shop.example/x\">Link</a> | ", 8) +
                "</p><p>Shop Ltd<br>1 Street<br>The end of the newsletter</p></td></tr></table></td></tr></table></body></html>";
  std::string digest = "<html><body><h2>Today's topics</h2><ol>";
  for (int i = 0; i < 150; i++) digest += "<li><a href=\"#m" + std::to_string(i) + "\">Re: a topic</a> (Some Person)</li>";
  digest += "</ol><hr>";
  // A message has 30 line breaks in its text, 6 in the quotation and 1 in the signature. For 150
  // messages that makes 5,550, which count as fewer than 1,400 elements because a line break
  // counts a quarter.
  for (int i = 0; i < 150; i++) {
    digest += "<div><a name=\"m" + std::to_string(i) + "\"></a><h3>Message</h3><table><tr><td><b>Date:</b></td><td>Mon</td>"
              "</tr><tr><td><b>From:</b></td><td><a href=\"mailto:p@example.org\">Some Person</a></td></tr></table><p>" +
              Repeat("A line of a message in the digest, with some words in it.<br>", 30) + "</p><blockquote>" +
              Repeat("&gt; a quoted line<br>", 6) + "</blockquote><p>-- <br>Some Person</p></div><hr>";
  }
  digest += "<p>The end of the digest</p></body></html>";
  for (const auto& [name, html] : {std::pair{"newsletter", newsletter}, std::pair{"digest", digest}}) {
    // Remote content is allowed, so that the newsletter's images are held against the limit on
    // remote addresses too.
    Rendered r = Render(html, kNoParts, true);
    EXPECT_EQ(r.warnings, std::vector<std::string>{}) << name;
    // Both mails end with a sentence that begins this way, so finding it shows that the end was
    // reached, which an empty list of warnings alone would not.
    EXPECT_NE(r.html.find("The end of the"), std::string::npos) << name;
  }
}

TEST(Render, InlineImages) {
  InlineParts parts;
  // The key has brackets and capitals and the type is the common misspelling with a parameter, so
  // a match needs both the identifier and the type brought to one form.
  parts["<Logo@Example>"] = InlinePart{"image/jpg; name=x.jpg", "JPEGDATA"};
  parts["pic"] = InlinePart{"IMAGE/PNG", "PNG"};
  // This part and the two after it give no data URL: a type that is not accepted, an image without
  // data and a part that is no image.
  parts["bmp"] = InlinePart{"image/bmp", "BM"};
  parts["empty"] = InlinePart{"image/gif", ""};
  parts["doc"] = InlinePart{"application/pdf", "PDF"};
  const std::string jpeg = "data:image/jpeg;base64," + Base64Encode("JPEGDATA");
  const std::string png = "data:image/png;base64," + Base64Encode("PNG");
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // An img whose reference cannot be resolved loses only its src. With an alt it stays in the
  // output; with nothing left, the whole tag goes.
  const Case cases[] = {
      {"content id matched without case and brackets", "<img src=\" CID:logo@example \" alt=L>",
       "<img src=\"" + jpeg + "\" alt=\"L\">"},
      {"pjpeg and png", "<p><IMG SRC='cid:pic' width=10 /></p>",
       "<p><img src=\"" + png + "\" width=\"10\"/></p>"},
      {"no match loses src and the img", "<img src=\"cid:missing\">x", "x"},
      {"no match keeps the other attributes", "<img src=\"cid:missing\" alt=\"A\">",
       "<img alt=\"A\">"},
      {"bmp is not allowed", "<img src=\"cid:bmp\">", ""},
      {"empty data gives no url", "<img src=\"cid:empty\">", ""},
      {"not an image", "<img src=\"cid:doc\">", ""},
      {"inside script it is text", "<script><img src=cid:pic></script>", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(c.in, parts, false).html, c.want) << c.name;
  }
  EXPECT_EQ(Render("", parts, false).html, "");

  // The inline pass copies everything else through as it stood.
  EXPECT_EQ(inlineCID("<P CLASS=x>a &amp; b<img src=cid:pic>\r\n<!--c--><img", parts),
            "<P CLASS=x>a &amp; b<img src=\"" + png + "\">\r\n<!--c--><img");
  // Without parts the input comes back untouched, down to the missing quotes round the address,
  // which a replaced address would have gained.
  EXPECT_EQ(inlineCID("<img src=cid:pic>", InlineParts{}), "<img src=cid:pic>");
}

// Every reference embeds a copy of the part, so the copies are bounded:
// a large part is embedded three times, a small one as often as it is named.
TEST(Render, InlineCopiesAreBounded) {
  InlineParts parts;
  parts["big"] = InlinePart{"image/png", std::string(1 << 20, 'p')};
  parts["dot"] = InlinePart{"image/gif", "GIF89a"};
  std::string html;
  // Ten references to each part, twenty img tags in all, taking turns so that the small part is
  // also named after the large one has used up its copies.
  for (int i = 0; i < 10; i++) html += "<img src=\"cid:big\" alt=\"b\"><img src=\"cid:dot\">";
  // The bound on copies holds for both switches; only the count of blocked images differs.
  for (bool remote : {false, true}) {
    Rendered r = Render(html, parts, remote);
    size_t big = 0;
    for (size_t p = r.html.find("data:image/png"); p != std::string::npos;
         p = r.html.find("data:image/png", p + 1)) {
      big++;
    }
    EXPECT_EQ(big, 3u);
    // An img has no end tag, so twenty "<" mean twenty images and no other element.
    EXPECT_EQ(std::count(r.html.begin(), r.html.end(), '<'), 20);  // every img stays
    // A reference past the bound loses its src and keeps its alt text.
    EXPECT_NE(r.html.find("<img alt=\"b\">"), std::string::npos);
    EXPECT_EQ(r.html.find("cid:"), std::string::npos);
    // Three copies of 1 MiB take 4 MiB in base64, and the limit leaves 1 MiB for the tags and the
    // small images.
    EXPECT_LT(r.html.size(), 5u << 20);
    // The seven of ten references that were not embedded count as blocked, but only while remote
    // content is not allowed.
    EXPECT_EQ(r.blocked, remote ? 0 : 7);
  }
  std::string dots;
  // A thousand references to a part of six bytes, none of which may be refused: what is bounded is
  // the volume copied, not the number of references.
  for (int i = 0; i < 1000; i++) dots += "<img src=cid:dot>";
  EXPECT_EQ(Render(dots, parts, false).blocked, 0);
}

TEST(Render, DataURIAndCIDSteps) {
  // The single byte x is "eA==" in base64. The type in the URL is the standard name and not the
  // one the part carries, as with pjpeg here and svg on the next line.
  EXPECT_EQ(dataURI("image/pjpeg", "x"), "data:image/jpeg;base64,eA==");
  EXPECT_EQ(dataURI("image/svg", "x"), "data:image/svg+xml;base64,eA==");
  // Everything from the semicolon on is ignored, so the unclosed quote in the parameter does no
  // harm; white space and capitals are removed as well.
  EXPECT_EQ(dataURI(" Image/GIF ; charset=\"x", "x"), "data:image/gif;base64,eA==");
  EXPECT_FALSE(dataURI("text/plain", "x"));
  EXPECT_FALSE(dataURI("image/png", ""));
  // White space and brackets go and the rest becomes lower case. cidRef below returns its result
  // in the same form, so the two can be compared directly.
  EXPECT_EQ(normCID(" <ABC@x> "), "abc@x");
  // Without the colon this is not a cid address, and the result is no value rather than an empty
  // identifier.
  EXPECT_FALSE(cidRef("cid"));
  EXPECT_FALSE(cidRef("http://x"));
  EXPECT_EQ(cidRef("  Cid:<A>"), "a");
}

TEST(ToText, Blocks) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The end of one paragraph and the start of the next each give a line break, hence the blank
  // line; longer runs shrink to one blank line as well. References are resolved once only, so the
  // doubly escaped ampersand keeps one level. Two list items without end tags are parted by a
  // single break.
  const Case cases[] = {
      {"", ""},
      {"<p>one</p><p>two</p>", "one\n\ntwo"},
      {"hello<br>world", "hello\nworld"},
      {"<table><tr><td>a</td><td>b</td></tr></table>", "a b"},
      {"a&nbsp;b", "a b"},
      {"<div>  x \t y  </div>\r\n\r\n\r\n\r\n<div>z</div>", "x y\n\nz"},
      {"<script>var a = '<p>';</script><style>p{}</style>text<!-- c -->", "text"},
      {"&lt;b&gt; &amp;amp; &#128512;", "<b> &amp; \xF0\x9F\x98\x80"},
      {"<ul><li>a<li>b</ul>", "a\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToText(c.in), c.want) << c.in;
}

TEST(Snippet, Cases) {
  // A text body of white space alone counts as blank, so the preview comes from the HTML.
  EXPECT_EQ(Snippet(" \n ", "<p>Hello</p>\n<p>world</p>", 200), "Hello world");
  EXPECT_EQ(Snippet("a \t\n b\xC2\xA0 c", "", 200), "a b c");
  EXPECT_EQ(Snippet("hello", "", 3), "hel");
  EXPECT_EQ(Snippet("hello", "", 5), "hello");
  EXPECT_EQ(Snippet("hello", "", 0), "");
  // A negative length is treated like zero and gives an empty preview.
  EXPECT_EQ(Snippet("hello", "", -1), "");
  // Three characters are "ab" and a space; the space at the cut is trimmed, so the preview may be
  // shorter than asked for.
  EXPECT_EQ(Snippet("ab cd", "", 3), "ab");
  // The limit counts characters: two of them are four bytes here.
  EXPECT_EQ(Snippet("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "", 2), "\xC3\xA9\xC3\xA9");
}

// A long body's preview is made from its start; it is the one the whole
// body's text gives, whatever stands where the start is cut: an entity, a
// character of several bytes, a comment or script still open, or no text
// for a long way.
TEST(Snippet, LongBodiesGiveTheWholeBodysPreview) {
  // The plain way to make a preview, used as the reference: it converts and collapses the whole
  // body and cuts only at the end. Snippet must agree with it however early it stops reading.
  auto whole = [](std::string_view text, std::string_view html, int n) {
    std::string s = TrimSpace(text).empty() ? ToText(html) : std::string(text);
    std::string t;
    for (size_t i = 0; i < s.size();) {  // white space collapsed
      // j runs over a stretch of white space, in which a no-break space takes two bytes. A stretch
      // becomes one space; anything else is copied byte by byte, which leaves characters of
      // several bytes intact.
      size_t j = i;
      while (j < s.size() && (std::string_view(" \t\n\f\r").find(s[j]) != std::string_view::npos || s.compare(j, 2, "\xC2\xA0") == 0))
        j += s.compare(j, 2, "\xC2\xA0") == 0 ? 2 : 1;
      if (j > i) {
        t += ' ';
        i = j;
      } else {
        t += s[i++];
      }
    }
    std::string_view v = TrimSpace(t);
    size_t pos = 0;
    // Each call moves pos past one character, so after the loop pos is the byte length of the
    // first n characters, or of the whole text if it has fewer.
    for (int i = 0; i < n && pos < v.size(); i++) DecodeRune(v, pos);
    return std::string(TrimSpace(v.substr(0, pos)));
  };
  // Markup without text up to `at` bytes before 64 KiB, then `tail`.
  auto at = [](size_t before, const std::string& tail) {
    // The filler is 7 bytes a piece, and the division rounds down, so the tail starts up to 6
    // bytes earlier than asked. For 186 it starts 191 bytes before 64 KiB; after 180 letters and a
    // space, the entity of 33 bytes begins 10 bytes before that point and crosses it.
    return Repeat("<b></b>", ((size_t{64} << 10) - before) / 7) + tail;
  };
  // Long enough to fill most of a preview, so that what stands at the cut falls inside the
  // characters compared. In the case of two-byte characters, the 183 asked for are these 180, a
  // space and the two characters.
  const std::string xs(180, 'x');
  // 720 characters, more than any case asks for, so the preview never ends merely because the body
  // does.
  const std::string words = Repeat("lorem ipsum dolor ", 40);
  struct Case {
    const char* name;
    std::string text, html;
    int n;
  } cases[] = {
      {"an entity across the cut", "", at(186, xs + " &CounterClockwiseContourIntegral; " + words), 185},
      {"a character across the cut", "", at(183, xs + " \xC3\xA9\xC3\xA9 " + words), 183},
      {"a comment open across the cut", "", at(100, "<p>" + xs + "<!-- " + Repeat("c", 500) + " --> " + words), 300},
      {"a script open across the cut", "", at(100, "<script>" + Repeat("s", 500) + "</script>" + words), 200},
      {"a style sheet longer than several cuts", "", "<style>" + Repeat("p{}", 100'000) + "</style>" + words, 200},
      {"markup without text, then text", "", Repeat("<i></i>", 60'000) + xs + " " + words, 200},
      {"plain text with spaces across the cut", std::string(65'530, 'a') + " \t\n  " + words, "", 200},
      {"plain text after a long run of spaces", std::string(300'000, ' ') + words, "", 200},
      {"plain text, one long line", Repeat("word ", 200'000), "", 200},
  };
  // The expected value is computed from the same arguments, so a new case needs only an input and
  // a length.
  for (const auto& c : cases) EXPECT_EQ(Snippet(c.text, c.html, c.n), whole(c.text, c.html, c.n)) << c.name;
}

TEST(Policy, StripKeepsTextOnly) {
  // The tags of p and b go and their text stays, while title and script lose their content too.
  EXPECT_EQ(stripPolicy().Sanitize("<p class=x>a<b>b</b></p><title>t</title><script>s</script>"),
            "ab");
}

TEST(Policy, DeepNestingAndLargeInput) {
  std::string in;
  // Gives 400,000 start tags and no end tag, 1.6 MB in all. Render has to come back from this
  // without its stack or its time growing out of hand.
  for (int i = 0; i < 200000; i++) in += "<div><a>";
  in += "x";
  std::string out = Render(in, kNoParts, false).html;
  EXPECT_NE(out.find('x'), std::string::npos);
}

}  // namespace
}  // namespace orvesta::sanitize
