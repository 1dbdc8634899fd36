/*
 * Runs a TLS client over a non-blocking Socket. OpenSSL does its I/O through a custom BIO whose
 * callbacks use RawRead and RawWrite and note in BioState what the socket reported. Handshake
 * builds the Impl, sets up verification and repeats SSL_connect until it ends. Handshake, Read and
 * Write loop the same way: make the SSL call and hand a failure to Impl::Failure, which either
 * waits on the socket and asks for a retry or returns the final error.
 */
#include "net/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <mutex>

#include "net/errors.h"

namespace orvesta::net {

namespace {

// What the BIO saw at the socket, for telling a network failure from a
// TLS failure when OpenSSL reports a generic error.
struct BioState {
  // Borrowed: Impl::sock keeps the socket alive for as long as the BIO can use it.
  Socket* sock = nullptr;
  // The errno of the last hard failure; "would block" is not recorded here.
  int err = 0;
  bool eof = false;
};

int BioWrite(BIO* b, const char* data, int len) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  // A retry flag left over from an earlier call would make SSL_get_error ask for a wait after a
  // hard failure.
  BIO_clear_retry_flags(b);
  long r = st->sock->RawWrite(data, static_cast<size_t>(len));
  if (r >= 0) return static_cast<int>(r);
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    BIO_set_retry_write(b);
  } else {
    st->err = errno;
  }
  return -1;
}

int BioRead(BIO* b, char* data, int len) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  long r = st->sock->RawRead(data, static_cast<size_t>(len));
  if (r > 0) return static_cast<int>(r);
  if (r == 0) {
    // No retry flag is set, so OpenSSL takes the 0 as the end of the stream; the mark lets Failure
    // report EOF instead of a TLS error.
    st->eof = true;
    return 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    BIO_set_retry_read(b);
  } else {
    st->err = errno;
  }
  return -1;
}

long BioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    // OpenSSL flushes the BIO during the handshake and treats a 0 as failure. Nothing is buffered
    // here, so answering 1 is enough.
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_PUSH:
    case BIO_CTRL_POP:
      return 1;
    default:
      return 0;
  }
}

int BioCreate(BIO* b) {
  // OpenSSL refuses to read or write through a BIO that is not marked initialised.
  BIO_set_init(b, 1);
  return 1;
}

int BioDestroy(BIO*) { return 1; }

// Built on first use and kept for the life of the process. Initialisation of a local static is
// thread-safe, so concurrent handshakes share one method table.
BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orvesta-socket");
    BIO_meth_set_write(bm, BioWrite);
    BIO_meth_set_read(bm, BioRead);
    BIO_meth_set_ctrl(bm, BioCtrl);
    BIO_meth_set_create(bm, BioCreate);
    BIO_meth_set_destroy(bm, BioDestroy);
    return bm;
  }();
  return m;
}

// Empties the calling thread's OpenSSL error queue, oldest entry first; the result is empty when
// nothing was queued.
std::string DrainErrors() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

bool IsIPLiteral(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

struct TlsSession::Impl {
  std::shared_ptr<Socket> sock;
  BioState bio;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  bool handshaking = true;

  // The body runs before the members are destroyed, so bio and sock still exist while OpenSSL lets
  // go of the BIO.
  ~Impl() {
    if (ssl) SSL_free(ssl);  // frees the BIO too
    if (ctx) SSL_CTX_free(ctx);
  }

  // Maps a failed SSL call to an error, or to "wait and retry" (no error).
  // `waited` is set when the call should be retried after a wait.
  Error Failure(const Context& cx, int rc, bool& retry) {
    retry = false;
    // Must come before DrainErrors, because SSL_get_error looks at the error queue as well as at
    // rc.
    int e = SSL_get_error(ssl, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      // Waits for the direction OpenSSL asks for, not the caller's: a read may have to send first,
      // and a write may have to receive.
      auto w = sock->Wait(cx, e == SSL_ERROR_WANT_WRITE);
      if (!w) return w.error();
      retry = true;
      return {};
    }
    std::string detail = DrainErrors();
    // The socket's own state speaks first: an abort is "closed", a reset
    // is a network error, a bare end of stream is EOF.
    if (sock->Aborted()) return ClosedErr();
    if (auto c = cx.Err()) return c;
    if (e == SSL_ERROR_ZERO_RETURN) return EofErr();
    if (bio.err != 0) {
      return NewNetErr(NetErrKind::Io, std::string(handshaking ? "handshake " : "read ") + sock->Peer(), bio.err);
    }
    if (bio.eof) return EofErr();
    if (handshaking) {
      // With socket errors and EOF ruled out, a bad verify result gives a more precise reason than
      // OpenSSL's queued text.
      long vr = SSL_get_verify_result(ssl);
      if (vr != X509_V_OK) {
        return NewTlsErr(std::string("failed to verify certificate: x509: ") + X509_verify_cert_error_string(vr), vr);
      }
    }
    if (detail.empty()) detail = "error " + std::to_string(e);
    return NewTlsErr(detail);
  }
};

TlsSession::TlsSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsSession::~TlsSession() = default;

Result<std::unique_ptr<TlsSession>> TlsSession::Handshake(const Context& cx, std::shared_ptr<Socket> sock,
                                                          const TlsConfig& cfg) {
  if (cfg.server_name.empty()) return Fail(NewTlsErr("no server name to verify"));
  if (auto e = cx.Err()) return Fail(e);
  ERR_clear_error();
  auto impl = std::make_unique<Impl>();
  impl->sock = std::move(sock);
  impl->bio.sock = impl->sock.get();
  impl->ctx = SSL_CTX_new(TLS_client_method());
  if (!impl->ctx) return Fail(NewTlsErr("SSL_CTX_new: " + DrainErrors()));
  SSL_CTX_set_min_proto_version(impl->ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(impl->ctx) != 1) {
    return Fail(NewTlsErr("loading trusted roots: " + DrainErrors()));
  }
  impl->ssl = SSL_new(impl->ctx);
  if (!impl->ssl) return Fail(NewTlsErr("SSL_new: " + DrainErrors()));
  BIO* bio = BIO_new(SocketBioMethod());
  // The BIO holds a raw pointer into the Impl. It stays valid when the unique_ptr moves into the
  // session, since the Impl itself does not move.
  BIO_set_data(bio, &impl->bio);
  // One BIO serves both directions, and ssl takes over its only reference.
  SSL_set_bio(impl->ssl, bio, bio);

  X509_VERIFY_PARAM* param = SSL_get0_param(impl->ssl);
  if (IsIPLiteral(cfg.server_name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, cfg.server_name.c_str()) != 1) {
      return Fail(NewTlsErr("bad IP address " + cfg.server_name));
    }
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, cfg.server_name.c_str(), 0) != 1) {
      return Fail(NewTlsErr("bad server name " + cfg.server_name));
    }
    // SNI carries host names only, so nothing is sent for an IP literal.
    SSL_set_tlsext_host_name(impl->ssl, cfg.server_name.c_str());
  }
  if (!cfg.alpn.empty()) {
    std::string wire;
    for (const auto& p : cfg.alpn) {
      // On the wire a one-byte length precedes each name ("h2" becomes the byte 2, then the two
      // letters), so an empty name or one over 255 bytes cannot be encoded.
      if (p.empty() || p.size() > 255) continue;
      wire += static_cast<char>(p.size());
      wire += p;
    }
    SSL_set_alpn_protos(impl->ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }

  if (cfg.handshake_timeout > Duration::zero()) {
    // One absolute deadline covers all waits of the handshake together. Both ways out of the loop
    // clear it, or it would cut off later reads and writes.
    impl->sock->SetIODeadline(MonoClock::now() + cfg.handshake_timeout);
  }
  for (;;) {
    int rc = SSL_connect(impl->ssl);
    if (rc == 1) break;
    bool retry = false;
    Error err = impl->Failure(cx, rc, retry);
    if (!retry) {
      impl->sock->SetIODeadline(std::nullopt);
      return Fail(err);
    }
  }
  impl->sock->SetIODeadline(std::nullopt);
  impl->handshaking = false;
  return std::unique_ptr<TlsSession>(new TlsSession(std::move(impl)));
}

Result<size_t> TlsSession::Read(const Context& cx, char* buf, size_t n) {
  for (;;) {
    if (impl_->sock->Aborted()) return Fail(ClosedErr());
    if (auto e = cx.Err()) return Fail(e);
    size_t got = 0;
    ERR_clear_error();
    int rc = SSL_read_ex(impl_->ssl, buf, n, &got);
    if (rc == 1) return got;
    bool retry = false;
    Error err = impl_->Failure(cx, rc, retry);
    if (!retry) return Fail(err);
  }
}

Status TlsSession::Write(const Context& cx, std::string_view data) {
  while (!data.empty()) {
    if (impl_->sock->Aborted()) return Fail(ClosedErr());
    if (auto e = cx.Err()) return Fail(e);
    size_t put = 0;
    ERR_clear_error();
    // A retried write must repeat the same data and length; data moves on only after a success, so
    // it does.
    int rc = SSL_write_ex(impl_->ssl, data.data(), data.size(), &put);
    if (rc == 1) {
      data.remove_prefix(put);
      continue;
    }
    bool retry = false;
    Error err = impl_->Failure(cx, rc, retry);
    if (!retry) return Fail(err);
  }
  return {};
}

void TlsSession::SendCloseNotify() {
  if (impl_->sock->Aborted()) return;
  ERR_clear_error();
  // A single attempt with no wait if the socket would block. The queue is cleared afterwards so
  // that a failure here cannot colour a later call.
  SSL_shutdown(impl_->ssl);
  ERR_clear_error();
}

std::string TlsSession::Version() const { return SSL_get_version(impl_->ssl); }

std::string TlsSession::AlpnSelected() const {
  // Stays null when no protocol was agreed. The name is not NUL-terminated, hence the explicit
  // length.
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(impl_->ssl, &p, &len);
  return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
}

}  // namespace orvesta::net
