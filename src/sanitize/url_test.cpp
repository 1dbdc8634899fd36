#include "sanitize/url.h"

#include <gtest/gtest.h>

namespace orvesta::sanitize {
namespace {

TEST(ParseURL, SerialisesLikeABrowser) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: does not parse
  };
  const Case cases[] = {
      {"https://Example.COM", "https://example.com/"},
      {"HTTP://example.com:80/a/./b/../c?q=1#f", "http://example.com/a/c?q=1#f"},
      {"https://example.com:8443/", "https://example.com:8443/"},
      {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
      {"https:example.com", "https://example.com/"},
      {"https://user:pa ss@example.com/", "https://user:pa%20ss@example.com/"},
      {"https://a@b@example.com/", "https://a%40b@example.com/"},
      {"https://example.com/a b<c>\"d`{}", "https://example.com/a%20b%3Cc%3E%22d%60%7B%7D"},
      {"https://example.com/?a=b c'd", "https://example.com/?a=b%20c%27d"},
      {"https://example.com/#a b`", "https://example.com/#a%20b%60"},
      {"https://b\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example/"},
      {"https://EXAMPLE.com./", "https://example.com./"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://2130706433/", "https://127.0.0.1/"},
      {"https://[::1]:443/", "https://[::1]/"},
      {"https://[2001:db8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
      {"https://[::ffff:192.168.0.1]/", "https://[::ffff:c0a8:1]/"},
      {"https://%65xample.com/", "https://example.com/"},
      {"  \x01https://example.com/\x7f ", "https://example.com/%7F"},  // DEL is kept
      {"\x01 https://example.com/ \x1f", "https://example.com/"},
      {"ht\ttp\n://exa\rmple.com/", "http://example.com/"},
      {"java\nscript:alert(1)", "javascript:alert(1)"},
      {"mailto:a@example.com?subject=hi there", "mailto:a@example.com?subject=hi%20there"},
      {"MAILTO:A@B", "mailto:A@B"},
      {"data:image/png;base64,iVBORw0KGgo=", "data:image/png;base64,iVBORw0KGgo="},
      {"foo://host/p", "foo://host/p"},
      {"foo://host", "foo://host"},
      {"foo:/a/../b", "foo:/b"},
      {"https://", nullptr},
      {"https://exa mple.com/", nullptr},
      {"https://exa%20mple.com/", nullptr},
      {"https://example.com:99999/", nullptr},
      {"https://example.com:8x/", nullptr},
      {"https://1.2.3.256/", nullptr},
      {"https://[::1/", nullptr},
      {"https://[1:2:3:4:5:6:7:8:9]/", nullptr},
      {"https://user@/", nullptr},
      {"//example.com/a", nullptr},
      {"/relative", nullptr},
      {"relative/path", nullptr},
      {"#frag", nullptr},
      {"1http://x/", nullptr},
      {"file:///etc/passwd", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(u.has_value()) << c.in << " -> " << (u ? u->Serialize() : "");
    } else {
      ASSERT_TRUE(u.has_value()) << c.in;
      EXPECT_EQ(u->Serialize(), c.want) << c.in;
    }
  }
}

TEST(ParseURL, SerialisedFormParsesToItself) {
  for (const char* in : {"https://a.example/x/../y?z#w", "mailto:x@y", "http://[::1]:8080/%zz",
                         "https://example.com/a%2e%2E/b", "foo://h//p"}) {
    auto u = ParseURL(in);
    ASSERT_TRUE(u) << in;
    auto again = ParseURL(u->Serialize());
    ASSERT_TRUE(again) << in;
    EXPECT_EQ(again->Serialize(), u->Serialize()) << in;
  }
}

TEST(ParseURL, HostAndScheme) {
  auto u = ParseURL("HTTPS://Example.com/x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "example.com");
  auto m = ParseURL("mailto:a@b.example");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->host.has_value());
  EXPECT_TRUE(m->opaque_path);
}

}  // namespace
}  // namespace orvesta::sanitize
