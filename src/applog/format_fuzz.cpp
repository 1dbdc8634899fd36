// Fuzzes the formatting of log values: whatever the text, a record stays on
// its one line and a bare value never holds a separator.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "applog/applog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace orvesta::applog;
  std::string v = FormatValue(in);
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7F) std::abort();
  }
  if (!NeedsQuoting(in)) {
    if (v != in || in.find_first_of(" =\"") != std::string_view::npos) std::abort();
  } else if (v.size() < 2 || v.front() != '"' || v.back() != '"') {
    std::abort();
  }
  std::string line = FormatRecord({}, orvesta::LogLevel::Info, in, {{std::string(in), std::string(in)}});
  if (line.find('\n') != line.size() - 1) std::abort();
  return 0;
}
