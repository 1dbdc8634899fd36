// An image server on loopback for the window tests and benches: it answers
// every request with a 1x1 PNG and keeps the request lines it answered.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvesta::app_testing {

class ImageServer {
 public:
  ImageServer();
  ~ImageServer();
  ImageServer(const ImageServer&) = delete;
  ImageServer& operator=(const ImageServer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const;
  // The request lines answered, in order.
  std::vector<std::string> Requests();

 private:
  void Serve();
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace orvesta::app_testing
