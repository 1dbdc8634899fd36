/*
 * Provides loggers that stack: one drops records, one adds fixed attributes and passes them on,
 * and one keeps them in memory for queries. A record written to a wrapper goes down to the
 * innermost logger, gathering attributes on the way.
 */
#include "base/log.h"

namespace orvesta {

namespace {

class Discard final : public Logger {
 public:
  bool Enabled(LogLevel) const override { return false; }
  void Write(LogLevel, std::string_view, std::vector<LogAttr>) override {}
};

class WithLogger final : public Logger {
 public:
  WithLogger(std::shared_ptr<Logger> base, std::vector<LogAttr> attrs)
      : base_(std::move(base)), attrs_(std::move(attrs)) {}
  bool Enabled(LogLevel level) const override { return base_->Enabled(level); }
  void Write(LogLevel level, std::string_view msg, std::vector<LogAttr> attrs) override {
    // Copied, since later writes need the stored attributes again. They go first, so wrapping {a}
    // and then {b} around a logger writes a, b, then the call's own.
    std::vector<LogAttr> all = attrs_;
    all.insert(all.end(), std::make_move_iterator(attrs.begin()), std::make_move_iterator(attrs.end()));
    base_->Write(level, msg, std::move(all));
  }

 private:
  std::shared_ptr<Logger> base_;
  std::vector<LogAttr> attrs_;
};

}  // namespace

std::shared_ptr<Logger> WithAttrs(std::shared_ptr<Logger> base, std::vector<LogAttr> attrs) {
  // WithLogger calls its base unchecked, so a null one is replaced here.
  if (!base) base = DiscardLogger();
  return std::make_shared<WithLogger>(std::move(base), std::move(attrs));
}

std::shared_ptr<Logger> DiscardLogger() {
  static const std::shared_ptr<Logger> l = std::make_shared<Discard>();
  return l;
}

// The first match wins; a missing key and an empty value look the same.
std::string MemoryLogger::Record::Attr(std::string_view key) const {
  for (const auto& a : attrs) {
    if (a.key == key) return a.value;
  }
  return {};
}

void MemoryLogger::Write(LogLevel level, std::string_view msg, std::vector<LogAttr> attrs) {
  std::lock_guard lk(mu_);
  records_.push_back({level, std::string(msg), std::move(attrs)});
}

std::vector<MemoryLogger::Record> MemoryLogger::Records() const {
  std::lock_guard lk(mu_);
  // The copy is made under the lock, so the caller can read it while others write.
  return records_;
}

bool MemoryLogger::Has(std::string_view prefix) const {
  std::lock_guard lk(mu_);
  for (const auto& r : records_) {
    if (r.msg.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace orvesta
