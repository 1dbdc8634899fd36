// Scripted mail servers on loopback for the tests of every protocol
// component, for replies that a real server cannot be made to give: a
// server that runs a script per accepted connection (each on a thread of
// its own), a line-oriented peer for the script, an SMTP-style server that
// plays expected lines and replies, and an IMAP server that answers each
// tagged command with the text of a reply function. Header only; plain
// sockets, no dependency on the code under test.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvesta::testutil {

// One accepted connection, seen from the server's side.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}

  // One line with its line end; empty at the end of the stream.
  std::string ReadRawLine() {
    for (;;) {
      size_t lf = buf_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buf_.substr(0, lf + 1);
        buf_.erase(0, lf + 1);
        eof_ = false;
        return line;
      }
      if (!Fill()) {
        eof_ = true;
        return {};
      }
    }
  }
  // One line without its line end; empty at the end of the stream (then
  // AtEnd() is true).
  std::string ReadLine() {
    std::string line = ReadRawLine();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }
  bool AtEnd() const { return eof_; }
  // Exactly n bytes, or fewer when the stream ends first.
  std::string ReadExact(size_t n) {
    while (buf_.size() < n) {
      if (!Fill()) break;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }
  // Whatever arrives in one read (at most n bytes); empty at the end.
  std::string ReadSome(size_t n) {
    if (buf_.empty() && !Fill()) return {};
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }
  // False once the client has gone.
  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void Close() { ::shutdown(fd_, SHUT_RDWR); }
  // Waits until the client closes the connection (or `limit` passes);
  // returns what arrived meanwhile.
  std::string Drain(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::string got = std::move(buf_);
    buf_.clear();
    pollfd q{fd_, POLLIN, 0};
    char tmp[4096];
    while (::poll(&q, 1, static_cast<int>(limit.count())) == 1) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      got.append(tmp, static_cast<size_t>(n));
    }
    return got;
  }
  int Fd() const { return fd_; }

 private:
  bool Fill() {
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
  bool eof_ = false;
};

// Listens on 127.0.0.1 (a free port) and runs `script` for each accepted
// connection, which it holds open afterwards until the client closes it.
class ScriptServer {
 public:
  // `script` gets the peer and the number of the connection (0, 1, ...).
  // With `accept` false the server never accepts: connections complete in
  // the kernel and then hear nothing.
  explicit ScriptServer(std::function<void(Peer&, int)> script, bool accept = true) : script_(std::move(script)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (!accept) return;
    acceptor_ = std::thread([this] {
      for (int i = 0;; i++) {
        int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lk(mu_);
        if (stopping_) {
          ::close(fd);
          return;
        }
        fds_.push_back(fd);
        peers_.emplace_back([this, fd, i] {
          Peer p(fd);
          script_(p, i);
          p.Drain();
        });
      }
    });
  }
  ~ScriptServer() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(lfd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : peers_) {
      if (t.joinable()) t.join();
    }
    for (int fd : fds_) ::close(fd);
    ::close(lfd_);
  }
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  uint16_t Port() const { return port_; }
  int Accepted() {
    std::lock_guard lk(mu_);
    return static_cast<int>(fds_.size());
  }
  // Waits until the scripts of the connections accepted so far have ended
  // (each ends when its client closes the connection).
  void Join() {
    std::vector<std::thread*> running;
    {
      std::lock_guard lk(mu_);
      for (auto& t : peers_) running.push_back(&t);
    }
    for (auto* t : running) {
      if (t->joinable()) t->join();
    }
  }

 private:
  std::function<void(Peer&, int)> script_;
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<int> fds_;
  std::list<std::thread> peers_;  // a list: Join keeps pointers while more arrive
};

// Lines a script saw, shared with the test thread.
class Transcript {
 public:
  void Add(std::string line) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Lines whose command (after the tag) begins with `cmd`.
  int Count(std::string_view cmd) const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : lines_) {
      auto sp = l.find(' ');
      if (sp != std::string::npos && std::string_view(l).substr(sp + 1).starts_with(cmd)) n++;
    }
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// ---- line protocols played step by step (SMTP) ----

struct Step {
  std::string expect;  // prefix of the line the client must send; empty: send only
  std::string reply;   // sent as is (several lines, or nothing)
  bool data = false;   // read message data up to the final dot instead of a line
};

// Plays the steps on the first connection, then keeps what else arrives
// until the client closes. What the client sent is kept line by line.
class StepServer {
 public:
  explicit StepServer(std::vector<Step> steps)
      : steps_(std::move(steps)), server_([this](Peer& p, int i) {
          if (i == 0) Run(p);
        }) {}
  uint16_t Port() const { return server_.Port(); }
  // Waits for the script's end; Received and Mismatch are stable after.
  void Join() { server_.Join(); }
  const std::vector<std::string>& Received() const { return received_; }
  const std::string& Mismatch() const { return mismatch_; }

 private:
  void Run(Peer& p) {
    for (const auto& s : steps_) {
      if (s.data) {
        std::string all;
        for (;;) {
          std::string line = p.ReadRawLine();
          if (line.empty()) break;
          all += line;
          if (line == ".\r\n") break;
        }
        received_.push_back(all);
      } else if (!s.expect.empty()) {
        std::string line = p.ReadRawLine();
        if (line.empty()) break;
        received_.push_back(line);
        if (!line.starts_with(s.expect) && mismatch_.empty()) mismatch_ = "wanted " + s.expect + ", got " + line;
      }
      if (!s.reply.empty()) p.Send(s.reply);
    }
    std::string rest = p.Drain();
    if (!rest.empty()) received_.push_back(std::move(rest));
  }

  std::vector<Step> steps_;
  std::vector<std::string> received_;
  std::string mismatch_;
  ScriptServer server_;  // last: its threads use the members above
};

// ---- IMAP ----

// Greets with the given capabilities, records every command line (the
// literals that follow appended), and answers each command with the text
// the reply function gives, "$T" standing for the tag (an empty text
// answers "$T OK done"; LOGOUT gets BYE and OK). Every connection runs the
// same script; the reply function is called on the connection's thread.
class ImapServer {
 public:
  using ReplyFn = std::function<std::string(const std::string& cmd)>;
  ImapServer(std::string caps, ReplyFn reply)
      : caps_(std::move(caps)), reply_(std::move(reply)), server_([this](Peer& p, int) { Run(p); }) {}

  uint16_t Port() const { return server_.Port(); }
  // Command lines without their tags, literals appended.
  std::vector<std::string> Commands() const { return seen_.Lines(); }
  int Count(std::string_view prefix) const {
    int n = 0;
    for (const auto& l : seen_.Lines()) n += l.starts_with(prefix);
    return n;
  }

 private:
  void Run(Peer& p) {
    if (!p.Send("* OK [CAPABILITY IMAP4rev1 " + caps_ + "] ready\r\n")) return;
    for (;;) {
      std::string line = p.ReadLine();
      if (p.AtEnd()) return;
      // Collect literals: "{n}" waits for "+", "{n+}" does not.
      std::string full = line;
      while (!line.empty() && line.back() == '}') {
        size_t open = line.rfind('{');
        if (open == std::string::npos) break;
        std::string num = line.substr(open + 1, line.size() - open - 2);
        bool nonsync = !num.empty() && num.back() == '+';
        if (nonsync) num.pop_back();
        if (num.empty() || num.find_first_not_of("0123456789") != std::string::npos) break;
        size_t n = std::stoul(num);
        if (!nonsync) p.Send("+ go\r\n");
        std::string data = p.ReadExact(n);
        if (data.size() < n) return;
        line = p.ReadLine();
        full += data + line;
      }
      size_t sp = full.find(' ');
      std::string tag = full.substr(0, sp);
      std::string cmd = sp == std::string::npos ? "" : full.substr(sp + 1);
      seen_.Add(cmd);
      std::string out;
      if (cmd == "LOGOUT") {
        out = "* BYE bye\r\n$T OK done\r\n";
      } else {
        out = reply_(cmd);
        if (out.empty()) out = "$T OK done\r\n";
      }
      for (size_t at; (at = out.find("$T")) != std::string::npos;) out.replace(at, 2, tag);
      if (!p.Send(out)) return;
      if (cmd == "LOGOUT") return;
    }
  }

  std::string caps_;
  ReplyFn reply_;
  Transcript seen_;
  ScriptServer server_;  // last: its threads use the members above
};

// The number of open descriptors of this process.
inline int OpenFds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) n++;
    ::closedir(d);
  }
  return n;
}

}  // namespace orvesta::testutil
