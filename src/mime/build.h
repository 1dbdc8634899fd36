// Building outgoing messages: Build turns what the user wrote into the
// complete RFC 5322 / MIME message that is submitted over SMTP, appended to
// Sent and uploaded as a draft.
//
// The tree is always the same: multipart/mixed holding one
// multipart/alternative (text/plain, then text/html, both UTF-8 in
// quoted-printable, inline) and then one base64 part per attachment. Every
// line ends in CR LF. Build keeps no state; it reads the attachments
// through the functions handed in and takes randomness (boundaries,
// generated Message-IDs) and the current time from a BuildSource, which
// tests replace to get byte-stable messages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mime/dates.h"
#include "model/records.h"

namespace orvesta::mime {

// Attachments above this many bytes in total fail the build (50 MiB;
// exactly this many pass).
inline constexpr int64_t kMaxAttachmentBytes = 50 * 1024 * 1024;

// A readable, closable stream of an attachment's raw bytes.
class AttachmentReader {
 public:
  virtual ~AttachmentReader() = default;
  // Reads up to `n` bytes into `buf`; 0 at the end of the stream.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual Status Close() = 0;
};
using AttachmentOpener = std::function<Result<std::unique_ptr<AttachmentReader>>()>;

// An opener of bytes held in memory.
AttachmentOpener OpenBytes(std::string data);

struct BuildAttachment {
  std::string Filename;     // the name shown to the recipient
  std::string ContentType;  // as the caller knows it; may be empty or malformed
  AttachmentOpener Open;    // called once; the stream is read to its end or the limit, then closed
};

struct BuildInput {
  model::Address From;
  std::vector<model::Address> To, Cc, Bcc;
  bool IncludeBcc = false;  // write Bcc into the header (drafts)
  std::string Subject;
  std::string Text;
  std::string HTML;  // empty: made from Text
  std::string InReplyTo;
  std::vector<std::string> References;
  DateTime Date;  // the zero time means now
  std::string MessageID;  // empty: one is generated
  std::vector<BuildAttachment> Attachments;
  std::string UserAgent;  // empty: "Orvesta"
};

struct BuiltMessage {
  std::string Bytes;
  std::string MessageID;  // as written, without angle brackets
};

// Where Build takes randomness and the current time from.
struct BuildSource {
  std::function<Result<std::string>(size_t n)> Random;  // n random bytes
  std::function<DateTime()> Now;                         // now, in the local zone
};
// getrandom and the system clock in the computer's zone.
const BuildSource& SystemBuildSource();

// Errors are always MailErrors.
Result<BuiltMessage> Build(const BuildInput& in);
Result<BuiltMessage> Build(const BuildInput& in, const BuildSource& src);

// The list for a header: names and addresses trimmed, entries with a blank
// address dropped, order kept.
std::vector<model::Address> toMailAddrs(const std::vector<model::Address>& list);
// The charset parameter of a text attachment, or empty for none.
std::string textCharset(std::string_view content, std::string_view declared);
// CR LF line ends (a text without LF is returned as is; a lone CR stays).
std::string crlf(std::string_view text);

// RFC 5322 date: "Tue, 05 Mar 2024 09:07:00 +0100" in the time's own zone.
std::string FormatRFC5322Date(const DateTime& t);

}  // namespace orvesta::mime
