/*
 * Turns a stored message into the subject, recipients, body and References of an answer. Addresses
 * are compared by the key from normAddr but written with their own spelling, and the quoted and
 * forwarded bodies share the helpers for dates, names and line ends. Apart from two compiled
 * patterns no state lasts between calls, so the functions can be called in whatever order. Dates
 * depend on the time zone of the process at the moment of the call.
 */
#include "mime/reply.h"

#include <time.h>

#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/ascii.h"
#include "base/text.h"
#include "model/enums.h"

namespace orvesta::mime {
namespace {

// Compiled on the first call and reused. White space may stand before the colon but not before the
// bracket: "re[3] : x" matches, "re [3]: x" does not.
const RE2& ReplyPrefix() {
  static const RE2 re(R"((?i)^\s*(re|aw|sv)(\[\d+\])?\s*:)");
  return re;
}
// Kept apart from the reply prefixes, so forwarding "Re: hello" still gives "Fwd: Re: hello".
const RE2& ForwardPrefix() {
  static const RE2 re(R"((?i)^\s*(fw|fwd|wg|tr)(\[\d+\])?\s*:)");
  return re;
}

// "Tue, 5 Mar 2024" and the time; `at` puts the word "at" between them.
std::string FormatDate(const LocalDate& d, bool at) {
  // Month and weekday index the name tables unchecked: month must be 1-12 (March, 3, reads entry
  // 2) and weekday 0-6, as origDate gives them.
  return fmt::format("{}, {} {} {}{} {:02d}:{:02d}", kWeekdayAbbrevs[d.weekday], d.day, kMonthAbbrevs[d.month - 1], d.year,
                     at ? " at" : "", d.hour, d.minute);
}

// Turns CR LF into LF.
std::string LF(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A CR goes away only when LF follows; a lone CR, also one at the very end, stays in the text.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

}  // namespace

std::string SubjectPrefix(std::string_view mode, std::string_view subject) {
  const RE2* prefix = nullptr;
  const char* add = nullptr;
  if (mode == model::ComposeReply || mode == model::ComposeReplyAll) {
    prefix = &ReplyPrefix();
    add = "Re: ";
  } else if (mode == model::ComposeForward) {
    prefix = &ForwardPrefix();
    add = "Fwd: ";
  } else {
    return std::string(subject);
  }
  std::string_view trimmed = TrimSpace(subject);
  // A subject that already has the prefix keeps its own form, so "AW: hallo" is not rewritten to
  // "Re:".
  if (RE2::PartialMatch(re2::StringPiece(trimmed.data(), trimmed.size()), *prefix)) return std::string(trimmed);
  return add + std::string(trimmed);
}

std::string normAddr(std::string_view address) { return ToLower(TrimSpace(address)); }

Recipients ReplyRecipients(std::string_view mode, const model::MessageDetail* detail,
                           const std::vector<std::string>& own) {
  Recipients r;
  const bool all = mode == model::ComposeReplyAll;
  if (detail == nullptr || (mode != model::ComposeReply && !all)) return r;

  std::set<std::string> mine;
  for (const auto& a : own) {
    std::string k = normAddr(a);
    if (!k.empty()) mine.insert(std::move(k));
  }
  // Shared by every call of `add`, so an address lands once across To and Cc, at its first place.
  std::set<std::string> taken;
  auto add = [&](std::vector<model::Address>& target, const std::vector<model::Address>& source, bool skip_own) {
    for (const auto& a : source) {
      std::string k = normAddr(a.Addr);
      // An own address is skipped without being marked as taken; the fallbacks below can therefore
      // still add it.
      if (k.empty() || taken.contains(k) || (skip_own && mine.contains(k))) continue;
      target.push_back(model::Address{std::string(TrimSpace(a.Name)), std::string(TrimSpace(a.Addr))});
      taken.insert(std::move(k));
    }
  };

  // A Reply-To list replaces From entirely; From counts only when that list is empty.
  const std::vector<model::Address> primary =
      detail->ReplyTo.empty() ? std::vector<model::Address>{detail->From} : detail->ReplyTo;
  add(r.To, primary, true);
  if (all) {
    add(r.To, detail->To, true);
    add(r.Cc, detail->Cc, true);
  }
  // To is empty here when every candidate was the user or blank, as in a message the user sent.
  // The original To is then taken with own addresses allowed, and if that gives nothing, the
  // sender side is.
  if (r.To.empty()) add(r.To, detail->To, false);
  if (r.To.empty()) add(r.To, primary, false);
  return r;
}

std::string displayAddr(std::string_view name, std::string_view address) {
  name = TrimSpace(name);
  address = TrimSpace(address);
  if (!name.empty() && !address.empty()) return fmt::format("{} <{}>", name, address);
  return std::string(name.empty() ? address : name);
}

std::string displayList(const std::vector<model::Address>& list) {
  std::string out;
  for (const auto& a : list) {
    std::string s = displayAddr(a.Name, a.Addr);
    // Skipped before the separator is written, so a blank entry leaves no doubled comma.
    if (s.empty()) continue;
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

std::optional<LocalDate> origDate(const model::MessageDetail& detail) {
  const int64_t ms = detail.Date != 0 ? detail.Date : detail.InternalDate;
  if (ms == 0) return std::nullopt;
  // Whole seconds toward minus infinity, so times before 1970 stay right.
  int64_t secs = ms / 1000;
  // Division truncates toward zero: -1500 ms gives -1 with remainder -500, and the step down makes
  // it -2.
  if (ms % 1000 < 0) --secs;
  const time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  // struct tm counts years from 1900 and months from 0, while LocalDate holds the full year and
  // months from 1.
  return LocalDate{ms, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_wday};
}

std::string QuoteText(const model::MessageDetail* detail, std::string_view text) {
  std::string out = "\n\n";
  if (detail != nullptr) {
    out += "On ";
    if (auto d = origDate(*detail)) out += FormatDate(*d, true) + ", ";
    out += displayAddr(detail->From.Name, detail->From.Addr);
    out += " wrote:\n";
  }
  // Line ends are unified first, so that trailing CR LF pairs are stripped by the loop below as
  // well and leave no empty quoted lines.
  std::string body = LF(text);
  while (!body.empty() && body.back() == '\n') body.pop_back();
  std::string_view rest = body;
  bool first = true;
  // Runs at least once, so an empty text still gives a single ">".
  while (true) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!first) out += '\n';
    first = false;
    // An empty line gets no trailing space; a line already quoted, "> earlier", becomes "> >
    // earlier".
    out += line.empty() ? ">" : "> ";
    out += line;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

std::string ForwardText(const model::MessageDetail* detail, std::string_view text) {
  std::string out = "\n\n---------- Forwarded message ----------\n";
  if (detail != nullptr) {
    out += "From: " + displayAddr(detail->From.Name, detail->From.Addr) + "\n";
    // Without a date the whole line is left out, while Subject and To are written even when empty.
    if (auto d = origDate(*detail)) out += "Date: " + FormatDate(*d, false) + "\n";
    out += "Subject: " + detail->Subject + "\n";
    out += "To: " + displayList(detail->To) + "\n";
    if (!detail->Cc.empty()) out += "Cc: " + displayList(detail->Cc) + "\n";
  }
  out += "\n";
  // Unlike QuoteText, this keeps trailing newlines and adds no marks to the lines.
  out += LF(text);
  return out;
}

std::vector<std::string> MergeReferences(const model::MessageDetail* detail) {
  std::vector<std::string> ids;
  if (detail == nullptr) return ids;
  std::set<std::string> seen;
  auto take = [&](std::string_view raw) {
    std::string id(TrimAngles(raw));
    if (id.empty() || seen.contains(id)) return;
    seen.insert(id);
    ids.push_back(std::move(id));
  };
  for (const auto& r : detail->References) take(r);
  // The message's own id goes last, as the direct parent of the answer.
  take(detail->MessageID);
  // Keeps the first id, the root of the thread, and the 19 nearest to the answer. With 26 ids the
  // tail starts at index 7, so ids 2 to 7 drop out.
  if (ids.size() > 20) {
    std::vector<std::string> cut;
    cut.push_back(ids.front());
    cut.insert(cut.end(), ids.end() - 19, ids.end());
    return cut;
  }
  return ids;
}

}  // namespace orvesta::mime
