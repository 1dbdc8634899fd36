#include "imapx/dial.h"

#include "base/text.h"
#include "imapx/classify.h"
#include "imapx/errors.h"
#include "mime/rfc2047.h"
#include "model/errors.h"
#include "net/conn.h"

namespace orvesta::imapx {

namespace {

// Connects, puts the watchdog below TLS, runs the security mode's set-up
// and reads the greeting. Raw errors; every path that fails closes what it
// made (the connection's owner closes its descriptor on destruction).
Result<std::unique_ptr<Client>> dialClient(const Context& ctx, const std::string& host, uint16_t port,
                                           const std::string& security, const DialOptions& opts) {
  auto sock = TRY(net::Socket::Connect(ctx, host, port, *opts.dialer));
  auto conn = std::make_unique<net::Conn>(std::move(sock));
  conn->StartWatchdog(opts.stall, opts.stall_interval);

  std::unique_ptr<Client> client;
  if (security == model::SecurityTLS) {
    net::TlsConfig tls = *opts.tls;
    if (tls.alpn.empty()) tls.alpn = {"imap"};
    if (opts.dialer->timeout > Duration::zero()) tls.handshake_timeout = opts.dialer->timeout;
    if (auto st = conn->StartTLS(ctx, tls); !st) {
      conn->Close();
      return Fail(st.error());
    }
    client = std::make_unique<Client>(std::move(conn), opts.client);
  } else {
    client = std::make_unique<Client>(std::move(conn), opts.client);
  }
  // The greeting (and the STARTTLS exchange) get the dial's time limit
  // too: before the client has written anything the stall watchdog has
  // nothing to measure, and a server that accepts and stays silent would
  // hold a caller without a deadline for ever.
  Context gctx = ctx;
  CancelFunc gcancel;
  if (opts.dialer->timeout > Duration::zero()) std::tie(gctx, gcancel) = WithTimeout(ctx, opts.dialer->timeout);
  ScopedCancel gsc(gcancel);
  if (auto g = client->ReadGreeting(gctx); !g) {
    client->Close();
    return Fail(g.error());
  }
  if (security == model::SecuritySTARTTLS) {
    // Never falls back to plain text: any failure ends the connection.
    if (auto st = client->StartTLS(gctx, *opts.tls); !st) {
      client->Close();
      // A server (or a proxy on the way) that refuses the command does not
      // offer STARTTLS, whatever words its refusal has.
      if (st.error().Find<ImapError>()) return Fail(model::Wrap(st.error(), model::CodeUnsupported, kNoStartTLSText));
      return Fail(st.error());
    }
  }
  return client;
}

}  // namespace

Result<std::unique_ptr<Client>> Dial(const Context& ctx, const model::ServerConfig& server,
                                     const DialOptions* given) {
  const std::string host(TrimSpace(server.Host));
  if (host.empty()) return Fail(model::Invalid("imap.host", "IMAP host is empty"));
  if (server.Port < 1 || server.Port > 65535) {
    return Fail(model::Invalid("imap.port", "IMAP port must be between 1 and 65535"));
  }
  const std::string& security = server.Security;
  if (security != model::SecurityTLS && security != model::SecuritySTARTTLS && security != model::SecurityNone) {
    return Fail(model::Invalid("imap.security", "IMAP security must be \"tls\", \"starttls\" or \"none\""));
  }
  if (auto e = ctx.Err()) return Fail(Classify(e));

  DialOptions opts = given ? *given : DialOptions{};
  if (!opts.tls) opts.tls = net::TlsConfig{.server_name = host};
  if (!opts.dialer) opts.dialer = net::ConnectOptions{.timeout = std::chrono::seconds(20)};
  // Envelope subjects and names arrive as the message has them; without a
  // decoder of its own the caller gets them decoded by the MIME reader, as
  // one line shows them.
  if (!opts.client.decode_words) {
    opts.client.decode_words = [](std::string_view text) { return mime::DecodeDisplayText(text); };
  }

  auto r = dialClient(ctx, host, static_cast<uint16_t>(server.Port), security, opts);
  if (!r) return Fail(classifyCtx(ctx, r.error()));
  if (auto e = ctx.Err()) {
    // The caller gave up as the connection arrived: it is not handed out.
    (*r)->Close();
    return Fail(Classify(e));
  }
  return r;
}

CtxWatcher closeOnDone(const Context& ctx, Client& client) {
  CtxWatcher w;
  if (ctx.Fd() < 0) return w;  // can never end
  Client* c = &client;
  w.reg_ = ctx.OnDone([c] { c->Abort(); });
  return w;
}

}  // namespace orvesta::imapx
