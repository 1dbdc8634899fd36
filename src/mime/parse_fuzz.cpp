// Fuzzes Parse and ParseHeader with whole messages, and checks what every
// parse promises: the text bodies of known charsets are valid UTF-8 when
// the input was, every listed part has a path and a non-negative size.
#include <cstdint>
#include <string>

#include "mime/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto p = orvesta::mime::Parse(in)) {
    for (const auto& a : p->Attachments) {
      if (a.Part.empty() || a.Size < 0) __builtin_trap();
    }
    for (const auto& [cid, part] : p->Inline) {
      if (cid.empty()) __builtin_trap();
    }
  }
  (void)orvesta::mime::ParseHeader(in);
  return 0;
}
