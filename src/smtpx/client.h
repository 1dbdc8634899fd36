// The SMTP client over one net::Conn: greeting, EHLO with the HELO
// fallback, STARTTLS, SASL authentication, the envelope, the message data
// and QUIT, each bounded by its time-out. While a reply is awaited the
// socket is marked awaiting, so that a stall watchdog on the connection
// (started by Dial) cuts a server gone silent. Replies with an unexpected
// code fail with a ReplyError (reply.h).
//
// One thread owns a Client and runs its commands; any thread may Abort()
// it. When a wire trace is given, every byte of the dialogue passes
// through it, except the credentials of the authentication exchange,
// which are masked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/conn.h"
#include "net/tls.h"
#include "smtpx/reply.h"
#include "smtpx/sasl.h"

namespace orvesta::smtpx {

using WireTrace = std::function<void(std::string_view)>;

// The message data as it goes on the wire after DATA: every line end (CRLF,
// a bare LF or a bare CR) as CRLF, a leading "." of a line doubled, a CRLF
// added when the message does not end with a line end, then ".\r\n". No
// message content can end the data early.
std::string EncodeData(std::string_view message);

// Checks an envelope address (MAIL FROM, RCPT TO) before it goes into a
// command: a CR or LF, "<", ">", a space or another control character
// would end the address early and add command parameters or commands of
// the writer's choosing. Fails with "smtpx: an address must not contain
// CR or LF" or "smtpx: an envelope address must not contain spaces, angle
// brackets or control characters".
Status CheckEnvelopeAddress(std::string_view address);

class Client {
 public:
  // Takes a connected transport; nothing is read or sent yet.
  Client(std::unique_ptr<net::Conn> conn, WireTrace trace = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Reads the server's greeting (220).
  Status Greet(const Context& ctx);
  // EHLO; when the server answers 500 or 502, HELO with the same name, and
  // then no extensions are known.
  Status Hello(const Context& ctx, std::string_view name);
  // STARTTLS and the TLS handshake. Fails, sending nothing, when the
  // server did not offer STARTTLS; bytes that the server sent ahead of the
  // handshake are refused by the transport. The extensions are forgotten:
  // say Hello again.
  Status StartTLS(const Context& ctx, const net::TlsConfig& tls);
  // AUTH with a SASL client; the client's answers never reach the trace.
  Status Authenticate(const Context& ctx, SaslClient& sasl);
  // MAIL FROM, with SIZE=<size> when the server offers SIZE and with
  // SMTPUTF8 when `utf8` (failing without sending when it is not offered).
  // Mail and Rcpt send nothing for an address that CheckEnvelopeAddress
  // refuses.
  Status Mail(const Context& ctx, std::string_view from, std::optional<int64_t> size, bool utf8);
  // RCPT TO (250 or 251).
  Status Rcpt(const Context& ctx, std::string_view to);
  // DATA, the encoded message and the reply to its end, bounded by the data
  // time-out. Returns the reply's text (the words after the code).
  Result<std::string> Data(const Context& ctx, std::string_view message);
  // QUIT (221); the command time-out bounds the write and the reply
  // together.
  Status Quit(const Context& ctx);

  // Thread-safe: every blocked and later operation fails.
  void Abort();
  // Owner only: closes the connection (no QUIT).
  void Close();

  bool Extended() const { return extended_; }
  const std::map<std::string, std::string>& Extensions() const { return ext_; }
  // The parameter text of an extension (keyword in any case).
  std::optional<std::string> Extension(std::string_view keyword) const;
  // The announced SIZE limit, 0 when none (or SIZE 0).
  int64_t MaxSize() const;

  void SetCommandTimeout(Duration d) { command_timeout_ = d; }
  void SetDataTimeout(Duration d) { data_timeout_ = d; }
  Duration CommandTimeout() const { return command_timeout_; }

  net::Conn& Conn() { return *conn_; }

 private:
  // Writes one command line (CRLF added); `shown` replaces it in the trace.
  Status WriteLine(const Context& ctx, std::string_view line, std::optional<std::string_view> shown = {});
  Result<Reply> ReadReply(const Context& ctx, Duration timeout);
  // Writes a command and reads its reply; a code other than one of
  // `expect` fails with a ReplyError.
  Result<Reply> Cmd(const Context& ctx, std::string_view line, std::initializer_list<int> expect);
  void Trace(std::string_view bytes) {
    if (trace_) trace_(bytes);
  }

  std::unique_ptr<net::Conn> conn_;
  WireTrace trace_;
  Duration command_timeout_ = std::chrono::seconds(60);
  Duration data_timeout_ = std::chrono::seconds(300);
  bool extended_ = false;
  std::map<std::string, std::string> ext_;
};

}  // namespace orvesta::smtpx
