/*
 * Runs the address parser over one table of texts it must split into local part and domain and one
 * it must refuse, then checks which parsed addresses are written back with quotes. Failures in the
 * tables print the input.
 */
#include "base/addr_spec.h"

#include <gtest/gtest.h>

namespace orvesta {
namespace {

TEST(AddrSpecTest, Accepts) {
  struct Case {
    std::string in, local, domain;
  };
  for (const Case& c : std::vector<Case>{
           {"a@b.c", "a", "b.c"},
           {"first.last+tag@sub.example.org", "first.last+tag", "sub.example.org"},
           {"!#$%&'*+-/=?^_`{|}~@x", "!#$%&'*+-/=?^_`{|}~", "x"},
           {"j\xC3\xBCrgen@ex\xC3\xA4mple.de", "j\xC3\xBCrgen", "ex\xC3\xA4mple.de"},
           {"\"john doe\"@example.com", "john doe", "example.com"},
           {"\"a\\\"b\"@example.com", "a\"b", "example.com"},
           {"user@[192.0.2.1]", "user", "[192.0.2.1]"},
           {"user@[IPv6:2001:db8::1]", "user", "[IPv6:2001:db8::1]"},
       }) {
    auto got = ParseAddrSpec(c.in);
    // An assertion rather than an expectation, because the next lines dereference the result.
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(got->local, c.local) << c.in;
    EXPECT_EQ(got->domain, c.domain) << c.in;
  }
}

TEST(AddrSpecTest, Refuses) {
  // Among the rows is broken UTF-8: 0xFF cannot start a sequence, and 0xC3 before '.' lacks its
  // second byte.
  for (std::string in : {
           "", "a", "@b.c", "a@", "a@@b.c", "a@b@c.d", ".a@b.c", "a.@b.c", "a..b@c.d", "a@.b.c", "a@b.c.",
           "a@b..c", "a b@c.d", " a@b.c", "a@b.c ", "a@b.c (comment)", "a(comment)@b.c", "<a@b.c>",
           "Name <a@b.c>", "a,b@c.d", "a@b,c", "a@b;c", "a\\b@c.d", "\"unterminated@b.c", "\"a\"b@c.d",
           "a@[1.2.3.4", "a@[1[2]", "a@[x]y", "a\r\n@b.c", "a\xFF@b.c", "a@b\xC3.c", "\"a\nb\"@c.d",
       }) {
    EXPECT_FALSE(ParseAddrSpec(in)) << in;
  }
}

TEST(AddrSpecTest, AddressRequotesOnlyWhenNeeded) {
  EXPECT_EQ(ParseAddrSpec("\"john doe\"@x.y")->Address(), "\"john doe\"@x.y");
  // The quotes hold nothing a dot-atom cannot, so they are dropped; a space or an inner quote
  // keeps them.
  EXPECT_EQ(ParseAddrSpec("\"john\"@x.y")->Address(), "john@x.y");
  EXPECT_EQ(ParseAddrSpec("\"a\\\"b\"@x.y")->Address(), "\"a\\\"b\"@x.y");
  EXPECT_EQ(ParseAddrSpec("a.b@x.y")->Address(), "a.b@x.y");
}

}  // namespace
}  // namespace orvesta
