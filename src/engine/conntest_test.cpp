// The connection test against the Dovecot and SMTP fixtures, and against
// recording servers where the test must show what is (not) sent.
#include "engine/conntest.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/accounts.h"
#include "config/normalize.h"
#include "engine/test_util.h"
#include "fixtures/mail_servers.h"
#include "model/enums.h"
#include "model/errors.h"
#include "testutil/script_server.h"
#include "testutil/tcp_proxy.h"

namespace orvesta::engine {
namespace {

using namespace testing;
namespace fx = orvesta::fixtures;

// What one test works with: a configuration and a credential store in a temporary directory of its
// own, and a log kept in memory. Tests that need a clean log or store create a new rig.
struct TestRig {
  testutil::TempDir dir{"orvesta-conntest"};
  std::shared_ptr<MemoryLogger> log = std::make_shared<MemoryLogger>();
  AccountDeps deps;

  TestRig() {
    auto cfg = config::Load(dir.path());
    EXPECT_TRUE(cfg);
    deps.config = *cfg;
    // The credential store logs elsewhere, so its messages do not mix with the test's own records
    // in the rig's log.
    deps.secrets = secrets::Store::New(dir.path(), {.keyring = std::make_shared<MemKeyring>(), .log = DiscardLogger()});
    deps.log = log;
  }

  Result<model::TestResult> run(const model::AccountInput& in) { return TestConnection(Context(), deps, in); }

  // Stores the form as an account, with its passwords in the credential
  // store (none when empty); the form keeps only the id.
  model::AccountInput store(model::AccountInput in, const std::string& imapPw, const std::string& smtpPw) {
    // Normalised first, so that the passwords are filed under the id the account is then saved
    // with.
    EXPECT_TRUE(config::Normalize(&in, 1));
    // The backend that took the password is saved with the account, because the connection test
    // passes it back when reading the password.
    if (!imapPw.empty()) in.SecretBackend = *deps.secrets->Put(in.ID, "imap", imapPw);
    if (!smtpPw.empty()) in.SecretBackend = *deps.secrets->Put(in.ID, "smtp", smtpPw);
    EXPECT_TRUE(deps.config->Upsert(in));
    return in;
  }

  std::vector<MemoryLogger::Record> warnings() const {
    std::vector<MemoryLogger::Record> out;
    for (auto& r : log->Records()) {
      // Has to match the message text in TestConnection; if the two drift apart, this finds no
      // warnings at all.
      if (r.msg == "test connection: step failed") out.push_back(r);
    }
    return out;
  }
};

// A form for the fixture servers with implicit TLS on both.
model::AccountInput Form(const fx::Login& login) {
  model::AccountInput in;
  in.Email = login.user + "@example.test";
  in.IMAP = {fx::Dovecot().Get("IMAP_HOST"), fx::Dovecot().Port("IMAPS_PORT"), model::SecurityTLS, login.user};
  in.SMTP = {fx::Smtp().Get("SMTP_HOST"), fx::Smtp().Port("SMTPS_PORT"), model::SecurityTLS, login.user};
  // SMTPPassword stays empty, so unless a test sets it, SMTP logs in with the IMAP password.
  in.IMAPPassword = login.password;
  return in;
}

// A loopback port that refuses connections: bound but not listening, and
// kept bound so that no other test can take it meanwhile.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which lets the system pick a free one; getsockname
    // then tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Closing the socket frees the port for others, so the object must outlive the tests that dial
  // it.
  ~ClosedPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::vector<std::string> Names(const model::TestResult& r) {
  std::vector<std::string> out;
  for (const auto& s : r.Steps) out.push_back(s.Name);
  return out;
}

const model::TestStep& StepOf(const model::TestResult& r, const std::string& name) {
  for (const auto& s : r.Steps) {
    if (s.Name == name) return s;
  }
  // Static, so that the returned reference stays valid. The missing step is recorded as a test
  // failure, but the caller goes on with this empty one.
  static model::TestStep none;
  ADD_FAILURE() << "no step " << name;
  return none;
}

// The fixed order of the merged result: the IMAP chain, then the SMTP chain.
const std::vector<std::string> kAllSteps = {"imap-dial", "imap-auth", "imap-list", "smtp-dial", "smtp-auth"};

TEST(ConnTest, EveryStepAgainstTheFixtures) {
  TestRig rig;
  auto login = fx::NewUser("ct");
  // These six, INBOX and the five role folders checked below make up the 12 folders expected.
  fx::Mailctl({"create", login.user, "One", "Two", "Three", "Four", "Five", "Six"});
  auto in = Form(login);
  auto r = rig.run(in);
  ASSERT_TRUE(r) << r.error().Message();
  for (const auto& s : r->Steps) EXPECT_TRUE(s.OK) << s.Name << ": " << s.Detail;
  EXPECT_TRUE(r->OK);
  EXPECT_EQ(Names(*r), kAllSteps);
  // Spelled out by hand and not built with endpoint(), so that the format itself is checked too.
  const std::string imapEnd = in.IMAP.Host + ":" + std::to_string(in.IMAP.Port) + " (tls)";
  const std::string smtpEnd = in.SMTP.Host + ":" + std::to_string(in.SMTP.Port) + " (tls)";
  EXPECT_EQ(StepOf(*r, "imap-dial").Detail, "connected to " + imapEnd);
  EXPECT_EQ(StepOf(*r, "imap-auth").Detail,
            "logged in as " + login.user + "; IDLE MOVE UIDPLUS CONDSTORE SPECIAL-USE ESEARCH");
  EXPECT_EQ(StepOf(*r, "imap-list").Detail, "12 folders");
  EXPECT_EQ(StepOf(*r, "smtp-dial").Detail, "connected to " + smtpEnd);
  EXPECT_EQ(StepOf(*r, "smtp-auth").Detail, "logged in as " + login.user);
  // Compares the order as well, which is also the order in the login step's text.
  EXPECT_EQ(r->Capabilities,
            (std::vector<std::string>{"IDLE", "MOVE", "UIDPLUS", "CONDSTORE", "SPECIAL-USE", "ESEARCH"}));
  EXPECT_EQ(r->Folders.size(), 12u);
  EXPECT_NE(std::find(r->Folders.begin(), r->Folders.end(), "INBOX"), r->Folders.end());
  EXPECT_EQ(r->DetectedRoles, (model::FolderRoles{"Sent", "Drafts", "Trash", "Junk", "Archive"}));
  EXPECT_NE(std::find(r->SMTPAuth.begin(), r->SMTPAuth.end(), "PLAIN"), r->SMTPAuth.end());
  EXPECT_TRUE(rig.warnings().empty());
}

TEST(ConnTest, AFailedStepSkipsTheRestOfItsChainOnly) {
  auto login = fx::NewUser("ctf");
  // Lives through all the cases, so the port stays taken and refuses connections for both the IMAP
  // and the SMTP case.
  ClosedPort closed;
  struct Case {
    const char* name;
    std::function<void(model::AccountInput&)> edit;
    std::vector<std::string> failed;
    std::vector<std::string> skipped;
  };
  // The wrong IMAP password comes last: Dovecot slows the logins that
  // follow a failed one.
  const std::vector<Case> cases = {
      {"wrong SMTP password", [](auto& in) { in.SMTPPassword = "wrong"; }, {"smtp-auth"}, {}},
      {"IMAP port closed", [&](auto& in) { in.IMAP.Port = closed.port(); }, {"imap-dial"}, {"imap-auth", "imap-list"}},
      {"SMTP port closed", [&](auto& in) { in.SMTP.Port = closed.port(); }, {"smtp-dial"}, {"smtp-auth"}},
      {"TLS to a plain port", [](auto& in) { in.IMAP.Port = fx::Dovecot().Port("IMAP_PORT"); }, {"imap-dial"},
       {"imap-auth", "imap-list"}},
      // Without a password of its own, SMTP is tried with the IMAP one.
      {"wrong IMAP password", [](auto& in) { in.IMAPPassword = "wrong"; }, {"imap-auth", "smtp-auth"}, {"imap-list"}},
  };
  for (const auto& c : cases) {
    // A new rig for each case starts with an empty log, so the warnings counted below belong to
    // this case alone.
    TestRig rig;
    auto in = Form(login);
    c.edit(in);
    auto r = rig.run(in);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_FALSE(r->OK) << c.name;
    // Skipped steps are still listed, so a failure does not shorten the result.
    EXPECT_EQ(Names(*r), kAllSteps) << c.name;
    auto in_list = [](const std::vector<std::string>& l, const std::string& n) {
      return std::find(l.begin(), l.end(), n) != l.end();
    };
    for (const auto& s : r->Steps) {
      if (in_list(c.failed, s.Name)) {
        EXPECT_FALSE(s.OK) << c.name;
        // A step that was tried must give its own reason and not the text for skipped ones.
        EXPECT_NE(s.Detail, "skipped") << c.name;
        EXPECT_FALSE(s.Detail.empty()) << c.name;
      } else if (in_list(c.skipped, s.Name)) {
        EXPECT_FALSE(s.OK) << c.name << " " << s.Name;
        EXPECT_EQ(s.Detail, "skipped") << c.name << " " << s.Name;
        // The step's function never ran, so no time was measured.
        EXPECT_EQ(s.Millis, 0) << c.name << " " << s.Name;
      } else {
        EXPECT_TRUE(s.OK) << c.name << " " << s.Name << ": " << s.Detail;
      }
    }
    // One warning per failed step, none for the skipped ones.
    auto warns = rig.warnings();
    // Must hold before the loop, which uses the same index for both lists.
    ASSERT_EQ(warns.size(), c.failed.size()) << c.name;
    for (size_t i = 0; i < warns.size(); i++) {
      // Warnings are logged from the merged result, so a case must list its failed steps in that
      // order: "imap-auth" before "smtp-auth".
      EXPECT_EQ(warns[i].Attr("step"), c.failed[i]);
      EXPECT_EQ(warns[i].Attr("email"), in.Email);
      EXPECT_EQ(warns[i].Attr("imap"), endpoint(in.IMAP.Host, in.IMAP.Port, in.IMAP.Security));
      EXPECT_EQ(warns[i].Attr("smtp"), endpoint(in.SMTP.Host, in.SMTP.Port, in.SMTP.Security));
      EXPECT_EQ(warns[i].Attr("detail"), StepOf(*r, c.failed[i]).Detail);
    }
  }
}

// A middlebox that strips STARTTLS (from the capabilities and the command)
// before a server set to STARTTLS: the test names it as such, and nothing
// is logged in over the plain connection.
TEST(ConnTest, RefusedStartTLSIsNamed) {
  TestRig rig;
  auto login = fx::NewUser("ctstrip");
  testutil::TcpProxy proxy(fx::Dovecot().Get("IMAP_HOST"), static_cast<uint16_t>(fx::Dovecot().Port("IMAP_PORT")));
  // The replacement has the same eight characters, so the length of what passes through does not
  // change.
  proxy.rewrite("STARTTLS", "XXXXXXXX");
  auto in = Form(login);
  in.IMAP.Port = proxy.port();
  // The form must ask for STARTTLS: with implicit TLS the proxy would see only encrypted bytes and
  // have nothing to replace.
  in.IMAP.Security = model::SecuritySTARTTLS;
  auto r = rig.run(in);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->OK);
  EXPECT_FALSE(StepOf(*r, "imap-dial").OK);
  // The exact text matters, since it tells the user what to change and not merely that the dial
  // failed.
  EXPECT_EQ(StepOf(*r, "imap-dial").Detail,
            "the IMAP server does not offer STARTTLS; use implicit TLS (port 993) or change the security mode");
  EXPECT_EQ(StepOf(*r, "imap-auth").Detail, "skipped");
  EXPECT_EQ(StepOf(*r, "imap-list").Detail, "skipped");
  // Only IMAP goes through the proxy, so the SMTP chain must still succeed.
  EXPECT_TRUE(StepOf(*r, "smtp-auth").OK) << StepOf(*r, "smtp-auth").Detail;
}

TEST(ConnTest, FormErrorsAndOAuthWithoutTokens) {
  TestRig rig;
  auto login = fx::NewUser("cto");
  auto bad = Form(login);
  // The password is still there, so the error can only come from the normaliser, which runs before
  // the password checks.
  bad.Email = "not an address";
  auto r = rig.run(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(model::AsMailError(r.error())->Field, "email");

  auto nopw = Form(login);
  // Now both passwords are empty and no account is stored. The IMAP check comes first, so that is
  // the field named.
  nopw.IMAPPassword.clear();
  r = rig.run(nopw);
  ASSERT_FALSE(r);
  EXPECT_EQ(model::AsMailError(r.error())->Code, model::CodeInvalidInput);
  EXPECT_EQ(model::AsMailError(r.error())->Message, "enter the password to test the connection");
  EXPECT_EQ(model::AsMailError(r.error())->Field, "imapPassword");

  // XOAUTH2 needs no password; without a token source both logins fail.
  auto oauth = Form(login);
  oauth.IMAPPassword.clear();
  oauth.Auth = model::AuthXOAuth2;
  r = rig.run(oauth);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->OK);
  EXPECT_TRUE(StepOf(*r, "imap-dial").OK);
  EXPECT_FALSE(StepOf(*r, "imap-auth").OK);
  // The failed login stops the folder list, while the SMTP chain below still dials and tries its
  // own login.
  EXPECT_EQ(StepOf(*r, "imap-list").Detail, "skipped");
  EXPECT_TRUE(StepOf(*r, "smtp-dial").OK);
  EXPECT_FALSE(StepOf(*r, "smtp-auth").OK);
}

TEST(ConnTest, StoredPasswordsOfTheAccountBeingEdited) {
  TestRig rig;
  auto login = fx::NewUser("cts");
  // The stored account, its IMAP and SMTP passwords in the store.
  auto stored = rig.store(Form(login), login.password, login.password);

  // The form names the account and brings no password; its settings are
  // written differently but normalise to the stored ones.
  model::AccountInput edited = Form(login);
  // The id is what leads the test to the stored account and so to its passwords.
  edited.ID = stored.ID;
  edited.IMAPPassword.clear();
  edited.IMAP.Host = " " + edited.IMAP.Host + " ";
  edited.Email = " " + login.user + "@EXAMPLE.test";
  // Left for the normaliser to fill in. If the result differed from the stored user name, the SMTP
  // server would count as another one and the run would end in an error asking for the SMTP
  // password.
  edited.SMTP.Username = "";
  auto r = rig.run(edited);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->OK) << StepOf(*r, "imap-auth").Detail << " / " << StepOf(*r, "smtp-auth").Detail;

  // A new IMAP password and none for SMTP: SMTP uses the new one, not the
  // (now wrong) stored SMTP password.
  ASSERT_TRUE(rig.deps.secrets->Put(stored.ID, "smtp", "stale"));
  auto withNew = edited;
  withNew.IMAPPassword = login.password;
  // The typed IMAP password rules out the stored "stale" one, so SMTP falls back to the typed
  // password and succeeds.
  r = rig.run(withNew);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(StepOf(*r, "smtp-auth").OK) << StepOf(*r, "smtp-auth").Detail;
  // Without it, the stored SMTP password is the one tried.
  r = rig.run(edited);
  // With nothing typed and the server unchanged, "stale" is read from the store and the login is
  // refused.
  EXPECT_FALSE(StepOf(*r, "smtp-auth").OK);

  // An account without stored passwords asks for one.
  auto bare = rig.store(Form(fx::Login{"someone", ""}), "", "");
  auto form = Form(fx::Login{"someone", ""});
  form.ID = bare.ID;
  // The servers match the stored ones, yet the store has nothing to give, so the IMAP password is
  // still empty and is asked for.
  r = rig.run(form);
  ASSERT_FALSE(r);
  EXPECT_EQ(model::AsMailError(r.error())->Message, "enter the password to test the connection");
  EXPECT_EQ(model::AsMailError(r.error())->Field, "imapPassword");
}

TEST(ConnTest, StoredPasswordIsNeverSentToAnotherServer) {
  TestRig rig;
  auto login = fx::NewUser("ctx");
  // Only the IMAP password is stored. SMTP would therefore have to borrow it, which is what the
  // last case below must see refused.
  auto stored = rig.store(Form(login), login.password, "");
  // Recording servers: whoever connects and whatever they are sent.
  testutil::ImapServer imap("", [](const std::string& cmd) -> std::string {
    if (cmd.starts_with("CAPABILITY")) return "* CAPABILITY IMAP4rev1\r\n$T OK done\r\n";
    if (cmd.starts_with("LIST")) return "* LIST () \"/\" INBOX\r\n$T OK done\r\n";
    return "";
  });
  testutil::ScriptServer smtp([](testutil::Peer& p, int) {
    p.Send("220 recorder\r\n");
    // Ends when an empty line is read.
    for (std::string line; !(line = p.ReadLine()).empty();) {
      // Offers password logins, and the reply to other commands accepts them, so a login sent here
      // by mistake would go through unhindered.
      if (line.starts_with("EHLO")) p.Send("250-recorder\r\n250 AUTH PLAIN LOGIN\r\n");
      else if (line.starts_with("QUIT")) p.Send("221 bye\r\n");
      else p.Send("235 ok\r\n");
    }
  });

  struct Case {
    const char* name;
    std::function<void(model::AccountInput&)> edit;
    const char* field;
  };
  const std::vector<Case> cases = {
      {"IMAP host and port of another server",
       [&](auto& in) { in.IMAP = {"127.0.0.1", imap.Port(), model::SecurityNone, login.user}; }, "imapPassword"},
      {"IMAP host alone", [&](auto& in) { in.IMAP.Host = "localhost"; }, "imapPassword"},
      {"IMAP port alone", [&](auto& in) { in.IMAP.Port = imap.Port(); }, "imapPassword"},
      {"IMAP user name", [&](auto& in) { in.IMAP.Username = "mallory"; }, "imapPassword"},
      {"IMAP security weakened", [&](auto& in) { in.IMAP.Security = model::SecuritySTARTTLS; }, "imapPassword"},
      {"SMTP server elsewhere",
       [&](auto& in) { in.SMTP = {"127.0.0.1", smtp.Port(), model::SecurityNone, login.user}; }, "smtpPassword"},
  };
  for (const auto& c : cases) {
    // Every case starts from the stored settings, so what it edits is the only reason for the
    // refusal.
    auto in = Form(login);
    in.ID = stored.ID;
    in.IMAPPassword.clear();
    c.edit(in);
    auto r = rig.run(in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(model::AsMailError(r.error())->Message, "enter the password to test the connection") << c.name;
    // Tells the two refusals apart. In the SMTP case the IMAP password is read from the store
    // first, and the changed SMTP server then keeps it from being used there.
    EXPECT_EQ(model::AsMailError(r.error())->Field, c.field) << c.name;
  }
  // Both counters still at zero show that the refusal comes before any connection is made.
  EXPECT_EQ(imap.Commands().size(), 0u);
  EXPECT_EQ(smtp.Accepted(), 0);

  // With a password typed into the form the test does go there, and sends
  // that password, not the stored one.
  auto typed = Form(login);
  typed.ID = stored.ID;
  typed.IMAPPassword = "typed-secret";
  // Only IMAP is moved to the recording server. SMTP still points at the fixture and gets the
  // typed password too, so the overall result is not checked here.
  typed.IMAP = {"127.0.0.1", imap.Port(), model::SecurityNone, login.user};
  auto r = rig.run(typed);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(StepOf(*r, "imap-auth").OK) << StepOf(*r, "imap-auth").Detail;
  // Makes sure that a login was recorded before the commands are searched and the first one is
  // read.
  ASSERT_EQ(imap.Count("LOGIN"), 1);
  for (const auto& cmd : imap.Commands()) EXPECT_EQ(cmd.find(login.password), std::string::npos) << cmd;
  EXPECT_NE(imap.Commands()[0].find("typed-secret"), std::string::npos);
}

TEST(ConnTest, ArchiveFallsBackToTheAllMailFolder) {
  TestRig rig;
  auto login = fx::NewUser("cta");
  testutil::ImapServer imap("", [](const std::string& cmd) -> std::string {
    if (cmd.starts_with("CAPABILITY")) return "* CAPABILITY IMAP4rev1 SPECIAL-USE\r\n$T OK done\r\n";
    if (cmd.starts_with("LIST")) {
      // No folder is marked as archive; only the one marked \All can fill that role.
      return "* LIST (\\HasNoChildren) \"/\" INBOX\r\n"
             "* LIST (\\HasNoChildren \\All) \"/\" \"Everything\"\r\n"
             "* LIST (\\HasNoChildren \\Sent) \"/\" \"Outbox copies\"\r\n"
             "$T OK done\r\n";
    }
    return "";
  });
  auto in = Form(login);
  in.IMAP = {"127.0.0.1", imap.Port(), model::SecurityNone, login.user};
  auto r = rig.run(in);
  ASSERT_TRUE(r) << r.error().Message();
  // SMTP still runs against the fixture with the right password, so both chains have to pass.
  EXPECT_TRUE(r->OK) << StepOf(*r, "imap-list").Detail;
  // The server also announces IMAP4rev1, but the list shown to the user leaves it out.
  EXPECT_EQ(StepOf(*r, "imap-auth").Detail, "logged in as " + login.user + "; SPECIAL-USE");
  EXPECT_EQ(StepOf(*r, "imap-list").Detail, "3 folders");
  EXPECT_EQ(r->DetectedRoles.Archive, "Everything");
  EXPECT_EQ(r->DetectedRoles.Sent, "Outbox copies");
  EXPECT_EQ(r->Capabilities, std::vector<std::string>{"SPECIAL-USE"});
  // The goodbye is sent once, after the last step of the chain.
  EXPECT_EQ(imap.Count("LOGOUT"), 1);
}

TEST(ConnTest, EndpointAndErrorText) {
  EXPECT_EQ(endpoint("::1", 993, "tls"), "[::1]:993 (tls)");
  // The user name is accepted but must not appear in the text.
  EXPECT_EQ(endpoint("imap.example.com", 143, "starttls", "bob"), "imap.example.com:143 (starttls)");
  // The prefix "outer" is dropped, because only the mail error's own message is meant for the
  // user.
  EXPECT_EQ(errText(Prefix("outer", model::NewError(model::CodeNetwork, "lost"))), "lost");
  EXPECT_EQ(errText(NewErr("plain")), "plain");
}

}  // namespace
}  // namespace orvesta::engine
