/*
 * Writes each log record as one line on standard error through a single shared logger, building
 * the line before taking the lock so that the lock covers just the write and flush.
 */
#include "secrets/stderr_logger.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/text.h"

namespace orvesta::secrets {
namespace {

const char* levelWord(LogLevel l) {
  switch (l) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}

bool needsQuote(std::string_view v) {
  // An empty value is quoted so that the reader sees key="" and not a bare "key=".
  if (v.empty()) return true;
  for (unsigned char c : v) {
    // The bytes are unsigned, so those of multi-byte UTF-8 characters do not count as control
    // characters here.
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
  }
  return !ValidUTF8(v);
}

class StderrLog final : public Logger {
 public:
  bool Enabled(LogLevel level) const override { return level >= LogLevel::Info; }
  void Write(LogLevel level, std::string_view msg, std::vector<LogAttr> attrs) override {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    std::string line = fmt::format("{} {} {}", stamp, levelWord(level), msg);
    for (const LogAttr& a : attrs) {
      line += ' ';
      line += a.key;
      line += '=';
      line += needsQuote(a.value) ? Quote(a.value) : a.value;
    }
    line += '\n';
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

 private:
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<Logger> StderrLogger() {
  static const std::shared_ptr<Logger> log = std::make_shared<StderrLog>();
  return log;
}

}  // namespace orvesta::secrets
