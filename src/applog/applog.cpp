/*
 * Turns each accepted log call into one finished line and hands it to a file descriptor, a Writer
 * or both. TextLogger and PlainLogger share the level names, the attribute format and the local
 * time conversion, and differ in how they lay out the time and the message. Both format before
 * taking their mutex and hold it only for the output, so lines stay whole, but lines of different
 * threads may land out of time order. NewAt opens the file through openLog and passes the
 * descriptor to the logger, which closes it when destroyed.
 */
#include "applog/applog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "config/dir.h"

namespace orvesta::applog {

namespace {

// One write may take only part of the data, so the loop goes on from `off` until all is out. An
// interrupted call is repeated from the same place; another error can leave the start of the line
// already written.
Status WriteAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoErr("write", errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

bool IsPrintable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c < 0x7F) return true;
  // Separators, format characters and unassigned code points are outside the mask, so a no-break
  // space fails while an accented letter passes. The plain space passes above, which is why
  // NeedsQuoting tests for it by itself.
  int64_t mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

struct LocalTime {
  std::tm tm{};
  int millis = 0;
};

LocalTime ToLocal(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  int64_t ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int64_t frac = ms % 1000;
  // For -1 ms, division gives 0 seconds and a remainder of -1; this turns them into second -1 and
  // 999 ms.
  if (frac < 0) {  // before 1970: floor, so the fraction stays positive
    frac += 1000;
    secs -= 1;
  }
  LocalTime out;
  std::time_t tt = static_cast<std::time_t>(secs);
  // Fills the caller's own struct instead of a shared static one, since threads format without
  // holding the lock.
  localtime_r(&tt, &out.tm);
  out.millis = static_cast<int>(frac);
  return out;
}

void AppendAttrs(std::string& line, const std::vector<LogAttr>& attrs) {
  for (const auto& a : attrs) {
    line += ' ';
    // Keys follow the same quoting rule as values, so a key holding a blank or "=" cannot blur
    // where the value starts.
    line += FormatValue(a.key);
    line += '=';
    line += FormatValue(a.value);
  }
}

// The structured handler: formats each record completely, then writes it
// under one lock to the file and to the writer, one write each.
class TextLogger final : public Logger {
 public:
  TextLogger(LogLevel min, int fd, Writer writer) : min_(min), fd_(fd), writer_(std::move(writer)) {}
  ~TextLogger() override {
    if (fd_ >= 0) ::close(fd_);
  }

  bool Enabled(LogLevel level) const override { return level >= min_; }

  void Write(LogLevel level, std::string_view msg, std::vector<LogAttr> attrs) override {
    if (!Enabled(level)) return;
    // With no output at all, the cost of formatting is saved.
    if (fd_ < 0 && !writer_) return;
    std::string line = FormatRecord(std::chrono::system_clock::now(), level, msg, attrs);
    std::lock_guard lk(mu_);
    if (fd_ >= 0 && !WriteAll(fd_, line)) return;  // lost for both outputs
    if (writer_) (void)writer_(line);
  }

 private:
  const LogLevel min_;
  const int fd_;
  const Writer writer_;
  // Guards the order and wholeness of output only; the other members never change after
  // construction and are read without it.
  std::mutex mu_;
};

class PlainLogger final : public Logger {
 public:
  PlainLogger(LogLevel min, Writer writer) : min_(min), writer_(std::move(writer)) {}

  // Unlike TextLogger, this also reports false when there is no writer.
  bool Enabled(LogLevel level) const override { return level >= min_ && writer_ != nullptr; }

  void Write(LogLevel level, std::string_view msg, std::vector<LogAttr> attrs) override {
    if (!Enabled(level)) return;
    LocalTime lt = ToLocal(std::chrono::system_clock::now());
    std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", lt.tm.tm_year + 1900,
                                   lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
    line += LevelText(level);
    line += ' ';
    // The message goes in as it is, without the quoting that attributes get.
    line += msg;
    AppendAttrs(line, attrs);
    line += '\n';
    std::lock_guard lk(mu_);
    (void)writer_(line);
  }

 private:
  const LogLevel min_;
  const Writer writer_;
  std::mutex mu_;
};

}  // namespace

Writer StderrWriter() {
  return [](std::string_view s) { return WriteAll(STDERR_FILENO, s); };
}

LogLevel Level() {
  const char* v = std::getenv("ORVESTA_LOG");
  std::string s = ToLower(TrimSpace(v ? v : ""));
  if (s == "debug") return LogLevel::Debug;
  if (s == "warn" || s == "warning") return LogLevel::Warn;
  if (s == "error") return LogLevel::Error;
  return LogLevel::Info;
}

Result<int> openLog(const std::string& path) {
  size_t slash = path.rfind('/');
  // "orvesta.log" has no slash and "/orvesta.log" has it at 0; neither has a directory to create.
  if (slash != std::string::npos && slash > 0) {
    TRY(MkdirAll(path.substr(0, slash), 0700));
  }
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  struct stat st;
  // A missing file fails stat and is simply created below. Size is checked only here, so a log may
  // grow past the limit while it is open, and a file of exactly the limit is kept.
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kMaxLogSize) flags |= O_TRUNC;
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return Fail(ErrnoErr("open " + path, errno));
  return fd;
}

std::shared_ptr<Logger> NewAt(const std::string& path, Writer writer) {
  int fd = -1;
  Error open_err;
  if (!path.empty()) {
    auto opened = openLog(path);
    if (opened) {
      fd = *opened;
    } else {
      open_err = opened.error();
    }
  }
  auto logger = std::make_shared<TextLogger>(Level(), fd, std::move(writer));
  // The failure is held until a logger exists to report it. It is an ordinary warning, so at level
  // error it is dropped.
  if (open_err) logger->Warn("applog: log file unavailable", {A("path", path), A("err", open_err)});
  return logger;
}

std::shared_ptr<Logger> New() {
  auto dir = config::Dir();
  // The empty path means no file was tried, so no warning is logged.
  if (!dir) return NewAt("", StderrWriter());
  return NewAt(config::LogPath(*dir), StderrWriter());
}

std::shared_ptr<Logger> NewPlain(Writer writer, LogLevel min) {
  return std::make_shared<PlainLogger>(min, std::move(writer));
}

std::shared_ptr<Logger> DefaultLogger() {
  static const std::shared_ptr<Logger> l = NewPlain(StderrWriter());
  return l;
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  LocalTime lt = ToLocal(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}", lt.tm.tm_year + 1900,
                                lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec,
                                lt.millis);
  // An offset of 19800 seconds gives 330 minutes and "+05:30"; -18000 gives -300, whose sign is
  // taken before it is made positive, and "-05:00".
  long off = lt.tm.tm_gmtoff / 60;  // whole minutes
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 60, off % 60);
  }
  return out;
}

// Takes the nearest named level at or below the value and adds the distance. Values under Debug
// also count from it, with a negative distance.
std::string LevelText(LogLevel level) {
  int v = static_cast<int>(level);
  auto named = [](const char* name, int delta) {
    if (delta == 0) return std::string(name);
    return fmt::format("{}{:+d}", name, delta);
  };
  if (v < static_cast<int>(LogLevel::Info)) return named("DEBUG", v - static_cast<int>(LogLevel::Debug));
  if (v < static_cast<int>(LogLevel::Warn)) return named("INFO", v - static_cast<int>(LogLevel::Info));
  if (v < static_cast<int>(LogLevel::Error)) return named("WARN", v - static_cast<int>(LogLevel::Warn));
  return named("ERROR", v - static_cast<int>(LogLevel::Error));
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  size_t pos = 0;
  while (pos < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || !IsPrintable(b)) return true;
      ++pos;
      continue;
    }
    bool valid = true;
    // DecodeRune moves `pos` past the bytes it read, so only the ASCII branch steps by itself.
    char32_t c = DecodeRune(s, pos, valid);
    if (!valid || !IsPrintable(c)) return true;
  }
  return false;
}

std::string FormatValue(std::string_view s) { return NeedsQuoting(s) ? Quote(s) : std::string(s); }

std::string FormatRecord(std::chrono::system_clock::time_point t, LogLevel level, std::string_view msg,
                         const std::vector<LogAttr>& attrs) {
  std::string line = "time=";
  line += FormatTime(t);
  line += " level=";
  line += LevelText(level);
  line += " msg=";
  line += FormatValue(msg);
  AppendAttrs(line, attrs);
  line += '\n';
  return line;
}

}  // namespace orvesta::applog
