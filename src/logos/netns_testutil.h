// Helpers of the tests that run in a private network namespace: running a
// test again inside `unshare -rn`, giving the namespace's loopback its
// addresses, a test CA, an HTTPS server, listeners that record connections
// and a small DNS server. Nothing here can reach beyond the namespace: it
// has no interface but lo.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"

// POSIX leaves this declaration to the program. It stands outside the namespaces so that it names
// the C library's variable.
extern char** environ;

namespace orvesta::logos::netns {

inline constexpr const char* kInsideEnv = "ORVESTA_LOGOS_NETNS";
inline constexpr const char* kDoneEnv = "ORVESTA_LOGOS_NETNS_DONE";
inline constexpr const char* kProxy = "http://127.0.0.1:3128";

// Tells the two runs of a test apart: the outer one delegates, the inner one does the work. Just
// the exact value "1" counts, which is what Delegate sets.
inline bool Inside() {
  const char* v = std::getenv(kInsideEnv);
  return v != nullptr && std::string_view(v) == "1";
}

// Runs argv, waits, returns the exit status (-1 when it could not start).
inline int Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool quiet) {
  // These arrays only borrow the strings' storage, so argv and env must stay unchanged until the
  // spawn call returns. Both need a closing null pointer.
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Sends stdout and stderr to /dev/null in the child alone; the parent's descriptors are
  // untouched.
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid;
  // Searches PATH for the program and returns an error number directly instead of setting errno.
  int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  // A signal can interrupt the wait; without the retry the status would be read before the child
  // had ended.
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // Follows the shell's convention for a child killed by a signal: SIGKILL, number 9, gives 137,
  // so it cannot pass for success.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

inline std::vector<std::string> Environment() {
  std::vector<std::string> env;
  for (char** p = environ; *p != nullptr; ++p) env.emplace_back(*p);
  return env;
}

// Why namespaces cannot be used here, or empty when they can.
inline const std::string& Unavailable() {
  // The static initialiser runs the probe once per process, and later calls return the same
  // string. Running `true` needs both the user and the network namespace to be created, so exit
  // status 0 shows that Delegate can use them.
  static const std::string why = [] {
    int rc = Spawn({"unshare", "-rn", "true"}, Environment(), true);
    if (rc == 0) return std::string();
    return std::string("network namespaces are unavailable here (`unshare -rn true` exited ") +
           std::to_string(rc) + "); the tests in a private network namespace are skipped";
  }();
  return why;
}

// Exit status 0 alone is no proof, because a skipped test or a filter that matches nothing also
// exits with 0. The second field needs the mark written by MarkDone. The defaults describe a
// failure, so each early return in Delegate fails the outer test.
struct Delegated {
  int status = -1;
  bool ran = false;
};

// Runs the current test again in a private network namespace, with proxy
// variables pointing at a recording listener.
inline Delegated Delegate() {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  // Suite and test name joined by a dot form a filter that selects just this test in the child.
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  char exe[4096];
  // readlink adds no terminating NUL, hence the byte kept free for it.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  Delegated d;
  if (n <= 0) return d;
  exe[n] = '\0';
  // mkstemp replaces the X characters in place and creates an empty file. It stays empty unless
  // the inner test gets through, which is how a missing mark is noticed.
  char tmpl[] = "/tmp/orvesta-netns-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) return d;
  ::close(fd);
  std::vector<std::string> env;
  for (auto& e : Environment()) {
    std::string key = AsciiLower(e.substr(0, e.find('=')));
    // Drops proxy variables in either case, including no_proxy, which could exempt hosts and hide
    // a use of the proxy that the tests want to see.
    if (key.ends_with("_proxy")) continue;
    env.push_back(e);
  }
  env.push_back(std::string(kInsideEnv) + "=1");
  env.push_back(std::string(kDoneEnv) + "=" + tmpl);
  for (const char* k : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    env.push_back(std::string(k) + "=" + kProxy);
  }
  // The child is this same binary with a filter, started as root of a new user namespace so that
  // it may configure lo. Its output is left visible, so inner failures show in the outer log.
  d.status = Spawn({"unshare", "-rn", exe, "--gtest_filter=" + name, "--gtest_color=no"}, env, false);
  std::ifstream in(tmpl);
  std::string word;
  in >> word;
  // A missing mark leaves the word empty, and ran stays false.
  d.ran = word == "ok";
  ::unlink(tmpl);
  return d;
}

// Marks, in the namespace, that the test ran to its end without failure.
inline void MarkDone() {
  const char* f = std::getenv(kDoneEnv);
  if (f == nullptr) return;
  if (testing::Test::HasFailure() || testing::Test::IsSkipped()) return;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the process exits.
  std::ofstream(f) << "ok\n";
}

// First statement of a test that must run in the namespace.
#define ORVESTA_IN_NETNS()                                                              \
  do {                                                                                  \
    if (!::orvesta::logos::netns::Inside()) {                                           \
      if (!::orvesta::logos::netns::Unavailable().empty()) {                            \
        GTEST_SKIP() << ::orvesta::logos::netns::Unavailable();                         \
      }                                                                                 \
      auto d_ = ::orvesta::logos::netns::Delegate();                                    \
      ASSERT_EQ(d_.status, 0) << "the run in the private network namespace failed";    \
      ASSERT_TRUE(d_.ran) << "the test did not run to its end in the namespace";       \
      return;                                                                           \
    }                                                                                   \
  } while (0)

// ---- The namespace's loopback ----

inline bool LinkUp() {
  // The socket carries no traffic; interface ioctls merely need one to be called on.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // Reads the current flags first, so that the write below adds IFF_UP and keeps the others.
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

// Adds a host address to lo (an address already there is fine).
inline bool AddAddress(const std::string& text) {
  unsigned char buf[16];
  int family = AF_INET;
  int len = 4;
  if (::inet_pton(AF_INET, text.c_str(), buf) != 1) {
    if (::inet_pton(AF_INET6, text.c_str(), buf) != 1) return false;
    family = AF_INET6;
    len = 16;
  }
  // The kernel expects the header, the address message and the attributes back to back. 64 bytes
  // are enough: two IPv6 attributes take 20 bytes each.
  struct {
    nlmsghdr nh;
    ifaddrmsg ifa;
    char attrs[64];
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  req.nh.nlmsg_type = RTM_NEWADDR;
  // NLM_F_ACK asks for a reply on success too, without which the recv below would wait forever.
  // NLM_F_EXCL turns an address that exists already into EEXIST.
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
  req.ifa.ifa_family = static_cast<unsigned char>(family);
  // A host prefix, 4 * 8 = 32 or 16 * 8 = 128 bits, so the address brings no wider subnet with it.
  req.ifa.ifa_prefixlen = static_cast<unsigned char>(len * 8);
  // Asks the kernel to skip duplicate address detection, during which an IPv6 address is tentative
  // and cannot be bound.
  req.ifa.ifa_flags = family == AF_INET6 ? IFA_F_NODAD : 0;
  req.ifa.ifa_scope = RT_SCOPE_UNIVERSE;
  req.ifa.ifa_index = if_nametoindex("lo");
  // Appends the same address under both types, each at the aligned end of the message, and grows
  // the length to match. For IPv4 the length goes 24, 32, 40; for IPv6 24, 44, 64.
  for (unsigned short type : {IFA_LOCAL, IFA_ADDRESS}) {
    auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.nh.nlmsg_len));
    rta->rta_type = type;
    rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(rta), buf, len);
    req.nh.nlmsg_len = NLMSG_ALIGN(req.nh.nlmsg_len) + RTA_ALIGN(rta->rta_len);
  }
  int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (s < 0) return false;
  // A zero port id, left by the initialiser, addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool ok = ::sendto(s, &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0;
  char reply[512];
  ssize_t n = ok ? ::recv(s, reply, sizeof reply, 0) : -1;
  ::close(s);
  // The length is checked before the reply is read as a structure.
  if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) return false;
  auto* nh = reinterpret_cast<nlmsghdr*>(reply);
  if (nh->nlmsg_type != NLMSG_ERROR) return false;
  // An acknowledgement is an error message with code 0; real failures carry a negative errno.
  int err = reinterpret_cast<nlmsgerr*>(NLMSG_DATA(nh))->error;
  return err == 0 || err == -EEXIST;
}

// ---- Sockets ----

inline int Listen(const std::string& ip, uint16_t port, int type = SOCK_STREAM) {
  sockaddr_storage ss{};
  socklen_t sl;
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    sl = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    sl = sizeof *a;
  }
  // Close-on-exec keeps the socket out of programs started later.
  int fd = ::socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Keeps an IPv6 socket from also taking IPv4 traffic, so that each family has its own listener.
  if (ss.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // Datagram sockets have no listen step; bind alone makes them ready.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0 || (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline uint16_t PortOf(int fd) {
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// A thread serving one socket until stopped. Every subclass stops it in
// its own destructor, before its members go.
class Server {
 public:
  // The eventfd gives poll a second thing to wait on, so that Stop can wake a thread that is
  // blocked without a timeout.
  Server() : stop_(::eventfd(0, EFD_CLOEXEC)) {}
  virtual ~Server() { Stop(); }
  // Wakes the thread, joins it and only then closes the descriptors, because the loop still polls
  // them until it returns. A second call finds nothing to join and both descriptors at -1, so the
  // base destructor may repeat it. It must not be called from on_ready, where the thread would
  // join itself.
  void Stop() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (stop_ >= 0) ::close(stop_);
    stop_ = -1;
  }
  int Fd() const { return fd_; }

 protected:
  // Calls `on_ready` whenever the socket is readable, until stopped.
  void Start(int fd, std::function<void()> on_ready) {
    // Set before the thread starts, so the callbacks can read it without a lock.
    fd_ = fd;
    thread_ = std::thread([this, on_ready = std::move(on_ready)] {
      for (;;) {
        // Built anew on each pass, which also clears the old results.
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
        // Waits without a timeout; an interrupted call is simply repeated.
        if (::poll(p, 2, -1) < 0) continue;
        // Checked before the socket, so a stop wins over waiting connections.
        if (p[1].revents) return;
        // The callback has to accept or receive something; otherwise the socket stays readable and
        // the loop spins.
        if (p[0].revents) on_ready();
      }
    });
  }
  int fd_ = -1;
  int stop_;
  std::thread thread_;
};

// Accepts and counts connections, closing each at once.
class Recorder : public Server {
 public:
  // The callback uses count_, which no longer exists when the base destructor runs.
  ~Recorder() override { Stop(); }
  bool Open(const std::string& ip, uint16_t port) {
    int fd = Listen(ip, port);
    if (fd < 0) return false;
    Start(fd, [this] {
      // The client may have gone since poll returned, so a failed accept is not counted.
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        ++count_;
        ::close(c);
      }
    });
    return true;
  }
  // The kernel completes a connection before this thread accepts it, so a client's connect can
  // return while the count is still behind. A test expecting a connection has to wait for it.
  int Count() const { return count_; }

 private:
  std::atomic<int> count_{0};
};

// ---- TLS ----

struct KeyCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~KeyCert() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

// The context gives OpenSSL the issuer and the subject, from which values such as "hash" and
// "keyid" are computed.
inline void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext != nullptr) {
    // The certificate takes a copy, so the extension is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// A certificate for `sans` (empty: a CA), signed by `issuer` (none: itself).
inline void MakeCert(KeyCert& out, const std::string& cn, const std::string& sans, const KeyCert* issuer) {
  out.key = EVP_EC_gen("P-256");
  out.cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(out.cert, 2);
  // Derived from the names, so the CA and the server certificate get serials of their own without
  // a counter. The mask clears the top bit and keeps the number from being negative.
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), static_cast<long>(Fnv1a32(cn + sans) & 0x7fffffff));
  // Starts an hour in the past to tolerate small clock differences, and ends a day from now.
  X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), 86400);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Without an issuer the certificate names itself, and the last line signs it with its own key.
  X509* iss = issuer ? issuer->cert : out.cert;
  X509_set_issuer_name(out.cert, X509_get_subject_name(iss));
  // The subject key identifier comes first: a self-signed certificate's authority identifier is
  // read back from it. Both need the public key set above.
  AddExt(out.cert, iss, NID_subject_key_identifier, "hash");
  AddExt(out.cert, iss, NID_authority_key_identifier, "keyid");
  if (sans.empty()) {
    AddExt(out.cert, iss, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(out.cert, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(out.cert, iss, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(out.cert, iss, NID_key_usage, "critical,digitalSignature");
    AddExt(out.cert, iss, NID_ext_key_usage, "serverAuth");
    AddExt(out.cert, iss, NID_subject_alt_name, sans);
  }
  // Signing comes last because the signature covers everything set before; a later change would
  // invalidate it.
  X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256());
}

// Writes the certificate without its key, which is what a client needs to trust the CA.
inline bool WritePEM(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = PEM_write_X509(f, cert) == 1;
  std::fclose(f);
  return ok;
}

struct HTTPAnswer {
  int status = 404;
  std::string body;
  std::vector<std::string> headers;  // extra "Name: value" lines
};

struct HTTPSeen {
  std::string host;
  std::string path;
  std::string head;  // the request line and headers as received
};

// An HTTPS server answering one request per connection.
class HTTPSServer : public Server {
 public:
  using Handler = std::function<HTTPAnswer(const HTTPSeen&)>;

  // Sets up the certificate, the key and the handler before Start, since the server thread reads
  // them without a lock. Loading the key after the certificate also makes OpenSSL check that the
  // two match.
  bool Open(const std::string& ip, uint16_t port, const KeyCert& kc, Handler h) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate(ctx_, kc.cert) != 1 || SSL_CTX_use_PrivateKey(ctx_, kc.key) != 1) {
      return false;
    }
    int fd = Listen(ip, port);
    if (fd < 0) return false;
    handler_ = std::move(h);
    Start(fd, [this] { serveOne(); });
    return true;
  }
  ~HTTPSServer() override {
    // The thread uses ctx_ for each connection, so it has to be joined before the context is
    // freed.
    Stop();
    SSL_CTX_free(ctx_);
  }
  // Returns a copy made under the lock, so the caller can walk it while the server keeps adding.
  std::vector<HTTPSeen> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // Counts accepted TCP connections, also those whose TLS handshake fails; Seen lists just the
  // ones that got through it.
  int Connections() const { return connections_; }

 private:
  // Runs on the server thread, so connections are served one after another and a slow client
  // delays the next.
  void serveOne() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    ++connections_;
    // Limits each blocking read or write to 5 seconds, so a silent client cannot hold the thread,
    // and with it Stop, forever.
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char buf[4096];
      // Reads up to the blank line that ends the headers; a request body is not awaited. The size
      // limit stops a client that never sends that line.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      HTTPSeen seen;
      seen.head = head.substr(0, head.find("\r\n\r\n"));
      std::istringstream lines(seen.head);
      std::string line, method;
      std::getline(lines, line);
      std::istringstream(line) >> method >> seen.path;
      // getline splits at the line feed and leaves the carriage return, which TrimSpace removes
      // from the host value.
      while (std::getline(lines, line)) {
        if (HasPrefixFold(line, "host:")) {
          seen.host = std::string(TrimSpace(std::string_view(line).substr(5)));
          // Cuts a port, so "brand.test:8443" becomes "brand.test", but leaves a bare IPv6 literal
          // such as "[::1]" whole. With the trailing dots gone too, "mixed.test." finds the same
          // route as "mixed.test".
          if (auto colon = seen.host.rfind(':'); colon != std::string::npos && seen.host.back() != ']') {
            seen.host.resize(colon);
          }
          while (!seen.host.empty() && seen.host.back() == '.') seen.host.pop_back();
        }
      }
      HTTPAnswer a = handler_(seen);
      {
        // Recorded before the answer is written, so a client that has its response will find its
        // request in Seen. The lock is not held while the handler runs.
        std::lock_guard lk(mu_);
        seen_.push_back(seen);
      }
      // The length is taken from the body, so the client knows where it ends.
      std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Length: " +
                        std::to_string(a.body.size()) + "\r\nConnection: close\r\n";
      for (const auto& h : a.headers) out += h + "\r\n";
      out += "\r\n" + a.body;
      SSL_write(ssl, out.data(), static_cast<int>(out.size()));
      // Sends the TLS close notice, so the client sees an orderly end and not a cut connection.
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(c);
  }

  SSL_CTX* ctx_ = nullptr;
  Handler handler_;
  // Guards seen_ alone; the handler and the context do not change after Start.
  std::mutex mu_;
  std::vector<HTTPSeen> seen_;
  std::atomic<int> connections_{0};
};

// ---- DNS ----

// A UDP DNS server answering A, AAAA and TXT queries from a table; other
// names are NXDOMAIN. A name may give a different A answer per query (the
// last one repeats), as a rebinding server does.
class DNSServer : public Server {
 public:
  struct Entry {
    // The outer list is a sequence over time, the inner one the addresses given together in one
    // answer.
    std::vector<std::vector<std::string>> a;  // answer per A query
    std::vector<std::string> aaaa;
    std::vector<std::string> txt;
    int a_queries = 0;
  };

  ~DNSServer() override { Stop(); }

  bool Open(const std::string& ip) {
    // Port 0 takes a free port, which Servers reports.
    int fd = Listen(ip, 0, SOCK_DGRAM);
    if (fd < 0) return false;
    Start(fd, [this] { answerOne(); });
    return true;
  }
  // The address is fixed, so it fits a server opened on 127.0.0.1. Call it after Open, when there
  // is a socket to read the port from.
  std::string Servers() const { return "127.0.0.1:" + std::to_string(PortOf(fd_)); }

  // Each call appends one more answer to the sequence, while AAAA and TXT replace what was there.
  // Names have to be in lower case without a final dot, as that is how queries are looked up.
  void A(const std::string& name, std::vector<std::string> ips) {
    std::lock_guard lk(mu_);
    table_[name].a.push_back(std::move(ips));
  }
  void AAAA(const std::string& name, std::vector<std::string> ips) {
    std::lock_guard lk(mu_);
    table_[name].aaaa = std::move(ips);
  }
  void TXT(const std::string& name, std::vector<std::string> recs) {
    std::lock_guard lk(mu_);
    table_[name].txt = std::move(recs);
  }

 private:
  void answerOne() {
    unsigned char q[512];
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    // The shortest query is a 12-byte header, one byte for the root name and 4 for type and class;
    // shorter packets are dropped.
    if (n < 17) return;
    // The question: labels, type, class.
    size_t p = 12;
    std::string name;
    // Each label is a length byte and its text, and a zero byte ends the name. For brand.test p
    // goes 12, 18, 23, giving "brand.test" and a question that ends at byte 28.
    while (p < static_cast<size_t>(n) && q[p] != 0) {
      size_t l = q[p];
      // A length that points past the packet drops the query before anything beyond it is read.
      if (p + 1 + l >= static_cast<size_t>(n)) return;
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<char*>(q) + p + 1, l);
      p += 1 + l;
    }
    if (p + 5 > static_cast<size_t>(n)) return;
    size_t qend = p + 5;
    int qtype = (q[p + 1] << 8) | q[p + 2];
    // DNS names ignore case, and some resolvers mix it in their queries.
    name = AsciiLower(name);

    std::vector<std::pair<int, std::string>> answers;  // type, rdata
    // Separates a name that exists without records of the asked type, which gets an empty success,
    // from one that is not in the table and gets NXDOMAIN.
    bool known = false;
    {
      std::lock_guard lk(mu_);
      auto it = table_.find(name);
      if (it != table_.end()) {
        known = true;
        Entry& e = it->second;
        if (qtype == 1 && !e.a.empty()) {
          // With two sets, query 0 gets the first, query 1 the second, and later ones stay at
          // index 1. The emptiness check above keeps size() - 1 from wrapping.
          const auto& set = e.a[std::min<size_t>(e.a_queries, e.a.size() - 1)];
          ++e.a_queries;
          for (const auto& ip : set) {
            unsigned char b[4];
            ::inet_pton(AF_INET, ip.c_str(), b);
            answers.emplace_back(1, std::string(reinterpret_cast<char*>(b), 4));
          }
        } else if (qtype == 28) {
          for (const auto& ip : e.aaaa) {
            unsigned char b[16];
            ::inet_pton(AF_INET6, ip.c_str(), b);
            answers.emplace_back(28, std::string(reinterpret_cast<char*>(b), 16));
          }
        } else if (qtype == 16) {
          for (const auto& t : e.txt) {
            std::string rd;
            // TXT data consists of strings of at most 255 bytes, each after its length byte: 300
            // bytes become pieces of 255 and 45.
            for (size_t i = 0; i < t.size(); i += 255) {
              std::string chunk = t.substr(i, 255);
              rd += static_cast<char>(chunk.size());
              rd += chunk;
            }
            answers.emplace_back(16, rd);
          }
        }
      }
    }
    // Starts from the query's own header and question, so the ID and name match what the client
    // sent. Anything after the question is cut off.
    std::string r(reinterpret_cast<char*>(q), qend);
    r[2] = static_cast<char>(0x81);  // QR, RD
    r[3] = static_cast<char>(0x80 | (known ? 0 : 3));  // RA, NXDOMAIN for unknown names
    // The answer count is a 16-bit field; only its low byte is filled, which allows for up to 255
    // records.
    r[6] = 0;
    r[7] = static_cast<char>(answers.size());
    // The authority and additional counts must be zero, because those sections were not copied.
    r[8] = r[9] = r[10] = r[11] = 0;
    for (const auto& [type, rd] : answers) {
      // A compression pointer to offset 12, where the question's name starts, instead of the name
      // again.
      r += "\xC0\x0C";
      r += static_cast<char>(type >> 8);
      r += static_cast<char>(type & 0xFF);
      // The explicit length keeps the NUL bytes. A TTL of 0 tells the client not to cache, so that
      // the next lookup gets the next answer.
      r += std::string("\x00\x01\x00\x00\x00\x00", 6);  // class IN, TTL 0
      r += static_cast<char>(rd.size() >> 8);
      r += static_cast<char>(rd.size() & 0xFF);
      r += rd;
    }
    ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
  }

  // Tests fill the table after Open, while the server thread may already be reading it, so both
  // sides take this lock.
  std::mutex mu_;
  std::map<std::string, Entry> table_;
};

}  // namespace orvesta::logos::netns
