#include "mime/dates.h"

#include <time.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/text.h"
#include "mime/cfws.h"

namespace orvesta::mime {

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int MonthIndex(std::string_view w) {
  const int m = MonthFromAbbrev(w);
  return m == 0 ? -1 : m;
}

bool IsWeekday(std::string_view w) { return IsWeekdayAbbrev(w); }

bool LeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t y, int m) {
  static constexpr int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && LeapYear(y) ? 29 : kLen[m - 1];
}

struct Fields {
  int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
  int32_t offset = 0;
};

Result<DateTime> Build(const Fields& f, bool allowLeapSecond) {
  if (f.month < 1 || f.month > 12) return Fail(NewErr("month out of range"));
  if (f.day < 1 || f.day > DaysInMonth(f.year, f.month)) return Fail(NewErr("day out of range"));
  if (f.hour > 23) return Fail(NewErr("hour out of range"));
  if (f.minute > 59) return Fail(NewErr("minute out of range"));
  if (f.second > (allowLeapSecond ? 60 : 59)) return Fail(NewErr("second out of range"));
  DateTime t;
  t.valid = true;
  t.unix_seconds = DaysFromCivil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day)) * 86400 +
                   f.hour * 3600 + f.minute * 60 + f.second - f.offset;
  t.nanos = f.nanos;
  t.offset_seconds = f.offset;
  return t;
}

// ---- strict -----------------------------------------------------------------

class DateParser {
 public:
  explicit DateParser(std::string_view s) : s_(s) {}
  bool Empty() const { return pos_ >= s_.size(); }
  char Peek() const { return s_[pos_]; }

  bool SkipCFWS() { return mime::SkipCFWS(s_, pos_); }

  std::string_view Word() {
    size_t start = pos_;
    while (!Empty() && IsAlpha(Peek())) ++pos_;
    return s_.substr(start, pos_ - start);
  }
  std::string_view Digits() {
    size_t start = pos_;
    while (!Empty() && IsDigit(Peek())) ++pos_;
    return s_.substr(start, pos_ - start);
  }
  bool Consume(char c) {
    if (!Empty() && Peek() == c) {
      ++pos_;
      return true;
    }
    return false;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

int ToInt(std::string_view d) {
  int v = 0;
  for (char c : d) v = v * 10 + (c - '0');
  return v;
}

Error Bad(std::string_view what) { return Errf("malformed date: {}", what); }

}  // namespace

Result<DateTime> ParseDate(std::string_view text) {
  DateParser p(text);
  Fields f;
  auto cfws = [&]() { return p.SkipCFWS(); };
  if (!cfws()) return Fail(Bad("misformatted parenthetical comment"));
  if (p.Empty()) return Fail(Bad("empty date"));
  if (IsAlpha(p.Peek())) {
    if (!IsWeekday(p.Word())) return Fail(Bad("invalid day of week"));
    if (!cfws()) return Fail(Bad("misformatted parenthetical comment"));
    if (!p.Consume(',')) return Fail(Bad("expected comma after day of week"));
    if (!cfws()) return Fail(Bad("misformatted parenthetical comment"));
  }
  auto day = p.Digits();
  if (day.empty() || day.size() > 2) return Fail(Bad("invalid day"));
  f.day = ToInt(day);
  if (!cfws()) return Fail(Bad("misformatted parenthetical comment"));
  f.month = MonthIndex(p.Word());
  if (f.month < 0) return Fail(Bad("invalid month"));
  if (!cfws()) return Fail(Bad("misformatted parenthetical comment"));
  auto year = p.Digits();
  if (year.size() < 2 || year.size() > 9) return Fail(Bad("invalid year"));
  f.year = 0;
  for (char c : year) f.year = f.year * 10 + (c - '0');
  if (year.size() == 2) f.year += f.year < 50 ? 2000 : 1900;
  if (year.size() == 3) f.year += 1900;
  if (!cfws()) return Fail(Bad("misformatted parenthetical comment"));
  auto hour = p.Digits();
  if (hour.empty() || hour.size() > 2) return Fail(Bad("invalid hour"));
  f.hour = ToInt(hour);
  if (!cfws()) return Fail(Bad("misformatted parenthetical comment"));
  if (!p.Consume(':')) return Fail(Bad("expected ':' in time"));
  if (!cfws()) return Fail(Bad("misformatted parenthetical comment"));
  auto minute = p.Digits();
  if (minute.size() != 2) return Fail(Bad("invalid minute"));
  f.minute = ToInt(minute);
  if (!cfws()) return Fail(Bad("misformatted parenthetical comment"));
  if (p.Consume(':')) {
    if (!cfws()) return Fail(Bad("misformatted parenthetical comment"));
    auto second = p.Digits();
    if (second.size() != 2) return Fail(Bad("invalid second"));
    f.second = ToInt(second);
    if (!cfws()) return Fail(Bad("misformatted parenthetical comment"));
  }
  if (p.Empty()) return Fail(Bad("missing zone"));
  if (p.Peek() == '+' || p.Peek() == '-') {
    bool neg = p.Peek() == '-';
    p.Consume(p.Peek());
    auto z = p.Digits();
    if (z.size() != 4) return Fail(Bad("invalid zone"));
    int hh = ToInt(z.substr(0, 2)), mm = ToInt(z.substr(2, 2));
    if (mm > 59) return Fail(Bad("invalid zone"));
    f.offset = (hh * 3600 + mm * 60) * (neg ? -1 : 1);
  } else {
    std::string z = AsciiLower(p.Word());
    static const std::pair<const char*, int> kZones[] = {
        {"ut", 0},       {"gmt", 0},      {"est", -5 * 3600}, {"edt", -4 * 3600},
        {"cst", -6 * 3600}, {"cdt", -5 * 3600}, {"mst", -7 * 3600}, {"mdt", -6 * 3600},
        {"pst", -8 * 3600}, {"pdt", -7 * 3600}};
    bool found = false;
    for (const auto& [name, off] : kZones) {
      if (z == name) {
        f.offset = off;
        found = true;
        break;
      }
    }
    if (!found && z.size() == 1 && z != "j") found = true;  // military zones: +0000
    if (!found) return Fail(Bad("invalid zone"));
  }
  if (!cfws()) return Fail(Bad("misformatted parenthetical comment"));
  if (!p.Empty()) return Fail(Bad("unexpected text after zone"));
  auto t = Build(f, true);
  if (!t) return Fail(Bad(t.error().Message()));
  return t;
}

// ---- lenient ----------------------------------------------------------------

namespace {

// Layout tokens.
enum Tok : char {
  kWeekday = 'W',   // Mon..Sun
  kMonthName = 'M', // Jan..Dec
  kDay = 'D',       // 1-2 digits
  kDay2 = 'd',      // 2 digits
  kMonth2 = 'm',    // 2 digits
  kYear = 'Y',      // 4 digits
  kHour = 'h',      // 1-2 digits
  kMin = 'i',       // 2 digits
  kSec = 's',       // 2 digits, optional fraction
  kNumZone = 'z',   // +hhmm
  kAbbrZone = 'Z',  // letters
  kIsoZone = 'O',   // Z or +hh:mm
  kSpace = ' ',     // one or more spaces
};

// The 13 layouts, in the order they are tried.
constexpr const char* kLayouts[] = {
    "W, D M Y h:i:s z",  // Mon, 2 Jan 2006 15:04:05 -0700
    "D M Y h:i:s z",     // 2 Jan 2006 15:04:05 -0700
    "W, D M Y h:i:s Z",  // Mon, 2 Jan 2006 15:04:05 MST
    "W, D M Y h:i z",    // Mon, 2 Jan 2006 15:04 -0700
    "D M Y h:i z",       // 2 Jan 2006 15:04 -0700
    "W M D h:i:s Y",     // Mon Jan 2 15:04:05 2006
    "W M D h:i:s z Y",   // Mon Jan 2 15:04:05 -0700 2006
    "Y-m-d h:i:s z",     // 2006-01-02 15:04:05 -0700
    "Y-m-dTh:i:sO",      // 2006-01-02T15:04:05Z07:00
    "W, D M Y h:i:s",    // Mon, 2 Jan 2006 15:04:05 (UTC)
    "D M Y h:i:s",       // 2 Jan 2006 15:04:05 (UTC)
    "W, D M Y",          // Mon, 2 Jan 2006 (midnight UTC)
    "D M Y",             // 2 Jan 2006 (midnight UTC)
};

struct LocalZones {
  std::string std, dst;
  int32_t stdOffset = 0, dstOffset = 0;
  bool hasDst = false;
};

const LocalZones& Local() {
  static const LocalZones* z = [] {
    auto* out = new LocalZones();
    tzset();
    out->std = AsciiLower(tzname[0] ? tzname[0] : "");
    out->dst = AsciiLower(tzname[1] ? tzname[1] : "");
    out->stdOffset = static_cast<int32_t>(-timezone);
    out->dstOffset = out->stdOffset + 3600;
    out->hasDst = daylight != 0;
    return out;
  }();
  return *z;
}

bool TakeDigits(std::string_view s, size_t& i, size_t minN, size_t maxN, int& v) {
  size_t start = i;
  v = 0;
  while (i < s.size() && i - start < maxN && IsDigit(s[i])) v = v * 10 + (s[i++] - '0');
  return i - start >= minN;
}

bool MatchLayout(std::string_view layout, std::string_view s, Fields& f) {
  size_t i = 0;
  f = Fields();
  for (char t : layout) {
    switch (t) {
      case kSpace: {
        if (i >= s.size() || s[i] != ' ') return false;
        while (i < s.size() && s[i] == ' ') ++i;
        break;
      }
      case kWeekday: {
        if (i + 3 > s.size() || !IsWeekday(s.substr(i, 3))) return false;
        i += 3;
        break;
      }
      case kMonthName: {
        if (i + 3 > s.size()) return false;
        f.month = MonthIndex(s.substr(i, 3));
        if (f.month < 0) return false;
        i += 3;
        break;
      }
      case kDay:
        if (!TakeDigits(s, i, 1, 2, f.day)) return false;
        break;
      case kDay2:
        if (!TakeDigits(s, i, 2, 2, f.day)) return false;
        break;
      case kMonth2:
        if (!TakeDigits(s, i, 2, 2, f.month)) return false;
        break;
      case kYear: {
        int y;
        if (!TakeDigits(s, i, 4, 4, y)) return false;
        f.year = y;
        break;
      }
      case kHour:
        if (!TakeDigits(s, i, 1, 2, f.hour)) return false;
        break;
      case kMin:
        if (!TakeDigits(s, i, 2, 2, f.minute)) return false;
        break;
      case kSec: {
        if (!TakeDigits(s, i, 2, 2, f.second)) return false;
        if (i < s.size() && (s[i] == '.' || s[i] == ',') && i + 1 < s.size() && IsDigit(s[i + 1])) {
          ++i;
          int64_t frac = 0;
          int digits = 0;
          while (i < s.size() && IsDigit(s[i])) {
            if (digits < 9) {
              frac = frac * 10 + (s[i] - '0');
              ++digits;
            }
            ++i;
          }
          while (digits < 9) {
            frac *= 10;
            ++digits;
          }
          f.nanos = static_cast<int32_t>(frac);
        }
        break;
      }
      case kNumZone: {
        if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
        bool neg = s[i++] == '-';
        int hh, mm;
        if (!TakeDigits(s, i, 2, 2, hh) || !TakeDigits(s, i, 2, 2, mm) || mm > 59) return false;
        f.offset = (hh * 3600 + mm * 60) * (neg ? -1 : 1);
        break;
      }
      case kIsoZone: {
        if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
          ++i;
          f.offset = 0;
          break;
        }
        if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
        bool neg = s[i++] == '-';
        int hh, mm;
        if (!TakeDigits(s, i, 2, 2, hh) || i >= s.size() || s[i++] != ':' ||
            !TakeDigits(s, i, 2, 2, mm) || mm > 59)
          return false;
        f.offset = (hh * 3600 + mm * 60) * (neg ? -1 : 1);
        break;
      }
      case kAbbrZone: {
        size_t start = i;
        while (i < s.size() && IsAlpha(s[i])) ++i;
        size_t n = i - start;
        if (n < 3 || n > 5) return false;
        std::string z = AsciiLower(s.substr(start, n));
        const LocalZones& lz = Local();
        if (z == "utc" || z == "gmt") {
          f.offset = 0;
        } else if (z == lz.std) {
          f.offset = lz.stdOffset;
        } else if (lz.hasDst && z == lz.dst) {
          f.offset = lz.dstOffset;
        } else {
          f.offset = 0;
        }
        break;
      }
      default:
        if (i >= s.size() || s[i] != t) return false;
        ++i;
        break;
    }
  }
  return i == s.size();
}

}  // namespace

DateTime LenientDate(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.empty()) return {};
  if (size_t paren = s.find('('); paren != std::string_view::npos && paren > 0) {
    s = TrimSpace(s.substr(0, paren));
  }
  for (const char* layout : kLayouts) {
    Fields f;
    if (!MatchLayout(layout, s, f)) continue;
    auto t = Build(f, false);
    if (t) return *t;
  }
  return {};
}

}  // namespace orvesta::mime
