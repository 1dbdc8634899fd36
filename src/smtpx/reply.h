// SMTP replies: the multi-line reply reader, enhanced status codes
// (RFC 3463), the typed reply error and the EHLO extension list.
//
// Pure functions over text; the client (client.h) feeds them the lines it
// reads. Every input comes from the network, so the reader caps the number
// and the length of the lines of one reply.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvesta::smtpx {

// Caps on one reply: an EHLO reply of a large provider has about twenty
// lines; a reply line is at most 512 bytes by RFC 5321, we allow more.
inline constexpr size_t kMaxReplyLines = 128;
inline constexpr size_t kMaxReplyLineLength = 4096;  // line end included

// One complete reply: its three-digit code and the text of every line
// without the code, the separator and the line end.
struct Reply {
  int code = 0;
  std::vector<std::string> lines;

  // The lines joined by "\n".
  std::string Text() const;
};

// Reads one reply line by line.
class ReplyReader {
 public:
  // Feeds the next line (its CRLF or LF may be present). Returns true when
  // the line ended the reply; fails on a malformed line, a code that
  // differs from the first line's, or too many lines.
  Result<bool> Feed(std::string_view line);
  // The reply read so far; the reader starts over.
  Reply Take();

 private:
  Reply reply_;
};

// Parses text that holds exactly one complete reply.
Result<Reply> ParseReply(std::string_view text);

// An enhanced status code, class.subject.detail; all zero when absent.
struct EnhancedCode {
  int klass = 0;
  int subject = 0;
  int detail = 0;

  bool Present() const { return klass != 0; }
  friend bool operator==(const EnhancedCode&, const EnhancedCode&) = default;
};

// Splits a leading enhanced code ("5.7.8 text") from a reply text line.
// The class must be 2, 4 or 5, subject and detail one to three digits,
// followed by a blank or the end. Returns the code and sets `rest` to the
// text after it and its blanks; no code leaves `rest` as the whole line.
std::optional<EnhancedCode> SplitEnhancedCode(std::string_view line, std::string_view& rest);

// A reply that this client cannot read: a line or a reply over its cap, a
// malformed line, lines of different codes. The server said something,
// but not in a form that can be taken as an answer; trying again gets the
// same. Its text reads "smtpx: <detail>".
class BadReplyError : public ErrorNode {
 public:
  explicit BadReplyError(std::string detail) : detail_(std::move(detail)) {}
  std::string Message() const override { return "smtpx: " + detail_; }
  const std::string& Detail() const { return detail_; }

 private:
  std::string detail_;
};

template <class... A>
Error BadReply(fmt::format_string<A...> f, A&&... args) {
  return Error(std::make_shared<BadReplyError>(fmt::format(f, std::forward<A>(args)...)));
}

// The error for a reply with an unexpected code. Its text reads
// "SMTP error 550: <message>" (without ": " when the message is empty).
class ReplyError : public ErrorNode {
 public:
  ReplyError(int code, EnhancedCode enhanced, std::string message)
      : code_(code), enhanced_(enhanced), message_(std::move(message)) {}
  // From a reply: the enhanced code of the first line, taken off every line
  // that starts with the same code (RFC 2034 repeats it on each line).
  static Error FromReply(const Reply& reply);

  std::string Message() const override;
  int Code() const { return code_; }
  const EnhancedCode& Enhanced() const { return enhanced_; }
  // The reply text without the enhanced code, lines joined by "\n".
  const std::string& Text() const { return message_; }

 private:
  int code_;
  EnhancedCode enhanced_;
  std::string message_;
};

// The extensions of an EHLO reply: upper-case keyword -> parameter text as
// sent (empty when the keyword has none). The first line (the server's
// name) is not an extension. The pre-standard line "AUTH=PLAIN LOGIN"
// gives AUTH "PLAIN LOGIN" when the server sends no "AUTH" line.
std::map<std::string, std::string> ParseExtensions(const Reply& ehlo);

}  // namespace orvesta::smtpx
