// Attachment files: the checks of a path named by the interface, the safe
// opening of a file while a message is built, media types by extension, and
// private temporary folders.
//
// A path comes from the interface, so it is outside input: only regular
// files are attached; nothing inside the program's configuration directory
// (accounts, secrets, the mail store, the log) or its cache directory is
// attached, also not through a symbolic link; files are opened
// non-blocking, so a FIFO swapped in after the check cannot hang a build,
// and their size is checked again while they are read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mime/build.h"
#include "model/records.h"

namespace orvesta::compose {

// The media type for the extension of `name`: the part from its last "."
// on, when no "/" or "\" follows that dot, looked up in lower case;
// parameters dropped. "application/octet-stream" when there is none.
std::string contentTypeFor(std::string_view name);

// The table behind contentTypeFor: the system's table (/etc/mime.types)
// over a floor of the common web types, keyed by lower-case extension with
// its dot. Read once.
const std::map<std::string, std::string, std::less<>>& mediaTypes();
// Reads the lines "type ext ext ..." of a mime.types text into `table`
// (comments after "#"); later lines win.
void parseMimeTypes(std::string_view text, std::map<std::string, std::string, std::less<>>& table);

// The last element of a path, as the user knows the file ("." for an empty
// path, "/" for one made of slashes).
std::string baseName(std::string_view path);

// Checks one local file (links followed) and gives its base name, media
// type (of the path), size and path. Errors are "invalidInput" MailErrors
// with the field "attachments".
Result<model::ComposeAttachment> statAttachment(std::string_view path);

// The directories whose files are never attached: the configuration
// directory and the program's cache directory, as the environment names
// them now (lexically absolute, and resolved when they exist).
std::vector<std::string> protectedDirs();
// True when the resolved path `real` is one of `dirs` or inside one.
bool insideAny(std::string_view real, const std::vector<std::string>& dirs);

// Opens a checked local file for the MIME writer: a regular file outside
// the protected directories, opened non-blocking; the reader fails when the
// file turns out longer or shorter than it was when opened.
Result<std::unique_ptr<mime::AttachmentReader>> openAttachment(const std::string& path);

// The system temporary directory: $TMPDIR when it is an absolute path,
// else "/tmp".
std::string tempDir();

// Creates a fresh owner-only (0700) directory `prefix` + random suffix in
// `parent`; an existing name is never reused (another is drawn).
Result<std::string> makePrivateDir(const std::string& parent, std::string_view prefix);

// Creates `path` (which must not exist; a final link is not followed) with
// mode 0600 and writes `data`; a partial file is removed on failure.
Status writePrivateFile(const std::string& path, std::string_view data);

}  // namespace orvesta::compose
