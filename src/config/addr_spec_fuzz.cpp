// Fuzzes the addr-spec parser, the address check and the IP canonicaliser
// with their invariants.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/addr_spec.h"
#include "config/normalize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace orvesta;
  using namespace orvesta::config;

  if (auto parsed = ParseAddrSpec(in)) {
    // The address text of a parsed addr-spec parses back to the same parts.
    auto again = ParseAddrSpec(parsed->Address());
    if (!again || again->local != parsed->local || again->domain != parsed->domain) std::abort();
  }
  if (validAddress(in) && !ParseAddrSpec(in)) std::abort();

  std::string ip = CanonicalIP(in);
  if (!ip.empty() && CanonicalIP(ip) != ip) std::abort();
  return 0;
}
