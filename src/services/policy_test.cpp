/*
 * Tests how a site configuration shapes the presets and the account input, and how the part route
 * reads queries, writes headers and answers failures. The helpers are called directly with small
 * values. ServeHTTP is tested only up to the point where it asks for the engine, so its 503 case
 * holds only while nothing is wired in the process. The last test checks single directives of the
 * page's content security policy.
 */
#include "services/policy.h"

#include <gtest/gtest.h>

#include "config/presets.h"
#include "model/errors.h"
#include "services/route.h"
#include "services/services.h"

namespace orvesta::services {
namespace {

// An empty imapHost also empties the SMTP host, which gives a site without mail servers; ports and
// security modes stay set.
siteconfig::Config deployment(std::string imapHost, bool lock, bool publicPresets) {
  siteconfig::Config c;
  c.Mail.IMAP = {imapHost, 993, "ssl"};
  c.Mail.SMTP = {imapHost.empty() ? "" : "smtp.corp.example", 587, "starttls"};
  c.Mail.LockServers = lock;
  c.Mail.AllowPublicPresets = publicPresets;
  return c;
}

TEST(Presets, FollowTheDeployment) {
  EXPECT_EQ(presetsFor(nullptr), config::Presets());

  // Locked servers win over AllowPublicPresets, which is true here: the company preset is the only
  // one left.
  auto locked = deployment("imap.corp.example", true, true);
  auto one = presetsFor(&locked);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Preset, "company");
  EXPECT_EQ(one[0].Label, "Company mail server");
  EXPECT_EQ(one[0].Note, "");

  // With no host there is no company preset to offer, and with public presets off the custom one
  // remains.
  auto noHost = deployment("", false, false);
  auto custom = presetsFor(&noHost);
  ASSERT_EQ(custom.size(), 1u);
  EXPECT_EQ(custom[0].Preset, "custom");

  auto open = deployment("imap.corp.example", false, true);
  open.Company.Name = "Acme";
  open.Company.SupportEmail = "help@acme.example";
  auto all = presetsFor(&open);
  // The company preset comes first and the public ones follow, so index 1 is the first public
  // preset.
  ASSERT_EQ(all.size(), 1 + config::PublicPresets().size());
  EXPECT_EQ(all[0].Label, "Acme mail server");
  EXPECT_EQ(all[0].Note, "Questions? Contact help@acme.example.");
  EXPECT_EQ(all[1].Preset, "custom");
}

TEST(Presets, SiteDefaultsApplyToTheInput) {
  siteconfig::Config c = deployment("imap.corp.example", true, false);
  c.Sync.InitialFetchCount = 200;
  c.Sync.PollIntervalSeconds = 120;
  model::AccountInput in;
  in.IMAP = {"mine.example", 143, "none", "me"};
  applySiteDefaults(in, &c);
  EXPECT_EQ(in.InitialWindow, 200);
  EXPECT_EQ(in.PollIntervalSec, 120);
  EXPECT_EQ(in.Preset, "company");
  // Host, port and security come from the site, while the user name "me" is kept. The site's "ssl"
  // becomes "tls" in the input.
  EXPECT_EQ(in.IMAP, (model::ServerConfig{"imap.corp.example", 993, "tls", "me"}));
  EXPECT_EQ(in.SMTP.Security, "starttls");

  // The input's own window of 300 is kept against the site's 200.
  model::AccountInput big;
  big.InitialWindow = 300;
  // "plain" in the site configuration becomes "none" in the input, as "ssl" becomes "tls".
  c.Mail.IMAP.Protocol = "plain";
  applySiteDefaults(big, &c);
  EXPECT_EQ(big.InitialWindow, 300);
  EXPECT_EQ(big.IMAP.Security, "none");
}

TEST(PartRoute, Helpers) {
  // A charset that is known is announced as utf-8, whatever the part said; an unknown one keeps
  // its name, and types other than text lose their parameters.
  EXPECT_EQ(servedContentType("text/plain", {{"charset", "windows-1252"}}), "text/plain; charset=utf-8");
  EXPECT_EQ(servedContentType("text/html", {}), "text/html; charset=utf-8");
  EXPECT_EQ(servedContentType("text/plain", {{"charset", "x-no-such-charset"}}),
            "text/plain; charset=x-no-such-charset");
  EXPECT_EQ(servedContentType("image/png", {{"name", "a.png"}}), "image/png");
  EXPECT_EQ(servedContentType("", {}), "application/octet-stream");

  EXPECT_EQ(formatMediaType("inline", {{"filename", "report.pdf"}}), "inline; filename=report.pdf");
  EXPECT_EQ(formatMediaType("inline", {{"filename", "my report (1).pdf"}}), "inline; filename=\"my report (1).pdf\"");
  EXPECT_EQ(formatMediaType("attachment", {{"filename", "a\"b.txt"}}), "attachment; filename=\"a\\\"b.txt\"");
  // The two bytes of each accented letter, C3 A9, are encoded one by one.
  EXPECT_EQ(formatMediaType("attachment", {{"filename", "r\xC3\xA9sum\xC3\xA9.pdf"}}),
            "attachment; filename*=utf-8''r%C3%A9sum%C3%A9.pdf");

  // Of the two folder values the first wins, and both %20 and + decode to a space.
  auto q = parseQuery("account=a%201&folder=3&folder=4&part=1.2&uid=7&x=+y");
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)["account"], "a 1");
  EXPECT_EQ((*q)["folder"], "3");
  EXPECT_EQ((*q)["x"], " y");
  EXPECT_FALSE(parseQuery("a=%zz"));
  EXPECT_FALSE(parseQuery("a=%2"));
}

// The cases follow the order of the checks: the path, then the method, then the engine. The last
// query is complete, so only the absent engine can cause its 503.
TEST(PartRoute, RefusalsBeforeTheEngine) {
  struct Case {
    std::string method, path, query;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/other", "", 404, "404 page not found\n"},
      {"POST", "/part", "", 405, "method not allowed\n"},
      {"GET", "/part", "account=a&folder=1&uid=2&part=1", 503, "not wired\n"},
  };
  for (const auto& c : cases) {
    auto r = ServeHTTP(Context(), {c.method, c.path, c.query});
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/plain; charset=utf-8"}));
  }
}

// A bare cancellation gets no answer at any depth of wrapping. A MailError with the cancelled code
// is still answered with 502, because the record decides before the cancellation is looked for.
TEST(PartRoute, AFailedPartIsAnsweredUnlessTheRequestWasCancelled) {
  auto mail = [](const char* code) { return model::NewError(code, "why"); };
  struct Case {
    std::string name;
    Error err;
    bool write;
    int status;
    std::string body;
  } cases[] = {
      {"cancelled", Canceled(), false, 0, ""},
      {"cancelled deep", Prefix("fetch", Prefix("part", Canceled())), false, 0, ""},
      {"deadline", DeadlineExceeded(), true, 502, "Bad Gateway\n"},
      {"deadline wrapped", Prefix("fetch", DeadlineExceeded()), true, 502, "Bad Gateway\n"},
      {"notFound", mail(model::CodeNotFound), true, 404, "Not Found\n"},
      {"invalidInput", mail(model::CodeInvalidInput), true, 404, "Not Found\n"},
      {"offline", mail(model::CodeOffline), true, 502, "Bad Gateway\n"},
      {"a classified cancellation", mail(model::CodeCancelled), true, 502, "Bad Gateway\n"},
      {"plain", NewErr("disk on fire"), true, 502, "Bad Gateway\n"},
  };
  for (const auto& c : cases) {
    HttpResponse r = partFailure(c.err);
    EXPECT_EQ(r.write, c.write) << c.name;
    // Status and body of an unwritten response mean nothing, so the 0 and "" in those rows are
    // only fillers.
    if (!c.write) continue;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/plain; charset=utf-8"}));
  }
}

TEST(PagePolicy, AdmitsOnlyOwnScriptsAndTheFrameScript) {
  const std::string p = PagePolicy();
  EXPECT_NE(p.find("script-src 'self' 'sha256-"), std::string::npos) << p;
  EXPECT_EQ(p.find("unsafe-eval"), std::string::npos);
  // The search includes script-src because 'unsafe-inline' does appear in the policy, for styles.
  EXPECT_EQ(p.find("script-src 'self' 'unsafe-inline'"), std::string::npos);
  EXPECT_NE(p.find("img-src 'self' data: http: https:"), std::string::npos);
  EXPECT_NE(p.find("font-src 'self' data:"), std::string::npos);
  EXPECT_FALSE(FrameScript().empty());
}

}  // namespace
}  // namespace orvesta::services
