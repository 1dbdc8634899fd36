// The application log. Owns the program's one structured logger: every
// record becomes one line
//   time=2026-01-02T15:04:05.678+01:00 level=INFO msg="..." key=value ...
// written to logs/orvesta.log in the configuration directory and to
// standard error. Also owns the plain standard-error logger that the
// credential store writes its warnings to. May call: base, config.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace orvesta::applog {

// An output of a logger: writes one whole record. Empty = no output.
using Writer = std::function<Status(std::string_view)>;

// Writes to standard error.
Writer StderrWriter();

// The level from $ORVESTA_LOG, trimmed and in any case: "debug"; "warn" or
// "warning"; "error"; anything else (empty included) gives info.
LogLevel Level();

// The program's logger: the log file of the configuration directory and
// standard error. When the configuration directory cannot be settled, the
// log goes to standard error alone. Never fails.
std::shared_ptr<Logger> New();

// A logger writing to the log file at `path` (none when empty) first and to
// `writer` (none when empty) next, at Level(). When the file cannot be
// opened, the first record is the warning "applog: log file unavailable"
// with the attributes path and err, and records go to `writer` alone.
std::shared_ptr<Logger> NewAt(const std::string& path, Writer writer);

// Opens the log file for appending: creates its directory (0700) and the
// file (0600) when missing, and empties a file larger than kMaxLogSize
// first. Returns the open file descriptor; the caller owns it.
Result<int> openLog(const std::string& path);

inline constexpr int64_t kMaxLogSize = 5 * 1024 * 1024;  // 5,242,880 bytes

// The process's plain standard-error logger (info level and above):
//   2026/01/02 15:04:05 WARN message key=value ...
// The credential store writes its warnings here, not to the log file.
std::shared_ptr<Logger> DefaultLogger();
// The same format over any writer (for tests).
std::shared_ptr<Logger> NewPlain(Writer writer, LogLevel min = LogLevel::Info);

// Formatting, shared by both loggers.
//
// Local time in RFC 3339 form with three fraction digits (truncated) and
// "Z" or a ±hh:mm offset.
std::string FormatTime(std::chrono::system_clock::time_point t);
// "DEBUG", "INFO", "WARN", "ERROR" (levels in between as "INFO+2").
std::string LevelText(LogLevel level);
// A key, message or value: bare, or quoted when it is empty or holds a
// blank, "=", a double quote, a control or a non-printable character, or
// bytes that are not UTF-8.
std::string FormatValue(std::string_view s);
bool NeedsQuoting(std::string_view s);
// One whole line with its line feed.
std::string FormatRecord(std::chrono::system_clock::time_point t, LogLevel level, std::string_view msg,
                         const std::vector<LogAttr>& attrs);

}  // namespace orvesta::applog
