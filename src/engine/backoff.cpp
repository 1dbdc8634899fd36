/*
 * Computes the randomised wait before a retry, and holds the helpers that compare two account
 * statuses and word the remaining wait for the user.
 */
#include "engine/backoff.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/text.h"

namespace orvesta::engine {

using namespace std::chrono_literals;

namespace {

// Uniform in [0, 1) from 53 random bits of the system random source.
double uniform01() {
  std::string b = RandomBytes(8);
  uint64_t v = 0;
  std::memcpy(&v, b.data(), std::min<size_t>(b.size(), sizeof v));
  // The shift keeps the top 53 bits, which a double holds exactly, so the result stays below 1.
  return static_cast<double>(v >> 11) * (1.0 / 9007199254740992.0);  // 2^53
}

}  // namespace

Duration defaultBackoff(int n) {
  if (n < 0) n = 0;
  constexpr Duration kMax = 300s;
  // Doubles per step up to the cap: n = 7 gives 256 s, n = 8 would give 512 s and is cut to 300 s.
  Duration base = n < 16 ? Duration(2s) * (int64_t{1} << n) : kMax;
  base = std::min(base, kMax);
  // Applied after the cap, so a 300 s wait becomes 240 s to just under 360 s.
  double factor = 0.8 + 0.4 * uniform01();
  return Duration(static_cast<Duration::rep>(static_cast<double>(base.count()) * factor));
}

bool statusEqual(const model::AccountStatus& a, const model::AccountStatus& b) {
  return a.AccountID == b.AccountID && a.State == b.State && a.Error == b.Error && a.ErrorCode == b.ErrorCode &&
         a.LastSyncAt == b.LastSyncAt && a.NextRetryAt == b.NextRetryAt && a.PendingOps == b.PendingOps &&
         a.IdleActive == b.IdleActive && a.UnreadInbox == b.UnreadInbox && a.Capabilities == b.Capabilities;
}

std::string retryText(Duration left) {
  // Round to the nearest second, halves away from zero.
  auto ns = left.count();
  constexpr int64_t kSec = 1'000'000'000;
  // 1.5 s becomes 2; 0.4 s becomes 0 and gets the text without a time.
  int64_t secs = ns >= 0 ? (ns + kSec / 2) / kSec : -((-ns + kSec / 2) / kSec);
  if (secs < 1) return "offline, retrying shortly";
  return "offline, retrying in " + FormatDuration(std::chrono::seconds(secs));
}

}  // namespace orvesta::engine
