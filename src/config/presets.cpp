/*
 * Supplies the account form's provider presets from a fixed table and derives one more from the
 * deployment's settings. The table is built on first use and then shared by const reference; the
 * by-value accessor copies it, so a caller's edits never reach the shared rows. Table rows and the
 * company preset make their servers through the same helper, which sets host, port and security
 * and leaves the user name empty.
 */
#include "config/presets.h"

#include "model/enums.h"

namespace orvesta::config {

namespace {

model::ServerConfig Server(const char* host, int64_t port, const char* security) {
  model::ServerConfig s;
  s.Host = host;
  s.Port = port;
  s.Security = security;
  return s;
}

// UsernameIsEmail is fixed to true here, so a provider with another login style needs a new
// parameter.
model::PresetInfo Row(const char* preset, const char* label, model::ServerConfig imap, model::ServerConfig smtp,
                      const char* note, const char* help, bool skip_sent) {
  model::PresetInfo p;
  p.Preset = preset;
  p.Label = label;
  p.IMAP = std::move(imap);
  p.SMTP = std::move(smtp);
  p.Note = note;
  p.HelpURL = help;
  p.SkipSentAppend = skip_sent;
  p.UsernameIsEmail = true;
  return p;
}

std::vector<model::PresetInfo> Build() {
  using model::SecuritySTARTTLS;
  using model::SecurityTLS;
  // Row order matters: the header promises it and the tests index by position. Port and mode must
  // change together, since 465 speaks TLS from the first byte while 587 starts in plain text and
  // upgrades through STARTTLS.
  return {
      Row(model::PresetCustom, "Other (IMAP/SMTP)", {}, {}, "", "", false),
      Row(model::PresetGmail, "Gmail", Server("imap.gmail.com", 993, SecurityTLS),
          Server("smtp.gmail.com", 465, SecurityTLS), "Requires an App Password (2-Step Verification on).",
          "https://support.google.com/accounts/answer/185833", true),
      Row(model::PresetOutlook, "Outlook.com / Microsoft 365", Server("outlook.office365.com", 993, SecurityTLS),
          Server("smtp.office365.com", 587, SecuritySTARTTLS),
          "Personal accounts need an app password; work accounts may require OAuth (not supported).",
          "https://support.microsoft.com/account-billing/"
          "how-to-get-and-use-app-passwords-5896ed9b-4263-e681-128a-a6f2979a7944",
          false),
      Row(model::PresetICloud, "iCloud Mail", Server("imap.mail.me.com", 993, SecurityTLS),
          Server("smtp.mail.me.com", 587, SecuritySTARTTLS), "Use an app-specific password.",
          "https://support.apple.com/en-us/102654", false),
      Row(model::PresetYahoo, "Yahoo Mail", Server("imap.mail.yahoo.com", 993, SecurityTLS),
          Server("smtp.mail.yahoo.com", 465, SecurityTLS), "Generate an app password in Yahoo Account Security.",
          "https://help.yahoo.com/kb/SLN15241.html", false),
      Row(model::PresetFastmail, "Fastmail", Server("imap.fastmail.com", 993, SecurityTLS),
          Server("smtp.fastmail.com", 465, SecurityTLS), "Create an app password with IMAP + SMTP access.",
          "https://www.fastmail.help/hc/en-us/articles/360058752854", false),
  };
}

}  // namespace

const std::vector<model::PresetInfo>& PublicPresets() {
  // Initialised once, even when several threads make the first call together.
  static const std::vector<model::PresetInfo> table = Build();
  return table;
}

std::vector<model::PresetInfo> Presets() { return PublicPresets(); }

model::PresetInfo CompanyPreset(const model::SiteConfig& site) {
  model::PresetInfo p;
  p.Preset = model::PresetCompany;
  // The parentheses keep the suffix on both branches: "Acme" gives "Acme mail server", an empty
  // name "Company mail server".
  p.Label = (site.CompanyName.empty() ? std::string("Company") : site.CompanyName) + " mail server";
  // Rebuilding the server instead of assigning the whole record drops any user name in the site
  // settings.
  p.IMAP = Server(site.IMAP.Host.c_str(), site.IMAP.Port, site.IMAP.Security.c_str());
  p.SMTP = Server(site.SMTP.Host.c_str(), site.SMTP.Port, site.SMTP.Security.c_str());
  if (!site.SupportEmail.empty()) p.Note = "Questions? Contact " + site.SupportEmail + ".";
  p.SkipSentAppend = false;
  // Just the exact text "localpart" turns this off; an empty or unknown style leaves it true.
  p.UsernameIsEmail = site.UsernameStyle != "localpart";
  return p;
}

}  // namespace orvesta::config
