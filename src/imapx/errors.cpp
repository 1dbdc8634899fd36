#include "imapx/errors.h"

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
