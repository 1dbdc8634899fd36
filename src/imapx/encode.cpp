/*
 * Builds IMAP commands from typed arguments and turns them into bytes for the wire. The append
 * methods collect parts, choosing for each string between atom, quoted text and literal, and
 * Encode then cuts the result where the client has to wait for the server. Bad input doesn't
 * throw: the first error is kept in the command and the offending argument is left out, so the
 * error has to be checked before sending. Search criteria are written recursively through the same
 * methods, which gives them the same checks.
 */
#include "imapx/encode.h"

#include <charconv>
#include <cstdio>

#include "base/ascii.h"
#include "imapx/mutf7.h"

namespace orvesta::imapx {

namespace {

// A string of 1024 bytes can still be quoted; one of 1025 goes as a literal.
constexpr size_t kMaxQuoted = 1024;

// Blanks, control characters and bytes from 0x7F up are refused along with IMAP's special
// characters. The list wildcards '%' and '*' are among those, so a name holding one gets quoted.
bool AtomChar(unsigned char c) {
  return c > 0x20 && c < 0x7F && c != '(' && c != ')' && c != '{' && c != '"' && c != '\\' && c != ']' &&
         c != '%' && c != '*';
}

constexpr auto& kMonths = kMonthAbbrevs;

}  // namespace

// Picks the simplest form that can carry the string: "alice" is an atom, "a b" is quoted, and a
// line break, NUL or 8-bit byte forces a literal. An empty string is quoted, since an atom has at
// least one character.
StrForm ChooseForm(std::string_view s, bool atom_ok) {
  bool atom = atom_ok && !s.empty();
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c >= 0x80 || c == 0) return StrForm::Literal;
    if (!AtomChar(c)) atom = false;
  }
  if (s.size() > kMaxQuoted) return StrForm::Literal;
  // A bare NIL in any case would be read as the missing value, so the word has to be quoted to
  // stay a string.
  if (atom && s.size() == 3 && (s[0] | 0x20) == 'n' && (s[1] | 0x20) == 'i' && (s[2] | 0x20) == 'l') atom = false;
  return atom ? StrForm::Atom : StrForm::Quoted;
}

std::string FormatDate(const Date& d) {
  char buf[32];
  int m = d.month >= 1 && d.month <= 12 ? d.month - 1 : 0;
  std::snprintf(buf, sizeof buf, "%d-%s-%04d", d.day, kMonths[m], d.year);
  return buf;
}

// tz is in minutes east of UTC and is added first, so the fields below show local time. 1700000000
// with tz 60 gives "14-Nov-2023 23:13:20 +0100".
std::string FormatDateTime(int64_t unix_seconds, int tz) {
  int64_t t = unix_seconds + static_cast<int64_t>(tz) * 60;
  // Rounds down for times before 1970 as well: t = -1 gives day -1 and second 86399, where plain
  // division would give day 0 and a negative second.
  int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  int64_t secs = t - days * 86400;
  // civil from days (Howard Hinnant)
  int64_t z = days + 719468;
  // Days now count from 1 March of year 0, in eras of 400 years or 146097 days. Starting the year
  // in March puts the leap day last, so month lengths follow one formula.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March. For the example above doy is 258, so mp is 8, d is 258 - 245 + 1
  // = 14 and m is 11.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  if (m <= 2) y++;
  // The sign is printed separately: -90 becomes "-0130", where dividing the negative value would
  // put a sign in both fields.
  int atz = tz < 0 ? -tz : tz;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d-%s-%04d %02d:%02d:%02d %c%02d%02d", static_cast<int>(d),
                kMonths[m - 1], static_cast<int>(y), static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60), tz < 0 ? '-' : '+', atz / 60,
                atz % 60);
  return buf;
}

// Reads name_ and not the parameter, which is empty after the move.
Command::Command(std::string name) : name_(std::move(name)) { AddText(name_); }

// Text joins the last part unless that is a literal or differs in secrecy. Secret and plain bytes
// thus never share a part, which Redacted depends on because it masks whole parts.
void Command::AddText(std::string_view t) {
  if (parts_.empty() || parts_.back().literal || parts_.back().secret != secret_) {
    parts_.push_back(Part{std::string(t), false, secret_});
  } else {
    parts_.back().text += t;
  }
}

void Command::AddLiteral(std::string_view data) { parts_.push_back(Part{std::string(data), true, secret_}); }

// The text goes out unquoted, so a line break would end the command early and start another. The
// whole text is refused then, not just the bad byte.
Command& Command::Raw(std::string_view text) {
  for (unsigned char c : text) {
    if (c == '\r' || c == '\n' || c == 0) {
      if (!err_) err_ = NewErr("imapx: line break in command text");
      return *this;
    }
  }
  AddText(text);
  return *this;
}

namespace {
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}
}  // namespace

// NUL is refused up front because not even a literal may carry it, although ChooseForm would
// answer Literal for it.
Command& Command::AString(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) {
    if (!err_) err_ = NewErr("imapx: NUL byte in command argument");
    return *this;
  }
  switch (ChooseForm(s, true)) {
    case StrForm::Atom:
      AddText(s);
      break;
    case StrForm::Quoted: {
      std::string q;
      AppendQuoted(q, s);
      AddText(q);
      break;
    }
    case StrForm::Literal:
      AddLiteral(s);
      break;
  }
  return *this;
}

Command& Command::String(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) {
    if (!err_) err_ = NewErr("imapx: NUL byte in command argument");
    return *this;
  }
  if (ChooseForm(s, false) == StrForm::Literal) {
    AddLiteral(s);
  } else {
    std::string q;
    AppendQuoted(q, s);
    AddText(q);
  }
  return *this;
}

// INBOX is case-insensitive and is written in one spelling. Other names become modified UTF-7
// first, which is plain ASCII, so a non-ASCII name needs no literal.
Command& Command::Mailbox(std::string_view name) {
  if (name.size() == 5 && (name[0] | 0x20) == 'i' && (name[1] | 0x20) == 'n' && (name[2] | 0x20) == 'b' &&
      (name[3] | 0x20) == 'o' && (name[4] | 0x20) == 'x') {
    AddText("INBOX");
    return *this;
  }
  if (name.find('\0') != std::string_view::npos) {
    if (!err_) err_ = NewErr("imapx: NUL byte in mailbox name");
    return *this;
  }
  return AString(EncodeMailboxName(name));
}

Command& Command::Literal(std::string_view data) {
  if (data.find('\0') != std::string_view::npos) {
    if (!err_) err_ = NewErr("imapx: NUL byte in literal");
    return *this;
  }
  AddLiteral(data);
  return *this;
}

Command& Command::Number(uint64_t n) {
  // The largest uint64_t has 20 digits, so the conversion can't run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  AddText(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  return *this;
}

Command& Command::Set(const NumSet& set) {
  if (set.Empty()) {
    if (!err_) err_ = NewErr("imapx: empty number set");
    return *this;
  }
  AddText(set.String());
  return *this;
}

// A backslash is accepted only as the first character, and something has to follow it. The list is
// added after every flag has passed, so a bad one leaves the command text as it was. No flags give
// "()".
Command& Command::FlagList(const std::vector<std::string>& flags) {
  std::string t = "(";
  for (size_t i = 0; i < flags.size(); i++) {
    const std::string& f = flags[i];
    size_t start = (!f.empty() && f[0] == '\\') ? 1 : 0;
    bool ok = f.size() > start;
    for (size_t k = start; k < f.size(); k++) ok = ok && AtomChar(static_cast<unsigned char>(f[k]));
    if (!ok) {
      if (!err_) err_ = NewErr("imapx: invalid flag " + f);
      return *this;
    }
    if (i) t += ' ';
    t += f;
  }
  t += ')';
  AddText(t);
  return *this;
}

bool Command::HasLiteral() const {
  for (const auto& p : parts_) {
    if (p.literal) return true;
  }
  return false;
}

// Each piece but the last ends where the server must send a continuation. With tag A1, a five-byte
// literal and a limit of 0, "LOGIN carol" becomes "A1 LOGIN carol {5}" and, after the wait, the
// five bytes with the closing line break. With a limit of 5 or more it is one piece with "{5+}".
std::vector<Command::Piece> Command::Encode(std::string_view tag, uint64_t nonsync_max) const {
  std::vector<Piece> out(1);
  out.back().bytes.append(tag);
  out.back().bytes += ' ';
  for (const auto& p : parts_) {
    if (!p.literal) {
      out.back().bytes += p.text;
      continue;
    }
    // The test for 0 matters for an empty literal, whose size would otherwise pass the comparison
    // on a server without the extension.
    bool nonsync = nonsync_max > 0 && p.text.size() <= nonsync_max;
    out.back().bytes += '{';
    out.back().bytes += std::to_string(p.text.size());
    out.back().bytes += nonsync ? "+}\r\n" : "}\r\n";
    if (!nonsync) {
      out.back().wait_continuation = true;
      out.emplace_back();
    }
    out.back().bytes += p.text;
  }
  out.back().bytes += "\r\n";
  return out;
}

std::string Command::Redacted() const {
  std::string s;
  for (const auto& p : parts_) {
    // Tested before the literal flag, so a secret shows only its length in whichever form it is
    // sent.
    if (p.secret) {
      s += '<';
      s += std::to_string(p.text.size());
      s += " secret bytes>";
    } else if (p.literal) {
      s += '{';
      s += std::to_string(p.text.size());
      s += "}<literal>";
    } else {
      s += p.text;
    }
  }
  return s;
}

// ---- search ----

namespace {
bool NonASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return true;
  }
  return false;
}

std::string SearchFlagKey(const std::string& flag, bool present) {
  static const std::pair<const char*, const char*> kSystem[] = {
      {"\\seen", "SEEN"},       {"\\answered", "ANSWERED"}, {"\\flagged", "FLAGGED"},
      {"\\deleted", "DELETED"}, {"\\draft", "DRAFT"},       {"\\recent", "RECENT"},
  };
  std::string lower;
  for (char c : flag) lower += static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
  for (const auto& [name, key] : kSystem) {
    if (lower == name) return present ? key : std::string("UN") + key;
  }
  return {};
}

// Writes the keys separated by blanks, which IMAP joins with AND. first is still true at the end
// when nothing was written, and callers then add ALL.
void Keys(Command& cmd, const SearchCriteria& c, bool& first) {
  auto sep = [&] {
    if (!first) cmd.Sp();
    first = false;
  };
  if (c.seq) {
    sep();
    cmd.Set(*c.seq);
  }
  if (c.uid) {
    sep();
    cmd.Raw("UID ").Set(*c.uid);
  }
  for (int pass = 0; pass < 2; pass++) {
    const auto& flags = pass == 0 ? c.with_flags : c.without_flags;
    for (const auto& f : flags) {
      sep();
      std::string key = SearchFlagKey(f, pass == 0);
      if (!key.empty()) {
        cmd.Raw(key);
      } else {
        cmd.Raw(pass == 0 ? "KEYWORD " : "UNKEYWORD ");
        std::vector<std::string> one{f};
        // A keyword is an atom; FlagList validates it.
        Command probe("");
        // FlagList adds parentheses, which KEYWORD doesn't take, so a throwaway command does the
        // validation and the bare flag is written below.
        probe.FlagList(one);
        if (probe.Err()) {
          cmd.FlagList(one);  // records the error
        } else {
          cmd.Raw(f);
        }
      }
    }
  }
  for (const auto& [field, value] : c.header) {
    sep();
    cmd.Raw("HEADER ").AString(field).Sp().String(value);
  }
  for (const auto& v : c.body) {
    sep();
    cmd.Raw("BODY ").String(v);
  }
  for (const auto& v : c.text) {
    sep();
    cmd.Raw("TEXT ").String(v);
  }
  auto date = [&](const char* key, const std::optional<Date>& d) {
    if (!d) return;
    sep();
    cmd.Raw(key).Sp().Raw(FormatDate(*d));
  };
  date("SINCE", c.since);
  date("BEFORE", c.before);
  date("SENTSINCE", c.sent_since);
  date("SENTBEFORE", c.sent_before);
  if (c.larger) {
    sep();
    cmd.Raw("LARGER ").Number(*c.larger);
  }
  if (c.smaller) {
    sep();
    cmd.Raw("SMALLER ").Number(*c.smaller);
  }
  if (c.modseq) {
    sep();
    cmd.Raw("MODSEQ ").Number(*c.modseq);
  }
  for (const auto& n : c.not_) {
    sep();
    cmd.Raw("NOT (");
    // Each group needs its own flag: the outer one is already false and would put a blank after
    // the parenthesis. An empty group becomes "(ALL)".
    bool f = true;
    Keys(cmd, n, f);
    if (f) cmd.Raw("ALL");
    cmd.Raw(")");
  }
  for (const auto& [a, b] : c.or_) {
    sep();
    cmd.Raw("OR (");
    bool f = true;
    Keys(cmd, a, f);
    if (f) cmd.Raw("ALL");
    cmd.Raw(") (");
    f = true;
    Keys(cmd, b, f);
    if (f) cmd.Raw("ALL");
    cmd.Raw(")");
  }
}
}  // namespace

// Looks only at headers, body and text, at every depth of NOT and OR. Keywords can't hold 8-bit
// bytes because FlagList refuses them.
bool SearchCriteria::NeedsUTF8() const {
  for (const auto& [f, v] : header) {
    if (NonASCII(f) || NonASCII(v)) return true;
  }
  for (const auto& v : body) {
    if (NonASCII(v)) return true;
  }
  for (const auto& v : text) {
    if (NonASCII(v)) return true;
  }
  for (const auto& n : not_) {
    if (n.NeedsUTF8()) return true;
  }
  for (const auto& [a, b] : or_) {
    if (a.NeedsUTF8() || b.NeedsUTF8()) return true;
  }
  return false;
}

void AppendSearchKeys(Command& cmd, const SearchCriteria& c) {
  bool first = true;
  Keys(cmd, c, first);
  // SEARCH needs at least one key, so empty criteria match everything.
  if (first) cmd.Raw("ALL");
}

}  // namespace orvesta::imapx
