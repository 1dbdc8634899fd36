/*
 * Tests the connection, TLS, watchdog and socket options over real loopback sockets. A LoopServer
 * plays the peer on its own thread with a function given by the test, while the test body acts as
 * the client and checks lines, errors and buffers. TLS cases take their certificates from TestPki,
 * which is built on first use and points OpenSSL at its CA file through the environment. The
 * watchdog tests feed a fake clock to the watchdog while the socket goes on stamping real wall
 * time, so their limits are worked out from real stamps.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "net/conn.h"
#include "net/errors.h"
#include "net/socket.h"
#include "net/tls.h"
#include "net/watchdog.h"
#include "testutil/script_server.h"

namespace orvesta::net {
namespace {

using namespace std::chrono_literals;

// ---- throw-away certificates -------------------------------------------

struct KeyCert {
  // These are plain pointers, so copying a KeyCert shares the key and the certificate rather than
  // duplicating them.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

// Builds and signs one certificate, valid from an hour ago to a day ahead. With a null issuer the
// certificate names itself as issuer, so signer must then be the same key as key. The san text is
// used only when ca is false and may be null otherwise.
X509* MakeCert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, bool ca, const char* san) {
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows the
  // extensions added below.
  X509_set_version(x, 2);
  static long serial = 1;
  // Serials run on across calls. Pki's members are initialised in order, so the CA gets 1, its
  // leaf 2, the rogue CA 3 and the rogue leaf 4.
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600 * 24);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_EXTENSION_free(ext);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "CA:FALSE");
    add(NID_subject_alt_name, san);
  }
  // Signing has to come last: the signature covers the names, dates, key and extensions set above,
  // and changing one afterwards would invalidate it.
  X509_sign(x, signer, EVP_sha256());
  return x;
}

KeyCert MakeCA(const char* cn) {
  KeyCert kc;
  kc.key = EVP_EC_gen("P-256");
  // The same key is passed as subject and signer, with no issuer, which makes a self-signed root.
  kc.cert = MakeCert(kc.key, kc.key, nullptr, cn, true, nullptr);
  return kc;
}

KeyCert MakeLeaf(const KeyCert& ca) {
  KeyCert kc;
  kc.key = EVP_EC_gen("P-256");
  kc.cert = MakeCert(kc.key, ca.key, ca.cert, "localhost", false, "DNS:localhost,IP:127.0.0.1");
  return kc;
}

// The trusted test CA (through SSL_CERT_FILE, as the real fixtures do)
// and an untrusted one.
struct Pki {
  // Declaration order matters here: members are initialised from top to bottom, and each leaf is
  // signed with the CA declared before it.
  KeyCert ca = MakeCA("Orvesta Test CA");
  KeyCert leaf = MakeLeaf(ca);
  KeyCert rogue_ca = MakeCA("Rogue CA");
  KeyCert rogue_leaf = MakeLeaf(rogue_ca);
  std::string ca_file;

  Pki() {
    // The process id in the name keeps test processes that run at the same time from overwriting
    // or removing each other's file.
    ca_file = (std::filesystem::temp_directory_path() / ("orvesta-net-ca-" + std::to_string(getpid()) + ".pem")).string();
    FILE* f = std::fopen(ca_file.c_str(), "w");
    PEM_write_X509(f, ca.cert);
    std::fclose(f);
    // OpenSSL takes its default CA file from this variable, so it must be set before a client
    // loads its trust store. Only the first CA is written to the file, which is what leaves
    // rogue_leaf without a trusted issuer.
    setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  }
  ~Pki() { std::filesystem::remove(ca_file); }
};

// The first call generates the keys and writes the CA file; later calls return the same object.
// The file is removed when the static is destroyed at normal exit.
Pki& TestPki() {
  static Pki p;
  return p;
}

// ---- a loopback server ----------------------------------------------------

// Runs `serve` on the first connection to a scripted loopback server
// (optionally after a TLS accept), then closes it.
class LoopServer {
 public:
  using ServeFn = std::function<void(int fd, SSL* ssl)>;

  explicit LoopServer(ServeFn serve, const KeyCert* tls = nullptr)
      : serve_(std::move(serve)), tls_(tls), server_([this](testutil::Peer& p, int i) {
          // Only the connection with index 0 is served. Later ones do not reach the test's
          // function, so a test gets one scripted exchange per server.
          if (i == 0) Run(p.Fd());
        }) {}
  uint16_t Port() const { return server_.Port(); }

 private:
  void Run(int fd) {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    if (tls_) {
      ctx = SSL_CTX_new(TLS_server_method());
      // The context takes its own references to the certificate and key, so freeing it below
      // leaves those in the KeyCert usable for the next server.
      SSL_CTX_use_certificate(ctx, tls_->cert);
      SSL_CTX_use_PrivateKey(ctx, tls_->key);
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        // A refused handshake is expected where the client rejects the certificate. The error
        // queue belongs to the thread, so it is emptied before later OpenSSL calls look at it, and
        // the null ssl keeps serve_ from running on a failed session.
        ERR_clear_error();
        SSL_free(ssl);
        ssl = nullptr;
      }
    }
    if (!tls_ || ssl) serve_(fd, ssl);
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    ::shutdown(fd, SHUT_RDWR);
  }

  ServeFn serve_;
  const KeyCert* tls_;
  testutil::ScriptServer server_;  // last: its thread uses the members above
};

// Sends through TLS when ssl is set and in plain text otherwise. The result is dropped, as a
// client that has already gone shows up in the test's own checks, and MSG_NOSIGNAL keeps that case
// from raising SIGPIPE.
void SendAll(int fd, SSL* ssl, std::string_view s) {
  if (ssl) {
    SSL_write(ssl, s.data(), static_cast<int>(s.size()));
  } else {
    [[maybe_unused]] auto n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
  }
}

// Does a single read, so it returns what has arrived so far rather than a whole message. End of
// stream and errors both come back as an empty string.
std::string RecvSome(int fd, SSL* ssl) {
  char buf[4096];
  long n = ssl ? SSL_read(ssl, buf, sizeof buf) : ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Blocks until the peer closes.
void WaitPeerClose(int fd) {
  // This reads the bare descriptor. On a TLS connection the records are thrown away without being
  // decrypted, which is enough to notice the end.
  char c;
  while (::recv(fd, &c, 1, 0) > 0) {
  }
}

// ---- tests ---------------------------------------------------------------

TEST(NetConn, LinesExactCountsAndEndOfStream) {
  LoopServer srv([](int fd, SSL*) {
    // The text goes out in one call with no break between payload-12345 and tail. The 13-byte
    // ReadFull below must therefore stop in the middle of a line and leave the rest to the next
    // ReadLine.
    SendAll(fd, nullptr, "* OK hello\r\nbare lf\npayload-12345tail\r\n");
    ::shutdown(fd, SHUT_WR);
  });
  auto c = Conn::Dial(Context(), "127.0.0.1", srv.Port());
  ASSERT_TRUE(c) << c.error().Message();
  auto& conn = **c;
  auto l1 = conn.ReadLine(Context(), 1024);
  ASSERT_TRUE(l1);
  EXPECT_EQ(*l1, "* OK hello\r\n");
  auto l2 = conn.ReadLine(Context(), 1024);
  ASSERT_TRUE(l2);
  // A bare LF ends a line as well, and the line end stays in the returned text unchanged.
  EXPECT_EQ(*l2, "bare lf\n");
  std::string out;
  ASSERT_TRUE(conn.ReadFull(Context(), 13, out));
  EXPECT_EQ(out, "payload-12345");
  auto l3 = conn.ReadLine(Context(), 1024);
  ASSERT_TRUE(l3);
  EXPECT_EQ(*l3, "tail\r\n");
  auto l4 = conn.ReadLine(Context(), 1024);
  ASSERT_FALSE(l4);
  EXPECT_TRUE(IsEOF(l4.error()));
  // The end of the stream is a network error too, so a caller that treats the two differently has
  // to ask IsEOF first.
  EXPECT_TRUE(IsNetwork(l4.error()));
  EXPECT_EQ(l4.error().Message(), "EOF");
}

TEST(NetConn, LineCapFailsWithoutConsuming) {
  LoopServer srv([](int fd, SSL*) {
    // The line is 100 + 2 = 102 bytes with its CRLF, over the first cap of 50 and under the second
    // cap of 200.
    SendAll(fd, nullptr, std::string(100, 'x') + "\r\n");
    WaitPeerClose(fd);
  });
  auto c = Conn::Dial(Context(), "127.0.0.1", srv.Port());
  ASSERT_TRUE(c);
  auto l = (*c)->ReadLine(Context(), 50);
  ASSERT_FALSE(l);
  auto ne = l.error().Find<NetError>();
  ASSERT_TRUE(ne);
  EXPECT_EQ(ne->Kind(), NetErrKind::Limit);
  EXPECT_FALSE(IsNetwork(l.error()));
  auto again = (*c)->ReadLine(Context(), 200);
  ASSERT_TRUE(again);
  // All 102 bytes come back, which shows that the failed read consumed nothing.
  EXPECT_EQ(again->size(), 102u);
}

TEST(NetConn, ConnectTriesEveryAddressAndReportsRefusal) {
  // "localhost" may resolve to ::1 first; the server listens on 127.0.0.1
  // only, so the dial must go on to the next address.
  LoopServer srv([](int fd, SSL*) { SendAll(fd, nullptr, "hi\r\n"); });
  auto c = Conn::Dial(Context(), "localhost", srv.Port());
  ASSERT_TRUE(c) << c.error().Message();
  auto l = (*c)->ReadLine(Context(), 100);
  ASSERT_TRUE(l);

  // A port bound but not listening (so no other test can take it): a
  // network error carrying ECONNREFUSED.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks a free one and getsockname reads back which it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t dead = ntohs(a.sin_port);
  auto r = Conn::Dial(Context(), "127.0.0.1", dead);
  ::close(fd);
  ASSERT_FALSE(r);
  auto ne = r.error().Find<NetError>();
  ASSERT_TRUE(ne);
  EXPECT_EQ(ne->Kind(), NetErrKind::Io);
  EXPECT_EQ(ne->Errno(), ECONNREFUSED);

  // A failed lookup (or, on a machine whose resolver hangs, the deadline).
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(10));
  // The top-level domain invalid is reserved and is never given out, so a working resolver must
  // report a failure for this name.
  auto bad = Conn::Dial(ctx, "no-such-host.invalid", 143);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsNetwork(bad.error()) || bad.error().Is(DeadlineExceeded())) << bad.error().Message();
}

TEST(NetConn, AbortAndCancelUnblockReads) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto& pki = TestPki();
    for (int mode = 0; mode < 2; mode++) {  // 0: Abort from another thread, 1: context cancel
      LoopServer srv([](int fd, SSL*) { WaitPeerClose(fd); }, tls ? &pki.leaf : nullptr);
      Result<std::unique_ptr<Conn>> c =
          tls ? Conn::DialTLS(Context(), "127.0.0.1", srv.Port(), TlsConfig{.server_name = "127.0.0.1"})
              : Conn::Dial(Context(), "127.0.0.1", srv.Port());
      ASSERT_TRUE(c) << c.error().Message();
      auto [ctx, cancel] = WithCancel(Context());
      // The loop's mode is copied, while the connection and cancel are captured by reference and
      // must outlive the thread. The 50 ms pause normally lets ReadLine block first, so that the
      // test covers waking a blocked read.
      std::thread t([&, m = mode] {
        std::this_thread::sleep_for(50ms);
        if (m == 0) (*c)->Abort();
        else cancel();
      });
      auto l = (*c)->ReadLine(ctx, 100);
      // The join comes before the assertions because a failing ASSERT returns at once, and
      // destroying a thread that is still joinable ends the program.
      t.join();
      ASSERT_FALSE(l);
      if (mode == 0) {
        EXPECT_TRUE(IsClosed(l.error())) << l.error().Message();
        // The abort must come through as this side's close also over TLS, not as a failure of the
        // TLS session.
        EXPECT_FALSE(IsTLS(l.error()));
        // An abort is final: a write under a fresh context fails as closed too.
        auto w = (*c)->Write(Context(), "x");
        EXPECT_TRUE(!w && IsClosed(w.error()));
      } else {
        EXPECT_TRUE(l.error().Is(Canceled()));
      }
    }
  }
}

TEST(NetTls, VerifiesNameOrAddressAndTrust) {
  auto& pki = TestPki();
  // The client connects to dial but checks the certificate against name. The third and fourth rows
  // reach the server and fail on the name or address alone; the last row has the right name and
  // fails because its CA is not trusted.
  struct Case {
    const char* dial;
    const char* name;
    const KeyCert* cert;
    bool ok;
  } cases[] = {
      {"localhost", "localhost", &pki.leaf, true},
      {"127.0.0.1", "127.0.0.1", &pki.leaf, true},
      {"127.0.0.1", "wrong.example", &pki.leaf, false},
      {"127.0.0.1", "127.0.0.2", &pki.leaf, false},
      {"localhost", "localhost", &pki.rogue_leaf, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.name) + (tc.cert == &pki.leaf ? "" : " rogue"));
    LoopServer srv(
        [](int fd, SSL* ssl) {
          // The server speaks only after the client's line has arrived, so the reply shows that
          // data passed through TLS in both directions.
          std::string got = RecvSome(fd, ssl);
          SendAll(fd, ssl, "echo " + got);
        },
        tc.cert);
    TlsConfig cfg{.server_name = tc.name, .alpn = {"imap"}};
    auto c = Conn::DialTLS(Context(), tc.dial, srv.Port(), cfg);
    if (!tc.ok) {
      ASSERT_FALSE(c);
      auto te = c.error().Find<TlsError>();
      ASSERT_TRUE(te) << c.error().Message();
      EXPECT_TRUE(te->IsVerifyFailure());
      // The prefix is the fixed part of the message; the reason after it differs between a wrong
      // name, a wrong address and an unknown issuer.
      EXPECT_TRUE(c.error().Message().starts_with("tls: failed to verify certificate: x509: "))
          << c.error().Message();
      continue;
    }
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_TRUE((*c)->IsTLS());
    std::string v = (*c)->Tls()->Version();
    EXPECT_TRUE(v == "TLSv1.2" || v == "TLSv1.3") << v;
    ASSERT_TRUE((*c)->Write(Context(), "ping\r\n"));
    auto l = (*c)->ReadLine(Context(), 100);
    ASSERT_TRUE(l) << l.error().Message();
    EXPECT_EQ(*l, "echo ping\r\n");
    // The stamps moved below TLS.
    EXPECT_GE((*c)->Sock()->LastReadNanos(), (*c)->Sock()->LastWriteNanos());
  }
  TlsConfig empty;
  LoopServer srv([](int, SSL*) {});
  auto c = Conn::DialTLS(Context(), "127.0.0.1", srv.Port(), empty);
  EXPECT_FALSE(c);
}

TEST(NetTls, StartTLSUpgradesAndRefusesBufferedBytes) {
  auto& pki = TestPki();
  // A good upgrade: greeting, then TLS.
  {
    // The flag is written on the server's thread and read by the test, hence the atomic.
    std::atomic<bool> upgraded{false};
    LoopServer srv([&](int fd, SSL*) {
      SendAll(fd, nullptr, "220 ready\r\n");
      // The server waits for the command before it says go, so the client reads the greeting and
      // the go reply as separate steps and has nothing left in its buffer when it upgrades.
      std::string cmd = RecvSome(fd, nullptr);
      SendAll(fd, nullptr, "220 go\r\n");
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(ctx, pki.leaf.cert);
      SSL_CTX_use_PrivateKey(ctx, pki.leaf.key);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        upgraded = true;
        SendAll(fd, ssl, "secure\r\n");
        // This read keeps the session open until the client closes. Returning at once would shut
        // the socket down while the client may still be reading.
        RecvSome(fd, ssl);
      }
      SSL_free(ssl);
      SSL_CTX_free(ctx);
    });
    auto c = Conn::Dial(Context(), "127.0.0.1", srv.Port());
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->ReadLine(Context(), 100));
    ASSERT_TRUE((*c)->Write(Context(), "STARTTLS\r\n"));
    ASSERT_TRUE((*c)->ReadLine(Context(), 100));
    auto st = (*c)->StartTLS(Context(), TlsConfig{.server_name = "localhost"});
    ASSERT_TRUE(st) << st.error().Message();
    auto l = (*c)->ReadLine(Context(), 100);
    ASSERT_TRUE(l);
    EXPECT_EQ(*l, "secure\r\n");
    // The server sets the flag before it sends the secure line, so once that line has been read
    // the flag must be true.
    EXPECT_TRUE(upgraded);
    (*c)->Close(true);
  }
  // Injected bytes after the "go" reply: the upgrade is refused.
  {
    LoopServer srv([&](int fd, SSL*) {
      // Both lines leave in one send of 8 + 12 = 20 bytes, so that the second can already lie in
      // the client's buffer once the first has been read.
      SendAll(fd, nullptr, "220 go\r\n* injected\r\n");
      WaitPeerClose(fd);
    });
    auto c = Conn::Dial(Context(), "127.0.0.1", srv.Port());
    ASSERT_TRUE(c);
    // Wait until both lines are in the buffer.
    std::string first;
    for (int i = 0; i < 100 && (*c)->Buffered() < 20; i++) {
      if ((*c)->Buffered() == 0) {
        char ch;
        auto r = (*c)->ReadSome(Context(), &ch, 1);
        ASSERT_TRUE(r);
        first += ch;
      } else {
        std::this_thread::sleep_for(5ms);
        break;
      }
    }
    auto l = (*c)->ReadLine(Context(), 100);
    ASSERT_TRUE(l);
    // This is the condition the case depends on: StartTLS has a reason to refuse only while bytes
    // are waiting in the buffer.
    ASSERT_GT((*c)->Buffered(), 0u);
    auto st = (*c)->StartTLS(Context(), TlsConfig{.server_name = "localhost"});
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsTLS(st.error()));
    // The refusal leaves no TLS session behind, so the connection does not pass for an encrypted
    // one.
    EXPECT_FALSE((*c)->IsTLS());
  }
}

TEST(NetWatchdog, ClosesOnlyAfterAStalledWrite) {
  // The peer answers the first message with one byte and swallows the rest without a reply. The
  // first write below is therefore answered and the second is not.
  LoopServer srv([](int fd, SSL*) {
    RecvSome(fd, nullptr);
    SendAll(fd, nullptr, "x");
    WaitPeerClose(fd);
  });
  auto c = Conn::Dial(Context(), "127.0.0.1", srv.Port());
  ASSERT_TRUE(c);
  auto sock = (*c)->Sock();
  // The watchdog reads this clock through the lambda, so it is atomic. It is declared before the
  // watchdog so that it is destroyed after it.
  std::atomic<int64_t> now{WallNanos()};
  // The 90 s limit is measured on the fake clock, but the 2 ms between checks is real time, so
  // each 30 ms sleep below leaves room for about fifteen checks.
  StallWatchdog wd(sock, 90s, 2ms, [&] { return now.load(); });

  // Nothing written since the last read: silence never trips it.
  now += std::chrono::nanoseconds(3600s).count();
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(wd.Fired());

  // A write answered by a byte resets the measure. (The fake time is
  // brought back before each write, or the write alone would trip it.)
  now = WallNanos();
  ASSERT_TRUE((*c)->Write(Context(), "a"));
  char ch;
  ASSERT_TRUE((*c)->ReadSome(Context(), &ch, 1));
  now = WallNanos() + std::chrono::nanoseconds(3600s).count();
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(wd.Fired());

  // A write without any answer: 90 s is not enough, 90 s and a bit is.
  now = WallNanos();
  ASSERT_TRUE((*c)->Write(Context(), "b"));
  int64_t w = sock->LastWriteNanos();
  // The last read is older than this write, so the wait counts from the write stamp itself: 5 ns
  // after it, 5 ns are pending.
  EXPECT_EQ(sock->PendingFor(w + 5), Duration(5));
  // A wait of exactly the limit must not fire. The one nanosecond added further down is what takes
  // it over.
  now = w + std::chrono::nanoseconds(90s).count();
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(wd.Fired());
  now = w + std::chrono::nanoseconds(90s).count() + 1;
  // The loop allows up to 200 * 5 ms = 1 s of real time for the watchdog to notice.
  for (int i = 0; i < 200 && !wd.Fired(); i++) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(wd.Fired());
  auto r = (*c)->ReadSome(Context(), &ch, 1);
  ASSERT_FALSE(r);
  // The watchdog ends the connection as an abort from this side, so the read fails as closed and
  // not as a time-out or end of stream.
  EXPECT_TRUE(IsClosed(r.error()));
}

// A command waits for the rest of an answer that stopped half-way: one byte
// came after the write, so only the awaited stretch can tell the stall.
TEST(NetWatchdog, ClosesAnAnswerThatStopsHalfWayWhileAwaited) {
  // The single byte stands for the first half of an answer; the peer then stays silent but keeps
  // the connection open.
  LoopServer srv([](int fd, SSL*) {
    RecvSome(fd, nullptr);
    SendAll(fd, nullptr, "x");
    WaitPeerClose(fd);
  });
  auto c = Conn::Dial(Context(), "127.0.0.1", srv.Port());
  ASSERT_TRUE(c);
  auto sock = (*c)->Sock();
  std::atomic<int64_t> now{WallNanos()};
  StallWatchdog wd(sock, 90s, 2ms, [&] { return now.load(); });
  ASSERT_TRUE((*c)->Write(Context(), "a"));
  char ch;
  ASSERT_TRUE((*c)->ReadSome(Context(), &ch, 1));

  // Nothing awaited: the silence after the byte is the peer's right.
  now = WallNanos() + std::chrono::nanoseconds(3600s).count();
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(wd.Fired());
  // The byte was read after the write and no wait is marked, so the pending time is zero even an
  // hour later.
  EXPECT_EQ(sock->PendingFor(now), Duration::zero());

  // Awaited: 90 s from the wait's start is not enough, a bit more is.
  const int64_t before = WallNanos();
  // The fake clock still stands an hour ahead. It has to go back before the wait is marked, or the
  // watchdog would fire at once.
  now = before;
  sock->SetAwaiting(true);
  // SetAwaiting stamps real time somewhere between before and after. Counting 90 s from before can
  // thus never exceed the limit, and counting 90 s and 1 ns from after always does.
  const int64_t after = WallNanos();
  EXPECT_TRUE(sock->Awaiting());
  now = before + std::chrono::nanoseconds(90s).count();
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(wd.Fired());
  now = after + std::chrono::nanoseconds(90s).count() + 1;
  for (int i = 0; i < 200 && !wd.Fired(); i++) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(wd.Fired());
  // The 5 s limit keeps the test from hanging on this read if the watchdog did not end the
  // connection.
  auto [rctx, rcancel] = WithTimeout(Context(), 5s);
  auto r = (*c)->ReadSome(rctx, &ch, 1);
  rcancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsClosed(r.error())) << r.error().Message();
  // The end of the wait clears the measure.
  sock->SetAwaiting(false);
  EXPECT_FALSE(sock->Awaiting());
}

// The mail connections probe a silent peer: a dead one (a link gone
// silent, a NAT that forgot the connection) ends two minutes after the last
// traffic, also where nothing is written (an IMAP IDLE), and unacknowledged
// data ends it as soon.
TEST(NetSocket, KeepAliveEndsADeadPeerWithinTwoMinutes) {
  LoopServer srv([](int fd, SSL*) { WaitPeerClose(fd); });
  // The first row passes empty options, so its numbers pin the defaults. A value of -1 marks an
  // option that is not checked because keep-alive is off.
  struct Case {
    const char* name;
    ConnectOptions opts;
    int idle, intvl, cnt;
    unsigned user_ms;
  } cases[] = {
      {"defaults", {}, 30, 10, 9, 120000},
      {"off", {.keepalive = Duration::zero()}, -1, -1, -1, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = Socket::Connect(Context(), "127.0.0.1", srv.Port(), tc.opts);
    ASSERT_TRUE(s) << s.error().Message();
    auto get = [&](int level, int name) {
      // Starting from -1 keeps a failed getsockopt from looking like an option that is set to 0.
      int v = -1;
      socklen_t len = sizeof v;
      EXPECT_EQ(getsockopt((*s)->Fd(), level, name, &v, &len), 0);
      return v;
    };
    EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), tc.idle > 0 ? 1 : 0);
    if (tc.idle > 0) {
      EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), tc.idle);
      EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), tc.intvl);
      EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), tc.cnt);
      // With the defaults this is 30 + 10 * 9 = 120 s from the last traffic to giving up, just
      // within the two minutes.
      EXPECT_LE(tc.idle + tc.intvl * tc.cnt, 120);
    }
    // The user timeout is in milliseconds, so 120 s reads as 120000. With keep-alive off it stays
    // at 0, which leaves the system's own retransmission limit in force.
    EXPECT_EQ(static_cast<unsigned>(get(IPPROTO_TCP, TCP_USER_TIMEOUT)), tc.user_ms);
    (*s)->Close();
  }
}

}  // namespace
}  // namespace orvesta::net
