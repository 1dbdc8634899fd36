// Fuzzes the text helpers that see outside input: UTF-8 handling, quoting,
// white space and base64 decoding.
#include <cstdint>
#include <string>

#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string valid = orvesta::ToValidUTF8(in);
  if (!orvesta::ValidUTF8(valid)) __builtin_trap();
  (void)orvesta::Quote(in);
  (void)orvesta::TrimSpace(in);
  (void)orvesta::Fields(in);
  (void)orvesta::ToLower(in);
  if (auto d = orvesta::Base64Decode(in)) {
    auto again = orvesta::Base64Decode(orvesta::Base64Encode(*d));
    if (!again || *again != *d) __builtin_trap();
  }
  if (auto d = orvesta::Base64URLDecode(in)) {
    if (orvesta::Base64URLDecode(orvesta::Base64URLEncode(*d)) != *d) __builtin_trap();
  }
  return 0;
}
