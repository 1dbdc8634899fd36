// The credential store's default logger: one line per record on standard
// error, "2006/01/02 15:04:05 WARN message key=value ...", a value quoted
// when it holds spaces, "=", quotes or control characters.
#pragma once

#include <memory>

#include "base/log.h"

namespace orvesta::secrets {

std::shared_ptr<Logger> StderrLogger();

}  // namespace orvesta::secrets
