// The command encoder. Text from outside (mailbox names, search values,
// user names, passwords) never goes into a command raw: it becomes an atom
// when that is safe, else a quoted string with `\` and `"` escaped, else a
// literal (CR, LF, 8-bit bytes, long text). NUL is refused. Mailbox names
// are encoded in modified UTF-7. Number sets are written as ranges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "imapx/numset.h"

namespace orvesta::imapx {

enum class StrForm { Atom, Quoted, Literal };
// How `s` is sent as an astring (atom allowed) or a string (no atom).
StrForm ChooseForm(std::string_view s, bool atom_ok);

// "d-Mon-yyyy" of a calendar date.
struct Date {
  int year = 0, month = 0, day = 0;
};
std::string FormatDate(const Date& d);
// "dd-Mon-yyyy hh:mm:ss +zzzz" (the IMAP date-time) of a Unix time shown
// at the given offset from UTC.
std::string FormatDateTime(int64_t unix_seconds, int tz_offset_minutes = 0);

// A command under construction. Builder calls chain; the first problem
// (a NUL byte, a malformed flag) is kept in Err() and the client refuses
// to send the command.
class Command {
 public:
  // `name` is the command's keywords ("UID FETCH"), written first.
  explicit Command(std::string name);

  const std::string& Name() const { return name_; }

  // Protocol text this code owns (keywords, item lists); never outside text.
  Command& Raw(std::string_view text);
  Command& Sp() { return Raw(" "); }
  // A value that may be an atom.
  Command& AString(std::string_view s);
  // A value that must be a string (quoted or literal), e.g. a search value.
  Command& String(std::string_view s);
  // A mailbox name: "INBOX" in any case as INBOX, else modified UTF-7.
  Command& Mailbox(std::string_view utf8_name);
  // Always a literal (message data for APPEND).
  Command& Literal(std::string_view data);
  Command& Number(uint64_t n);
  Command& Set(const NumSet& set);
  // "(\Seen $Forwarded)"; each flag must be an atom, optionally after "\".
  Command& FlagList(const std::vector<std::string>& flags);

  const Error& Err() const { return err_; }

  // The command split into the pieces the client sends: each piece but
  // the last ends with a literal header after which the client must wait
  // for a continuation request. `tag` is prepended; with `nonsync_max`
  // above 0, literals up to that size are sent non-synchronising ("{n+}").
  struct Piece {
    std::string bytes;
    bool wait_continuation = false;  // a synchronising literal header ends it
  };
  std::vector<Piece> Encode(std::string_view tag, uint64_t nonsync_max) const;

  // True when the command holds a literal.
  bool HasLiteral() const;
  // The text for logs, with literals and secret values shown by length.
  std::string Redacted() const;
  // Marks the values added from now on as secrets for Redacted().
  Command& Secret(bool on = true) {
    secret_ = on;
    return *this;
  }

 private:
  struct Part {
    std::string text;
    bool literal = false;
    bool secret = false;
  };
  void AddText(std::string_view t);
  void AddLiteral(std::string_view data);

  std::string name_;
  std::vector<Part> parts_;
  Error err_;
  bool secret_ = false;
};

// Search criteria (RFC 3501 section 6.4.4). Every key that is set must
// hold (AND); an empty record matches every message ("ALL"). Text values
// that are not ASCII make the search use CHARSET UTF-8.
struct SearchCriteria {
  std::optional<NumSet> uid;
  std::optional<NumSet> seq;
  std::vector<std::string> with_flags;     // \Seen, $Forwarded, ... (system flags or keywords)
  std::vector<std::string> without_flags;  // the same, absent
  std::vector<std::pair<std::string, std::string>> header;  // field, substring
  std::vector<std::string> body, text;
  std::optional<Date> since, before, sent_since, sent_before;
  std::optional<uint64_t> larger, smaller;
  std::optional<uint64_t> modseq;  // CONDSTORE MODSEQ n
  std::vector<SearchCriteria> not_;
  std::vector<std::pair<SearchCriteria, SearchCriteria>> or_;

  bool NeedsUTF8() const;
};

// Appends the search keys of `c` (no CHARSET; see NeedsUTF8) to `cmd`.
void AppendSearchKeys(Command& cmd, const SearchCriteria& c);

}  // namespace orvesta::imapx
