/*
 * Pins down how account input is cleaned, completed and refused. Most tests start from Valid, a
 * minimal input that Normalize accepts, change the fields under test and compare the result;
 * Refusal reduces an error to its field and message so that whole tables of bad input can be
 * compared. The last test calls validAddress directly, without the trimming and lower-casing that
 * Normalize does first.
 */
#include "config/normalize.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "model/errors.h"

namespace orvesta::config {
namespace {

// A fixed time, so that a filled-in CreatedAt can be compared exactly.
constexpr int64_t kNow = 1767225600000;

// Holds just the three fields that have no default: the e-mail address and the two hosts. Without
// one of them Normalize refuses the input.
model::AccountInput Valid() {
  model::AccountInput in;
  in.Email = "user@example.com";
  in.IMAP.Host = "imap.example.com";
  in.SMTP.Host = "smtp.example.com";
  return in;
}

// The field and message of a refusal.
std::pair<std::string, std::string> Refusal(const Status& st) {
  // The placeholder texts can't match an expected pair, so an unexpected success or another kind
  // of error shows up in the comparison and does not crash the test.
  if (st) return {"<none>", "<accepted>"};
  auto me = model::AsMailError(st.error());
  if (!me) return {"<not a MailError>", st.error().Message()};
  // Checked here so that each refusal in the tables is also known to be an invalid-input error
  // that is not worth a retry.
  EXPECT_EQ(me->Code, model::CodeInvalidInput);
  EXPECT_FALSE(me->Retryable);
  return {me->Field, me->Message};
}

TEST(NormalizeTest, FillsDefaults) {
  model::AccountInput in = Valid();
  in.Email = "  User.Name@Example.COM \t";
  // A name of blanks only counts as empty once trimmed, and so takes the cleaned e-mail address.
  in.Name = "  ";
  in.DisplayName = "  Ann Example ";
  in.Roles.Sent = "  Sent Items ";
  in.Roles.Archive = "\tArchive";
  in.IMAPPassword = " secret ";
  ASSERT_TRUE(Normalize(&in, kNow));
  EXPECT_EQ(in.Email, "user.name@example.com");
  EXPECT_EQ(in.Name, "user.name@example.com");
  EXPECT_EQ(in.DisplayName, "Ann Example");
  EXPECT_EQ(in.ID.size(), 36u);
  // The id is random, so only its form is checked: 36 characters, with the version digit 4 at
  // index 14 of a UUID.
  EXPECT_EQ(in.ID[14], '4');
  EXPECT_EQ(in.CreatedAt, kNow);
  EXPECT_EQ(in.Preset, "custom");
  EXPECT_EQ(in.Auth, "password");
  // The order is host, port, security mode and user name. All but the host are defaults, and the
  // user name is the lower-cased address, not the text that was typed in.
  EXPECT_EQ(in.IMAP, (model::ServerConfig{"imap.example.com", 993, "tls", "user.name@example.com"}));
  EXPECT_EQ(in.SMTP, (model::ServerConfig{"smtp.example.com", 465, "tls", "user.name@example.com"}));
  EXPECT_EQ(in.InitialWindow, 500);
  EXPECT_EQ(in.PollIntervalSec, 300);
  // Recomputed from the generated id, which differs on each run.
  EXPECT_EQ(in.Color, ColorFor(in.ID));
  EXPECT_EQ(in.Roles.Sent, "Sent Items");
  EXPECT_EQ(in.Roles.Archive, "Archive");
  EXPECT_EQ(in.IMAPPassword, " secret ");  // passwords untouched
  EXPECT_TRUE(in.Aliases.empty());
}

TEST(NormalizeTest, KeepsGivenValues) {
  model::AccountInput in = Valid();
  in.ID = "acc-1";
  in.Name = " Work ";
  in.CreatedAt = 42;
  in.Enabled = true;
  in.Position = 3;
  in.SecretBackend = "file";
  in.Preset = "outlook";
  in.Auth = "xoauth2";
  // Valid only after trimming and lower-casing; otherwise the palette colour of "acc-1" would
  // replace it.
  in.Color = " #A1B2C3 ";
  in.IMAP.Username = " login ";
  ASSERT_TRUE(Normalize(&in, kNow));
  EXPECT_EQ(in.ID, "acc-1");
  EXPECT_EQ(in.Name, "Work");
  EXPECT_EQ(in.CreatedAt, 42);
  EXPECT_TRUE(in.Enabled);
  EXPECT_EQ(in.Position, 3);
  EXPECT_EQ(in.SecretBackend, "file");
  EXPECT_EQ(in.Preset, "outlook");
  EXPECT_EQ(in.Auth, "xoauth2");
  EXPECT_EQ(in.Color, "#a1b2c3");
  EXPECT_EQ(in.IMAP.Username, "login");
  EXPECT_EQ(in.SMTP.Username, "login");  // SMTP takes the IMAP user name
  // Only the gmail preset forces this flag on.
  EXPECT_FALSE(in.SkipSentAppend);
}

TEST(NormalizeTest, Aliases) {
  model::AccountInput in = Valid();
  // Two blanks, the account's own address in upper case and one repeat are dropped, so six entries
  // leave two, in the order given.
  in.Aliases = {" Other@Example.com ", "", "  ", "USER@example.com", "other@example.com", "third@example.org"};
  ASSERT_TRUE(Normalize(&in, kNow));
  EXPECT_EQ(in.Aliases, (std::vector<std::string>{"other@example.com", "third@example.org"}));

  in = Valid();
  // The inner blank makes it invalid. The message quotes the alias as trimmed and lower-cased, and
  // the valid alias before it does not hide the refusal.
  in.Aliases = {"ok@example.com", " Not An@Address "};
  EXPECT_EQ(Refusal(Normalize(&in, kNow)),
            (std::pair<std::string, std::string>{"aliases", "alias not an@address is not a valid e-mail address"}));
}

TEST(NormalizeTest, Refusals) {
  using Edit = void (*)(model::AccountInput&);
  struct Case {
    const char* name;
    Edit edit;
    std::string field, message;
  };
  const std::string bad_email = "enter a valid e-mail address (name@example.com)";
  const std::string bad_host = "server host must be a hostname or IP address without port or path";
  // Each row breaks one field of a valid input, so the refusal can come only from that field.
  // Security modes are not trimmed or lower-cased, hence the two blanks in the message for " tls".
  // The port rows sit just outside the range at 65536 and at -1, as 0 would select the default.
  for (const Case& c : std::vector<Case>{
           {"no email", [](model::AccountInput& a) { a.Email = "  "; }, "email", "e-mail address is required"},
           {"display form", [](model::AccountInput& a) { a.Email = "Ann <ann@example.com>"; }, "email", bad_email},
           {"no dot", [](model::AccountInput& a) { a.Email = "ann@localhost"; }, "email", bad_email},
           {"leading dot", [](model::AccountInput& a) { a.Email = "ann@.example.com"; }, "email", bad_email},
           {"no local", [](model::AccountInput& a) { a.Email = "@example.com"; }, "email", bad_email},
           {"comment", [](model::AccountInput& a) { a.Email = "ann(x)@example.com"; }, "email", bad_email},
           {"quoted", [](model::AccountInput& a) { a.Email = "\"ann\"@example.com"; }, "email", bad_email},
           {"preset case", [](model::AccountInput& a) { a.Preset = "Gmail"; }, "preset", "unknown preset Gmail"},
           {"auth", [](model::AccountInput& a) { a.Auth = "oauth"; }, "auth", "unknown auth method oauth"},
           {"imap host", [](model::AccountInput& a) { a.IMAP.Host = " "; }, "imap.host", "server host is required"},
           {"host:port", [](model::AccountInput& a) { a.IMAP.Host = "mail.example.com:993"; }, "imap.host", bad_host},
           {"url", [](model::AccountInput& a) { a.SMTP.Host = "https://mail.example.com/"; }, "smtp.host", bad_host},
           {"bracket ipv4", [](model::AccountInput& a) { a.IMAP.Host = "[192.0.2.1]"; }, "imap.host", bad_host},
           {"ipv6:port", [](model::AccountInput& a) { a.IMAP.Host = "[::1]:993"; }, "imap.host", bad_host},
           {"user@host", [](model::AccountInput& a) { a.SMTP.Host = "me@mail.example.com"; }, "smtp.host", bad_host},
           {"security case", [](model::AccountInput& a) { a.IMAP.Security = "TLS"; }, "imap.security",
            "unknown security mode TLS"},
           {"security blank", [](model::AccountInput& a) { a.SMTP.Security = " tls"; }, "smtp.security",
            "unknown security mode  tls"},
           {"port high", [](model::AccountInput& a) { a.IMAP.Port = 65536; }, "imap.port",
            "port must be between 1 and 65535"},
           {"port negative", [](model::AccountInput& a) { a.SMTP.Port = -1; }, "smtp.port",
            "port must be between 1 and 65535"},
       }) {
    model::AccountInput in = Valid();
    c.edit(in);
    EXPECT_EQ(Refusal(Normalize(&in, kNow)), (std::pair<std::string, std::string>{c.field, c.message})) << c.name;
  }
  // There is no input to point into, so the field name is empty.
  EXPECT_EQ(Refusal(Normalize(nullptr, kNow)), (std::pair<std::string, std::string>{"", "missing account"}));
}

TEST(NormalizeTest, StopsAtFirstRefusal) {
  model::AccountInput in = Valid();
  in.Name = "";
  // The preset is checked after the name is filled and before the sign-in method and the servers,
  // so it splits the steps into those done and those not reached.
  in.Preset = "nope";
  ASSERT_FALSE(Normalize(&in, kNow));
  EXPECT_EQ(in.Name, "user@example.com");  // changed up to the failing step
  EXPECT_EQ(in.Auth, "");                  // later steps not run
  EXPECT_EQ(in.IMAP.Port, 0);
}

TEST(NormalizeTest, PortsBySecurity) {
  struct Case {
    std::string imap_sec, smtp_sec;
    int64_t imap_port, smtp_port;
  };
  // An empty mode behaves as "tls". The last row mixes the modes to show that each server's port
  // follows its own mode: 993 for IMAP with TLS, 587 for SMTP with STARTTLS.
  for (const Case& c : std::vector<Case>{
           {"tls", "tls", 993, 465}, {"", "", 993, 465}, {"starttls", "starttls", 143, 587},
           {"none", "none", 143, 587}, {"tls", "starttls", 993, 587}}) {
    model::AccountInput in = Valid();
    in.IMAP.Security = c.imap_sec;
    in.SMTP.Security = c.smtp_sec;
    ASSERT_TRUE(Normalize(&in, kNow));
    EXPECT_EQ(in.IMAP.Port, c.imap_port) << c.imap_sec;
    EXPECT_EQ(in.SMTP.Port, c.smtp_port) << c.smtp_sec;
  }
  model::AccountInput in = Valid();
  // Both ends of the allowed range must be kept as given.
  in.IMAP.Port = 1;
  in.SMTP.Port = 65535;
  ASSERT_TRUE(Normalize(&in, kNow));
  EXPECT_EQ(in.IMAP.Port, 1);
  EXPECT_EQ(in.SMTP.Port, 65535);
}

TEST(NormalizeTest, HostCanonicalisation) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {" Mail.Example.COM ", "mail.example.com"},
           {"[2001:DB8::1]", "2001:db8::1"},
           {"[[2001:0db8:0000:0000:0000:0000:0000:0001]]", "2001:db8::1"},
           {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of two equal runs
           {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
           {"[::1]", "::1"},
           {"::", "::"},
           {"[::ffff:192.0.2.1]", "192.0.2.1"},
           {"::FFFF:C000:0201", "192.0.2.1"},
           {"::192.0.2.1", "::c000:201"},
           {"192.0.2.1", "192.0.2.1"},
       }) {
    model::AccountInput in = Valid();
    in.IMAP.Host = c.in;
    ASSERT_TRUE(Normalize(&in, kNow)) << c.in;
    EXPECT_EQ(in.IMAP.Host, c.want) << c.in;
  }
}

TEST(NormalizeTest, Clamps) {
  struct Case {
    int64_t window, want_window, poll, want_poll;
  };
  // Zero takes the default, while values below the minimum, negative ones included, are raised to
  // it. The window is capped at 5000, but the poll interval has no upper limit, so 86400 stays.
  for (const Case& c : std::vector<Case>{{0, 500, 0, 300},
                                         {10, 50, 10, 30},
                                         {-5, 50, -5, 30},
                                         {50, 50, 30, 30},
                                         {5000, 5000, 86400, 86400},
                                         {10000, 5000, 31, 31}}) {
    model::AccountInput in = Valid();
    in.InitialWindow = c.window;
    in.PollIntervalSec = c.poll;
    ASSERT_TRUE(Normalize(&in, kNow));
    EXPECT_EQ(in.InitialWindow, c.want_window) << c.window;
    EXPECT_EQ(in.PollIntervalSec, c.want_poll) << c.poll;
  }
}

TEST(NormalizeTest, GmailAlwaysSkipsSentCopy) {
  model::AccountInput in = Valid();
  in.Preset = "gmail";
  // Set explicitly to show that the preset wins over the caller's value.
  in.SkipSentAppend = false;
  ASSERT_TRUE(Normalize(&in, kNow));
  EXPECT_TRUE(in.SkipSentAppend);
}

TEST(NormalizeTest, Colours) {
  // Fixes the hash itself: remainder 1 selects the second palette entry, which the fallback rows
  // below expect.
  EXPECT_EQ(Fnv1a32("abc") % 10, 1u);
  EXPECT_EQ(ColorFor("abc"), "#e8893c");
  struct Case {
    std::string in, want;
  };
  // Only the first row is a colour after cleaning. The others fail on length, on the missing "#"
  // or on digits beyond f, and fall back to the colour of the id "abc".
  for (const Case& c : std::vector<Case>{{" #AABBCC ", "#aabbcc"},
                                         {"#abc", "#e8893c"},
                                         {"red", "#e8893c"},
                                         {"#gggggg", "#e8893c"},
                                         {"#aabbccd", "#e8893c"},
                                         {"", "#e8893c"}}) {
    model::AccountInput in = Valid();
    in.ID = "abc";
    in.Color = c.in;
    ASSERT_TRUE(Normalize(&in, kNow));
    EXPECT_EQ(in.Color, c.want) << c.in;
  }
}

TEST(ValidAddressTest, Table) {
  // Bytes beyond ASCII are allowed on both sides of the "@", and a bracketed IP address counts as
  // a dotted domain.
  for (std::string ok : {"a@b.c", "first.last+tag@mail.example.co.uk", "j\xC3\xBCrgen@ex\xC3\xA4mple.de",
                         "user@[192.0.2.1]", "o'brien@example.ie"}) {
    EXPECT_TRUE(validAddress(ok)) << ok;
  }
  for (std::string bad : {"", "a", "a@", "@b.c", "a@b", "a@b.", "a@.b", "a b@c.d", "a@b.c\n", "<a@b.c>",
                          "\"a\"@b.c", "a@b.c (x)", "a@@b.c", "a@b@c.d", "a..b@c.d", "a@b..c", "a,b@c.d",
                          "a@b_c,d.e"}) {
    EXPECT_FALSE(validAddress(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvesta::config
