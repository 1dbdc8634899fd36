// Reads a whole regular file, refusing anything else (a FIFO, a device, a
// socket) and anything larger than a cap, so that a path that names one
// can neither block the caller nor exhaust memory.
#pragma once

#include <string>

#include "base/error.h"

namespace orvesta::siteconfig {

// Errors: "open <path>: <reason>", "read <path>: <reason>", "<path> is not
// a regular file", "<path> is larger than <cap> bytes".
Result<std::string> readRegularFile(const std::string& path, size_t cap);

}  // namespace orvesta::siteconfig
