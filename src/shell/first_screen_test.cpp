// The first-screen data block: no text of the data can leave the element,
// and the element's text is the same JSON value.
#include "shell/first_screen.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace orvesta::shell {
namespace {

// Each case is checked twice: byte for byte against the expected text, and by parsing input and
// output and comparing the values.
TEST(FirstScreen, DataIsEscapedSoThatItCannotEndTheElementAndParsesTheSame) {
  struct Case {
    const char* json;
    const char* escaped;
  };
  const Case cases[] = {
      {R"({"subject":"plain"})", R"({"subject":"plain"})"},
      {R"({"subject":"</script><script>alert(1)</script>"})",
       R"({"subject":"\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e"})"},
      {R"({"subject":"<!-- a & b -->"})", R"({"subject":"\u003c!-- a \u0026 b --\u003e"})"},
      {"{\"subject\":\"line\xE2\x80\xA8sep\xE2\x80\xA9par\"}", R"({"subject":"line\u2028sep\u2029par"})"},
      // Other characters of the same lead byte stay as they are.
      {"{\"subject\":\"\xE2\x80\x94 dash\"}", "{\"subject\":\"\xE2\x80\x94 dash\"}"},
      {"{\"s\":\"ends \xE2\x80\"}", "{\"s\":\"ends \xE2\x80\"}"},
  };
  for (const auto& c : cases) {
    const std::string got = ScriptSafeJson(c.json);
    EXPECT_EQ(got, c.escaped) << c.json;
    EXPECT_EQ(got.find('<'), std::string::npos);
    EXPECT_EQ(got.find('>'), std::string::npos);
    // Parsed without exceptions, because the last case ends in a cut-off UTF-8 sequence and is not
    // valid JSON. It yields a discarded value, so for that case only the bytes are compared.
    auto want = nlohmann::json::parse(c.json, nullptr, false);
    if (!want.is_discarded()) {
      // This parse may throw, which fails the test: escaping must not turn valid JSON into
      // invalid.
      EXPECT_EQ(nlohmann::json::parse(got), want) << c.json;
    }
  }
}

TEST(FirstScreen, TheBlockGoesBeforeTheBodysEndAndNothingWithoutData) {
  struct Case {
    const char* html;
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {"<body><div></div></body></html>", R"({"a":"<b>"})",
       "<body><div></div><script type=\"application/json\" id=\"first-screen\">{\"a\":\"\\u003cb\\u003e\"}</script>"
       "</body></html>"},
      {"<p>no body end", "[]", "<p>no body end<script type=\"application/json\" id=\"first-screen\">[]</script>"},
      {"<body></body>", "", "<body></body>"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithFirstScreen(c.html, c.json), c.want) << c.html;
}

}  // namespace
}  // namespace orvesta::shell
