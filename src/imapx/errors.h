// Errors of the IMAP protocol core.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "imapx/protocol_types.h"

namespace orvesta::imapx {

// Server reply text without the timing note that some servers end it with
// ("Mailbox exists (0.001 + 0.000 secs)."): the note changes on every reply,
// means nothing to a user and would make two equal refusals differ. Text
// without such a note comes back trimmed and otherwise unchanged.
std::string WithoutTimingNote(std::string_view text);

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

// The server sent data that this client cannot read: an untagged response
// that does not parse, a body structure deeper or larger than its caps, a
// literal, line or response over its cap, more untagged data than one
// command may collect, a number set too large to expand. The command that
// met it fails; the data would be the same on the next attempt, so it is
// not retryable (Classify: "serverRejected"). It says nothing about the
// connection: when the stream stayed in step (a whole untagged response
// was read) the client goes on, otherwise the client itself is ended and
// IsDead reports it through the client's state.
class BadDataError : public ErrorNode {
 public:
  BadDataError(std::string detail, std::string name = {}, uint32_t seq = 0, uint32_t uid = 0)
      : detail_(std::move(detail)), name_(std::move(name)), seq_(seq), uid_(uid) {}
  // "imap: unreadable response: <Detail()>"
  std::string Message() const override { return "imap: unreadable response: " + detail_; }
  // What is wrong, with the response's name when known:
  // "FETCH of message 7 (UID 42): nesting too deep at byte 310".
  const std::string& Detail() const { return detail_; }
  // The response's name in upper case ("FETCH", "LIST"), empty when unknown.
  const std::string& Name() const { return name_; }
  // For a FETCH: its message sequence number, and its UID when the line
  // names one before the fault (0 when unknown). The synchroniser uses the
  // UID to skip the one message it cannot read.
  uint32_t Seq() const { return seq_; }
  uint32_t UID() const { return uid_; }

 private:
  std::string detail_, name_;
  uint32_t seq_, uid_;
};

Error NewBadDataErr(std::string detail, std::string name = {}, uint32_t seq = 0, uint32_t uid = 0);
// The BadDataError in the chain, or null.
std::shared_ptr<BadDataError> AsBadData(const Error& err);

}  // namespace orvesta::imapx
