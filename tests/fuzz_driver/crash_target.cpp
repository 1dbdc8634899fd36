// A fuzz target that crashes on purpose, for the test of the fuzz driver:
// an input starting with "TRAP" traps, one starting with "ABRT" aborts.
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 4 && std::memcmp(data, "TRAP", 4) == 0) __builtin_trap();
  if (size >= 4 && std::memcmp(data, "ABRT", 4) == 0) std::abort();
  return 0;
}
