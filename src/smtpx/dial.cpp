// Dialling an SMTP server (implicit TLS, STARTTLS or plain text, then the
// greeting and EHLO) and logging in with the account's method.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/scope.h"
#include "base/ascii.h"
#include "base/text.h"
#include "model/errors.h"
#include "smtpx/smtpx.h"

namespace orvesta::smtpx {

namespace {

// Sent in each EHLO and in the HELO fallback, so the machine's own host name is not disclosed.
constexpr char kHelloName[] = "localhost";

void StderrTrace(std::string_view bytes) {
  // Several dialogues may run at once; each piece is written whole.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::fflush(stderr);
}

// A trace given by the caller wins over the environment. The variable must be exactly "1"; "true"
// or "0" leaves tracing off, and the empty function returned then makes Client::Trace do nothing.
WireTrace TraceFor(const Options& opts) {
  if (opts.trace) return opts.trace;
  const char* v = std::getenv("ORVESTA_WIRE_DEBUG");
  if (v != nullptr && std::string_view(v) == "1") return StderrTrace;
  return nullptr;
}

bool Offered(const std::vector<std::string>& mechanisms, std::string_view name) {
  for (const auto& m : mechanisms) {
    if (EqualFold(m, name)) return true;
  }
  return false;
}

// A copy of the MailError in `e` with another message.
Error Reworded(const Error& e, std::string message) {
  // `e` must hold a MailError. Code, Retryable and Cause carry over; the copy keeps other holders
  // of the same record unaffected.
  auto copy = std::make_shared<model::MailError>(*model::AsMailError(e));
  copy->Message = std::move(message);
  return Error(std::move(copy));
}

}  // namespace

Watcher::Watcher(const Context& ctx, std::function<void()> close) : reg_(ctx.OnDone(std::move(close))) {}

// Uses Abort and not Close, because the callback may run on another thread and Close is for the
// owner only. The client is captured by reference, so it must outlive the watch.
Watcher closeOnDone(const Context& ctx, Client& client) {
  return Watcher(ctx, [&client] { client.Abort(); });
}

// For the implicit TLS handshake, which runs before a Client owns the connection.
Watcher closeOnDone(const Context& ctx, net::Conn& conn) {
  return Watcher(ctx, [&conn] { conn.Abort(); });
}

// Checks the settings before touching the network, then connects, does the TLS step and says
// Hello. On success the caller owns a client whose extensions are current, ready for Auth.
Result<std::unique_ptr<Client>> Dial(const Context& ctx, const model::ServerConfig& server, const Options& opts) {
  const std::string host(TrimSpace(server.Host));
  if (host.empty()) return Fail(model::Invalid("smtp.host", "SMTP host is empty"));
  if (server.Port < 1 || server.Port > 65535) {
    return Fail(model::Invalid("smtp.port", "SMTP port must be between 1 and 65535"));
  }
  if (auto e = ctx.Err()) return Fail(Classify(e));
  const model::Security& security = server.Security;
  const bool implicit = security == model::SecurityTLS;
  const bool starttls = security == model::SecuritySTARTTLS;
  // An empty security setting is accepted and, like SecurityNone, means plain text.
  if (!implicit && !starttls && security != model::SecurityNone && !security.empty()) {
    return Fail(model::Invalid("smtp.security", "unknown SMTP security " + Quote(security)));
  }
  // Lossless only after the range check above; 65536 would wrap to 0.
  const auto port = static_cast<uint16_t>(server.Port);

  net::TlsConfig tls;
  tls.server_name = host;
  net::ConnectOptions connect;
  connect.timeout = opts.connect_timeout;

  const MonoTime started = MonoClock::now();
  auto conn = net::Conn::Dial(ctx, host, port, connect);
  if (!conn) return Fail(classifyCtx(ctx, conn.error()));
  (*conn)->StartWatchdog(opts.stall, opts.stall_interval);
  if (implicit) {
    // The connect time-out covers the handshake too.
    if (opts.connect_timeout > Duration::zero()) {
      // With a limit of 10 s and 3 s spent on connecting, the handshake gets 7 s. When nothing is
      // left it gets 1 ms, so the value stays positive.
      tls.handshake_timeout = std::max<Duration>(opts.connect_timeout - (MonoClock::now() - started),
                                                 std::chrono::milliseconds(1));
    }
    Watcher watch = closeOnDone(ctx, **conn);
    auto st = (*conn)->StartTLS(ctx, tls);
    watch.Stop();
    if (!st) {
      (*conn)->Close();
      return Fail(classifyCtx(ctx, st.error()));
    }
  }

  auto client = std::make_unique<Client>(std::move(*conn), TraceFor(opts));
  client->SetCommandTimeout(opts.command_timeout);
  client->SetDataTimeout(opts.data_timeout);

  // Covers the greeting, EHLO and STARTTLS: when `ctx` ends, a blocked read or write fails at
  // once.
  Watcher watch = closeOnDone(ctx, *client);
  Status st = client->Greet(ctx);
  if (st && starttls) {
    st = client->Hello(ctx, kHelloName);
    if (st) st = client->StartTLS(ctx, tls);
  }
  // For STARTTLS this is the second Hello, needed because Client::StartTLS forgets the extensions
  // learned in plain text. Otherwise it is the first.
  if (st) st = client->Hello(ctx, kHelloName);
  // From here on the end of `ctx` no longer aborts the client, which may outlive the dialling
  // context.
  watch.Stop();
  if (!st) {
    client->Close();
    return Fail(classifyCtx(ctx, st.error()));
  }
  return client;
}

// Needs the extensions from Dial's last Hello: the AUTH parameter decides which mechanism can be
// used. The watch aborts the connection if `ctx` ends during the exchange.
Status Auth(const Context& ctx, Client* client, const model::AuthMethod& method, const std::string& username,
            const std::string& password, model::TokenSource* tokens) {
  if (client == nullptr) return Fail(Classify(NewErr("smtpx: nil client")));
  if (auto e = ctx.Err()) return Fail(Classify(e));
  Watcher watch = closeOnDone(ctx, *client);

  const auto announced = client->Extension("AUTH");
  if (!announced) {
    // The context may have ended since the first check; cancellation is then reported in
    // preference to a missing extension.
    if (auto e = ctx.Err()) return Fail(Classify(e));
    return Fail(model::NewError(model::CodeUnsupported,
                                "the SMTP server does not offer authentication (AUTH); check the port and the TLS mode"));
  }
  // "PLAIN LOGIN" becomes two names, which Offered compares as whole words.
  const std::vector<std::string> mechanisms = Fields(*announced);

  std::unique_ptr<SaslClient> sasl;
  if (method.empty() || method == model::AuthPassword) {
    // PLAIN is preferred when both are offered; LOGIN is the fallback.
    if (Offered(mechanisms, "PLAIN")) {
      sasl = PlainClient(username, password);
    } else if (Offered(mechanisms, "LOGIN")) {
      sasl = LoginClient(username, password);
    } else {
      return Fail(model::Errorf(model::CodeUnsupported, "no supported SMTP AUTH mechanism (server offers: {})",
                                *announced));
    }
  } else if (method == model::AuthXOAuth2) {
    if (tokens == nullptr) {
      return Fail(model::NewError(model::CodeUnsupported,
                                  "OAuth2 (XOAUTH2) accounts need a token source; none is configured"));
    }
    // Checked before the token is requested, so no token is fetched for a server that cannot take
    // it.
    if (!Offered(mechanisms, "XOAUTH2")) {
      return Fail(model::Errorf(model::CodeUnsupported, "the SMTP server does not offer XOAUTH2 (offers: {})",
                                *announced));
    }
    auto token = tokens->Token(ctx);
    if (!token) return Fail(classifyCtx(ctx, token.error()));
    sasl = std::make_unique<xoauth2Client>(username, *token);
  } else {
    return Fail(model::Invalid("auth", "unknown auth method " + Quote(method)));
  }

  auto st = client->Authenticate(ctx, *sasl);
  watch.Stop();
  if (!st) {
    Error e = classifyCtx(ctx, st.error());
    // Classify does not know the account, so its login message is replaced by one with the user
    // name. Other failures, such as a timeout, keep their message.
    if (model::AsMailError(e)->Code == model::CodeAuthFailed) {
      e = Reworded(e, fmt::format("SMTP login failed for {} — check the password (Gmail/iCloud/Yahoo need an app "
                                  "password)",
                                  username));
    }
    return Fail(e);
  }
  return {};
}

}  // namespace orvesta::smtpx
