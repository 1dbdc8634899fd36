/*
 * Builds, reads, writes and splits number sets that are kept as a list of ranges, with 0 standing
 * for "*". Of sorts and merges its input, while Parse, Range and AddRange keep ranges in the order
 * given, so these may overlap or be unsorted. Expand relies on Count to refuse open or oversized
 * sets before it allocates. String and Split share AppendRange, so the lengths Split measures are
 * those String produces.
 */
#include "imapx/numset.h"

#include <algorithm>
#include <charconv>

namespace orvesta::imapx {

NumSet NumSet::Of(std::span<const uint32_t> nums) {
  std::vector<uint32_t> v;
  v.reserve(nums.size());
  for (uint32_t n : nums) {
    if (n != 0) v.push_back(n);
  }
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  NumSet s;
  // Each pass takes the longest run of consecutive numbers: 5, 1, 2, 2, 0 has become 1, 2, 5 by
  // now and gives 1:2 and 5.
  for (size_t i = 0; i < v.size();) {
    size_t j = i;
    while (j + 1 < v.size() && v[j + 1] == v[j] + 1) j++;
    s.ranges_.push_back({v[i], v[j]});
    i = j + 1;
  }
  return s;
}

NumSet NumSet::Range(uint32_t start, uint32_t stop) {
  NumSet s;
  s.AddRange(start == 0 ? 1 : start, stop);
  return s;
}

void NumSet::AddRange(uint32_t lo, uint32_t hi) {
  // "*" alone stays {0, 0}; Contains and AppendRange tell it from a range such as 7:* by its zero
  // `lo`.
  if (lo == 0 && hi == 0) {
    ranges_.push_back({0, 0});
    return;
  }
  if (lo == 0) std::swap(lo, hi);  // "*:n" is "n:*"
  // 9:3 means 3:9. An open end is 0 and must not be taken for the smaller number.
  if (hi != 0 && hi < lo) std::swap(lo, hi);
  ranges_.push_back({lo, hi});
}

namespace {
// 0 for "*", nullopt when malformed.
std::optional<uint32_t> ParseNum(std::string_view t) {
  if (t == "*") return 0u;
  // 4294967295 has ten digits, so longer text cannot fit, and ten digits cannot overflow the
  // 64-bit sum.
  if (t.empty() || t.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // A written 0 is refused, as it would otherwise turn into "*".
  if (v == 0 || v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(v);
}
}  // namespace

std::optional<NumSet> NumSet::Parse(std::string_view text) {
  NumSet s;
  if (text.empty()) return std::nullopt;
  size_t start = 0;
  // The `<=` lets a trailing comma yield one more, empty part, which ParseNum refuses: "1," is
  // malformed.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    size_t colon = part.find(':');
    if (colon == std::string_view::npos) {
      auto n = ParseNum(part);
      if (!n) return std::nullopt;
      s.ranges_.push_back({*n, *n});
    } else {
      auto a = ParseNum(part.substr(0, colon));
      auto b = ParseNum(part.substr(colon + 1));
      if (!a || !b) return std::nullopt;
      s.AddRange(*a, *b);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return s;
}

bool NumSet::HasOpen() const {
  return std::any_of(ranges_.begin(), ranges_.end(), [](const NumRange& r) { return r.Open(); });
}

std::optional<uint64_t> NumSet::Count() const {
  uint64_t n = 0;
  for (const auto& r : ranges_) {
    if (r.Open()) return std::nullopt;
    n += static_cast<uint64_t>(r.hi) - r.lo + 1;
  }
  return n;
}

bool NumSet::Contains(uint32_t n) const {
  for (const auto& r : ranges_) {
    if (r.lo == 0 && r.hi == 0) return true;  // "*" alone: the highest, unknown here
    if (n >= r.lo && (r.Open() || n <= r.hi)) return true;
  }
  return false;
}

std::optional<std::vector<uint32_t>> NumSet::Expand(size_t max) const {
  // The size is checked first, so 1:4294967295 is refused without allocating for its numbers.
  auto c = Count();
  if (!c || *c > max) return std::nullopt;
  std::vector<uint32_t> out;
  out.reserve(static_cast<size_t>(*c));
  for (const auto& r : ranges_) {
    // The counter has 64 bits: a 32-bit one would wrap after 4294967295 and the loop would not
    // end.
    for (uint64_t v = r.lo; v <= r.hi; v++) out.push_back(static_cast<uint32_t>(v));
  }
  return out;
}

namespace {
void AppendNum(std::string& s, uint32_t n) {
  if (n == 0) {
    s += '*';
    return;
  }
  // Ten digits at most; to_chars adds no terminator, so the length comes from r.ptr.
  char buf[12];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  s.append(buf, r.ptr);
}
void AppendRange(std::string& s, const NumRange& r) {
  AppendNum(s, r.lo);
  if (r.hi != r.lo) {
    s += ':';
    AppendNum(s, r.hi);
  }
}
}  // namespace

std::string NumSet::String() const {
  std::string s;
  for (size_t i = 0; i < ranges_.size(); i++) {
    if (i) s += ',';
    AppendRange(s, ranges_[i]);
  }
  return s;
}

std::vector<NumSet> NumSet::Split(size_t max_bytes) const {
  std::vector<NumSet> out;
  NumSet cur;
  size_t len = 0;
  for (const auto& r : ranges_) {
    std::string t;
    AppendRange(t, r);
    // Counts the joining comma. With a limit of 5, "1:3" and ",5" fill the first set exactly, and
    // "7:*" starts the next one.
    size_t add = t.size() + (cur.ranges_.empty() ? 0 : 1);
    if (!cur.ranges_.empty() && len + add > max_bytes) {
      out.push_back(std::move(cur));
      // The moved-from set is replaced by a fresh one before it is used again.
      cur = NumSet();
      len = 0;
      add = t.size();
    }
    cur.ranges_.push_back(r);
    len += add;
  }
  if (!cur.ranges_.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace orvesta::imapx
