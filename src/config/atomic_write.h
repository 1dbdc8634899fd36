// The one way files of user state are written: a temporary file beside the
// target, flushed to disk and renamed over it, so a reader sees either the
// old or the new content, never a partial file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvesta::config {

// Writes `data` to `path` with permission `perm`:
//  1. creates the directory of `path` (and missing parents) with 0700;
//  2. creates "." + base name + "." + random decimal + ".tmp" in that
//     directory, exclusively and owner-only;
//  3. sets its permission to `perm`; 4. writes; 5. fsyncs; 6. closes;
//  7. renames it over `path`, then fsyncs the directory (best effort: the
//     new content is in place once the rename succeeded).
// On any failure the temporary file is removed and the step's error is
// returned unchanged (no prefix).
Status writeFileAtomic(const std::string& path, std::string_view data, unsigned perm);

}  // namespace orvesta::config
