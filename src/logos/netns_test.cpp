// The guard against real sockets, in a private network namespace whose
// only interface is lo: 203.0.113.10 (public by the guard's rules) carries
// an HTTPS server; 127.0.0.1, ::1, 10.0.0.1, 169.254.169.254 and fd00::1
// each carry a listener that records connections, and 127.0.0.1:3128
// stands for the proxy that the environment names. DNS answers come from a
// loopback DNS server. Even if the guard failed, no packet could leave the
// machine.
#include <gtest/gtest.h>

#include <csignal>
#include <condition_variable>

#include "logos/internal.h"
#include "logos/netns_testutil.h"
#include "logos/test_fakes.h"
#include "testutil/files.h"

namespace orvesta::logos {
namespace {

using netns::HTTPAnswer;
using netns::HTTPSeen;
using testing_fakes::kPNG;
using testing_fakes::kSVG;

constexpr const char* kPublic = "203.0.113.10";
const char* const kRefused[] = {"127.0.0.1", "::1", "10.0.0.1", "169.254.169.254", "fd00::1"};

class Netns : public testing::Test {
 protected:
  void SetUp() override {
    if (!netns::Inside()) return;
    // The servers write to clients that may have gone.
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(netns::LinkUp());
    for (const char* ip : {kPublic, "10.0.0.1", "169.254.169.254", "fd00::1"}) ASSERT_TRUE(netns::AddAddress(ip)) << ip;

    netns::MakeCert(ca, "Orvesta logos test CA", "", nullptr);
    netns::MakeCert(leaf, "logos test server",
                    "DNS:brand.test,DNS:www.brand.test,DNS:cdn.brand.test,DNS:icon.test,DNS:www.icon.test,"
                    "DNS:rebind.test,DNS:mixed.test",
                    &ca);
    ca_file = dir.file("ca.pem");
    ASSERT_TRUE(netns::WritePEM(ca_file, ca.cert));

    ASSERT_TRUE(https.Open(kPublic, 443, leaf, [](const HTTPSeen& s) { return Route(s); }));
    for (const char* ip : kRefused) {
      recorders.emplace(ip, std::make_unique<netns::Recorder>());
      ASSERT_TRUE(recorders[ip]->Open(ip, 443)) << ip;
    }
    ASSERT_TRUE(proxy.Open("127.0.0.1", 3128));

    ASSERT_TRUE(dns.Open("127.0.0.1"));
    for (const char* n : {"brand.test", "cdn.brand.test", "icon.test", "www.icon.test"}) dns.A(n, {kPublic});
    dns.TXT("default._bimi.brand.test", {"v=BIMI1; l=https://cdn.brand.test/logo.svg; a="});
    dns.A("private.test", {"10.0.0.1"});
    dns.A("meta.test", {"169.254.169.254"});
    dns.AAAA("loop6.test", {"::1"});
    dns.AAAA("ula.test", {"fd00::1"});
    dns.A("mixed.test", {"10.0.0.1", kPublic});
    dns.A("rebind.test", {kPublic});
    dns.A("rebind.test", {"127.0.0.1"});

    TransportOptions to;
    to.LookupIP = CaresLookupIP(dns.Servers());
    to.CAFile = ca_file;
    deps.client = std::make_shared<HTTPClient>(NewGuardedTransport(to));
    deps.txt = CaresLookupTXT(dns.Servers());
    deps.log = log;
  }

  void TearDown() override {
    if (netns::Inside()) netns::MarkDone();
  }

  static HTTPAnswer Route(const HTTPSeen& s) {
    std::string at = s.host + s.path;
    if (at == "cdn.brand.test/logo.svg") return {200, kSVG, {"Content-Type: image/svg+xml"}};
    if (at == "icon.test/apple-touch-icon.png") return {200, kPNG, {}};
    if (at == "rebind.test/ok" || at == "mixed.test/ok" || at == "brand.test/ok") return {200, "ok", {}};
    if (at == "brand.test/to-metadata") return {302, "", {"Location: https://meta.test/latest"}};
    if (at == "brand.test/to-loopback") return {301, "", {"Location: https://127.0.0.1/"}};
    if (at == "brand.test/to-private") return {307, "", {"Location: https://private.test/x"}};
    if (at == "brand.test/big-headers") {
      return {200, "x", std::vector<std::string>(2000, "X-Filler: " + std::string(60, 'f'))};
    }
    return {404, "no", {}};
  }

  int Reached() const {
    int n = proxy.Count();
    for (const auto& [ip, r] : recorders) n += r->Count();
    return n;
  }

  testutil::TempDir dir{"logos-netns"};
  netns::KeyCert ca, leaf;
  std::string ca_file;
  netns::HTTPSServer https;
  std::map<std::string, std::unique_ptr<netns::Recorder>> recorders;
  netns::Recorder proxy;
  netns::DNSServer dns;
  std::shared_ptr<MemoryLogger> log = std::make_shared<MemoryLogger>();
  LookupDeps deps;
};

TEST_F(Netns, RecordersSeeDirectConnections) {
  ORVESTA_IN_NETNS();
  // The listeners do record: a plain connection to each is counted.
  for (const char* ip : kRefused) {
    int fd = ::socket(std::string(ip).find(':') != std::string::npos ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage ss{};
    socklen_t sl;
    if (std::string(ip).find(':') != std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(443);
      ::inet_pton(AF_INET6, ip, &a->sin6_addr);
      sl = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(443);
      ::inet_pton(AF_INET, ip, &a->sin_addr);
      sl = sizeof *a;
    }
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&ss), sl), 0) << ip;
    ::close(fd);
    for (int i = 0; i < 500 && recorders[ip]->Count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(recorders[ip]->Count(), 1) << ip;
  }
}

TEST_F(Netns, ResolverFindsBIMIAndSiteIconThroughThePublicAddress) {
  ORVESTA_IN_NETNS();
  ASSERT_STREQ(std::getenv("https_proxy"), netns::kProxy);
  auto st = store::Store::Open(dir.file("cache.db"));
  ASSERT_TRUE(st);
  Options o;
  o.Cache = StoreCache(*st);
  o.Enabled = true;
  o.Logger = log;
  o.LookupTXT = CaresLookupTXT(dns.Servers());
  o.LookupIP = CaresLookupIP(dns.Servers());
  o.CAFile = ca_file;
  auto r = Resolver::New(std::move(o));

  std::mutex mu;
  std::condition_variable cv;
  std::vector<model::SenderLogo> got;
  auto cb = [&](const model::SenderLogo& l) {
    std::lock_guard lk(mu);
    got.push_back(l);
    cv.notify_all();
  };
  EXPECT_EQ(r->Resolve(Context::Background(), "Brand News <news@mail.brand.test>", cb).Domain, "brand.test");
  EXPECT_EQ(r->Resolve(Context::Background(), "someone@icon.test", cb).Domain, "icon.test");
  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(60), [&] { return got.size() >= 2; });
  }
  r->Close();
  ASSERT_EQ(got.size(), 2u) << [&] {
    std::string s;
    for (const auto& rec : log->Records()) s += rec.msg + " " + rec.Attr("domain") + " " + rec.Attr("err") + "\n";
    return s;
  }();
  std::map<std::string, model::SenderLogo> by;
  for (const auto& l : got) by[l.Domain] = l;
  EXPECT_EQ(by["brand.test"].Source, "bimi");
  EXPECT_EQ(by["brand.test"].DataURL, "data:image/svg+xml;base64," + Base64Encode(kSVG));
  EXPECT_EQ(by["icon.test"].Source, "icon");
  EXPECT_EQ(by["icon.test"].DataURL, "data:image/png;base64," + Base64Encode(kPNG));

  // Only our two headers and nothing of the user: no cookie, referrer or
  // compressed encoding; and nothing went to the environment's proxy.
  auto seen = https.Seen();
  ASSERT_FALSE(seen.empty());
  for (const auto& s : seen) {
    std::string head = AsciiLower(s.head);
    EXPECT_NE(head.find("user-agent: orvesta/1.0 (sender-logo)"), std::string::npos) << s.head;
    EXPECT_NE(head.find("accept: image/svg+xml,image/png,image/*;q=0.8,*/*;q=0.5"), std::string::npos);
    EXPECT_EQ(head.find("cookie"), std::string::npos);
    EXPECT_EQ(head.find("referer"), std::string::npos);
    EXPECT_EQ(head.find("accept-encoding"), std::string::npos);
    EXPECT_EQ(head.find("news@"), std::string::npos);
  }
  EXPECT_EQ(Reached(), 0);
  (void)(*st)->Close();
}

TEST_F(Netns, NonPublicAddressesAreNeverDialled) {
  ORVESTA_IN_NETNS();
  struct Case {
    const char* url;
    const char* refused;  // the address named in the error
  };
  const Case cases[] = {
      {"https://127.0.0.1/x", "127.0.0.1"},
      {"https://[::1]/x", "::1"},
      {"https://10.0.0.1/x", "10.0.0.1"},
      {"https://169.254.169.254/latest/meta-data/", "169.254.169.254"},
      {"https://[fd00::1]/x", "fd00::1"},
      {"https://[::ffff:127.0.0.1]/x", "::ffff:127.0.0.1"},
      {"https://0x7f.1/x", "127.0.0.1"},
      {"https://private.test/x", "10.0.0.1"},
      {"https://meta.test/x", "169.254.169.254"},
      {"https://loop6.test/x", "::1"},
      {"https://ula.test/x", "fd00::1"},
      {"https://brand.test/to-metadata", "169.254.169.254"},
      {"https://brand.test/to-loopback", "127.0.0.1"},
      {"https://brand.test/to-private", "10.0.0.1"},
  };
  for (const Case& c : cases) {
    auto r = fetch(deps, Context::Background(), c.url, kMaxIcon);
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(r.error().Is(ErrNotPublic())) << c.url << ": " << r.error().Message();
    EXPECT_EQ(r.error().Message(), std::string("logos: address is not publicly routable: ") + c.refused) << c.url;
    EXPECT_TRUE(isTransient(r.error()));
  }
  EXPECT_EQ(Reached(), 0);
  // The redirects were answered by the public server, and followed no further.
  EXPECT_EQ(https.Connections(), 3);

  // Not https at all: refused before any lookup.
  auto r = fetch(deps, Context::Background(), "http://brand.test/ok", kMaxIcon);
  EXPECT_TRUE(r.error().Is(ErrOnlyHTTPS()));
  EXPECT_EQ(https.Connections(), 3);
}

TEST_F(Netns, OneCheckedAnswerIsUsedForTheConnection) {
  ORVESTA_IN_NETNS();
  // A private address listed first: the public one behind it is used.
  auto r = fetch(deps, Context::Background(), "https://mixed.test/ok", kMaxIcon);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "ok");
  // The same with a trailing dot: the pinned address still serves (there
  // is no other way out of the namespace).
  r = fetch(deps, Context::Background(), "https://mixed.test./ok", kMaxIcon);
  ASSERT_TRUE(r) << r.error().Message();

  // A rebinding server answers public first, loopback afterwards: the
  // connection goes to the address that was checked, never to a second
  // answer; the next lookup's private answer is refused.
  r = fetch(deps, Context::Background(), "https://rebind.test/ok", kMaxIcon);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "ok");
  r = fetch(deps, Context::Background(), "https://rebind.test/ok", kMaxIcon);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "logos: address is not publicly routable: 127.0.0.1");

  EXPECT_EQ(Reached(), 0);
  EXPECT_EQ(https.Connections(), 3);
}

TEST_F(Netns, LookupFailuresAndCancellation) {
  ORVESTA_IN_NETNS();
  // NXDOMAIN is a definitive DNS answer; an unreachable DNS server is not.
  auto txt = deps.txt(Context::Background(), "default._bimi.unknown.test");
  ASSERT_FALSE(txt);
  EXPECT_FALSE(isTransient(txt.error())) << txt.error().Message();
  auto dead = CaresLookupTXT("127.0.0.1:9")(Context::Background(), "default._bimi.brand.test");
  ASSERT_FALSE(dead);
  EXPECT_TRUE(isTransient(dead.error())) << dead.error().Message();

  auto recs = deps.txt(Context::Background(), "default._bimi.brand.test");
  ASSERT_TRUE(recs) << recs.error().Message();
  EXPECT_EQ(*recs, std::vector<std::string>{"v=BIMI1; l=https://cdn.brand.test/logo.svg; a="});

  // Response headers are capped too.
  auto big = fetch(deps, Context::Background(), "https://brand.test/big-headers", kMaxIcon);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "logos: response headers too large");

  // A connection that accepts and never answers ends with the context.
  int fd = netns::Listen(kPublic, 8443);
  ASSERT_GE(fd, 0);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  ScopedCancel release(cancel);
  auto r = fetch(deps, ctx, "https://brand.test:8443/ok", kMaxIcon);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isTransient(r.error())) << r.error().Message();
}

}  // namespace
}  // namespace orvesta::logos
