// The per-user configuration directory and the paths inside it.
#pragma once

#include <string>

#include "base/error.h"

namespace orvesta::config {

// The configuration directory: $ORVESTA_CONFIG_DIR when set and not empty
// (verbatim), else the XDG configuration directory ($XDG_CONFIG_HOME, or
// ~/.config) joined with "Orvesta". Creates it with its missing parents and
// sets its permission to 0700 on every call, also when it already existed.
Result<std::string> Dir();
// The path that Dir settles, without touching the file system.
Result<std::string> DirPath();

// Paths inside the configuration directory; no file-system access.
std::string AccountsPath(const std::string& dir);  // accounts.json
std::string DBPath(const std::string& dir);        // cache.db
std::string LogPath(const std::string& dir);       // logs/orvesta.log

// Creates `path` and every missing parent with permission `perm`; an
// existing directory is left as it is. Errors read "mkdir <path>: <reason>".
Status MkdirAll(const std::string& path, unsigned perm);

}  // namespace orvesta::config
