// The loopback image server of the window tests and benches.
#include "image_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvesta::app_testing {

// Serves one fixed PNG over plain HTTP on a loopback port that the kernel picks, noting the first
// line of each request. The constructor leaves the port at zero for bind, reads the chosen one
// back with getsockname, and starts the thread last, once the socket is listening. Serve then
// handles one connection at a time until accept fails. It shares only the request list with its
// callers, under mu_.
ImageServer::ImageServer() {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd_, 128);
  socklen_t n = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

ImageServer::~ImageServer() {
  // Makes the blocked accept fail, which ends Serve and lets the join return.
  shutdown(fd_, SHUT_RDWR);
  close(fd_);
  thread_.join();
}

std::string ImageServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ImageServer::Requests() {
  std::lock_guard lk(mu_);
  return requests_;
}

void ImageServer::Serve() {
  static const unsigned char kPng[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
      0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x64, 0xf8, 0xcf, 0x50, 0x0f, 0x00, 0x03, 0x86, 0x01, 0x80,
      0x5a, 0x34, 0x7d, 0x6b, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  for (;;) {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    // The whole head is read before the answer (closing with unread bytes
    // would reset the connection).
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      ssize_t got = read(c, buf, sizeof buf);
      if (got <= 0) break;
      head.append(buf, static_cast<size_t>(got));
    }
    // A connection that closes without sending a byte is neither recorded nor answered.
    if (!head.empty()) {
      {
        // Recorded before the answer goes out, so a client that has its image finds its request in
        // Requests().
        std::lock_guard lk(mu_);
        // The head up to its first CR, such as "GET /p/0.png HTTP/1.1".
        requests_.push_back(head.substr(0, head.find('\r')));
      }
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " +
                           std::to_string(sizeof kPng) + "\r\nConnection: close\r\n\r\n";
      answer.append(reinterpret_cast<const char*>(kPng), sizeof kPng);
      (void)!write(c, answer.data(), answer.size());
      shutdown(c, SHUT_WR);
    }
    close(c);
  }
}

}  // namespace orvesta::app_testing
