// Message rows of the store: the records that the synchroniser writes and
// the lists read, and the helpers that every message operation shares (the
// message selection and its row reader, flag texts, JSON columns, UID lists,
// list cursors, LIKE patterns, part order and the preview text).
//
// The records are part of the store's interface; the helpers are for the
// store's own files and its tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/records.h"
#include "model/refs.h"

namespace orvesta::store {

class Conn;
class Stmt;

// ---- Records ----

// A message summary with the header and structure facts the list row does
// not show.
struct SummaryRow : model::MessageSummary {
  std::vector<model::Address> Cc;
  std::vector<model::Address> Bcc;
  std::vector<model::Address> ReplyTo;
  std::string InReplyTo;
  std::vector<std::string> References;
  std::vector<std::string> Flags;  // the raw IMAP flag list
  std::string TextSection;
  std::string HTMLSection;
  std::vector<model::PartInfo> Attachments;

  model::MessageRef Ref() const { return model::MessageRef{AccountID, FolderID, UID}; }
};

// A message row as read, with its local state.
struct dbRow : SummaryRow {
  bool Deleted = false;
  bool Hidden = false;
  bool Sparse = false;
  int64_t pending = 0;
};

// The server's flag state of one message.
struct FlagRow {
  uint32_t UID = 0;
  bool Seen = false;
  bool Flagged = false;
  bool Answered = false;
  bool Forwarded = false;
  bool Draft = false;
  bool Deleted = false;
  std::vector<std::string> Flags;  // the raw IMAP flag list
};

// The visible window rows of a folder and how many of them are unseen.
struct MessageCounts {
  int64_t Total = 0;
  int64_t Unseen = 0;
};

// A stored message body.
struct Body {
  std::string Text;
  std::string HTML;                 // as received; sanitised when shown
  std::optional<model::Bytes> Raw;  // absent when the source was not kept
  int64_t FetchedAt = 0;            // Unix ms; 0 means now
  // Absent: the fetch did not list the parts; empty: there are none.
  std::optional<std::vector<model::PartInfo>> Attachments;
  std::map<std::string, model::InlinePart> Inline;  // by content id
  std::string InReplyTo;
  std::vector<std::string> References;
  std::vector<model::Address> Cc;
  std::vector<model::Address> Bcc;
  std::vector<model::Address> ReplyTo;
  std::string ListUnsubscribe;
  std::vector<std::string> Warnings;
  // The preview stored with the body; absent: made from Text and HTML
  // (Snippet below).
  std::optional<std::string> Preview;
};

// ---- Functions of the component ----

// The preview text of a body: the plain text (or the HTML without tags when
// the text is blank), quoted lines dropped, white space collapsed, cut to
// `max` code points plus "…" (no cut when max <= 0).
std::string Snippet(std::string_view text, std::string_view html, int max);

// Sorts parts by their dotted path, numeric segments by value (stable).
void sortParts(std::vector<model::PartInfo>& parts);

// ---- Helpers shared by the message files ----

// The condition of the index of the rows outside the shown window
// (messages_aside: sparse or hidden), as a query must spell it to read
// that index.
extern const char* const kAsideTerm;

// The 31 columns of every whole-row read, from messages m joined with
// folders f; callers append " WHERE ..." and their order.
extern const char* const kMessageSelect;

// Reads one row of kMessageSelect.
dbRow scanMessage(const Stmt& st);

// The row (folder, uid) through `q`, or nothing when there is none.
Result<std::optional<dbRow>> findRow(Conn& q, int64_t folder_id, uint32_t uid);

// One row by reference through `q` (the reader or an open transaction);
// notFound("message") when missing or of another account than the
// reference names.
Result<dbRow> rowByRef(Conn& q, const model::MessageRef& ref);

// The five shown flags of a row and whether operations are still queued on it.
model::FlagChange flagChangeOf(const dbRow& r);

// The flag list of the booleans in a fixed order, then the further flags
// that are neither system flags nor already present.
std::vector<std::string> flagsFromBools(bool seen, bool flagged, bool answered, bool forwarded, bool draft,
                                        bool deleted, const std::vector<std::string>& extra = {});
bool isSystemFlag(std::string_view flag);
std::string joinFlags(const std::vector<std::string>& flags);
std::vector<std::string> splitFlags(std::string_view text);
bool containsFlag(const std::vector<std::string>& flags, std::string_view flag);

// A part with disposition "attachment", or with a file name and no content id.
bool hasRealAttachment(const std::vector<model::PartInfo>& parts);

// The message's attachment rows in part order.
Result<std::vector<model::PartInfo>> readAttachments(Conn& q, int64_t folder_id, uint32_t uid);

// Replaces the message's attachment rows by the parts that have a path.
Status replaceAttachments(Conn& q, int64_t folder_id, uint32_t uid, const std::vector<model::PartInfo>& parts);

// "[1,2,3]"; "[]" for none. Passed to json_each as one parameter.
std::string uidsJSON(const std::vector<uint32_t>& uids);
// Reads a one-column UID result.
Result<std::vector<uint32_t>> scanUIDs(Stmt& st);

std::string encodeAddrs(const std::vector<model::Address>& list);
std::string encodeStrings(const std::vector<std::string>& list);
std::vector<model::Address> decodeAddrs(std::string_view text);
std::vector<std::string> decodeStrings(std::string_view text);

// The list cursor: base64 of "internal date|folder id|uid".
std::string encodeCursor(int64_t internal_date, int64_t folder_id, uint32_t uid);
struct Cursor {
  int64_t InternalDate = 0;
  int64_t FolderID = 0;
  uint32_t UID = 0;
};
// "invalidInput" "malformed cursor" (field cursor) when it cannot be read.
Result<Cursor> decodeCursor(std::string_view text);

}  // namespace orvesta::store
