// Fuzzes the deployment-file reader: any bytes either parse into a valid
// configuration or give an error, never a crash or an escaped exception.
#include <cstdint>
#include <string_view>

#include "siteconfig/siteconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto cfg = orvesta::siteconfig::Parse(in);
  if (cfg) {
    if (!orvesta::siteconfig::Validate(&*cfg)) __builtin_trap();
    (void)cfg->SuggestUsername("a@b");
  }
  return 0;
}
