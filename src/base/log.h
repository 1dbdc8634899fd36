// The logging interface components write to. A record is a level, a
// message and key=value attributes; the application log (applog) formats
// and stores them. Components take a shared Logger in their options and
// fall back to DiscardLogger() when none is given.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvesta {

enum class LogLevel : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

struct LogAttr {
  std::string key;
  std::string value;
};

// Attribute constructors: A("account", id), A("count", n), A("err", err).
inline LogAttr A(std::string key, std::string_view value) { return {std::move(key), std::string(value)}; }
inline LogAttr A(std::string key, const char* value) { return {std::move(key), value ? value : ""}; }
inline LogAttr A(std::string key, const std::string& value) { return {std::move(key), value}; }
inline LogAttr A(std::string key, const Error& err) { return {std::move(key), err.Message()}; }
inline LogAttr A(std::string key, bool v) { return {std::move(key), v ? "true" : "false"}; }
template <class T>
  requires std::is_integral_v<T>
LogAttr A(std::string key, T v) {
  return {std::move(key), std::to_string(v)};
}

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool Enabled(LogLevel level) const = 0;
  virtual void Write(LogLevel level, std::string_view msg, std::vector<LogAttr> attrs) = 0;

  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { Log(LogLevel::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { Log(LogLevel::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { Log(LogLevel::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { Log(LogLevel::Error, msg, attrs); }

  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
    if (Enabled(level)) Write(level, msg, std::vector<LogAttr>(attrs));
  }
};

// A logger that adds `attrs` before the attributes of every record and
// writes to `base` (a logger "with" attributes).
std::shared_ptr<Logger> WithAttrs(std::shared_ptr<Logger> base, std::vector<LogAttr> attrs);

// A logger that drops every record.
std::shared_ptr<Logger> DiscardLogger();

// A logger that keeps every record in memory, for tests.
class MemoryLogger final : public Logger {
 public:
  struct Record {
    LogLevel level;
    std::string msg;
    std::vector<LogAttr> attrs;
    // The value of an attribute, or empty.
    std::string Attr(std::string_view key) const;
  };

  explicit MemoryLogger(LogLevel min = LogLevel::Debug) : min_(min) {}
  bool Enabled(LogLevel level) const override { return level >= min_; }
  void Write(LogLevel level, std::string_view msg, std::vector<LogAttr> attrs) override;

  std::vector<Record> Records() const;
  // True when a record's message begins with `prefix`.
  bool Has(std::string_view prefix) const;

 private:
  LogLevel min_;
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

}  // namespace orvesta
