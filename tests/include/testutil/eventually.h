// Polls a condition until it holds or the limit runs out. The limit only
// guards against a hang: it is many times what the wait takes on a quiet
// machine.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace orvesta::testutil {

inline bool Eventually(const std::function<bool()>& cond, std::chrono::nanoseconds limit = std::chrono::seconds(30),
                       std::chrono::nanoseconds poll = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(poll);
  }
  return cond();
}

}  // namespace orvesta::testutil
