// Fuzz target: lenient JSON reads of the records that come from outside
// (the interface's requests, stored outbox requests, the accounts file)
// never throw, and what they read writes out again as JSON that reads back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/json.h"

namespace {

template <class T>
void Check(std::string_view text) {
  T value{};
  (void)orvesta::model::FromJSON(text, value);
  const std::string out = orvesta::model::ToJSON(value);
  T again{};
  if (!orvesta::model::FromJSON(out, again)) __builtin_trap();
  if (orvesta::model::ToJSON(again) != out) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace orvesta::model;
  Check<ComposeRequest>(text);
  Check<AccountInput>(text);
  Check<std::vector<AccountConfig>>(text);
  Check<ListRequest>(text);
  Check<SearchRequest>(text);
  Check<MessageDetail>(text);
  Check<InlinePart>(text);
  return 0;
}
