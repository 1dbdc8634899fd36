/*
 * Checks the deployment-file reader from text to interface record: parsing and its error texts,
 * the lookup order, the fallback to the built-in copy, and the logo. The Parse tests hand over
 * YAML text directly, while the Load tests name real paths, mostly in a temporary directory of
 * their own. Two things are shared by the whole process and put back after use: the environment
 * variable, through ScopedEnv, and the registered logo, through Defer. Messages are compared word
 * for word, so a new wording in the reader or the validator must be made here too.
 */
#include "siteconfig/siteconfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/scope.h"
#include "base/text.h"
#include "testutil/files.h"

namespace orvesta::siteconfig {
namespace {

namespace fs = std::filesystem;

class TempDir : public testutil::TempDir {
 public:
  TempDir() : testutil::TempDir("orvesta-siteconfig") {}
};

// Sets an environment variable for one test and restores it after.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so the name must outlive this object; kEnvVar, a
  // constant, does. The old value is copied, since setenv may overwrite or free what getenv
  // returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Unset and set to empty are told apart, so that the destructor brings back the same state.
  std::optional<std::string> old_;
};

// The eight-byte PNG signature and then plain text: not a picture, but enough for the logo check,
// which accepts it below.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a png";

TEST(Parse, AcceptsEveryKeyTrimsAndLowerCases) {
  // The text mixes block and flow style, padded and quoted values and several spellings of case,
  // so that one parse covers trimming, lower-casing and the boolean forms.
  auto cfg = Parse(R"(
company:
  name: "  Acme  "
  supportEmail: help@acme.example
  logoPath: logo.png
mail:
  domain: " acme.example "
  imap: {host: " imap.acme.example ", port: 993, protocol: " SSL "}
  smtp:
    host: "[::1]"
    port: 587
    protocol: StartTLS
  usernameStyle: LocalPart
  lockServers: true
  allowPublicPresets: no
sync:
  pollIntervalSeconds: 120
  initialFetchCount: 5000
  blockRemoteImages: True
  senderLogos: false
)");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Company.Name, "Acme");
  EXPECT_EQ(cfg->Mail.Domain, "acme.example");
  EXPECT_EQ(cfg->Mail.IMAP.Host, "imap.acme.example");
  EXPECT_EQ(cfg->Mail.IMAP.Port, 993);
  EXPECT_EQ(cfg->Mail.IMAP.Protocol, "ssl");
  EXPECT_EQ(cfg->Mail.SMTP.Host, "[::1]") << "IPv6 literal kept with its brackets";
  EXPECT_EQ(cfg->Mail.SMTP.Protocol, "starttls");
  EXPECT_EQ(cfg->Mail.UsernameStyle, "localpart");
  EXPECT_TRUE(cfg->Mail.LockServers);
  EXPECT_FALSE(cfg->Mail.AllowPublicPresets);
  EXPECT_EQ(cfg->Sync.PollIntervalSeconds, 120);
  EXPECT_EQ(cfg->Sync.InitialFetchCount, 5000);
  EXPECT_TRUE(cfg->Sync.BlockRemoteImages);
  EXPECT_FALSE(cfg->SenderLogosEnabled());
}

// Each refusal reports one fault. In the row with protocol tls and SMTP port 0 both servers are
// wrong, and the IMAP protocol is reported because that server is checked first.
TEST(Parse, RefusalsCarryTheirExactTexts) {
  struct Case {
    std::string yaml;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "siteconfig: empty document"},
      {"# only a comment\n\n", "siteconfig: empty document"},
      {"company:\n  name: A\n  colour: red\n", "siteconfig: parse: line 3: unknown key \"colour\" in company"},
      {"extra: 1\n", "siteconfig: parse: line 1: unknown key \"extra\""},
      {"mail:\n  imap:\n    hots: x\n", "siteconfig: parse: line 3: unknown key \"hots\" in mail.imap"},
      {"company:\n  name: A\n  name: B\n", "siteconfig: parse: line 3: key \"company.name\" is given twice"},
      {"- a\n- b\n", "siteconfig: parse: line 1: the document must be a mapping of keys"},
      {"mail: text\n", "siteconfig: parse: line 1: mail must be a mapping of keys"},
      {"mail:\n  imap:\n    port: \"993\"\n", "siteconfig: parse: line 3: mail.imap.port must be a whole number, not \"993\""},
      {"mail:\n  lockServers: maybe\n", "siteconfig: parse: line 2: mail.lockServers must be true or false, not \"maybe\""},
      {"company:\n  name: [a, b]\n", "siteconfig: parse: line 2: company.name must be a text"},
      {"company: {name: x\n", ""},  // a syntax error: yaml-cpp's own text with the line
      {"mail:\n  imap: {host: x, port: 0}\n", "siteconfig: mail.imap.port 0: must be between 1 and 65535"},
      {"mail:\n  smtp: {port: 70000}\n", "siteconfig: mail.smtp.port 70000: must be between 1 and 65535"},
      {"mail:\n  imap: {port: -1}\n", "siteconfig: mail.imap.port -1: must be between 1 and 65535"},
      {"mail:\n  imap: {host: \"mail.example.com:993\"}\n",
       "siteconfig: mail.imap.host \"mail.example.com:993\": must be a hostname or IP address without port, scheme or path"},
      {"mail:\n  smtp: {host: \"https://mail.example.com\"}\n",
       "siteconfig: mail.smtp.host \"https://mail.example.com\": must be a hostname or IP address without port, scheme or path"},
      {"mail:\n  imap: {host: \"a b\"}\n",
       "siteconfig: mail.imap.host \"a b\": must be a hostname or IP address without port, scheme or path"},
      {"mail:\n  imap: {host: \"user@host\"}\n",
       "siteconfig: mail.imap.host \"user@host\": must be a hostname or IP address without port, scheme or path"},
      {"mail:\n  imap: {host: \"[1.2.3.4]\"}\n",
       "siteconfig: mail.imap.host \"[1.2.3.4]\": must be a hostname or IP address without port, scheme or path"},
      {"mail:\n  imap: {protocol: tls}\n", "siteconfig: mail.imap.protocol \"tls\": must be ssl, starttls or plain"},
      {"mail:\n  imap: {protocol: tls}\n  smtp: {port: 0, host: h}\n",
       "siteconfig: mail.imap.protocol \"tls\": must be ssl, starttls or plain"},
      {"mail:\n  usernameStyle: upn\n", "siteconfig: mail.usernameStyle \"upn\": must be \"email\" or \"localpart\""},
      {"sync:\n  pollIntervalSeconds: 10\n", "siteconfig: sync.pollIntervalSeconds 10: minimum is 30"},
      {"sync:\n  pollIntervalSeconds: -5\n", "siteconfig: sync.pollIntervalSeconds -5: minimum is 30"},
      {"sync:\n  initialFetchCount: 20\n", "siteconfig: sync.initialFetchCount 20: must be between 50 and 5000"},
      {"sync:\n  initialFetchCount: 6000\n", "siteconfig: sync.initialFetchCount 6000: must be between 50 and 5000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = Parse(c.yaml);
    ASSERT_FALSE(cfg);
    if (c.want.empty()) {
      EXPECT_EQ(cfg.error().Message(), "siteconfig: parse: line 2, column 1: end of map flow not found");
    } else {
      EXPECT_EQ(cfg.error().Message(), c.want);
    }
  }
}

// These sit on or inside the limits that the refusals above cross: poll 30 against 10, fetch 50
// against 20, port 65535 against 70000. An empty text is refused, yet "---" is accepted, because
// it holds a document whose value is null.
TEST(Parse, AcceptedBoundaries) {
  for (const std::string yaml : {
           "mail:\n  imap: {port: 0}\n",                   // no host: port 0 allowed
           "mail:\n  imap: {host: \"\", port: 0}\n",
           "mail:\n  imap: {host: h, port: 65535}\n",
           "mail:\n  imap: {host: \"::1\", port: 993}\n",  // IPv6 without brackets
           "mail:\n  imap: {host: \"[fe80::1]\", port: 993}\n",
           "mail:\n  imap: {host: 192.0.2.1, port: 1}\n",
           "mail:\n  imap:\n",                              // an empty block
           "sync:\n  pollIntervalSeconds: 0\n  initialFetchCount: 0\n",
           "sync:\n  pollIntervalSeconds: 30\n  initialFetchCount: 50\n",
           "sync:\n  senderLogos:\n",                       // null: absent
           "---\n",                                         // a null document
       }) {
    SCOPED_TRACE(yaml);
    auto cfg = Parse(yaml);
    EXPECT_TRUE(cfg) << cfg.error().Message();
  }
}

TEST(Parse, DeepNestingIsRefusedWithoutCrashing) {
  // A parser that recurses once per bracket could run out of stack on 100000 of them, which would
  // end the process instead of returning an error.
  auto cfg = Parse("company: " + std::string(100000, '['));
  EXPECT_FALSE(cfg);
}

TEST(Validate, NullConfig) {
  auto st = Validate(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "siteconfig: nil config");
}

TEST(Embedded, DefaultParsesWithItsValues) {
  auto cfg = Parse(EmbeddedDefault());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Company.Name, "Halvane");
  EXPECT_EQ(cfg->Company.SupportEmail, "");
  EXPECT_EQ(cfg->Company.LogoPath, "Halvane-clock.png");
  EXPECT_FALSE(cfg->Mail.Domain.empty());
  EXPECT_EQ(cfg->Mail.IMAP.Port, 993);
  EXPECT_EQ(cfg->Mail.IMAP.Protocol, "ssl");
  EXPECT_EQ(cfg->Mail.SMTP.Port, 465);
  EXPECT_EQ(cfg->Mail.SMTP.Protocol, "ssl");
  EXPECT_EQ(cfg->Mail.UsernameStyle, "email");
  EXPECT_FALSE(cfg->Mail.LockServers);
  EXPECT_TRUE(cfg->Mail.AllowPublicPresets);
  EXPECT_EQ(cfg->Sync.PollIntervalSeconds, 300);
  EXPECT_EQ(cfg->Sync.InitialFetchCount, 200);
  EXPECT_FALSE(cfg->Sync.BlockRemoteImages);
  // Comparing with the optional shows that the file gives the key itself; SenderLogosEnabled would
  // be true for an absent one too.
  EXPECT_EQ(cfg->Sync.SenderLogos, std::optional<bool>(true));
}

TEST(Embedded, LogoIsA1024SquarePNG) {
  std::string_view png = EmbeddedLogo();
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // PNG numbers are big-endian: 1024 is stored as 00 00 04 00, and the 04 shifted by 8 bits gives
  // 1024. The casts to unsigned keep a byte from 128 up from spreading its sign bit.
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  // After the 8-byte signature come a 4-byte length and the type IHDR, so the width starts at byte
  // 16 and the height at byte 20.
  EXPECT_EQ(be32(16), 1024u);
  EXPECT_EQ(be32(20), 1024u);
}

TEST(Candidates, OrderAbsolutePathsAndRepeatsLeftOut) {
  std::string cwd = fs::current_path().string();
  // A relative name is resolved against the working directory and its sub/.. folded away, though
  // the test creates no such directory. The executable contributes its directory, not its own
  // name.
  auto c = CandidatesFor("sub/../site.yaml", "/opt/orvesta/bin/orvesta", "/home/u/.config/Orvesta");
  EXPECT_EQ(c, (std::vector<std::string>{cwd + "/site.yaml", "/opt/orvesta/bin/orvesta.yaml",
                                         "/home/u/.config/Orvesta/orvesta.yaml"}));
  // The same file twice is tried once.
  c = CandidatesFor("/opt/app/orvesta.yaml", "/opt/app/orvesta", "/opt/app");
  EXPECT_EQ(c, (std::vector<std::string>{"/opt/app/orvesta.yaml"}));
  c = CandidatesFor("", "", "");
  EXPECT_TRUE(c.empty());
}

TEST(Load, MissingEnvFileNotedAndTheFileBesideTheExecutableUsed) {
  TempDir dir;
  std::string beside = dir.write("bin/orvesta.yaml", "company:\n  name: Beside\n");
  std::string missing = dir.file("nope.yaml");
  // The list is nope.yaml, bin/orvesta.yaml, cfg/orvesta.yaml; the executable itself is not
  // created, since only its directory counts.
  auto candidates = CandidatesFor(missing, dir.file("bin/orvesta"), dir.file("cfg"));
  // The true flag makes the missing first file worth a note; with false it would be passed over
  // silently.
  auto cfg = LoadFrom(EmbeddedDefault(), candidates, true);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Company.Name, "Beside");
  EXPECT_EQ(cfg->Source, beside);
  EXPECT_EQ(cfg->Dir, dir.file("bin"));
  EXPECT_EQ(cfg->LoadError, "ORVESTA_CONFIG=" + missing + ": file not found");
}

TEST(Load, ThroughTheEnvironmentAndTheConfigDirectory) {
  TempDir dir;
  std::string site = dir.write("site/deploy.yaml", "company:\n  name: FromEnv\n");
  dir.write("cfg/orvesta.yaml", "company:\n  name: FromConfigDir\n");
  {
    ScopedEnv env(kEnvVar, site.c_str());
    auto cfg = Load(EmbeddedDefault(), dir.file("cfg"));
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->Company.Name, "FromEnv");
    EXPECT_EQ(cfg->LoadError, "");
  }
  {
    // An empty variable counts as absent. The place beside the executable is tried before the
    // configuration directory, so this block needs no orvesta.yaml to lie next to the test
    // program.
    ScopedEnv env(kEnvVar, "");
    auto cfg = Load(EmbeddedDefault(), dir.file("cfg"));
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->Company.Name, "FromConfigDir");
    EXPECT_EQ(cfg->Source, dir.file("cfg/orvesta.yaml"));
  }
}

TEST(Load, FaultyFileEndsTheSearchForTheBuiltInCopy) {
  TempDir dir;
  ::mkfifo(dir.file("fifo.yaml").c_str(), 0600);
  dir.write("d/x", "");
  struct Case {
    std::string name;
    std::string path;
    std::string want;
  };
  // The oversized file is one YAML comment of 2 + 1048576 + 1 bytes, three over the cap. Were it
  // read anyway, the error would be the one for an empty document.
  const std::vector<Case> cases = {
      {"empty", dir.write("empty.yaml", ""), dir.file("empty.yaml") + ": siteconfig: empty document"},
      {"extra key", dir.write("extra.yaml", "company:\n  nme: X\n"),
       dir.file("extra.yaml") + ": siteconfig: parse: line 2: unknown key \"nme\" in company"},
      {"invalid", dir.write("bad.yaml", "sync:\n  pollIntervalSeconds: 10\n"),
       dir.file("bad.yaml") + ": siteconfig: sync.pollIntervalSeconds 10: minimum is 30"},
      {"directory", dir.file("d"), dir.file("d") + ": is a directory"},
      {"fifo", dir.file("fifo.yaml"), dir.file("fifo.yaml") + ": not a regular file"},
      {"device", "/dev/zero", "/dev/zero: not a regular file"},
      {"too big", dir.write("big.yaml", "# " + std::string(kMaxConfigBytes, 'x') + "\n"),
       dir.file("big.yaml") + ": larger than 1048576 bytes"},
  };
  // A good file stands second: seeing the built-in name Halvane instead of NeverReached proves
  // that a faulty file ends the search rather than being skipped like a missing one.
  std::string good = dir.write("good/orvesta.yaml", "company:\n  name: NeverReached\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    auto cfg = LoadFrom(EmbeddedDefault(), {c.path, good}, false);
    // A reader that waited for a writer on the FIFO, or looked for the end of /dev/zero, would not
    // come back in time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->Source, "embedded");
    EXPECT_EQ(cfg->Dir, "");
    EXPECT_EQ(cfg->Company.Name, "Halvane");
    EXPECT_EQ(cfg->LoadError, c.want);
  }
  // The missing-file note and a faulty file's text are joined with "; ".
  auto cfg = LoadFrom(EmbeddedDefault(), {dir.file("missing.yaml"), dir.file("empty.yaml")}, true);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->LoadError, "ORVESTA_CONFIG=" + dir.file("missing.yaml") + ": file not found; " +
                                dir.file("empty.yaml") + ": siteconfig: empty document");
}

TEST(Load, NoCandidateGivesTheBuiltInCopyWithoutNote) {
  TempDir dir;
  auto cfg = LoadFrom(EmbeddedDefault(), {dir.file("a.yaml"), dir.file("b.yaml")}, false);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Source, "embedded");
  EXPECT_EQ(cfg->LoadError, "");
  auto broken = LoadFrom("company: [", {}, false);
  // The built-in copy has nothing behind it to fall back on, so its parse error is returned
  // instead of noted.
  ASSERT_FALSE(broken);
  // rfind with position 0 tests for a prefix only; the YAML library's own wording after it is left
  // open.
  EXPECT_EQ(broken.error().Message().rfind("siteconfig: embedded default: siteconfig: parse: ", 0), 0u)
      << broken.error().Message();
}

TEST(ToModel, FieldsDefaultsAndSenderLogos) {
  EXPECT_EQ(ToModel(nullptr), model::SiteConfig{});
  EXPECT_TRUE(SenderLogosEnabled(nullptr));

  auto cfg = Parse("mail:\n  imap: {host: h, port: 143, protocol: starttls}\n  smtp: {host: s, port: 25, protocol: plain}\n"
                   "sync:\n  blockRemoteImages: true\n");
  ASSERT_TRUE(cfg);
  cfg->Source = "/x/orvesta.yaml";
  model::SiteConfig m = cfg->ToModel();
  EXPECT_EQ(m.IMAP, (model::ServerConfig{.Host = "h", .Port = 143, .Security = "starttls", .Username = ""}));
  EXPECT_EQ(m.SMTP, (model::ServerConfig{.Host = "s", .Port = 25, .Security = "none", .Username = ""}));
  EXPECT_EQ(m.UsernameStyle, "email");
  EXPECT_TRUE(m.SenderLogos) << "senderLogos absent means true";
  // Blocking remote images leaves SenderLogos true in the record; the two are passed on
  // separately.
  EXPECT_TRUE(m.BlockRemoteImages) << "the start-up code turns logos off through this";
  EXPECT_EQ(m.PollIntervalSec, 0);
  EXPECT_EQ(m.InitialWindow, 0);
  EXPECT_EQ(m.Source, "/x/orvesta.yaml");
  EXPECT_EQ(m.LogoDataURL, "");
  EXPECT_EQ(m.LoadError, "");
}

// Parse already lower-cases protocols, but Security folds case for direct callers too. An unknown
// or empty protocol gives tls, so only the word plain leads to none.
TEST(Security, Mapping) {
  EXPECT_EQ(Security("plain"), "none");
  EXPECT_EQ(Security("PLAIN"), "none");
  EXPECT_EQ(Security("StartTLS"), "starttls");
  EXPECT_EQ(Security("ssl"), "tls");
  EXPECT_EQ(Security(""), "tls");
  EXPECT_EQ(Security("other"), "tls");
}

TEST(Logo, RelativePathFromTheFileDirectoryAndPNGCheck) {
  TempDir dir;
  dir.write("site/brand/logo.png", kPNG);
  dir.write("site/brand/fake.png", "GIF89a....");
  std::string site = dir.write("site/orvesta.yaml", "company:\n  logoPath: brand/logo.png\n");
  auto found = loadFile(site);
  // Two layers are checked: the result may be an error, and the optional inside is empty for a
  // missing file. Hence the double dereference below.
  ASSERT_TRUE(found && found->has_value());
  Config cfg = **found;
  // A note from loading must survive ToModel and stand before a logo error.
  cfg.LoadError = "earlier note";
  EXPECT_EQ(cfg.logoPath(), dir.file("site/brand/logo.png"));
  model::SiteConfig m = cfg.ToModel();
  EXPECT_EQ(m.LogoDataURL, "data:image/png;base64," + Base64Encode(kPNG));
  EXPECT_EQ(m.LoadError, "earlier note");

  // The name ends in .png but the bytes start with GIF89a: the content decides, and the record is
  // still returned, without a logo and with a note.
  cfg.Company.LogoPath = "brand/fake.png";
  m = cfg.ToModel();
  EXPECT_EQ(m.LogoDataURL, "");
  EXPECT_EQ(m.LoadError, "earlier note; siteconfig: logo: " + dir.file("site/brand/fake.png") + ": not a PNG file");

  cfg.Company.LogoPath = dir.file("site/brand/none.png");  // absolute, missing
  cfg.LoadError.clear();
  auto logo = cfg.LogoPNG();
  ASSERT_FALSE(logo);
  EXPECT_EQ(logo.error().Message(),
            "siteconfig: logo: " + dir.file("site/brand/none.png") + ": open: No such file or directory");

  cfg.Company.LogoPath.clear();
  logo = cfg.LogoPNG();
  ASSERT_TRUE(logo);
  EXPECT_TRUE(logo->empty());
}

TEST(Logo, EmbeddedSourceUsesTheRegisteredLogo) {
  // The registered logo is shared by the whole process, so it is emptied again even when an ASSERT
  // leaves the test early.
  auto restore = Defer([] { SetEmbeddedLogo(""); });
  // The built-in copy names Halvane-clock.png but has no directory; its logo comes from the
  // registered bytes, not from disk.
  auto cfg = LoadFrom(EmbeddedDefault(), {}, false);
  ASSERT_TRUE(cfg);
  SetEmbeddedLogo("");
  EXPECT_EQ(cfg->ToModel().LogoDataURL, "") << "none registered: no logo, no error";
  EXPECT_EQ(cfg->ToModel().LoadError, "");

  SetEmbeddedLogo(EmbeddedLogo());
  EXPECT_EQ(getEmbeddedLogo(), std::string(EmbeddedLogo()));
  EXPECT_EQ(cfg->ToModel().LogoDataURL, "data:image/png;base64," + Base64Encode(EmbeddedLogo()));

  SetEmbeddedLogo("not a png");
  auto m = cfg->ToModel();
  EXPECT_EQ(m.LogoDataURL, "");
  EXPECT_EQ(m.LoadError, "siteconfig: logo: embedded logo is not a PNG");

  // A copy without a logo path never reads the logo.
  Config noLogo = *cfg;
  // The unusable logo is still registered here, so an empty note proves that it was not looked at.
  noLogo.Company.LogoPath.clear();
  EXPECT_EQ(noLogo.ToModel().LoadError, "");
}

TEST(SuggestUsername, ByStyle) {
  Config local;
  local.Mail.UsernameStyle = "localpart";
  Config email;
  email.Mail.UsernameStyle = "email";
  EXPECT_EQ(local.SuggestUsername("  first.last@corp.example "), "first.last");
  // The cut is at the last @; the first would leave only "a of the quoted part.
  EXPECT_EQ(local.SuggestUsername("\"a@b\"@corp.example"), "\"a@b\"");
  EXPECT_EQ(local.SuggestUsername("justaname"), "justaname");
  EXPECT_EQ(email.SuggestUsername("  first.last@corp.example "), "first.last@corp.example");
  EXPECT_EQ(Config{}.SuggestUsername("x@y"), "x@y");
}

}  // namespace
}  // namespace orvesta::siteconfig
