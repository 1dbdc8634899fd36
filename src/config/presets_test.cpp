/*
 * Checks the built-in table row by row, and the company preset first with sparse and then with
 * filled site settings. The table test works on its own copy, which it finally damages to prove
 * that a later call is unaffected.
 */
#include "config/presets.h"

#include <gtest/gtest.h>

namespace orvesta::config {
namespace {

TEST(PresetsTest, PublicTable) {
  auto rows = Presets();
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.Preset);
  EXPECT_EQ(names, (std::vector<std::string>{"custom", "gmail", "outlook", "icloud", "yahoo", "fastmail"}));

  EXPECT_EQ(rows[0].Label, "Other (IMAP/SMTP)");
  EXPECT_EQ(rows[0].IMAP, model::ServerConfig{});
  EXPECT_TRUE(rows[0].UsernameIsEmail);
  EXPECT_TRUE(rows[1].SkipSentAppend);
  EXPECT_EQ(rows[1].Note, "Requires an App Password (2-Step Verification on).");
  EXPECT_TRUE(rows[2].Label.ends_with(" / Microsoft 365"));
  struct Ports {
    int64_t imap, smtp;
    std::string smtp_sec;
  };
  // Indexed in step with the table, so a new preset needs an entry at the same position. The first
  // entry is the custom row, whose servers are default-made: port 0 and no security mode.
  const Ports want[] = {{0, 0, ""}, {993, 465, "tls"}, {993, 587, "starttls"},
                        {993, 587, "starttls"}, {993, 465, "tls"}, {993, 465, "tls"}};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].IMAP.Port, want[i].imap) << rows[i].Preset;
    EXPECT_EQ(rows[i].SMTP.Port, want[i].smtp) << rows[i].Preset;
    EXPECT_EQ(rows[i].SMTP.Security, want[i].smtp_sec) << rows[i].Preset;
    EXPECT_TRUE(rows[i].IMAP.Username.empty());
    EXPECT_TRUE(rows[i].UsernameIsEmail);
    // Index 1 is Gmail, the one row that sets the flag.
    EXPECT_EQ(rows[i].SkipSentAppend, i == 1);
    // The custom row has neither a help link nor a host, so it is left out.
    if (i > 0) {
      EXPECT_TRUE(rows[i].HelpURL.starts_with("https://")) << rows[i].Preset;
      EXPECT_FALSE(rows[i].IMAP.Host.empty());
    }
  }

  // Changes a label and shortens the copy, so both the row contents and the row count of the
  // shared table are tested.
  rows[1].Label = "changed";
  rows.pop_back();
  auto again = Presets();
  EXPECT_EQ(again.size(), 6u);
  EXPECT_EQ(again[1].Label, "Gmail");
}

TEST(PresetsTest, Company) {
  model::SiteConfig site;
  // The fourth field is the user name; the expected servers below have it empty.
  site.IMAP = {"imap.corp.example", 993, "tls", "ignored"};
  site.SMTP = {"smtp.corp.example", 587, "starttls", "ignored"};
  auto p = CompanyPreset(site);
  EXPECT_EQ(p.Preset, "company");
  EXPECT_EQ(p.Label, "Company mail server");
  EXPECT_EQ(p.IMAP, (model::ServerConfig{"imap.corp.example", 993, "tls", ""}));
  EXPECT_EQ(p.SMTP, (model::ServerConfig{"smtp.corp.example", 587, "starttls", ""}));
  EXPECT_EQ(p.Note, "");
  EXPECT_EQ(p.HelpURL, "");
  EXPECT_FALSE(p.SkipSentAppend);
  EXPECT_TRUE(p.UsernameIsEmail);

  // Reuses the same site, so just these three settings differ from the first half.
  site.CompanyName = "Acme";
  site.SupportEmail = "help@acme.example";
  site.UsernameStyle = "localpart";
  p = CompanyPreset(site);
  EXPECT_EQ(p.Label, "Acme mail server");
  EXPECT_EQ(p.Note, "Questions? Contact help@acme.example.");
  EXPECT_FALSE(p.UsernameIsEmail);
}

}  // namespace
}  // namespace orvesta::config
