// A loopback TCP proxy for outage tests: it listens on 127.0.0.1 on a port
// of its own that stays fixed for its whole life, and relays each accepted
// connection to an upstream server (a test server such as Dovecot). A test
// can make it refuse new connections (the listener closes; reopening binds
// the same port again), accept and never answer (a stalled server), accept
// and close at once, cut every relayed connection, hold the relayed
// connections (they stay open and nothing passes any more: a link gone
// silent, a NAT that forgot them), stop a connection in the middle of the
// server's answer, rewrite a word in the data both ways (a middlebox that
// strips STARTTLS), and add a delay to every chunk of data in both
// directions. Header-only, POSIX only.
//
//   testutil::TcpProxy proxy("127.0.0.1", imap_port);
//   account.IMAP.Port = proxy.port();
//   proxy.setMode(testutil::TcpProxy::Mode::Refuse);   // an outage
//   proxy.setMode(testutil::TcpProxy::Mode::Forward);  // back again
//   proxy.cut();                                       // drop live connections
//   proxy.hold();                                      // live ones go silent
//   proxy.holdAfter("FETCH", 4000);                    // silent mid-answer
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvesta::testutil {

class TcpProxy {
 public:
  enum class Mode {
    Forward,  // accept and relay
    Refuse,   // no listener: connections are refused
    Stall,    // accept, never connect upstream, never send a byte
    Drop,     // accept and close at once
  };

  TcpProxy(std::string upstream_host, uint16_t upstream_port)
      : upstream_host_(std::move(upstream_host)), upstream_port_(upstream_port) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) throw std::runtime_error("tcp proxy: eventfd failed");
    listen_fd_ = openListener(0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }

  ~TcpProxy() {
    stop_ = true;
    wake();
    thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    for (auto& p : pairs_) p->closeAll();
    ::close(wake_);
  }

  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  uint16_t port() const { return port_; }

  // Takes effect before it returns (the listener is closed or open again).
  void setMode(Mode m) {
    int gen;
    {
      std::lock_guard lk(mu_);
      mode_ = m;
      gen = ++mode_gen_;
    }
    wake();
    while (mode_applied_.load() < gen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Mode mode() const {
    std::lock_guard lk(mu_);
    return mode_;
  }

  // Closes every connection accepted so far (relayed and stalled ones).
  void cut() {
    cut_requests_++;
    wake();
    // Wait until the proxy thread has handled it.
    while (cut_done_.load() < cut_requests_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Every connection accepted so far is held: it stays open, and from now
  // on nothing is read from it or passed on, in either direction. New
  // connections follow the mode.
  void hold() {
    hold_requests_++;
    wake();
    while (hold_done_.load() < hold_requests_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // The first connection on which the client sends `trigger` from now on
  // gets `pass` more bytes of the server's data passed on, and is then held
  // (a server gone silent in the middle of its answer). Once only; later
  // connections are relayed as usual.
  void holdAfter(std::string trigger, size_t pass) {
    std::lock_guard lk(mu_);
    trigger_ = std::move(trigger);
    trigger_pass_ = pass;
  }
  // Every `from` in the data of either direction is passed on as `to`
  // (a word split across two reads passes unchanged). Empty: none.
  void rewrite(std::string from, std::string to) {
    std::lock_guard lk(mu_);
    rewrite_from_ = std::move(from);
    rewrite_to_ = std::move(to);
  }

  // Connections held so far (by hold or holdAfter).
  int held() const { return held_.load(); }

  // Added before each chunk of data is passed on, in both directions.
  void setDelay(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    delay_ = d;
  }

  // Connections accepted since the start (in any mode but Refuse).
  int accepted() const { return accepted_.load(); }
  // Connections currently held open (relayed or stalled).
  int open() const { return open_.load(); }

 private:
  using Clock = std::chrono::steady_clock;

  struct Chunk {
    Clock::time_point due;
    std::string bytes;
  };
  // One side of a relayed connection: what it reads goes to `out` of the
  // other side, delayed.
  struct Pair {
    int fd[2] = {-1, -1};  // 0 the client, 1 upstream (-1 while stalled)
    std::deque<Chunk> out[2];  // data waiting to be written to fd[i]
    bool eof[2] = {false, false};  // fd[i] reached its end
    bool reading = true;   // false: nothing more is read from either side
    bool flushing = true;  // false: nothing more is passed on
    std::string tail;      // the client's latest bytes, while a trigger is armed
    int64_t pass_left = -1;  // server bytes still passed on before the hold
    void closeAll() {
      for (int& f : fd) {
        if (f >= 0) ::close(f);
        f = -1;
      }
    }
  };

  static int openListenerOn(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  int openListener(uint16_t port) {
    int fd = openListenerOn(port);
    if (fd < 0) throw std::runtime_error("tcp proxy: cannot listen on 127.0.0.1:" + std::to_string(port));
    return fd;
  }

  int dialUpstream() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(upstream_port_);
    ::inet_pton(AF_INET, upstream_host_.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
  }

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }

  // Writes all of `s` to a non-blocking socket, waiting while it is full.
  static bool writeAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
      } else {
        return false;
      }
    }
    return true;
  }

  void closePair(Pair& p) {
    p.closeAll();
    open_--;
  }

  void run() {
    std::vector<pollfd> fds;
    std::vector<std::pair<Pair*, int>> who;  // per pollfd after the fixed ones
    while (!stop_) {
      Mode mode;
      Clock::duration delay;
      int gen;
      {
        std::lock_guard lk(mu_);
        mode = mode_;
        delay = delay_;
        gen = mode_gen_;
      }
      // The listener follows the mode: closed while refusing, reopened on
      // the same port afterwards.
      if (mode == Mode::Refuse && listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
      } else if (mode != Mode::Refuse && listen_fd_ < 0) {
        listen_fd_ = openListenerOn(port_);
      }
      mode_applied_.store(gen);
      if (int want = hold_requests_.load(); hold_done_.load() < want) {
        for (auto& p : pairs_) {
          if (p->reading || p->flushing) held_++;
          p->reading = p->flushing = false;
        }
        hold_done_.store(want);
      }
      if (int want = cut_requests_.load(); cut_done_.load() < want) {
        for (auto& p : pairs_) {
          if (p->fd[0] >= 0) closePair(*p);
        }
        pairs_.clear();
        cut_done_.store(want);
      }

      // Flush what is due; close pairs whose other side ended and whose
      // data has gone out.
      const auto now = Clock::now();
      Clock::time_point next = now + std::chrono::seconds(1);
      for (auto& p : pairs_) {
        for (int i = 0; i < 2 && p->fd[0] >= 0 && p->flushing; ++i) {
          while (!p->out[i].empty() && p->out[i].front().due <= now) {
            if (!writeAll(p->fd[i], p->out[i].front().bytes)) {
              closePair(*p);
              break;
            }
            p->out[i].pop_front();
          }
          if (p->fd[0] >= 0 && !p->out[i].empty()) next = std::min(next, p->out[i].front().due);
        }
        if (p->fd[0] >= 0 && p->fd[1] >= 0) {
          bool done0 = p->eof[1] && p->out[0].empty();  // upstream ended, all sent to the client
          bool done1 = p->eof[0] && p->out[1].empty();
          if (done0 || done1) closePair(*p);
        }
      }
      std::erase_if(pairs_, [](const std::unique_ptr<Pair>& p) { return p->fd[0] < 0; });

      fds.clear();
      who.clear();
      fds.push_back({wake_, POLLIN, 0});
      fds.push_back({listen_fd_, static_cast<short>(listen_fd_ >= 0 ? POLLIN : 0), 0});
      for (auto& p : pairs_) {
        if (p->fd[1] < 0 || !p->reading) continue;  // stalled or held: never read
        for (int i = 0; i < 2; ++i) {
          if (p->eof[i]) continue;
          fds.push_back({p->fd[i], POLLIN, 0});
          who.emplace_back(p.get(), i);
        }
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
      int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(0, wait) + 1));
      if (n <= 0) continue;
      if (fds[0].revents) {
        uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(wake_, &v, sizeof v);
      }
      if (listen_fd_ >= 0 && (fds[1].revents & POLLIN)) accept();
      for (size_t k = 2; k < fds.size(); ++k) {
        if (!fds[k].revents) continue;
        auto [p, i] = who[k - 2];
        if (p->fd[0] < 0) continue;
        char buf[16384];
        ssize_t r = ::recv(p->fd[i], buf, sizeof buf, 0);
        if (r > 0) {
          std::string bytes(buf, static_cast<size_t>(r));
          if (i == 1 && p->pass_left >= 0) {
            bytes.resize(std::min<size_t>(bytes.size(), static_cast<size_t>(p->pass_left)));
            p->pass_left -= static_cast<int64_t>(bytes.size());
            if (p->pass_left == 0) {
              p->reading = false;
              held_++;
            }
          }
          if (i == 0) watchTrigger(*p, bytes);
          rewriteWords(bytes);
          if (!bytes.empty()) p->out[1 - i].push_back({Clock::now() + delay, std::move(bytes)});
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          p->eof[i] = true;
        }
      }
    }
  }

  // Arms the hold on this connection when the client's data completes the
  // trigger (which may span reads).
  void watchTrigger(Pair& p, const std::string& bytes) {
    std::lock_guard lk(mu_);
    if (trigger_.empty() || p.pass_left >= 0) return;
    p.tail += bytes;
    if (p.tail.find(trigger_) != std::string::npos) {
      p.pass_left = static_cast<int64_t>(trigger_pass_);
      p.tail.clear();
      trigger_.clear();
      if (p.pass_left == 0) {
        p.reading = false;
        held_++;
      }
      return;
    }
    if (p.tail.size() > trigger_.size()) p.tail.erase(0, p.tail.size() - trigger_.size());
  }

  void rewriteWords(std::string& bytes) {
    std::lock_guard lk(mu_);
    if (rewrite_from_.empty()) return;
    for (size_t at = bytes.find(rewrite_from_); at != std::string::npos;
         at = bytes.find(rewrite_from_, at + rewrite_to_.size())) {
      bytes.replace(at, rewrite_from_.size(), rewrite_to_);
    }
  }

  void accept() {
    for (;;) {
      // The mode as it stands now: a test that changed it before making a
      // connection gets the new behaviour.
      Mode mode;
      {
        std::lock_guard lk(mu_);
        mode = mode_;
      }
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) return;
      accepted_++;
      if (mode == Mode::Drop || mode == Mode::Refuse) {
        ::close(c);
        continue;
      }
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto p = std::make_unique<Pair>();
      p->fd[0] = c;
      if (mode == Mode::Forward) {
        p->fd[1] = dialUpstream();
        if (p->fd[1] < 0) {
          ::close(c);
          continue;
        }
      }
      open_++;
      pairs_.push_back(std::move(p));
    }
  }

  const std::string upstream_host_;
  const uint16_t upstream_port_;
  uint16_t port_ = 0;
  int wake_ = -1;
  int listen_fd_ = -1;  // proxy thread only, after construction
  std::vector<std::unique_ptr<Pair>> pairs_;  // proxy thread only

  mutable std::mutex mu_;
  Mode mode_ = Mode::Forward;
  Clock::duration delay_{};
  std::string trigger_;  // armed holdAfter, empty when none
  size_t trigger_pass_ = 0;
  std::string rewrite_from_, rewrite_to_;
  int mode_gen_ = 0;
  std::atomic<int> mode_applied_{0};

  std::atomic<bool> stop_{false};
  std::atomic<int> cut_requests_{0}, cut_done_{0};
  std::atomic<int> hold_requests_{0}, hold_done_{0};
  std::atomic<int> held_{0};
  std::atomic<int> accepted_{0}, open_{0};
  std::thread thread_;
};

}  // namespace orvesta::testutil
