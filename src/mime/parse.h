// Reading fetched messages: Parse (a whole message) and ParseHeader (a
// header block alone) into one record, Parsed.
//
// Reading is lenient: a damaged header field, an unknown charset or an
// unknown transfer encoding adds a text to Warnings and a best-effort
// value is kept; only a header that cannot be read fails (invalidInput).
// Section paths are IMAP body section numbers, the same ones the IMAP
// body-structure analysis gives.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mime/dates.h"
#include "mime/rfc2231.h"
#include "model/records.h"

namespace orvesta::mime {

struct Parsed {
  std::string Subject;
  std::vector<model::Address> From, To, Cc, Bcc, ReplyTo;
  DateTime Date;  // the zero time when absent or unreadable
  std::string MessageID;
  std::string InReplyTo;
  std::vector<std::string> References;
  std::string ListUnsubscribe;
  std::string Text;  // UTF-8
  std::string HTML;  // as the message carries it (unsanitised)
  std::vector<model::PartInfo> Attachments;
  std::map<std::string, model::InlinePart> Inline;  // by Content-ID
  std::vector<std::string> Warnings;

  // Lists are plain vectors here and never absent, so there is nothing to
  // normalise; kept as the step that ends every parse.
  void finish() {}
  void warn(std::string text) { Warnings.push_back(std::move(text)); }
};

// Inline data is kept up to this many bytes a part.
inline constexpr size_t kMaxInlineBytes = 10 * 1024 * 1024;

Result<Parsed> Parse(std::string_view message);
Result<Parsed> ParseHeader(std::string_view header);

// The "filename" parameter of Content-Disposition, trimmed; when empty the
// "name" parameter of Content-Type, trimmed; through decodeWord and
// LimitClinging, as one line shows it; empty when both are.
std::string partFilename(const std::map<std::string, std::string>& disposition,
                         const std::map<std::string, std::string>& contentType);

// Zero-based child indices to a dotted path; the empty list is "1".
std::string sectionPath(const std::vector<int>& indices);

// Header text with its encoded words decoded, or unchanged when that fails.
std::string decodeWord(std::string_view text);

// The size of `n` decoded bytes as they travel in the encoding.
int64_t encodedSize(int64_t n, std::string_view encoding);

}  // namespace orvesta::mime
