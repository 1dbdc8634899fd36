/*
 * Checks the logo lookup without a network: the pure helpers directly, and the full lookup through
 * scripted DNS answers and HTTP responses. The fixture wires a fake TXT resolver, a fake transport
 * and a memory logger into one LookupDeps; a test scripts them, calls Run, and then reads the
 * result together with the recorded questions and URLs. Two outcomes matter throughout: where the
 * logo came from, and whether a miss is definitive or transient. A URL that was not scripted
 * behaves as a 404, so tests script just the answers that differ from that.
 */
#include <gtest/gtest.h>

#include "logos/internal.h"
#include "logos/test_fakes.h"

namespace orvesta::logos {
namespace {

using testing_fakes::FakeTransport;
using testing_fakes::FakeTXT;
using testing_fakes::kPNG;
using testing_fakes::kSVG;

TEST(BIMIRecord, Parse) {
  struct Case {
    const char* rec;
    // nullopt means the text is not a BIMI record at all; an empty string means a valid record
    // that names no logo. The lookup tests depend on this difference.
    std::optional<std::string> want;
  };
  // Tag names and the version match in any case, spaces around tags and values are dropped, and a
  // repeated l tag takes its last value. The version tag has to come first: the same two tags in
  // reverse order give nullopt.
  const Case cases[] = {
      {"v=BIMI1; l=https://x.test/l.svg; a=;", "https://x.test/l.svg"},
      {"V = bimi1 ;L=https://x.test/a.svg;l= https://x.test/b.svg ", "https://x.test/b.svg"},
      {"v=BIMI1;;; a=https://x.test/vmc.pem", ""},
      {"v=BIMI1; l=", ""},
      {"l=https://x.test/l.svg; v=BIMI1", std::nullopt},
      {"v=BIMI2; l=https://x.test/l.svg", std::nullopt},
      {"v=spf1 -all", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseBIMI(c.rec), c.want) << c.rec;
}

TEST(LookupHelpers, SniffingAndTransience) {
  // A byte order mark and leading whitespace are skipped before the first tag is examined.
  EXPECT_TRUE(looksLikeSVG("\xEF\xBB\xBF \r\n\t<?xml version='1.0'?>"));
  EXPECT_TRUE(looksLikeSVG("<svg/>"));
  // An svg element inside another document does not count; the text has to start as SVG or XML.
  EXPECT_FALSE(looksLikeSVG("<html><svg/>"));
  EXPECT_FALSE(looksLikeSVG(""));

  EXPECT_EQ(iconType(kPNG), "image/png");
  // The explicit length keeps the embedded NUL bytes; a plain literal would end at the first one
  // and give an empty string.
  EXPECT_EQ(iconType(std::string("\0\0\1\0xx", 6)), "image/x-icon");
  EXPECT_EQ(iconType("\xFF\xD8\xFF\xE0"), "image/jpeg");
  EXPECT_EQ(iconType("GIF89a"), "image/gif");
  EXPECT_EQ(iconType(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), "image/webp");
  // The WEBP mark occupies bytes 8 to 11, so 11 bytes end one short of it and the type stays
  // unknown.
  EXPECT_EQ(iconType(std::string("RIFF\x10\0\0\0WEB", 11)), "");
  EXPECT_EQ(iconType("<!doctype html>"), "");

  EXPECT_FALSE(isTransient(Error()));
  EXPECT_TRUE(isTransient(Canceled()));
  EXPECT_TRUE(isTransient(Prefix("fetch", DeadlineExceeded())));
  // The last DNSError argument decides: true, as for a host that does not exist, is a final
  // answer; false leaves room for a retry.
  EXPECT_FALSE(isTransient(Error(std::make_shared<DNSError>("x", "no such host", true))));
  EXPECT_TRUE(isTransient(Error(std::make_shared<DNSError>("x", "timeout", false))));
  EXPECT_TRUE(isTransient(newStatusError(503)));
  EXPECT_FALSE(isTransient(newStatusError(404)));
  EXPECT_FALSE(isTransient(newStatusError(302)));
  EXPECT_FALSE(isTransient(ErrBodyTooLarge()));
  EXPECT_FALSE(isTransient(ErrOnlyHTTPS()));
  // A non-public address counts as transient, unlike a plain http URL, because a later DNS answer
  // may differ.
  EXPECT_TRUE(isTransient(notPublicError(*IPAddress::Parse("10.0.0.1"))));
  EXPECT_TRUE(isTransient(NewErr("logos: too many redirects")));
  EXPECT_EQ(newStatusError(404).Message(), "logos: unexpected status 404");
  EXPECT_TRUE(newStatusError(404).Is(ErrUnexpectedStatus()));
}

class Lookup : public testing::Test {
 protected:
  Lookup() {
    // The tests script txt and transport after this constructor has run, so deps has to refer to
    // these same fakes.
    deps.txt = txt.Func();
    deps.client = std::make_shared<HTTPClient>(transport);
    deps.log = log;
  }
  LookupResult Run(const std::string& mail, const std::string& org) {
    return lookup(deps, Context::Background(), mail, org);
  }
  FakeTXT txt;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<MemoryLogger> log = std::make_shared<MemoryLogger>();
  LookupDeps deps;
};

TEST_F(Lookup, BIMIOnTheMailDomainIsUsedFirst) {
  // A TXT name can hold unrelated records; the spf1 one is passed over and the second is used.
  txt.Set("default._bimi.news.brand.test", {"v=spf1", "v=BIMI1; l=https://cdn.test/logo.svg; a="});
  transport->Ok("https://cdn.test/logo.svg", kSVG);
  auto r = Run("news.brand.test", "brand.test");
  EXPECT_TRUE(r.definitive);
  // The row is filed under the organisation's domain although the record was found on the mail
  // domain.
  EXPECT_EQ(r.row.Domain, "brand.test");
  EXPECT_EQ(r.row.Source, "bimi");
  EXPECT_EQ(r.row.ContentType, "image/svg+xml");
  EXPECT_EQ(r.row.Data, kSVG);
  // One question proves that the organisation's name is not asked once the mail domain has
  // answered.
  EXPECT_EQ(txt.Asked(), std::vector<std::string>{"default._bimi.news.brand.test"});
  auto reqs = transport->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& h = reqs[0].Headers;
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"User-Agent", "Orvesta/1.0 (sender-logo)"}));
  EXPECT_EQ(h[1].second, "image/svg+xml,image/png,image/*;q=0.8,*/*;q=0.5");
}

TEST_F(Lookup, InvalidRecordFallsThroughToTheOrganisation) {
  // With l before v the record is invalid and counts as absent, so bad.svg is never requested.
  txt.Set("default._bimi.news.brand.test", {"l=https://cdn.test/bad.svg; v=BIMI1"});
  txt.Set("default._bimi.brand.test", {"v=bimi1; l=https://cdn.test/org.svg"});
  transport->Ok("https://cdn.test/org.svg", kSVG);
  auto r = Run("news.brand.test", "brand.test");
  EXPECT_EQ(r.row.Source, "bimi");
  EXPECT_EQ(transport->URLs(), std::vector<std::string>{"https://cdn.test/org.svg"});
}

TEST_F(Lookup, EmptyLocationTriesTheSiteIconWhichMaySkipHTML) {
  // A valid record with an empty location names no logo, and the lookup moves on to the site icon.
  txt.Set("default._bimi.brand.test", {"v=BIMI1; l="});
  transport->Ok("https://brand.test/apple-touch-icon.png", "<!doctype html><p>not found</p>");
  transport->Ok("https://brand.test/favicon.ico", kPNG);
  auto r = Run("brand.test", "brand.test");
  EXPECT_TRUE(r.definitive);
  EXPECT_EQ(r.row.Source, "icon");
  EXPECT_EQ(r.row.ContentType, "image/png");
  EXPECT_EQ(r.row.Data, kPNG);
  // Both hosts are tried for one path before the next path. The HTML page came with status 200 but
  // fails the type sniffing, so the search goes on until the PNG.
  EXPECT_EQ(transport->URLs(), (std::vector<std::string>{"https://brand.test/apple-touch-icon.png",
                                                         "https://www.brand.test/apple-touch-icon.png",
                                                         "https://brand.test/favicon.ico"}));
}

TEST_F(Lookup, SizeLimitsAreExact) {
  txt.Set("default._bimi.brand.test", {"v=BIMI1; l=https://cdn.test/logo.svg"});
  // Cuts the 6-byte closing tag, pads with spaces and puts the tag back: (size - 6) + (kMaxSVG -
  // size) + 6 is exactly kMaxSVG, and the text is still well-formed SVG.
  std::string svg = kSVG.substr(0, kSVG.size() - 6) + std::string(kMaxSVG - kSVG.size(), ' ') + "</svg>";
  ASSERT_EQ(svg.size(), kMaxSVG);
  transport->Ok("https://cdn.test/logo.svg", svg);
  EXPECT_EQ(Run("brand.test", "brand.test").row.Source, "bimi");

  transport->Ok("https://cdn.test/logo.svg", svg + " ");
  auto r = fetch(deps, Context::Background(), "https://cdn.test/logo.svg", kMaxSVG);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "logos: body too large");

  // The body is empty here, so the declared length alone has to cause the refusal.
  Response declared;
  declared.Status = 200;
  declared.ContentLength = kMaxSVG + 1;
  transport->Set("https://cdn.test/declared.svg", declared);
  r = fetch(deps, Context::Background(), "https://cdn.test/declared.svg", kMaxSVG);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrBodyTooLarge()));

  // Too large, then no icon anywhere (404): a definitive miss.
  transport->Ok("https://cdn.test/logo.svg", svg + " ");
  r = fetch(deps, Context::Background(), "http://cdn.test/logo.svg", kMaxSVG);
  EXPECT_TRUE(r.error().Is(ErrOnlyHTTPS()));
  auto miss = Run("brand.test", "brand.test");
  EXPECT_TRUE(miss.row.Source.empty());
  EXPECT_TRUE(miss.definitive);
}

TEST_F(Lookup, RejectedSVGAndHTTPRecordsAreDefinitiveMisses) {
  txt.Set("default._bimi.evil.test", {"v=BIMI1; l=https://cdn.test/evil.svg"});
  transport->Ok("https://cdn.test/evil.svg", "<svg onload='alert(1)'/>");
  auto r = Run("evil.test", "evil.test");
  EXPECT_TRUE(r.row.Source.empty());
  EXPECT_TRUE(r.definitive);
  // The log entry shows that the SVG was fetched and rejected, not merely missing.
  EXPECT_TRUE(log->Has("logos: bimi svg rejected"));

  txt.Set("default._bimi.plain.test", {"v=BIMI1; l=http://cdn.test/plain.svg"});
  r = Run("plain.test", "plain.test");
  EXPECT_TRUE(r.definitive);
  for (const auto& u : transport->URLs()) EXPECT_NE(u, "http://cdn.test/plain.svg");
}

TEST_F(Lookup, ConsumerDomainsGetNoSiteIcon) {
  auto r = Run("gmail.com", "gmail.com");
  EXPECT_TRUE(r.definitive);
  EXPECT_TRUE(transport->Requests().empty());

  // A failed DNS answer makes the miss transient, yet it still does not open the way to the site
  // icon.
  txt.SetError("default._bimi.outlook.com", Error(std::make_shared<DNSError>("x", "server failure", false)));
  r = Run("outlook.com", "outlook.com");
  EXPECT_FALSE(r.definitive);
  EXPECT_TRUE(transport->Requests().empty());
}

TEST_F(Lookup, ServerErrorsAreTransientAndNotFoundIsDefinitive) {
  Response unavailable;
  unavailable.Status = 503;
  for (const char* host : {"brand.test", "www.brand.test"}) {
    for (const char* path : {"/apple-touch-icon.png", "/favicon.ico"}) {
      transport->Set(std::string("https://") + host + path, unavailable);
    }
  }
  auto r = Run("brand.test", "brand.test");
  EXPECT_FALSE(r.definitive);
  // A 503 does not end the search: two hosts times two paths are still requested.
  EXPECT_EQ(transport->Requests().size(), 4u);

  r = Run("other.test", "other.test");  // 404 everywhere
  EXPECT_TRUE(r.definitive);

  // One transient failure among 404s is enough to make the whole miss transient.
  transport->SetError("https://down.test/apple-touch-icon.png", notPublicError(*IPAddress::Parse("10.0.0.1")));
  r = Run("down.test", "down.test");
  EXPECT_FALSE(r.definitive);
}

TEST_F(Lookup, EndedContextIsATransientMiss) {
  // Cancelled before the lookup starts, so no request may go out and nothing may be concluded
  // about the domain.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = lookup(deps, ctx, "brand.test", "brand.test");
  EXPECT_FALSE(r.definitive);
  EXPECT_TRUE(r.row.Source.empty());
  EXPECT_TRUE(transport->Requests().empty());
}

}  // namespace
}  // namespace orvesta::logos
