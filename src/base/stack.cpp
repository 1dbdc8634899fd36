/*
 * Captures at most 64 frames of the calling thread and joins their symbol texts, or "?" for each
 * without symbols.
 */
#include "base/stack.h"

#include <execinfo.h>

#include <cstdlib>

namespace orvesta {

std::string StackText() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** syms = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; i++) {
    if (i) out += '\n';
    out += syms ? syms[i] : "?";
  }
  std::free(syms);
  return out;
}

}  // namespace orvesta
