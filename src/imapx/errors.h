// Errors of the IMAP protocol core.
#pragma once

#include <string>

#include "base/error.h"
#include "imapx/protocol_types.h"

namespace orvesta::imapx {

// A server refusal: the tagged NO or BAD completion of a command. Its
// text: "imap: NO [TRYCREATE] Mailbox doesn't exist", "imap: BAD <unknown>"
// when the reply has no text.
class ImapError : public ErrorNode {
 public:
  ImapError(RespStatus status, std::string code, std::string code_arg, std::string text, std::string command)
      : status_(status), code_(std::move(code)), code_arg_(std::move(code_arg)), text_(std::move(text)),
        command_(std::move(command)) {}
  std::string Message() const override;

  RespStatus Status() const { return status_; }
  bool IsNo() const { return status_ == RespStatus::No; }
  bool IsBad() const { return status_ == RespStatus::Bad; }
  // "NO" or "BAD".
  std::string Type() const { return RespStatusName(status_); }
  // The response code in upper case ("TRYCREATE"), empty when none.
  const std::string& Code() const { return code_; }
  const std::string& CodeArg() const { return code_arg_; }
  const std::string& Text() const { return text_; }
  // The command's name ("UID MOVE"), for logs.
  const std::string& Command() const { return command_; }

 private:
  RespStatus status_;
  std::string code_, code_arg_, text_, command_;
};

// The response reader failed: a response that does not parse, a line or
// literal over its cap, an unexpected continuation. The connection is out
// of step with the server afterwards and is closed.
class ProtocolError : public ErrorNode {
 public:
  explicit ProtocolError(std::string detail) : detail_(std::move(detail)) {}
  // "imap: response reader: <detail>"
  std::string Message() const override { return "imap: response reader: " + detail_; }
  const std::string& Detail() const { return detail_; }

 private:
  std::string detail_;
};

Error NewProtocolErr(std::string detail);

}  // namespace orvesta::imapx
