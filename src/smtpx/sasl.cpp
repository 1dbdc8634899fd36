/*
 * Produces the client's side of three SASL mechanisms as raw bytes, with no base64 and no I/O. The
 * caller takes the mechanism name and any initial response from Begin, then passes each server
 * challenge to Next until the server decides or Next fails.
 */
#include "smtpx/sasl.h"

#include <optional>

namespace orvesta::smtpx {

namespace {

class Plain final : public SaslClient {
 public:
  Plain(std::string user, std::string pass) : user_(std::move(user)), pass_(std::move(pass)) {}
  Start Begin() override {
    std::string ir;
    // Appended as a character, since a literal "\0" would add nothing. User "u" and password "p"
    // give the four bytes NUL, u, NUL, p.
    ir += '\0';
    ir += user_;
    ir += '\0';
    ir += pass_;
    return {"PLAIN", std::move(ir)};
  }
  Result<std::string> Next(std::string_view) override {
    return Fail(NewErr("smtpx: unexpected server challenge during AUTH PLAIN"));
  }

 private:
  std::string user_, pass_;
};

class Login final : public SaslClient {
 public:
  Login(std::string user, std::string pass) : user_(std::move(user)), pass_(std::move(pass)) {}
  Start Begin() override { return {"LOGIN", std::nullopt}; }
  Result<std::string> Next(std::string_view) override {
    // Goes by the count of challenges, not their text, so one object serves one exchange.
    switch (step_++) {
      case 0:
        return user_;
      case 1:
        return pass_;
      default:
        return Fail(NewErr("smtpx: unexpected server challenge during AUTH LOGIN"));
    }
  }

 private:
  std::string user_, pass_;
  int step_ = 0;
};

}  // namespace

std::unique_ptr<SaslClient> PlainClient(std::string username, std::string password) {
  return std::make_unique<Plain>(std::move(username), std::move(password));
}

std::unique_ptr<SaslClient> LoginClient(std::string username, std::string password) {
  return std::make_unique<Login>(std::move(username), std::move(password));
}

SaslClient::Start xoauth2Client::Begin() {
  // "\x01" is a literal of its own because a hex escape would also take in the "a" of "auth".
  std::string ir = "user=" + username + "\x01" + "auth=Bearer " + token + "\x01\x01";
  return {"XOAUTH2", std::move(ir)};
}

Result<std::string> xoauth2Client::Next(std::string_view challenge) {
  return Fail(NewErr("xoauth2: " + std::string(challenge)));
}

}  // namespace orvesta::smtpx
