// smtpx: submission of one finished message to an account's SMTP server.
//
// `Dial` connects (implicit TLS, STARTTLS or plain text) and greets, `Auth`
// logs in with a password or an OAuth2 token, and `Send` runs a whole
// submission (dial, login, size check, envelope, message data, QUIT) on a
// connection of its own and returns the server's final reply text. Nothing
// is pooled and nothing is retried. Every error these return is a MailError
// (classify.h). Uses base, model and net; knows nothing above them.
//
// ORVESTA_WIRE_DEBUG=1 (read at every dial) copies each dialogue to
// standard error, the credentials of the authentication exchange masked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/enums.h"
#include "model/records.h"
#include "smtpx/classify.h"
#include "smtpx/client.h"

namespace orvesta::smtpx {

// What Send takes besides the server settings.
struct Submission {
  model::AuthMethod Auth;  // "password", "xoauth2", or empty (password)
  std::string Username;
  std::string Password;  // empty for "xoauth2"
  std::shared_ptr<model::TokenSource> Tokens;  // may be null
  std::string From;                            // the envelope sender
  std::vector<std::string> To;                 // the envelope recipients, in order
  std::string Data;                            // the finished message
};

// Limits of the steps and the trace. The defaults are the production ones;
// tests shorten them.
struct Options {
  // The TCP connect, and for implicit TLS the handshake with it.
  Duration connect_timeout = std::chrono::seconds(20);
  // Each command's reply (and each chunk of the message data to drain).
  Duration command_timeout = std::chrono::seconds(60);
  // The reply after the message data.
  Duration data_timeout = std::chrono::seconds(300);
  // QUIT after a successful submission.
  Duration quit_timeout = std::chrono::seconds(2);
  // The stall watchdog below TLS: the connection is cut when the server
  // stays silent for longer than `stall` while a reply is awaited (or
  // after a write that no byte followed), checked every `stall_interval`.
  Duration stall = std::chrono::seconds(90);
  Duration stall_interval = std::chrono::seconds(5);
  // Receives the dialogue instead of standard error; when set it is used
  // whatever ORVESTA_WIRE_DEBUG says.
  WireTrace trace;
};

// Checks the settings, connects and greets with EHLO "localhost".
Result<std::unique_ptr<Client>> Dial(const Context& ctx, const model::ServerConfig& server,
                                     const Options& opts = {});

// Logs in with PLAIN or LOGIN (password), or XOAUTH2 with a token from
// `tokens`.
Status Auth(const Context& ctx, Client* client, const model::AuthMethod& method, const std::string& username,
            const std::string& password, model::TokenSource* tokens);

// One whole submission; returns the text of the server's reply to the data.
Result<std::string> Send(const Context& ctx, const model::ServerConfig& server, const Submission& sub,
                         const Options& opts = {});

// "1023 B", "1 KiB", "1024 KiB", "1.0 MiB".
std::string humanSize(int64_t n);

// Closes (aborts) a connection or client when the context ends before the
// watcher is stopped. Stop() (also run by the destructor) waits for a close
// in progress, so once it returns nothing is closed behind the caller's back.
class Watcher {
 public:
  Watcher() = default;
  Watcher(const Context& ctx, std::function<void()> close);
  Watcher(Watcher&&) noexcept = default;
  Watcher& operator=(Watcher&&) noexcept = default;
  ~Watcher() { Stop(); }
  void Stop() { reg_.Reset(); }

 private:
  DoneRegistration reg_;
};

[[nodiscard]] Watcher closeOnDone(const Context& ctx, Client& client);
[[nodiscard]] Watcher closeOnDone(const Context& ctx, net::Conn& conn);

}  // namespace orvesta::smtpx
