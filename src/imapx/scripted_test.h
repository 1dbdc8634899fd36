// A scripted IMAP server on loopback for the tests of this component's
// slot, dialler and login: each accepted connection runs the script on a
// thread of its own; the server records what it read.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvesta::imapx::testing {

class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  // One line without its CRLF; empty at the end of the stream.
  std::string ReadLine() {
    for (;;) {
      size_t lf = buf_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buf_.substr(0, lf + 1);
        buf_.erase(0, lf + 1);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        eof_line_ = false;
        return line;
      }
      if (!Fill()) {
        eof_line_ = true;
        return {};
      }
    }
  }
  bool AtEnd() const { return eof_line_; }
  // Whatever arrives in one read (at most n bytes); empty at the end.
  std::string ReadSome(size_t n) {
    if (buf_.empty() && !Fill()) return {};
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }
  void Send(std::string_view s) { [[maybe_unused]] auto n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  void Close() { ::shutdown(fd_, SHUT_RDWR); }
  // Waits until the client closes the connection.
  void Drain() {
    char c;
    while (::recv(fd_, &c, 1, 0) > 0) {
    }
  }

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
  bool eof_line_ = false;
};

class ScriptServer {
 public:
  // `script` gets the peer and the number of the connection (0, 1, ...).
  // With `accept` false the server never accepts: connections complete in
  // the kernel and then hear nothing.
  explicit ScriptServer(std::function<void(Peer&, int)> script, bool accept = true)
      : script_(std::move(script)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 8);
    socklen_t len = sizeof a;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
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
    for (auto& t : peers_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(lfd_);
  }
  uint16_t Port() const { return port_; }
  int Accepted() {
    std::lock_guard lk(mu_);
    return static_cast<int>(fds_.size());
  }

 private:
  std::function<void(Peer&, int)> script_;
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> peers_;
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

// The number of open descriptors of this process.
inline int OpenFds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) n++;
    ::closedir(d);
  }
  return n;
}

}  // namespace orvesta::imapx::testing
