/*
 * Checks the network guard, the redirect policy and the sender-domain rules with tables of inputs
 * and short scripted exchanges. The guarded dialler is given a lookup lambda with fixed answers,
 * and the HTTP client a fake transport with canned redirects and bodies, so the outcome does not
 * depend on real DNS or servers. Error texts are compared word for word in several places, so
 * rewording a message in the component breaks these tests.
 */
#include <gtest/gtest.h>

#include "logos/internal.h"
#include "logos/test_fakes.h"

namespace orvesta::logos {
namespace {

using testing_fakes::FakeTransport;

TEST(PublicIP, ClassesAndReservedRanges) {
  struct Case {
    const char* ip;
    bool is_public;
  };
  const Case cases[] = {
      {"203.0.113.10", true},    {"8.8.8.8", true},          {"100.128.0.1", true},     {"198.20.0.1", true},
      {"2606:4700::1111", true}, {"64:ff9b::102:304", true}, {"2002:102:304::", true},
      {"127.0.0.1", false},      {"127.255.0.1", false},     {"::1", false},            {"10.0.0.1", false},
      {"172.16.0.1", false},     {"172.31.255.255", false},  {"192.168.1.1", false},    {"169.254.169.254", false},
      {"fe80::1", false},        {"fc00::1", false},         {"fd00::1", false},        {"0.0.0.0", false},
      {"::", false},             {"224.0.0.1", false},       {"239.1.1.1", false},      {"ff02::1", false},
      {"ff01::1", false},        {"ff0e::1", false},         {"100.64.0.1", false},     {"198.19.255.255", false},
      {"192.0.0.8", false},      {"240.0.0.1", false},       {"255.255.255.255", false}, {"0.1.2.3", false},
      {"100::1", false},         {"::ffff:127.0.0.1", false}, {"::ffff:10.0.0.1", false}, {"64:ff9b::a00:1", false},
      {"2002:a00:1::", false},   {"2002:7f00:1::", false},
  };
  for (const Case& c : cases) {
    auto ip = IPAddress::Parse(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(publicAddr(*ip), c.is_public) << c.ip;
  }
  // The byte form must refuse any length other than 4 or 16, even when the leading bytes would
  // make a public IPv4 address.
  EXPECT_FALSE(publicIP({}));
  const uint8_t five[5] = {8, 8, 8, 8, 8};
  EXPECT_FALSE(publicIP(five));
}

TEST(GuardedDial, RefusesPrivateAnswersWithoutDialling) {
  int lookups = 0;
  // Any name other than the two special ones gets two private addresses, so the test can tell
  // which refusal is reported.
  auto lookup = [&](const Context&, const std::string& host) -> Result<std::vector<IPAddress>> {
    ++lookups;
    if (host == "loop.test") return std::vector<IPAddress>{*IPAddress::Parse("127.0.0.1")};
    if (host == "none.test") return std::vector<IPAddress>{};
    return std::vector<IPAddress>{*IPAddress::Parse("10.1.2.3"), *IPAddress::Parse("fd00::7")};
  };
  DialFunc dial = guardedDial(lookup, std::chrono::seconds(5));
  auto r = dial(Context::Background(), "tcp", "loop.test:443");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "logos: address is not publicly routable: 127.0.0.1");
  EXPECT_TRUE(r.error().Is(ErrNotPublic()));

  r = dial(Context::Background(), "tcp", "many.test:443");
  ASSERT_FALSE(r);
  // Both answers are tried and the last refusal is returned, hence fd00::7 and not 10.1.2.3.
  EXPECT_EQ(r.error().Message(), "logos: address is not publicly routable: fd00::7");

  // An empty answer is a failure of its own that names the host, not a refusal of an address.
  r = dial(Context::Background(), "tcp", "none.test:443");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "logos: no address for none.test");

  // Literal addresses are judged without a lookup.
  int before = lookups;
  for (const char* t : {"127.0.0.1:443", "[::1]:443", "[::ffff:127.0.0.1]:443", "169.254.169.254:80"}) {
    r = dial(Context::Background(), "tcp", t);
    ASSERT_FALSE(r) << t;
    EXPECT_TRUE(r.error().Is(ErrNotPublic())) << t;
  }
  EXPECT_EQ(lookups, before);

  // Malformed targets: no port, an empty port, a port above 65535, and an IPv6 address without
  // brackets, whose port cannot be told apart.
  for (const char* t : {"no-port", "host:", "host:99999", "::1:443"}) {
    EXPECT_FALSE(dial(Context::Background(), "tcp", t)) << t;
  }
}

TEST(Redirects, PolicyAndResolution) {
  auto base = sanitize::ParseURL("https://a.test/dir/page?q=1");
  ASSERT_TRUE(base);
  struct Case {
    const char* ref;
    const char* want;
  };
  // The base path /dir/page loses its last segment before a relative path is joined, so "../up"
  // climbs from /dir/ to /up. A reference with only a query keeps the whole path and replaces q=1.
  // The http row resolves normally, because refusing it is the job of checkRedirect.
  const Case cases[] = {
      {"https://b.test/x", "https://b.test/x"},
      {"//c.test/y", "https://c.test/y"},
      {"/abs/../z", "https://a.test/z"},
      {"rel/img.png", "https://a.test/dir/rel/img.png"},
      {"../up", "https://a.test/up"},
      {"?only=query", "https://a.test/dir/page?only=query"},
      {"HTTP://d.test/", "http://d.test/"},
  };
  for (const Case& c : cases) {
    auto u = resolveReference(*base, c.ref);
    ASSERT_TRUE(u) << c.ref;
    EXPECT_EQ(u->Serialize(), c.want) << c.ref;
  }

  auto https = sanitize::ParseURL("https://x.test/");
  auto http = sanitize::ParseURL("http://x.test/");
  // The count is of requests already made, so 1 and 2 still allow another and 3 does not: the
  // first request plus two redirects.
  EXPECT_FALSE(checkRedirect(*https, 1));
  EXPECT_FALSE(checkRedirect(*https, 2));
  EXPECT_EQ(checkRedirect(*https, 3).Message(), "logos: too many redirects");
  EXPECT_TRUE(checkRedirect(*http, 1).Is(ErrOnlyHTTPS()));
}

TEST(Redirects, ClientFollowsAtMostTwoAndOnlyToHTTPS) {
  auto t = std::make_shared<FakeTransport>();
  HTTPClient client(t);
  // Uses up the full allowance: /1 leads to /2 through a relative Location, then to b.test/3,
  // which answers on the third request.
  t->Redirect("https://a.test/1", "/2");
  t->Redirect("https://a.test/2", "https://b.test/3", 301);
  t->Ok("https://b.test/3", "done");
  auto r = client.Get(Context::Background(), *sanitize::ParseURL("https://a.test/1"), {}, 100);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Body, "done");

  // The same chain now needs a third redirect and must fail, although its target is https.
  t->Redirect("https://b.test/3", "https://b.test/4", 307);
  r = client.Get(Context::Background(), *sanitize::ParseURL("https://a.test/1"), {}, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "logos: too many redirects");

  t->Redirect("https://c.test/", "http://c.test/plain");
  r = client.Get(Context::Background(), *sanitize::ParseURL("https://c.test/"), {}, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "logos: only https is fetched");
  // The refusal has to come before the request is sent, so no plain http URL may appear among
  // those the transport saw.
  for (const auto& u : t->URLs()) EXPECT_FALSE(u.starts_with("http:")) << u;
}

TEST(SenderDomain, DomainOf) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  };
  // Numeric hosts are refused in dotted, hexadecimal and single-integer spelling alike. An
  // unclosed angle bracket is tolerated, and a trailing dot is dropped.
  const Case cases[] = {
      {"Jane Doe <Jane@Mail.Example.COM>", "mail.example.com"},
      {"  bob@example.org.  ", "example.org"},
      {"\"odd@local\"@example.net", "example.net"},
      {"news@bücher.example", "xn--bcher-kva.example"},
      {"x@EXAMPLE.co.uk", "example.co.uk"},
      {"Broken <a@b.example", "b.example"},
      {"no-at-sign.example", nullptr},
      {"a@", nullptr},
      {"a@[192.0.2.1]", nullptr},
      {"a@192.0.2.1", nullptr},
      {"a@0x7f.1", nullptr},
      {"a@2130706433", nullptr},
      {"a@localhost", nullptr},
      {"a@printer.localhost", nullptr},
      {"a@intranet", nullptr},
      {"a@ex ample.com", nullptr},
      {"a@ex/ample.com", nullptr},
      {"a@ex\\ample.com", nullptr},
      {"a@host:443.com", nullptr},
  };
  for (const Case& c : cases) {
    auto got = DomainOf(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.in << " gave " << got.value_or("");
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(SenderDomain, OrganisationalDomainAndConsumerList) {
  EXPECT_EQ(OrganisationalDomain("news.mail.example.co.uk"), "example.co.uk");
  EXPECT_EQ(OrganisationalDomain("mail.example.com"), "example.com");
  EXPECT_EQ(OrganisationalDomain("example.com"), "example.com");
  // A bare public suffix has no registrable domain and comes back unchanged.
  EXPECT_EQ(OrganisationalDomain("co.uk"), "co.uk");
  // Adding or removing a list entry means changing this number too.
  EXPECT_EQ(consumerDomains().size(), 35u);
  EXPECT_TRUE(isConsumerDomain("gmail.com"));
  EXPECT_TRUE(isConsumerDomain("yahoo.co.jp"));
  EXPECT_FALSE(isConsumerDomain("example.com"));
  // The lookup compares the organisational domain with this list, so an entry that is not its own
  // organisational domain could never match.
  for (auto d : consumerDomains()) EXPECT_EQ(OrganisationalDomain(d), d) << d;
}

}  // namespace
}  // namespace orvesta::logos
