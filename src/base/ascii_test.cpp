/*
 * Checks the byte tests, the bracket trimming and the date-name lookups on small literals, mostly
 * at their edges.
 */
#include "base/ascii.h"

#include <gtest/gtest.h>

namespace orvesta {
namespace {

TEST(Ascii, Tests) {
  EXPECT_TRUE(HasLineBreak("a\rb"));
  EXPECT_TRUE(HasLineBreak("a\n"));
  EXPECT_FALSE(HasLineBreak("a\tb"));
  // 0x7F is the highest ASCII value, so it still passes.
  EXPECT_TRUE(IsASCII("plain \x7F text"));
  EXPECT_FALSE(IsASCII("caf\xC3\xA9"));
  EXPECT_TRUE(IsASCII(""));
}

TEST(Ascii, TrimAngles) {
  EXPECT_EQ(TrimAngles(" <p@x> "), "p@x");
  EXPECT_EQ(TrimAngles("<<p@x>>"), "p@x");
  // The bytes C2 A0 are a no-break space in UTF-8.
  EXPECT_EQ(TrimAngles("\xC2\xA0<p@x>\t"), "p@x") << "Unicode white space";
  EXPECT_EQ(TrimAngles("< p@x >"), " p@x ") << "white space only outside the brackets";
  EXPECT_EQ(TrimAngles("<>"), "");
}

TEST(Ascii, DateNames) {
  EXPECT_EQ(std::string_view(kWeekdayAbbrevs[0]), "Sun");
  EXPECT_EQ(std::string_view(kMonthAbbrevs[11]), "Dec");
  EXPECT_EQ(MonthFromAbbrev("jAN"), 1);
  EXPECT_EQ(MonthFromAbbrev("Dec"), 12);
  // A longer word does not match by its first three letters.
  EXPECT_EQ(MonthFromAbbrev("Decem"), 0);
  EXPECT_EQ(MonthFromAbbrev("xyz"), 0);
  EXPECT_TRUE(IsWeekdayAbbrev("THU"));
  EXPECT_FALSE(IsWeekdayAbbrev("Thur"));
}

}  // namespace
}  // namespace orvesta
