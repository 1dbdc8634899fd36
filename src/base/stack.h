// The current thread's stack as text, for the logs of unexpected failures
// caught at task boundaries.
#pragma once

#include <string>

namespace orvesta {

// One frame a line, innermost first.
std::string StackText();

}  // namespace orvesta
