/*
 * Builds the message text of server refusals and wraps failure details in shared Error nodes. A
 * BadDataError wrapped here can be found again through AsBadData, even deeper in an error chain.
 */
#include "imapx/errors.h"

#include <cctype>

#include "base/text.h"

namespace orvesta::imapx {

const char* RespStatusName(RespStatus s) {
  switch (s) {
    case RespStatus::Ok:
      return "OK";
    case RespStatus::No:
      return "NO";
    case RespStatus::Bad:
      return "BAD";
    case RespStatus::PreAuth:
      return "PREAUTH";
    case RespStatus::Bye:
      return "BYE";
  }
  return "?";
}

std::string WithoutTimingNote(std::string_view text) {
  std::string_view s = TrimSpace(text);
  std::string_view body = s;
  if (body.ends_with('.')) body.remove_suffix(1);
  if (!body.ends_with("secs)")) return std::string(s);
  size_t open = body.rfind('(');
  if (open == std::string_view::npos) return std::string(s);
  // The 5 is the length of "secs)". The last "(" must lie before those characters, so the length
  // cannot go below zero.
  std::string_view inner = body.substr(open + 1, body.size() - open - 1 - 5);  // before "secs)"
  for (char c : inner) {
    // Other characters mean real text: "Try again (wait 5 secs)." keeps its bracket and its final
    // dot, because s is returned and not body.
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != '+' && c != ' ') return std::string(s);
  }
  return std::string(TrimSpace(body.substr(0, open)));
}

std::string ImapError::Message() const {
  std::string s = "imap: ";
  s += RespStatusName(status_);
  if (!code_.empty()) {
    s += " [";
    s += code_;
    s += "]";
  }
  s += " ";
  s += text_.empty() ? "<unknown>" : text_;
  return s;
}

Error NewProtocolErr(std::string detail) { return Error(std::make_shared<ProtocolError>(std::move(detail))); }

Error NewBadDataErr(std::string detail, std::string name, uint32_t seq, uint32_t uid) {
  return Error(std::make_shared<BadDataError>(std::move(detail), std::move(name), seq, uid));
}

std::shared_ptr<BadDataError> AsBadData(const Error& err) { return err.Find<BadDataError>(); }

}  // namespace orvesta::imapx
