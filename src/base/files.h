// File-system helpers shared by every component that keeps files of its own:
// making a directory with its missing parents, and reading a whole regular
// file under a size cap.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace orvesta {

// Creates `path` and every missing parent, each with exactly the permission
// `perm` (set again after mkdir so that the umask cannot change it). An
// existing directory is left as it is; an existing non-directory fails.
// Errors read "mkdir <path>: <reason>".
Status MkdirAll(const std::string& path, unsigned perm);

// Reads a whole regular file of at most `cap` bytes. Anything that is not a
// regular file (a FIFO, a device, a socket, a directory) is refused without
// blocking, and so is a larger file, so that a path naming one can neither
// hang the caller nor exhaust memory. The texts do not name the path (the
// caller adds it once): "open: <reason>", "read: <reason>", "not a regular
// file", "larger than <cap> bytes". A missing file fails with the SysError of
// ENOENT (see IsNotExist).
Result<std::string> ReadRegularFile(const std::string& path, size_t cap);

// The error says that a file or directory does not exist (ENOENT).
bool IsNotExist(const Error& err);

}  // namespace orvesta
