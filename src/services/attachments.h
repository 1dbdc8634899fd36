// Attachment files and links (internal): the names used on disk and in
// Content-Disposition, the refusal of files that can run programs, the
// private folder for opened attachments and its clean-up, saving through
// the shell's dialog, and the check of links handed to the desktop.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "mime/part.h"
#include "model/refs.h"

namespace orvesta::services {

// The name to use on disk and in Content-Disposition: trimmed, control
// characters dropped, path and shell-special characters replaced by "_",
// at most 200 bytes (keeping a short extension), "attachment" plus the
// media type's first extension when nothing is left, and "_" before a
// reserved device name.
std::string safeFilename(std::string_view name, std::string_view mediaType);
// Whether the name's extension is one of the program, script, shortcut,
// package or disk-image extensions.
bool isExecutableName(std::string_view name);
// Whether the name's stem is con, prn, aux, nul, com0-9 or lpt0-9 (also
// with a superscript 1, 2 or 3), in any case.
bool isReservedDeviceName(std::string_view name);
// The first extension (with its dot, in sorted order) that the media-type
// table lists for the type, or empty.
std::string firstExtensionFor(std::string_view mediaType);
// Whether the desktop would run the file rather than show it: its type,
// guessed from the name's extension and from the first bytes (an ELF or
// PE program, a "#!" script, a desktop entry), is a program, script or
// launcher.
bool isLaunchable(std::string_view name, std::string_view data);

// The root of the opened attachments: $XDG_CACHE_HOME (when absolute, else
// ~/.cache) + "/Orvesta/attachments"; without a home,
// <tmp>/Orvesta-attachments-<uid>.
std::string defaultTempRoot();
// Replaces how the root is found (tests); null restores the default.
void setTempRootFinder(std::function<std::string()> finder);
std::string tempRoot();
// Makes the root (exclusively when it is new) or checks it: a real
// directory, not a link, owned by this user; then sets mode 0700. Else
// "attachment temp folder is not a private directory: <path>".
Result<std::string> ensureTempRoot();
// Writes the bytes as `name` (0600) in a fresh owner-only sub-folder of the
// root, remembered for removeRunTemp; returns the file's path.
Result<std::string> writeTemp(std::string_view name, std::string_view data, const model::PartRef* origin = nullptr);
// Removes the root's entries last modified `age` or longer ago, without
// following links; does nothing when the root is missing or not private.
void sweepTempAttachments(std::chrono::seconds age);
// Removes the sub-folders made in this run.
void removeRunTemp();

// The chosen path, or "" when the user cancelled the dialog.
Result<std::string> saveAttachment(const Context& ctx, const model::PartRef& ref, const mime::DecodedPart& part);
Status openAttachment(const Context& ctx, const model::PartRef& ref, const mime::DecodedPart& part);

// An http(s) link with a host or a mailto link, re-serialised; else an
// "invalidInput" MailError on the field "url".
Result<std::string> checkExternalURL(std::string_view link);
Status openExternalURL(const std::string& link);

}  // namespace orvesta::services
