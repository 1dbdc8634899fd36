// Plain text to HTML: paragraphs, quote blocks (to any depth, without
// recursion), escaping and links.
#include "mime/text_html.h"

#include <gtest/gtest.h>

namespace orvesta::mime {
namespace {

// Compares whole strings, so the newline after each closing tag and its absence after an opening
// blockquote count too. GatherQuote looks one line ahead: in "> a\n\n> b" the blank line is
// followed by a quote line and joins the block, while with two blank lines the first is followed
// by another blank and ends it. A lone ">" unquotes to an empty line, which only parts paragraphs
// inside the block.
TEST(TextToHTML, Blocks) {
  struct {
    const char* name;
    const char* text;
    const char* html;
  } cases[] = {
      {"empty", "", ""},
      {"blank lines", " \n\t\n\u00a0\n", ""},
      {"two lines", "a\nb", "<p>a<br>b</p>\n"},
      {"two paragraphs", "a\n\nb", "<p>a</p>\n<p>b</p>\n"},
      {"CR LF", "a\r\nb\r\n\r\nc", "<p>a<br>b</p>\n<p>c</p>\n"},
      {"CR", "a\rb\r\rc", "<p>a<br>b</p>\n<p>c</p>\n"},
      {"escaping", "<b>&\"'</b>", "<p>&lt;b&gt;&amp;&#34;&#39;&lt;/b&gt;</p>\n"},
      {"indented quote is text", "  > not quoted", "<p>  &gt; not quoted</p>\n"},
      {"example", "Hi,\n\n> quoted\n>> deeper\n\nBye",
       "<p>Hi,</p>\n<blockquote><p>quoted</p>\n<blockquote><p>deeper</p>\n</blockquote>\n</blockquote>\n"
       "<p>Bye</p>\n"},
      {"blank inside a quote", "> a\n\n> b", "<blockquote><p>a</p>\n<p>b</p>\n</blockquote>\n"},
      {"lone > splits", "> a\n>\n> b", "<blockquote><p>a</p>\n<p>b</p>\n</blockquote>\n"},
      {"two blanks end the quote", "> a\n\n\n> b",
       "<blockquote><p>a</p>\n</blockquote>\n<blockquote><p>b</p>\n</blockquote>\n"},
      {"text right after a quote", "> a\nb", "<blockquote><p>a</p>\n</blockquote>\n<p>b</p>\n"},
      {"no space after >", ">a\n>  b", "<blockquote><p>a<br> b</p>\n</blockquote>\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(TextToHTML(c.text), c.html) << c.name;
}

// Each level strips one ">" from every line. After 50000 levels the third line is down to "less",
// and the other two go on to 100000. "less" then lands in a block that is already open, so the
// count stays at kDepth and not kDepth plus a half.
TEST(TextToHTML, DeepQuotesDoNotExhaustTheStack) {
  constexpr size_t kDepth = 100000;
  std::string text(kDepth, '>');
  text += " deep\n" + std::string(kDepth, '>') + "\n" + std::string(kDepth / 2, '>') + " less";
  std::string html = TextToHTML(text);
  size_t open = 0, close = 0;
  // The step of 12 is the length of the opening tag, and 13 below that of the closing one.
  for (size_t pos = 0; (pos = html.find("<blockquote>", pos)) != std::string::npos; pos += 12) ++open;
  for (size_t pos = 0; (pos = html.find("</blockquote>", pos)) != std::string::npos; pos += 13) ++close;
  EXPECT_EQ(open, kDepth);
  EXPECT_EQ(close, kDepth);
  EXPECT_NE(html.find("<p>deep</p>\n"), std::string::npos);
  EXPECT_NE(html.find("<p>less</p>\n"), std::string::npos);
}

// The text is escaped first, as linkify expects, so quotes and angle brackets reach it as
// entities. For a quoted address the match runs on to q&#34; where trimming takes the ";" and the
// cut entity is then given back from its "&". In q=1&amp;r=2! only the "!" goes, because the last
// "&" still has its ";".
TEST(Linkify, Links) {
  struct {
    const char* text;
    const char* html;
  } cases[] = {
      {"see https://example.com/a.", "see <a href=\"https://example.com/a\">https://example.com/a</a>."},
      {"(http://example.com/x)", "(<a href=\"http://example.com/x\">http://example.com/x</a>)"},
      {"http://en.example.org/wiki/A_(b)", "<a href=\"http://en.example.org/wiki/A_(b)\">http://en.example.org/wiki/A_(b)</a>"},
      {"http://x.example/?q=1&r=2!", "<a href=\"http://x.example/?q=1&amp;r=2\">http://x.example/?q=1&amp;r=2</a>!"},
      {"ok? http://x.example/a?", "ok? <a href=\"http://x.example/a\">http://x.example/a</a>?"},
      {"\"http://x.example/q\" said", "&#34;<a href=\"http://x.example/q\">http://x.example/q</a>&#34; said"},
      {"'http://x.example/q'.", "&#39;<a href=\"http://x.example/q\">http://x.example/q</a>&#39;."},
      {"<https://x.example/>", "&lt;<a href=\"https://x.example/\">https://x.example/</a>&gt;"},
      {"HTTP://X.EXAMPLE/ no", "HTTP://X.EXAMPLE/ no"},
      {"http:// alone", "http:// alone"},
      {"a http://x.example,http://y.example.",
       "a <a href=\"http://x.example,http://y.example\">http://x.example,http://y.example</a>."},
      {"two http://a.example and https://b.example",
       "two <a href=\"http://a.example\">http://a.example</a> and <a href=\"https://b.example\">https://b.example</a>"},
  };
  for (const auto& c : cases) EXPECT_EQ(linkify(escapeHTML(c.text)), c.html) << c.text;
  // Runs the same steps through TextToHTML, which fails if a paragraph is linked before it is
  // escaped.
  EXPECT_EQ(TextToHTML("go to https://example.com/a?x=1&y=2."),
            "<p>go to <a href=\"https://example.com/a?x=1&amp;y=2\">https://example.com/a?x=1&amp;y=2</a>.</p>\n");
}

}  // namespace
}  // namespace orvesta::mime
