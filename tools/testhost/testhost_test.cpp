// orvesta-testhost end to end: the program on an empty configuration
// directory, against the Dovecot and SMTP test servers, spoken to over
// loopback HTTP as the interface would.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "fixtures/mail_servers.h"
#include "model/json.h"
#include "testutil/build_paths.h"
#include "services/methods.h"
#include "testutil/files.h"

// These tests run the built program as a child process and talk to it only through sockets and
// pipes. TestHost starts it, takes the port and token from its first output line, sends requests,
// and collects pushed events on a reader thread, so a test makes a call and then waits for the
// matching event. HoldingProxy stands between the program and the IMAP server, so a search can be
// frozen mid-command and the server later cut off. Order matters: the proxy must listen before its
// port goes into the account, and the event stream must open before the account is saved.
extern char** environ;

namespace orvesta {
namespace {

using model::Json;
using namespace std::chrono_literals;
namespace fx = orvesta::fixtures;

// The status stays 0 when the connection failed or no complete header block arrived, so a failed
// exchange also fails any check for a real status code. Headers keep their arrival order and
// duplicates.
struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Names match without regard to case, and the first match wins. An absent header and an empty
  // value both give an empty string, which is how the tests check that a header was not sent.
  std::string get(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (ToLower(k) == ToLower(name)) return v;
    }
    return {};
  }
};

// Returns a connected descriptor that the caller must close, or -1 when nothing accepts on the
// port.
int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on a connection of its own, read to its end.
Response request(int port, const std::string& raw) {
  Response r;
  int fd = dial(port);
  if (fd < 0) return r;
  (void)!::write(fd, raw.data(), raw.size());
  std::string all;
  char buf[65536];
  // The response ends where the server closes the connection, not at Content-Length. Callers
  // therefore send "Connection: close"; on a connection kept open this loop would go on waiting.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string head = all.substr(0, end);
  r.body = all.substr(end + 4);
  size_t sp = head.find(' ');
  // In "HTTP/1.1 200 OK" the first space is at index 8, so atoi starts at index 9 and stops at the
  // space after 200.
  r.status = std::atoi(head.c_str() + sp + 1);
  size_t pos = head.find("\r\n");
  // Here pos is the line break before a header line. With a 15-character status line and then "A:
  // b", pos is 15, next is 21 and the line is 21 - 15 - 2 = 4 characters long. The last header has
  // no break after it, because head was cut at the blank line, so npos takes the rest.
  while (pos != std::string::npos) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    size_t colon = line.find(':');
    // Splitting at the first colon leaves later ones in the value, as in a policy containing
    // "img-src data:".
    if (colon != std::string::npos) {
      r.headers.emplace_back(line.substr(0, colon), std::string(TrimSpace(line.substr(colon + 1))));
    }
    pos = next;
  }
  return r;
}

// Owns the child process, the write end of its standard input and, once startEvents has run, the
// reader thread. The child lives as long as this object.
class TestHost {
 public:
  TestHost(const std::string& config, const std::string& dist) {
    // The parent writes to in[1] and reads from out[0]. O_CLOEXEC keeps the original descriptors
    // out of the running child, while the copies made by dup2 stay open. If the child inherited
    // in[1], it would hold its own input open and never see it end.
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    std::vector<std::string> argv{buildpaths::kTestHostProgram, "--config", config, "--serve", dist};
    // These pointers refer to the strings in argv, so argv must stay unchanged until the spawn.
    // The list must end with a null pointer.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // Held open for the life of the object, because the end of this input is what the destructor
    // uses to stop the program.
    stdin_ = in[1];
    // The constructor blocks here until the program has printed its start line, so the port is
    // known before any request. Reading also ends if the child exits early, which works only
    // because the parent has closed its own copy of out[1].
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    auto j = model::ParseJSON(line);
    EXPECT_TRUE(j) << "start line: " << line;
    // Without a valid start line the port stays 0, which the tests check before going on.
    if (j) {
      port = (*j)["port"].get<int>();
      token = (*j)["token"].get<std::string>();
      url = (*j)["url"].get<std::string>();
    }
  }
  ~TestHost() {
    // The reader thread uses this object's members, and destroying a std::thread that is still
    // joinable ends the whole test program, so it is joined first.
    stopEvents();
    // Must come before waitpid, which would otherwise wait for a child that has not been told to
    // stop.
    if (stdin_ >= 0) ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // A clean stop; a sanitizer's report in the program ends it otherwise.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "orvesta-testhost ended with status " << status;
  }

  // The address form matters: the first test expects 421 for "localhost" with the same port.
  std::string hostHeader() const { return "127.0.0.1:" + std::to_string(port); }

  // The extra text is pasted in as it is, so each header line in it must end with "\r\n". With
  // withToken false, a test can leave the token out or put its own into extra.
  Response post(const std::string& path, const std::string& body, const std::string& extra = "",
                bool withToken = true) {
    std::string raw = "POST " + path + " HTTP/1.1\r\nHost: " + hostHeader() +
                      "\r\nContent-Type: application/json\r\nConnection: close\r\n";
    if (withToken) raw += "X-Orvesta-Token: " + token + "\r\n";
    raw += extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return request(port, raw);
  }
  // Authenticates with the cookie, as a page load would, where post uses the token header. The
  // rule for extra is the same as in post.
  Response get(const std::string& target, const std::string& method = "GET", const std::string& extra = "") {
    return request(port, method + " " + target + " HTTP/1.1\r\nHost: " + hostHeader() +
                             "\r\nCookie: orvesta_token=" + token + "\r\nConnection: close\r\n" + extra + "\r\n");
  }
  // Takes the arguments as a JSON array in positional order and returns the whole answer, so the
  // caller looks for "result" or "error" itself. A failed call still comes with status 200. The
  // callId is sent only when given, and is what a later cancel request names. An unparsable answer
  // gives a null Json.
  Json call(const std::string& service, const std::string& method, Json args, const std::string& callId = "") {
    Json body{{"id", services::MethodID(service, method)}, {"args", std::move(args)}};
    if (!callId.empty()) body["callId"] = callId;
    Response r = post("/_bridge/call", model::Dump(body));
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = model::ParseJSON(r.body);
    return j ? *j : Json();
  }

  // The event stream, read on a thread of its own.
  void startEvents() {
    // This request has no "Connection: close", since the stream is meant to stay open until
    // stopEvents.
    evFd_ = dial(port);
    std::string raw = "GET /_bridge/events HTTP/1.1\r\nHost: " + hostHeader() + "\r\nCookie: orvesta_token=" + token +
                      "\r\n\r\n";
    (void)!::write(evFd_, raw.data(), raw.size());
    reader_ = std::thread([this] {
      // Bytes carry over between reads, because one read may bring part of an event or several at
      // once. Only the reader thread touches this buffer, so it needs no lock.
      std::string buf;
      char chunk[65536];
      for (;;) {
        ssize_t n = ::read(evFd_, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        size_t p;
        // An event runs from "data: " to a blank line. For data: {"a":1} p is 0, e is 13, and the
        // JSON is the 13 - 0 - 6 = 7 characters after the prefix. Erasing from the start of the
        // buffer also drops the HTTP headers ahead of the first event.
        while ((p = buf.find("data: ")) != std::string::npos) {
          size_t e = buf.find("\n\n", p);
          // The event is not complete yet, so it stays in the buffer for the next read.
          if (e == std::string::npos) break;
          auto j = model::ParseJSON(buf.substr(p + 6, e - p - 6));
          buf.erase(0, e + 2);
          std::lock_guard lk(mu_);
          if (j) events_.push_back(*j);
          cv_.notify_all();
        }
      }
    });
  }
  // The shutdown wakes the reader from its blocking read. The descriptor is closed only after the
  // join, so its number cannot be reused while the thread still reads from it. Setting it to -1
  // makes a second call harmless.
  void stopEvents() {
    if (evFd_ >= 0) {
      ::shutdown(evFd_, SHUT_RDWR);
      reader_.join();
      ::close(evFd_);
      evFd_ = -1;
    }
  }
  // Searches every event received so far, so one that arrived before the call counts too, and
  // match must be specific enough to tell old from new. It runs with mu_ held and must not call
  // events() or waitEvent, which lock the same mutex.
  bool waitEvent(const std::string& name, const std::function<bool(const Json&)>& match, Duration limit = 60s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (const auto& e : events_) {
        if (e["name"] == name && match(e["data"])) return true;
      }
      return false;
    });
  }
  // Returns a copy, so the caller can loop over it while the reader keeps appending.
  std::vector<Json> events() {
    std::lock_guard lk(mu_);
    return events_;
  }

  int port = 0;
  std::string token, url;

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  // -1 means that no reader thread is running.
  int evFd_ = -1;
  std::thread reader_;
  // Guards events_, which the reader fills and the test thread searches.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> events_;
};

// A TCP proxy to the IMAP server that can stop a connection's answers: once
// a connection's commands carry the armed marker, nothing more the server
// says on it reaches the client until Release. A command held this way is
// in flight for as long as the test needs.
class HoldingProxy {
 public:
  HoldingProxy(std::string host, int port) : host_(std::move(host)), port_(port) {
    // The address is bound with port 0, so the kernel picks a free port, and getsockname reads it
    // back into listenPort.
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 16), 0);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    listenPort = ntohs(a.sin_port);
    // Started last, once the socket is listening and listenPort is set.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~HoldingProxy() {
    Release();
    // The loops look at this flag at least every 50 ms. The acceptor is joined before the pumps
    // because it is the thread that appends to pumps_; joining them first could miss one or race
    // with the append.
    stop_ = true;
    acceptor_.join();
    for (auto& t : pumps_) t.join();
    ::close(listen_);
  }

  // Takes effect at a pump's next read from its client. Neither held_ nor released_ is ever reset,
  // so one proxy serves for one hold.
  void Arm(std::string marker) {
    std::lock_guard lk(mu_);
    marker_ = std::move(marker);
  }
  // Whether a connection sent the marker (and is held) within the limit.
  bool WaitHeld(Duration limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return held_; });
  }
  void Release() {
    // No notification is needed: a holding pump checks released_ on each round, at most about 50
    // ms apart. Clearing the marker keeps other connections from starting a hold.
    std::lock_guard lk(mu_);
    marker_.clear();
    released_ = true;
  }
  // The server goes away: open connections close, new ones are dropped.
  void Down() { down_ = true; }

  int listenPort = 0;

 private:
  void acceptLoop() {
    while (!stop_) {
      // Waiting in poll with a timeout, rather than in accept, lets the loop notice stop_ when no
      // client comes.
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Accepting and then closing lets the client see a dropped connection instead of waiting in
      // the listen queue.
      if (down_) {
        ::close(c);
        continue;
      }
      // Each client connection gets its own server connection, so holding one leaves the others
      // running.
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        ::close(c);
        continue;
      }
      // The pump takes over both descriptors and closes them when it ends.
      pumps_.emplace_back([this, c, s] { pump(c, s); });
    }
  }

  void pump(int client, int server) {
    bool holding = false;
    std::string tail;  // the end of what the client sent, for a marker split across reads
    char buf[65536];
    while (!stop_ && !down_) {
      // Once released, the next poll includes the server again, and answers that waited in the
      // socket buffer go through.
      if (holding) {
        std::lock_guard lk(mu_);
        if (released_) holding = false;
      }
      // While holding, the server side asks for no events, so its answers stay unread in the
      // kernel. The client side is still served, so further commands and a closed connection get
      // through.
      pollfd p[2] = {{client, POLLIN, 0}, {server, static_cast<short>(holding ? 0 : POLLIN), 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      if (p[0].revents) {
        ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) break;
        (void)!::write(server, buf, static_cast<size_t>(n));
        tail.append(buf, static_cast<size_t>(n));
        std::lock_guard lk(mu_);
        // The bytes were already forwarded above, so the server really has the command and only
        // its answer is held back.
        if (!marker_.empty() && tail.find(marker_) != std::string::npos) {
          holding = true;
          held_ = true;
          cv_.notify_all();
        }
        // Trimmed after the search, so a marker split over two reads is still found: with 10 of
        // its 16 bytes in one read, the next read completes it in tail. Markers must be short
        // compared with 256 bytes.
        if (tail.size() > 256) tail.erase(0, tail.size() - 256);
      }
      if (p[1].revents) {
        ssize_t n = ::read(server, buf, sizeof buf);
        if (n <= 0) break;
        (void)!::write(client, buf, static_cast<size_t>(n));
      }
    }
    ::close(client);
    ::close(server);
  }

  std::string host_;
  int port_;
  int listen_ = -1;
  // Atomic because the threads read these two flags without taking mu_.
  std::atomic<bool> stop_{false};
  std::atomic<bool> down_{false};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // the acceptor's own until the destructor joins them
  // Guards marker_, held_ and released_, which the test thread and the pumps share.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string marker_;
  bool held_ = false;
  bool released_ = false;
};

// Tests declare this before TestHost, so that the directories outlast the process using them.
struct Dirs {
  testutil::TempDir config{"orvesta-testhost-config"};
  testutil::TempDir dist{"orvesta-testhost-dist"};
  Dirs() {
    std::ofstream(dist.file("index.html")) << "<!doctype html><title>Orvesta</title>";
    std::ofstream(config.file("outside.txt")) << "secret";
  }
};

TEST(TestHost, RefusesBeforeRunningAnything) {
  Dirs s;
  TestHost h(s.config.path(), s.dist.path());
  ASSERT_GT(h.port, 0);
  // A well-formed call with one argument, an empty list. The header cases reuse it, so a refusal
  // can come only from the header that was changed.
  const std::string save = model::Dump(
      Json{{"id", services::MethodID("AccountService", "Reorder")}, {"args", Json::array({Json::array()})}});
  struct Case {
    std::string what;
    Response r;
    int status;
  } cases[] = {
      {"no token", h.post("/_bridge/call", save, "", false), 401},
      {"wrong token", h.post("/_bridge/call", save, "X-Orvesta-Token: " + std::string(h.token.size(), 'x') + "\r\n",
                             false),
       401},
      {"localhost", request(h.port, "POST /_bridge/call HTTP/1.1\r\nHost: localhost:" + std::to_string(h.port) +
                                        "\r\nX-Orvesta-Token: " + h.token +
                                        "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                                        "Connection: close\r\n\r\n{}"),
       421},
      {"foreign origin", h.post("/_bridge/call", save, "Origin: http://127.0.0.1:1\r\n"), 403},
      {"cross site", h.post("/_bridge/call", save, "Sec-Fetch-Site: cross-site\r\n"), 403},
      {"GET call", h.get("/_bridge/call"), 405},
      {"text body", request(h.port, "POST /_bridge/call HTTP/1.1\r\nHost: " + h.hostHeader() +
                                        "\r\nX-Orvesta-Token: " + h.token +
                                        "\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"),
       415},
      {"too large", request(h.port, "POST /_bridge/call HTTP/1.1\r\nHost: " + h.hostHeader() + "\r\nX-Orvesta-Token: " +
                                        h.token + "\r\nContent-Type: application/json\r\nContent-Length: 999999999\r\n"
                                        "Connection: close\r\n\r\n"),
       413},
      {"no cookie", request(h.port, "GET /_bridge/events HTTP/1.1\r\nHost: " + h.hostHeader() +
                                        "\r\nConnection: close\r\n\r\n"),
       401},
      {"page without cookie", request(h.port, "GET / HTTP/1.1\r\nHost: " + h.hostHeader() +
                                                  "\r\nConnection: close\r\n\r\n"),
       401},
      {"part without cookie", request(h.port, "GET /api/mail/part?account=a&folder=1&uid=1&part=1 HTTP/1.1\r\nHost: " +
                                                  h.hostHeader() + "\r\nConnection: close\r\n\r\n"),
       401},
      {"dot dot", h.get("/../outside.txt"), 404},
  };
  // The requests have already run while the array was built; this loop only checks them. Besides
  // the status, a refusal must carry no cross-origin permission and must not repeat the token in
  // its body.
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.status, c.status) << c.what << ": " << c.r.body;
    EXPECT_TRUE(c.r.get("Access-Control-Allow-Origin").empty()) << c.what;
    EXPECT_EQ(c.r.body.find(h.token), std::string::npos) << c.what;
  }

  // Bad calls answer with a clear error.
  for (const std::string& body :
       {std::string("not json"), std::string(R"({"id":1,"args":[]})"),
        model::Dump(Json{{"id", services::MethodID("AccountService", "Get")}, {"args", Json::array({1, 2})}})}) {
    // Three faults are tried: a body that is not JSON, an id the test expects no method to have,
    // and a real method given unsuitable arguments. All are reported inside a 200 answer, since
    // the HTTP exchange itself worked.
    Response r = h.post("/_bridge/call", body);
    EXPECT_EQ(r.status, 200);
    auto j = model::ParseJSON(r.body);
    ASSERT_TRUE(j) << r.body;
    EXPECT_EQ((*j)["error"]["code"], "invalidInput") << body;
  }

  // The entry URL sets the cookie and the page's policy.
  Response page = request(h.port, "GET /?token=" + h.token + " HTTP/1.1\r\nHost: " + h.hostHeader() +
                                      "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.get("Set-Cookie"), "orvesta_token=" + h.token + "; HttpOnly; SameSite=Strict; Path=/");
  // Only the start of the hash source is compared, because the digest after it depends on the
  // script's content.
  EXPECT_NE(page.get("Content-Security-Policy").find("script-src 'self' 'sha256-"), std::string::npos);
  Response wrong = request(h.port, "GET /?token=nope HTTP/1.1\r\nHost: " + h.hostHeader() +
                                       "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(wrong.status, 401);
  // A wrong token must not leave a cookie behind.
  EXPECT_TRUE(wrong.get("Set-Cookie").empty());
}

// One long scenario in which each step uses what the earlier ones left: account, folder, message,
// then actions. Cutting off the server comes last because the proxy cannot be brought up again.
TEST(TestHost, AccountMessagesPartsAndActions) {
  Dirs s;
  fx::Login login = fx::NewUser("testhost");
  // The five seeded messages and the one appended below make the six that the list must show.
  fx::Mailctl({"seed", login.user, "-n", "5"});
  testutil::TempDir tmp{"orvesta-testhost-eml"};
  {
    // Binary mode keeps the bytes exactly as written, and the enclosing block closes the file
    // before it is appended to the mailbox. The message holds a text part with the windows-1252
    // byte E9 and a PDF whose two headers give different names; the checks below expect the one
    // from Content-Disposition.
    std::ofstream f(tmp.file("a.eml"), std::ios::binary);
    f << "From: Ann <ann@example.test>\r\nTo: " << login.user << "@example.test\r\nSubject: with parts\r\n"
      << "Message-ID: <parts-1@example.test>\r\nMIME-Version: 1.0\r\n"
      << "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
      << "Content-Type: text/plain; charset=windows-1252\r\n\r\ncaf\xe9\r\n--b\r\n"
      << "Content-Type: application/pdf; name=\"r\xc3\xa9sum\xc3\xa9.pdf\"\r\n"
      << "Content-Disposition: attachment; filename=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      << Base64Encode("%PDF-1.4 test") << "\r\n--b--\r\n";
  }
  fx::Mailctl({"append", login.user, "INBOX", tmp.file("a.eml")});

  // IMAP through a proxy that can hold a command in flight.
  HoldingProxy proxy(fx::Dovecot().Get("IMAP_HOST"), fx::Dovecot().Port("IMAP_PORT"));
  // Declared after the proxy and so destroyed first: the program stops while the proxy object
  // still exists.
  TestHost h(s.config.path(), s.dist.path());
  ASSERT_GT(h.port, 0);
  // Opened before the account is saved, so that its first status events are not missed.
  h.startEvents();

  Json input{{"id", ""},
             {"name", "Test"},
             {"email", login.user + "@example.test"},
             {"enabled", true},
             {"auth", "password"},
             {"imap",
              {{"host", "127.0.0.1"},
               {"port", proxy.listenPort},
               {"security", "none"},
               {"username", login.user}}},
             {"smtp",
              {{"host", fx::Smtp().Get("SMTP_HOST")},
               {"port", fx::Smtp().Port("SMTP_PORT")},
               {"security", "none"},
               {"username", login.user}}},
             {"imapPassword", login.password}};
  Json saved = h.call("AccountService", "Save", Json::array({input}));
  ASSERT_TRUE(saved.contains("result")) << saved.dump();
  const std::string id = saved["result"]["id"];
  ASSERT_TRUE(h.waitEvent("mail:account-status", [&](const Json& d) {
    return d["accountId"] == id && d["state"] == "online";
  })) << "the saved account comes online on the stream";
  // Waits until inbox messages have been reported before the list is read.
  ASSERT_TRUE(h.waitEvent("mail:messages-upserted", [&](const Json& d) {
    return d["accountId"] == id && d["role"] == "inbox";
  }));

  Json folders = h.call("MailService", "Folders", Json::array({id}))["result"];
  // Stays 0 when no folder has the inbox role, which the assertion below catches.
  int64_t inbox = 0;
  for (const auto& f : folders) {
    if (f["role"] == "inbox") inbox = f["id"];
  }
  ASSERT_GT(inbox, 0);
  Json page = h.call("MailService", "List", Json::array({{{"accountId", id}, {"folderId", inbox}, {"limit", 100}}}));
  ASSERT_EQ(page["result"]["items"].size(), 6u) << page.dump();

  Json msg;
  // Found by subject, so the test does not depend on the order of the list.
  for (const auto& m : page["result"]["items"]) {
    if (m["subject"] == "with parts") msg = m;
  }
  ASSERT_FALSE(msg.is_null());
  // Account, folder and uid together name the message for both Open and MarkRead.
  Json ref{{"accountId", id}, {"folderId", inbox}, {"uid", msg["uid"]}};
  Json detail = h.call("MailService", "Open", Json::array({ref, false}))["result"];
  ASSERT_EQ(detail["attachments"].size(), 1u) << detail.dump();
  const std::string partURL = detail["attachments"][0]["url"];
  ASSERT_TRUE(partURL.starts_with("/api/mail/part?")) << partURL;

  Response part = h.get(partURL);
  ASSERT_EQ(part.status, 200) << part.body;
  EXPECT_EQ(part.body, "%PDF-1.4 test");
  std::vector<std::string> names;
  for (const auto& [k, v] : part.headers) names.push_back(k);
  const std::vector<std::string> six = {"Content-Type", "Content-Disposition", "Content-Length",
                                        "X-Content-Type-Options", "Cache-Control", "Content-Security-Policy"};
  for (const auto& n : six) EXPECT_FALSE(part.get(n).empty()) << n;
  EXPECT_EQ(part.get("Content-Type"), "application/pdf");
  EXPECT_EQ(part.get("Content-Disposition"), "inline; filename=report.pdf");
  EXPECT_EQ(part.get("Content-Security-Policy"), "default-src 'none'; img-src data:; style-src 'unsafe-inline'; sandbox");
  EXPECT_EQ(part.get("Cache-Control"), "no-store");
  Response head = h.get(partURL, "HEAD");
  EXPECT_EQ(head.status, 200);
  // This is the decoded size: "%PDF-1.4 test" is 13 bytes, while its base64 form is 20 characters.
  // HEAD must report it without sending a body.
  EXPECT_EQ(head.get("Content-Length"), "13");
  EXPECT_TRUE(head.body.empty());
  Response download = h.get(partURL + "&download=1");
  EXPECT_EQ(download.get("Content-Disposition"), "attachment; filename=report.pdf");

  // The text part, declared windows-1252, is served as UTF-8.
  const std::string q = "account=" + id + "&folder=" + std::to_string(inbox) +
                        "&uid=" + std::to_string(msg["uid"].get<uint32_t>());
  Response text = h.get("/api/mail/part?" + q + "&part=1");
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.get("Content-Type"), "text/plain; charset=utf-8");
  // The single byte E9 becomes the two bytes C3 A9, so "café" takes 5 bytes instead of 4.
  EXPECT_EQ(text.body.substr(0, 5), "caf\xc3\xa9");

  struct Row {
    std::string target;
    int status;
    std::string body;
  } rows[] = {
      {"/api/mail/part?" + q, 400, "bad request\n"},
      {"/api/mail/part?account=" + id + "&folder=x&uid=1&part=1", 400, "bad request\n"},
      {"/api/mail/part?" + q + "&part=9", 404, "Not Found\n"},
      {"/api/mail/other", 404, "404 page not found\n"},
      {"/api/mail/part?account=someone-else&folder=" + std::to_string(inbox) + "&uid=1&part=1", 404, "Not Found\n"},
  };
  for (const auto& r : rows) {
    Response got = h.get(r.target);
    EXPECT_EQ(got.status, r.status) << r.target;
    EXPECT_EQ(got.body, r.body) << r.target;
  }
  // The cookie and the part are valid here, so the method alone causes the refusal.
  EXPECT_EQ(request(h.port, "POST /api/mail/part?" + q + "&part=2 HTTP/1.1\r\nHost: " + h.hostHeader() +
                                "\r\nCookie: orvesta_token=" + h.token + "\r\nConnection: close\r\n\r\n")
                .status,
            405);

  // An action: the flags change goes out on the stream.
  Json marked = h.call("MailService", "MarkRead", Json::array({Json::array({ref}), true}));
  EXPECT_TRUE(marked.contains("result")) << marked.dump();
  // One event can list several changed messages, so its changes are searched for this uid.
  EXPECT_TRUE(h.waitEvent("mail:flags-changed", [&](const Json& d) {
    for (const auto& c : d["changes"]) {
      if (c["uid"] == msg["uid"] && c["seen"] == true) return true;
    }
    return false;
  }));

  // A send reaches the SMTP server, its phases on the stream.
  Json req{{"requestId", "req-testhost-1"},
           {"accountId", id},
           {"mode", "new"},
           {"from", {{"name", "Test"}, {"address", login.user + "@example.test"}}},
           {"to", Json::array({{{"name", ""}, {"address", login.user + "@example.test"}}})},
           {"subject", "through the test host"},
           {"text", "hello"}};
  Json handle = h.call("ComposeService", "Send", Json::array({req}));
  ASSERT_TRUE(handle.contains("result")) << handle.dump();
  // The answer to Send is only a handle; the outcome arrives as events tagged with the requestId
  // chosen above.
  EXPECT_TRUE(h.waitEvent("mail:send-progress", [&](const Json& d) {
    return d["requestId"] == "req-testhost-1" && d["phase"] == "done";
  }));
  std::vector<std::string> phases;
  // Events are stored in arrival order, so once "done" has been seen the earlier phases are in the
  // history too.
  for (const auto& e : h.events()) {
    if (e["name"] == "mail:send-progress" && e["data"]["requestId"] == "req-testhost-1") phases.push_back(e["data"]["phase"]);
  }
  EXPECT_EQ(phases.front(), "queued");
  EXPECT_NE(std::find(phases.begin(), phases.end(), "sending"), phases.end());

  // A call cancelled while it runs answers "cancelled": the search's
  // command is held at the proxy, so the cancel reaches it in flight.
  proxy.Arm("zzz-no-such-text");
  // Runs on another thread because call blocks until it is answered, and this thread must be free
  // to cancel it. Each request has its own connection, so the two do not wait for each other.
  auto searching = std::async(std::launch::async, [&] {
    return h.call("MailService", "Search",
                  Json::array({{{"accountId", id}, {"text", "zzz-no-such-text"}, {"allFolders", true}}}), "search-1");
  });
  // Without this wait the cancel could arrive before the search had sent its command.
  ASSERT_TRUE(proxy.WaitHeld(60s)) << "the search never reached the server";
  EXPECT_EQ(h.post("/_bridge/cancel", R"({"callId":"search-1"})").status, 200);
  // Recorded before Release, so an answer that came only because the server's reply was let
  // through does not count.
  const bool answered = searching.wait_for(60s) == std::future_status::ready;
  proxy.Release();
  EXPECT_TRUE(answered) << "the cancel did not end the search while its command was in flight";
  Json searched = searching.get();
  EXPECT_EQ(searched["error"]["code"], "cancelled") << searched.dump();
  EXPECT_EQ(searched["message"], "cancelled");

  // With the server gone, a part never fetched cannot be served.
  proxy.Down();
  // Any message other than the opened one will do, since the test has not asked for its parts. The
  // loop keeps the last one.
  uint32_t unfetched = 0;
  for (const auto& m : page["result"]["items"]) {
    if (m["subject"] != "with parts") unfetched = m["uid"];
  }
  Response offline = h.get("/api/mail/part?account=" + id + "&folder=" + std::to_string(inbox) +
                           "&uid=" + std::to_string(unfetched) + "&part=1");
  // The message is known but its content cannot be fetched, so the answer is 502 and not the 404
  // given for a missing part.
  EXPECT_EQ(offline.status, 502) << offline.body;
  EXPECT_EQ(offline.body, "Bad Gateway\n");
}

}  // namespace
}  // namespace orvesta
