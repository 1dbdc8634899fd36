// Logging a freshly dialled client in (an OAuth2 token through XOAUTH2, or
// a user name and password through LOGIN, AUTHENTICATE PLAIN or
// AUTHENTICATE LOGIN, chosen from the server's capabilities), the
// capability test every caller uses, and the short capability list that an
// account's status shows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "imapx/client.h"
#include "model/records.h"

namespace orvesta::imapx {

// Whether the set offers a capability: the set names it, or names a
// capability that includes it (IMAP4rev2 includes NAMESPACE, UNSELECT,
// UIDPLUS, ESEARCH, SEARCHRES, ENABLE, IDLE, SASL-IR, LIST-EXTENDED,
// LIST-STATUS, MOVE, LITERAL-, STATUS=SIZE and CHILDREN; LITERAL+ includes
// LITERAL-; QRESYNC includes CONDSTORE; UTF8=ONLY includes UTF8=ACCEPT).
// AUTH=... and LOGINDISABLED are only offered when named.
bool HasCap(const CapSet& caps, std::string_view name);

// The capabilities of interest that the set offers, in the order IDLE,
// MOVE, UIDPLUS, CONDSTORE, SPECIAL-USE, ESEARCH, IMAP4rev2.
std::vector<std::string> CapList(const CapSet& caps);

// The SASL client of the XOAUTH2 mechanism.
class XOAuth2Client {
 public:
  XOAuth2Client(std::string user, std::string token) : user_(std::move(user)), token_(std::move(token)) {}
  // The mechanism name "XOAUTH2" and the initial response
  // "user=<user>\x01auth=Bearer <token>\x01\x01".
  std::pair<std::string, std::string> Start() const;
  // The first challenge (the server's error details) is kept and answered
  // with an empty response, so the server ends with its tagged reply; a
  // later one fails with "xoauth2: <challenge>".
  Result<std::string> Next(std::string_view challenge);
  const std::optional<std::string>& Challenge() const { return challenge_; }

 private:
  std::string user_;
  std::string token_;
  std::optional<std::string> challenge_;
};

// Logs the client in and returns the capabilities after login (an empty
// set when the client reports none). `method` is the account's AuthMethod:
// exactly "xoauth2" uses `tokens` (may be null) and never the password;
// any other value uses the password: LOGIN unless LOGINDISABLED is
// offered, else AUTHENTICATE PLAIN, else AUTHENTICATE LOGIN. A context that
// ends during the login closes the connection. Errors are MailErrors.
Result<CapSet> Auth(const Context& ctx, Client& client, std::string_view method, std::string_view user,
                    std::string_view password, model::TokenSource* tokens);

}  // namespace orvesta::imapx
