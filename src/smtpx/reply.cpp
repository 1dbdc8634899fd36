/*
 * Turns the text of SMTP replies into values, and a refusing reply into a typed error. ReplyReader
 * gathers lines in `reply_`: a caller feeds them until Feed returns true, and Take then hands the
 * reply over and empties the reader. ParseReply runs that loop over a whole text. FromReply and
 * ParseExtensions read a finished Reply, the first with SplitEnhancedCode on each line. Nothing
 * here does I/O.
 */
#include "smtpx/reply.h"

#include <fmt/format.h>

#include "base/text.h"

namespace orvesta::smtpx {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The line for error texts: quoted, and cut so that a hostile server cannot
// make the error huge.
std::string Shown(std::string_view line) {
  constexpr size_t kShown = 80;
  if (line.size() > kShown) return Quote(line.substr(0, kShown)) + "...";
  return Quote(line);
}

// Takes off at most one LF and then one CR, so a CR with no LF behind it goes too, while other
// trailing blanks stay part of the text.
std::string_view StripLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Parses 1 to 3 digits at the front of `s`, advancing it.
std::optional<int> Number(std::string_view& s) {
  size_t n = 0;
  int v = 0;
  // Looks at up to four digits so that a fourth is noticed: "1234" gives n = 4 and is refused,
  // where stopping at three would return 123 and leave "4" behind. It also keeps `v` at 9999 or
  // less, and `s` is untouched on failure.
  while (n < s.size() && n < 4 && IsDigit(s[n])) {
    v = v * 10 + (s[n] - '0');
    n++;
  }
  if (n == 0 || n > 3) return std::nullopt;
  s.remove_prefix(n);
  return v;
}

}  // namespace

std::string Reply::Text() const {
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// A failed call leaves the lines read before it in `reply_`, so call Take before using the reader
// for another reply.
Result<bool> ReplyReader::Feed(std::string_view raw) {
  if (raw.size() > kMaxReplyLineLength) {
    return Fail(BadReply("reply line longer than {} bytes", kMaxReplyLineLength));
  }
  // Checked before the line is added: 128 lines fit, and the 129th fails.
  if (reply_.lines.size() >= kMaxReplyLines) {
    return Fail(BadReply("reply has more than {} lines", kMaxReplyLines));
  }
  std::string_view line = StripLineEnd(raw);
  if (line.size() < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) || !IsDigit(line[2]) ||
      (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
    return Fail(BadReply("malformed reply line {}", Shown(line)));
  }
  int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  if (!reply_.lines.empty() && code != reply_.code) {
    return Fail(BadReply("reply line {} does not continue reply {}", Shown(line), reply_.code));
  }
  reply_.code = code;
  // A bare code such as "354" has no separator and ends the reply, just as a blank after the code
  // does.
  bool more = line.size() > 3 && line[3] == '-';
  // Drops exactly one separator, so "550  x" keeps its second blank as " x".
  reply_.lines.emplace_back(line.size() > 4 ? line.substr(4) : std::string_view());
  return !more;
}

Reply ReplyReader::Take() {
  Reply r = std::move(reply_);
  // A moved-from Reply still has its old code and unspecified lines; the reset makes the next Feed
  // start a new reply.
  reply_ = Reply();
  return r;
}

Result<Reply> ParseReply(std::string_view text) {
  ReplyReader reader;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    // The last line may lack its LF; it then runs to the end of the text.
    size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    auto done = TRY(reader.Feed(text.substr(pos, end - pos)));
    pos = end;
    if (done) {
      if (pos != text.size()) return Fail(NewErr("smtpx: data after the end of the reply"));
      return reader.Take();
    }
  }
  return Fail(NewErr("smtpx: incomplete reply"));
}

std::optional<EnhancedCode> SplitEnhancedCode(std::string_view line, std::string_view& rest) {
  // Set first, and the parsing works on the copy `s`, so that each early return leaves `rest` as
  // the whole line.
  rest = line;
  std::string_view s = line;
  if (s.empty() || (s[0] != '2' && s[0] != '4' && s[0] != '5')) return std::nullopt;
  EnhancedCode code;
  code.klass = s[0] - '0';
  s.remove_prefix(1);
  if (s.empty() || s[0] != '.') return std::nullopt;
  s.remove_prefix(1);
  auto subject = Number(s);
  if (!subject || s.empty() || s[0] != '.') return std::nullopt;
  s.remove_prefix(1);
  auto detail = Number(s);
  if (!detail || (!s.empty() && s[0] != ' ' && s[0] != '\t')) return std::nullopt;
  code.subject = *subject;
  code.detail = *detail;
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
  rest = s;
  return code;
}

Error ReplyError::FromReply(const Reply& reply) {
  EnhancedCode enhanced;
  std::string message;
  std::string_view first = reply.lines.empty() ? std::string_view() : std::string_view(reply.lines[0]);
  std::string_view rest;
  if (auto code = SplitEnhancedCode(first, rest)) {
    enhanced = *code;
    for (size_t i = 0; i < reply.lines.size(); i++) {
      std::string_view line = reply.lines[i];
      std::string_view text;
      auto again = SplitEnhancedCode(line, text);
      // A line with no code, or with a code other than the first line's, is kept whole, so a
      // differing code stays readable in the message.
      if (!again || !(*again == enhanced)) text = line;
      if (i > 0) message += '\n';
      message += text;
    }
  } else {
    message = reply.Text();
  }
  return Error(std::make_shared<ReplyError>(reply.code, enhanced, std::move(message)));
}

std::string ReplyError::Message() const {
  std::string s = fmt::format("SMTP error {:03d}", code_);
  if (!message_.empty()) s += ": " + message_;
  return s;
}

std::map<std::string, std::string> ParseExtensions(const Reply& ehlo) {
  std::map<std::string, std::string> ext;
  std::string legacy_auth;
  for (size_t i = 1; i < ehlo.lines.size(); i++) {
    std::string_view line = ehlo.lines[i];
    size_t sp = line.find(' ');
    std::string_view keyword = line.substr(0, sp);
    std::string_view param = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    if (keyword.empty()) continue;
    std::string key = AsciiUpper(keyword);
    // The test uses the upper-case key, but the mechanisms are cut from the keyword as sent:
    // "auth=login" gives "login".
    if (key.starts_with("AUTH=")) {
      // The pre-standard form "AUTH=PLAIN LOGIN" of older servers: its
      // mechanisms count when the server sends no "AUTH" line of its own.
      std::string mechanisms(keyword.substr(5));
      if (!TrimSpace(param).empty()) mechanisms += " " + std::string(TrimSpace(param));
      legacy_auth = legacy_auth.empty() ? mechanisms : legacy_auth + " " + mechanisms;
      continue;
    }
    ext.emplace(std::move(key), std::string(TrimSpace(param)));
  }
  // emplace does not replace an existing key, so an "AUTH" line wins wherever it stood in the
  // reply. In the loop above, the first of two equal keywords wins for the same reason.
  if (!legacy_auth.empty()) ext.emplace("AUTH", std::string(TrimSpace(legacy_auth)));
  return ext;
}

}  // namespace orvesta::smtpx
