// The desktop's interface font in the start page: its family written as a
// CSS string that nothing can leave, and where it goes.
#include "shell/platform_font.h"

#include <gtest/gtest.h>

namespace orvesta::shell {
namespace {

// Covers names that pass unchanged, names with characters to escape, and the two inputs that give
// an empty result.
TEST(PlatformFont, TheFamilyIsACssStringThatNothingCanLeave) {
  struct Case {
    std::string_view family;
    std::string_view want;
  };
  // The expected values are raw literals, so their backslashes are the ones in the output. A
  // newline is 0x0a and is written as "\a " in hexadecimal, which is not the C escape of the same
  // look.
  const Case cases[] = {
      {"Cantarell", R"("Cantarell")"},
      {"Noto Sans UI", R"("Noto Sans UI")"},
      {"DejaVu_Sans-Book", R"("DejaVu_Sans-Book")"},
      {"Odd\"</style><b>\\x", R"("Odd\22 \3c \2f style\3e \3c b\3e \5c x")"},
      {"Line\nbreak;}", R"("Line\a break\3b \7d ")"},
      {"Caf\xc3\xa9", "\"Caf\xc3\xa9\""},
      {"", ""},
      {"bad \xff utf-8", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CssFamilyString(c.family), c.want) << c.family;
  // The length is given because a view made from the bare literal would stop at the NUL and test
  // only "nul".
  EXPECT_EQ(CssFamilyString(std::string_view("nul\0here", 8)), "");
}

TEST(PlatformFont, TheStyleGoesBeforeTheHeadsEndAndNothingWithoutAFamily) {
  struct Case {
    std::string_view html;
    std::string_view family;
    std::string_view want;
  };
  // The first case has a style of its own, which shows that the new element comes after it; the
  // other two must return the page untouched.
  const Case cases[] = {
      {"<html><head><style>a{}</style></head><body></body></html>", "Sans",
       R"(<html><head><style>a{}</style><style>:root{--platform-font:"Sans",}</style></head><body></body></html>)"},
      {"<html><head></head></html>", "", "<html><head></head></html>"},
      {"<p>no head</p>", "Sans", "<p>no head</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithPlatformFont(c.html, c.family), c.want) << c.html;
}

}  // namespace
}  // namespace orvesta::shell
