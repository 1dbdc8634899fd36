/*
 * Signs a connected IMAP client in and answers what a server's capability set offers. Auth picks
 * one mechanism from the account method and the capabilities, runs it, and asks for the
 * capabilities again afterwards. For XOAUTH2 it drives an XOAuth2Client, whose Start gives the
 * initial response and whose Next answers the challenges. The choice of mechanism and CapList both
 * go through HasCap, so implied capabilities count in both. A watcher on the context is started
 * before the first command and stopped on each way out.
 */
#include "imapx/login.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "imapx/classify.h"
#include "imapx/dial.h"
#include "model/errors.h"

namespace orvesta::imapx {

namespace {

constexpr std::array<const char*, 14> kRev2Includes = {
    "NAMESPACE", "UNSELECT",    "UIDPLUS", "ESEARCH", "SEARCHRES",   "ENABLE",  "IDLE",
    "SASL-IR",   "LIST-EXTENDED", "LIST-STATUS", "MOVE", "LITERAL-", "STATUS=SIZE", "CHILDREN"};

constexpr std::array<const char*, 7> kStatusCaps = {"IDLE",        "MOVE",    "UIDPLUS",  "CONDSTORE",
                                                    "SPECIAL-USE", "ESEARCH", "IMAP4rev2"};

bool Named(std::string_view name, std::string_view want) { return EqualFold(name, want); }

// Login failures: a context that has ended wins, else the refusal or the
// mechanism problem as Classify maps it.
Error LoginErr(const Context& ctx, const Error& err) { return classifyCtx(ctx, err); }

}  // namespace

bool HasCap(const CapSet& caps, std::string_view name) {
  if (caps.Has(name)) return true;
  if (caps.Has("IMAP4rev2")) {
    for (const char* c : kRev2Includes) {
      if (Named(name, c)) return true;
    }
  }
  // These implications run one way and one step deep: IMAP4rev2 alone does not offer CONDSTORE,
  // because only a named QRESYNC leads there.
  if (Named(name, "LITERAL-") && caps.Has("LITERAL+")) return true;
  if (Named(name, "CONDSTORE") && caps.Has("QRESYNC")) return true;
  if (Named(name, "UTF8=ACCEPT") && caps.Has("UTF8=ONLY")) return true;
  return false;
}

std::vector<std::string> CapList(const CapSet& caps) {
  std::vector<std::string> out;
  // Order and spelling come from the table, not from the server, so a set naming "Idle" still
  // yields "IDLE".
  for (const char* c : kStatusCaps) {
    if (HasCap(caps, c)) out.emplace_back(c);
  }
  return out;
}

std::pair<std::string, std::string> XOAuth2Client::Start() const {
  std::string ir = "user=" + user_;
  ir += '\x01';
  ir += "auth=Bearer " + token_;
  ir += "\x01\x01";
  return {"XOAUTH2", std::move(ir)};
}

Result<std::string> XOAuth2Client::Next(std::string_view challenge) {
  if (!challenge_) {
    // Whether challenge_ is set marks the first round, so an empty first challenge counts as one
    // too.
    challenge_ = std::string(challenge);
    return std::string();
  }
  return Fail(NewErr("xoauth2: " + std::string(challenge)));
}

Result<CapSet> Auth(const Context& ctx, Client& client, std::string_view method, std::string_view user,
                    std::string_view password, model::TokenSource* tokens) {
  if (auto e = ctx.Err()) return Fail(Classify(e));
  CtxWatcher watch = closeOnDone(ctx, client);

  // Absent when the client could not tell (the CAPABILITY command failed).
  std::optional<CapSet> caps;
  if (auto c = client.Capabilities(ctx)) caps = std::move(*c);
  // With an unknown set this is false for every name. LOGINDISABLED then reads as not offered and
  // LOGIN is tried, while the XOAUTH2 check tests caps itself so that an unknown set does not
  // refuse the login.
  auto offered = [&](std::string_view name) { return caps && HasCap(*caps, name); };

  Status login;
  if (method == model::AuthXOAuth2) {
    if (!tokens) {
      watch.Stop();
      return Fail(LoginErr(ctx, NewUnsupported("OAuth2 accounts need a token source; none is configured")));
    }
    if (caps && !offered("AUTH=XOAUTH2") && !offered("AUTH=OAUTHBEARER")) {
      watch.Stop();
      return Fail(LoginErr(ctx, NewUnsupported("the server does not offer XOAUTH2 authentication")));
    }
    auto token = tokens->Token(ctx);
    if (!token) {
      watch.Stop();
      const Error& te = token.error();
      return Fail(LoginErr(ctx, model::Wrap(te, model::CodeAuthFailed,
                                            "could not obtain an OAuth2 access token: " + te.Message())));
    }
    // XOAUTH2 is sent also when only OAUTHBEARER was announced.
    XOAuth2Client sasl{std::string(user), std::move(*token)};
    // The callback holds sasl by reference and Next changes it between rounds, so sasl has to
    // outlive the Authenticate call.
    auto [mech, ir] = sasl.Start();
    login = client.Authenticate(ctx, mech, std::move(ir),
                                 [&sasl](std::string_view ch) { return sasl.Next(ch); });
  } else if (!offered("LOGINDISABLED")) {
    login = client.Login(ctx, user, password);
  } else if (offered("AUTH=PLAIN")) {
    login = client.AuthenticatePlain(ctx, user, password, "");
  } else if (offered("AUTH=LOGIN")) {
    login = client.AuthenticateLogin(ctx, user, password);
  } else {
    login = Fail(NewUnsupported(
        "the server disabled LOGIN and offers no PLAIN/LOGIN authentication (an encrypted connection may be "
        "required)"));
  }
  if (!login) {
    watch.Stop();
    return Fail(LoginErr(ctx, login.error()));
  }

  // A server may announce another set once authenticated.
  std::optional<CapSet> after;
  if (auto c = client.Capabilities(ctx)) after = std::move(*c);
  watch.Stop();
  // The login has succeeded here, but a context that ended meanwhile may have closed the
  // connection, so the caller gets the context's error and not a capability set.
  if (auto e = ctx.Err()) return Fail(Classify(e));
  return after ? std::move(*after) : CapSet();
}

}  // namespace orvesta::imapx
