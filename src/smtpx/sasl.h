// SASL clients for SMTP AUTH: PLAIN (RFC 4616), LOGIN and XOAUTH2.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvesta::smtpx {

class SaslClient {
 public:
  virtual ~SaslClient() = default;
  // The mechanism name and, when the mechanism sends one, the initial
  // response (raw bytes, not yet base64).
  struct Start {
    std::string mechanism;
    std::optional<std::string> initial;
  };
  virtual Start Begin() = 0;
  // The answer to a server challenge (decoded); an error ends the exchange.
  virtual Result<std::string> Next(std::string_view challenge) = 0;
};

// PLAIN with an empty authorisation identity.
std::unique_ptr<SaslClient> PlainClient(std::string username, std::string password);
// LOGIN: answers the first challenge with the user name, the second with
// the password.
std::unique_ptr<SaslClient> LoginClient(std::string username, std::string password);

// The XOAUTH2 mechanism: an initial response carrying the user and the
// bearer token; any challenge is the server's refusal and ends the
// exchange with "xoauth2: " and the challenge.
class xoauth2Client final : public SaslClient {
 public:
  xoauth2Client(std::string username, std::string token)
      : username(std::move(username)), token(std::move(token)) {}
  Start Begin() override;
  Result<std::string> Next(std::string_view challenge) override;

  std::string username;
  std::string token;
};

}  // namespace orvesta::smtpx
