// Sets of message sequence numbers or UIDs, always held as ranges: a set
// read from a server (a COPYUID or ESEARCH "1:4294967295") costs a few
// bytes, never one entry per number. Expanding to single numbers is capped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvesta::imapx {

// One range lo..hi (inclusive). hi == 0 stands for "*" (open upper end).
struct NumRange {
  uint32_t lo = 0;
  uint32_t hi = 0;
  bool Open() const { return hi == 0; }
  friend bool operator==(const NumRange&, const NumRange&) = default;
};

class NumSet {
 public:
  NumSet() = default;

  // The set of the given numbers, sorted, without duplicates and 0s,
  // compressed into ranges.
  static NumSet Of(std::span<const uint32_t> nums);
  // One range; a start of 0 is taken as 1 and a stop of 0 stands for "*".
  static NumSet Range(uint32_t start, uint32_t stop);
  // Parses "1:3,5,7:*" (either end may be "*"); nullopt when malformed.
  static std::optional<NumSet> Parse(std::string_view text);

  void Add(uint32_t n) { AddRange(n, n); }
  // Appends a range as given (no merging); 0s as in Range.
  void AddRange(uint32_t lo, uint32_t hi);

  const std::vector<NumRange>& Ranges() const { return ranges_; }
  bool Empty() const { return ranges_.empty(); }
  bool HasOpen() const;
  // Number of values covered (ranges as listed, overlaps counted twice);
  // nullopt when a range is open.
  std::optional<uint64_t> Count() const;
  bool Contains(uint32_t n) const;
  // Every number, range after range in the set's order; nullopt when a
  // range is open or the set covers more than `max` numbers.
  std::optional<std::vector<uint32_t>> Expand(size_t max) const;

  // "1:3,5,7:*"; empty for an empty set.
  std::string String() const;
  // Splits into sets whose text is at most `max_bytes` long (a single
  // range is never split, it is at most 21 bytes).
  std::vector<NumSet> Split(size_t max_bytes) const;

  friend bool operator==(const NumSet&, const NumSet&) = default;

 private:
  std::vector<NumRange> ranges_;
};

}  // namespace orvesta::imapx
