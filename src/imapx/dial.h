// Dialling an IMAP server: the server settings checked, a TCP connection
// with implicit TLS, STARTTLS or plain text, the stall watchdog below TLS,
// the greeting; and the context watcher that closes a client when a
// context ends in the middle of a blocking exchange.
//
// Every wait of the network layer polls the caller's context, so a dial
// whose context ends returns at once, and the half-made connection is
// closed on the way out (no task is left holding it).
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "imapx/client.h"
#include "model/records.h"
#include "net/socket.h"
#include "net/tls.h"

namespace orvesta::imapx {

struct DialOptions {
  // Passed to the client as they are: limits, log, handlers of unsolicited
  // data (the idle connection's), the decoder of encoded words (none: the
  // MIME reader's, which leaves a malformed word as it stands).
  ClientOptions client;
  // Absent: the trimmed host as the name to verify, TLS 1.2 at least, the
  // system's trusted roots (always verified).
  std::optional<net::TlsConfig> tls;
  // Absent: a connect time-out of 20 s.
  std::optional<net::ConnectOptions> dialer;
  // The stall watchdog: a connection whose server stays silent for longer
  // than `stall` while it owes an answer (after a write, or in the middle
  // of a response to a command outstanding) is closed, checked every
  // `stall_interval`.
  Duration stall = std::chrono::seconds(90);
  Duration stall_interval = std::chrono::seconds(5);
};

// The refusal of STARTTLS, for an account set to STARTTLS.
inline constexpr char kNoStartTLSText[] =
    "the IMAP server does not offer STARTTLS; use implicit TLS (port 993) or change the security mode";

// Opens one IMAP connection and reads the greeting; the client is ready for
// login. Errors are always MailErrors: "invalidInput" for the host
// ("imap.host"), the port ("imap.port") or the security mode
// ("imap.security"); the context's end as Classify maps it; a server that
// refuses STARTTLS "unsupported" kNoStartTLSText; connect, TLS, STARTTLS
// and greeting failures as classifyCtx maps them. The user name of
// `server` is not used here.
Result<std::unique_ptr<Client>> Dial(const Context& ctx, const model::ServerConfig& server,
                                     const DialOptions* opts = nullptr);

// Closes (aborts) the client when the context ends, until stopped. Stop
// (or destruction) waits for a close that is running, so that once it has
// returned the watcher cannot close the client any more; when the context
// ended first, the client is already closed.
class CtxWatcher {
 public:
  CtxWatcher() = default;
  CtxWatcher(CtxWatcher&&) = default;
  CtxWatcher& operator=(CtxWatcher&&) = default;
  ~CtxWatcher() { Stop(); }
  void Stop() { reg_.Reset(); }

 private:
  friend CtxWatcher closeOnDone(const Context& ctx, Client& client);
  DoneRegistration reg_;
};

// A context that can never end starts nothing.
// The client must outlive the watcher.
[[nodiscard]] CtxWatcher closeOnDone(const Context& ctx, Client& client);

}  // namespace orvesta::imapx
