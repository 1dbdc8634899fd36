/*
 * Normalises the account form, settles which passwords may be used, and then runs one chain of
 * steps per protocol, each on its own client. Passwords are settled before anything is dialled, so
 * a missing one is returned as an error with no server contacted. IMAP runs on the calling thread
 * and SMTP in a task beside it, or after it when no task can be started. Each chain fills a result
 * of its own, and the two are merged once both have ended. From the dialling on, failures are
 * reported as steps of the result and not as errors.
 */
#include "engine/conntest.h"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/tasks.h"
#include "base/text.h"
#include "config/normalize.h"
#include "imapx/classify.h"
#include "imapx/dial.h"
#include "imapx/login.h"
#include "imapx/mailboxes.h"
#include "model/enums.h"
#include "model/errors.h"
#include "smtpx/smtpx.h"

namespace orvesta::engine {

namespace {

using namespace std::chrono_literals;

// One context with this limit is shared by both chains, so it bounds them together and not step by
// step.
constexpr Duration kTestLimit = 20s;
constexpr Duration kGoodbyeLimit = 2s;
// Written by the stepper and compared again in TestConnection, which leaves skipped steps out of
// the log.
constexpr char kSkipped[] = "skipped";
constexpr char kNeedPassword[] = "enter the password to test the connection";

// The steps of one chain. After a failed step the later ones are recorded
// as skipped without being tried.
class stepper {
 public:
  explicit stepper(Clock& clock) : clock_(clock) {}

  // Runs one step: the function returns the success text or the error.
  bool run(const char* name, const std::function<Result<std::string>()>& step) {
    model::TestStep s;
    s.Name = name;
    // The function of a skipped step is not called, so a later step may rely on what the earlier
    // ones set up, such as a client that is not null. Millis is left untouched.
    if (failed_) {
      s.Detail = kSkipped;
      steps_.push_back(std::move(s));
      return false;
    }
    const MonoTime start = clock_.Mono();
    Result<std::string> r = step();
    // The cast drops fractions: a step of 1.9 ms is recorded as 1.
    s.Millis = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Mono() - start).count();
    if (r) {
      s.OK = true;
      s.Detail = std::move(*r);
    } else {
      failed_ = true;
      s.Detail = errText(r.error());
    }
    steps_.push_back(std::move(s));
    return !failed_;
  }

  // Moves the list out, so it is called once, after the last step.
  std::vector<model::TestStep> take() { return std::move(steps_); }

 private:
  Clock& clock_;
  std::vector<model::TestStep> steps_;
  bool failed_ = false;
};

// What one chain found; the IMAP chain fills the capabilities, folders and
// roles, the SMTP chain the login mechanisms.
using chainResult = model::TestResult;

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

// The first mailbox with a given role wins; later ones with the same role are ignored. A mailbox
// with the all-mail role is only remembered, because a real archive folder may still follow in the
// list.
model::FolderRoles detectedRoles(const std::vector<imapx::MailboxInfo>& boxes) {
  model::FolderRoles roles;
  std::string allMail;
  for (const auto& b : boxes) {
    std::string* slot = nullptr;
    if (b.Role == model::RoleSent) slot = &roles.Sent;
    if (b.Role == model::RoleDrafts) slot = &roles.Drafts;
    if (b.Role == model::RoleTrash) slot = &roles.Trash;
    if (b.Role == model::RoleJunk) slot = &roles.Junk;
    if (b.Role == model::RoleArchive) slot = &roles.Archive;
    if (slot && slot->empty()) *slot = b.Name;
    if (b.Role == model::RoleAll && allMail.empty()) allMail = b.Name;
  }
  // Decided after the loop so that the order of the mailboxes does not matter: with "Everything"
  // as all mail and no archive folder, Archive becomes "Everything".
  if (roles.Archive.empty()) roles.Archive = allMail;
  return roles;
}

void testIMAP(const Context& ctx, Clock& clock, const std::string& password, model::TokenSource* tokens,
              const model::AccountInput& in, chainResult& out) {
  stepper st(clock);
  std::unique_ptr<imapx::Client> client;
  // Declared after the client, so it is destroyed before the client it was started on. Client and
  // capabilities live outside the steps because each step leaves them for the next.
  imapx::CtxWatcher watch;
  imapx::CapSet caps;
  st.run(model::StepIMAPDial, [&]() -> Result<std::string> {
    auto c = imapx::Dial(ctx, in.IMAP);
    if (!c) return Fail(imapx::Classify(c.error()));
    client = std::move(*c);
    watch = imapx::closeOnDone(ctx, *client);
    return "connected to " + endpoint(in.IMAP.Host, in.IMAP.Port, in.IMAP.Security);
  });
  st.run(model::StepIMAPAuth, [&]() -> Result<std::string> {
    auto r = imapx::Auth(ctx, *client, in.Auth, in.IMAP.Username, password, tokens);
    if (!r) return Fail(imapx::Classify(r.error()));
    caps = std::move(*r);
    // Stored as soon as the login succeeds, so the form still gets the capabilities when the
    // folder list then fails.
    out.Capabilities = imapx::CapList(caps);
    std::string detail = "logged in as " + in.IMAP.Username;
    if (!out.Capabilities.empty()) detail += "; " + joined(out.Capabilities);
    return detail;
  });
  st.run(model::StepIMAPList, [&]() -> Result<std::string> {
    auto boxes = imapx::ListMailboxes(ctx, *client, caps, in.Roles);
    // Once the context has ended, its error is reported in place of whatever the listing failed
    // with, so that a time limit shows as such.
    if (!boxes) return Fail(imapx::Classify(ctx.Err() ? ctx.Err() : boxes.error()));
    for (const auto& b : *boxes) out.Folders.push_back(b.Name);
    out.DetectedRoles = detectedRoles(*boxes);
    return fmt::format("{} folders", boxes->size());
  });
  // Null when the dial failed, and then there is nobody to say goodbye to. After a failed login
  // the connection is still logged out and closed.
  if (client) {
    // Stopped first, so that the watcher no longer acts on the client during the logout.
    watch.Stop();
    // Detached from the test's context: the goodbye gets its own 2 s even when the 20 s are used
    // up or the caller has cancelled.
    auto [bye, cancel] = WithTimeout(WithoutCancel(ctx), kGoodbyeLimit);
    (void)client->Logout(bye);
    cancel();
    client->Close();
  }
  out.Steps = st.take();
}

void testSMTP(const Context& ctx, Clock& clock, const std::string& password, model::TokenSource* tokens,
              const model::AccountInput& in, chainResult& out) {
  stepper st(clock);
  std::unique_ptr<smtpx::Client> client;
  smtpx::Watcher watch;
  st.run(model::StepSMTPDial, [&]() -> Result<std::string> {
    auto c = smtpx::Dial(ctx, in.SMTP);
    if (!c) return Fail(smtpx::Classify(c.error()));
    client = std::move(*c);
    // Read during the dial step, so the mechanisms are known even when the login fails. "PLAIN
    // LOGIN" becomes two entries.
    if (auto mechs = client->Extension("AUTH")) out.SMTPAuth = Fields(*mechs);
    watch = smtpx::closeOnDone(ctx, *client);
    return "connected to " + endpoint(in.SMTP.Host, in.SMTP.Port, in.SMTP.Security);
  });
  st.run(model::StepSMTPAuth, [&]() -> Result<std::string> {
    auto r = smtpx::Auth(ctx, client.get(), in.Auth, in.SMTP.Username, password, tokens);
    if (!r) return Fail(smtpx::Classify(r.error()));
    return "logged in as " + in.SMTP.Username;
  });
  if (client) {
    watch.Stop();
    auto [bye, cancel] = WithTimeout(ctx, kGoodbyeLimit);
    (void)client->Quit(bye);
    cancel();
    client->Close();
  }
  out.Steps = st.take();
}

// Runs a chain; an unexpected failure is logged and the chain's findings
// are dropped.
void guarded(Logger& log, const char* where, chainResult& out, const std::function<void()>& chain) {
  // The emptied result has no steps, so the total falls short of five and the test as a whole is
  // not OK.
  if (!recoverPanic(log, where, chain)) out = chainResult{};
}

// A higher rank is stronger. An unknown mode gets -1, which sameServer refuses on either side.
int securityRank(const std::string& security) {
  if (security == model::SecurityTLS) return 2;
  if (security == model::SecuritySTARTTLS) return 1;
  if (security == model::SecurityNone) return 0;
  return -1;
}

// The stored password, or empty when none can be read.
std::string storedPassword(const AccountDeps& deps, const model::AccountConfig& acct, const char* proto) {
  if (!deps.secrets) return {};
  auto pw = deps.secrets->Get(acct.ID, proto, acct.SecretBackend);
  return pw ? *pw : std::string();
}

}  // namespace

bool sameServer(const model::ServerConfig& form, const model::ServerConfig& stored) {
  // The texts are compared exactly, which is why both sides must be normalised. Stored TLS (2)
  // with a STARTTLS form (1) is refused, the reverse is accepted. The last condition keeps two
  // unknown modes, -1 against -1, from passing.
  return form.Host == stored.Host && form.Port == stored.Port && form.Username == stored.Username &&
         securityRank(form.Security) >= securityRank(stored.Security) && securityRank(stored.Security) >= 0;
}

std::optional<model::AccountConfig> normalizedStored(const model::AccountConfig& stored, int64_t nowMs) {
  model::AccountInput s;
  // Only the configuration part is copied; the password fields of the input stay as constructed.
  static_cast<model::AccountConfig&>(s) = stored;
  if (!config::Normalize(&s, nowMs)) return std::nullopt;
  return static_cast<model::AccountConfig&>(s);
}

std::string errText(const Error& err) {
  if (auto me = model::AsMailError(err)) return me->Message;
  return err.Message();
}

std::string endpoint(const std::string& host, int64_t port, const std::string& security, const std::string&) {
  // The port is passed separately, so a colon in the host can only mean an IPv6 address: "::1" and
  // 993 give "[::1]:993".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return fmt::format("{}:{} ({})", h, port, security);
}

Result<model::TestResult> TestConnection(const Context& ctx, const AccountDeps& rawDeps,
                                         const model::AccountInput& input) {
  const AccountDeps deps = rawDeps.filled();
  // The normaliser rewrites its argument, so it works on a copy and the caller's form stays as
  // typed.
  model::AccountInput in = input;
  std::optional<model::AccountConfig> stored = deps.account(in.ID);
  const int64_t now = deps.clock->Wall();
  TRY(config::Normalize(&in, now));

  // The stored account as it would be normalised today, so that both sides
  // are compared in the same form.
  std::optional<model::AccountConfig> storedNorm;
  if (stored) storedNorm = normalizedStored(*stored, now);
  const bool imapSame = storedNorm && sameServer(in.IMAP, storedNorm->IMAP);
  const bool smtpSame = storedNorm && sameServer(in.SMTP, storedNorm->SMTP);

  std::string imapPassword, smtpPassword;
  if (in.Auth != model::AuthXOAuth2) {
    imapPassword = in.IMAPPassword;
    bool imapFromStore = false;
    if (imapPassword.empty() && imapSame) {
      // The stored account exists here: imapSame is true only when it was found and normalised.
      imapPassword = storedPassword(deps, *stored, "imap");
      imapFromStore = !imapPassword.empty();
    }
    smtpPassword = in.SMTPPassword;
    // A typed IMAP password takes precedence over a stored SMTP one, which may be out of date when
    // the user is changing the password.
    if (smtpPassword.empty() && in.IMAPPassword.empty() && smtpSame) {
      smtpPassword = storedPassword(deps, *stored, "smtp");
    }
    // Checked before the SMTP fallback below, so that an empty password is not copied there.
    if (imapPassword.empty()) return Fail(model::Invalid("imapPassword", kNeedPassword));
    if (smtpPassword.empty()) {
      // The stored IMAP password stands in for SMTP only on the SMTP server
      // the account was saved with.
      if (imapFromStore && !smtpSame) return Fail(model::Invalid("smtpPassword", kNeedPassword));
      smtpPassword = imapPassword;
    }
  }

  // Held here until both chains are done, since they get only the raw pointer. It may be null.
  std::shared_ptr<model::TokenSource> tokens = deps.token(in.ID);
  auto [tctx, cancel] = WithTimeout(ctx, kTestLimit);
  ScopedCancel release(cancel);

  chainResult imap, smtp;
  auto runSMTP = [&] {
    guarded(*deps.log, "test-smtp", smtp,
            [&] { testSMTP(tctx, *deps.clock, smtpPassword, tokens.get(), in, smtp); });
  };
  {
    TaskGroup smtpTask("test connection", deps.log);
    // No thread to be had: the chains run one after the other.
    const bool beside = smtpTask.Spawn(tctx, [&](const Context&) { runSMTP(); }).has_value();
    guarded(*deps.log, "test-imap", imap, [&] { testIMAP(tctx, *deps.clock, imapPassword, tokens.get(), in, imap); });
    if (beside) {
      smtpTask.Join();
    } else {
      runSMTP();
    }
  }

  model::TestResult result;
  // IMAP steps come first whichever chain ended first, so the order of the result and of the
  // warnings is fixed.
  result.Steps = std::move(imap.Steps);
  result.Steps.insert(result.Steps.end(), smtp.Steps.begin(), smtp.Steps.end());
  result.Capabilities = std::move(imap.Capabilities);
  result.Folders = std::move(imap.Folders);
  result.DetectedRoles = std::move(imap.DetectedRoles);
  result.SMTPAuth = std::move(smtp.SMTPAuth);
  // Three IMAP steps and two SMTP steps. The count matters because a dropped chain leaves no
  // failed step to find.
  result.OK = result.Steps.size() == 5;
  for (const auto& s : result.Steps) result.OK = result.OK && s.OK;

  const std::string imapEnd = endpoint(in.IMAP.Host, in.IMAP.Port, in.IMAP.Security);
  const std::string smtpEnd = endpoint(in.SMTP.Host, in.SMTP.Port, in.SMTP.Security);
  for (const auto& s : result.Steps) {
    if (s.OK || s.Detail == kSkipped) continue;
    deps.log->Warn("test connection: step failed", {A("step", s.Name), A("email", in.Email), A("imap", imapEnd),
                                                    A("smtp", smtpEnd), A("detail", s.Detail)});
  }
  return result;
}

}  // namespace orvesta::engine
