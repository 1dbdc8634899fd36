// Queued server operations: the records of the `ops` table, their payload
// and undo JSON, and what settling one returns.
//
// Every user action on messages changes the cached rows at once and queues
// one operation per message (one per folder for emptying it, one per
// upload) in the same transaction. The account's session replays the queue
// later and settles each operation: acknowledged, failed (its local change
// undone from the undo data) or deferred.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/enums.h"
#include "model/json.h"
#include "model/records.h"

namespace orvesta::store {

// What to do on the server. Every key but "action" is left out when empty.
struct OpPayload {
  std::vector<std::string> Flags;  // flagAdd / flagDel, in the caller's letter case
  int64_t DestFolderID = 0;        // move
  std::string Mailbox;             // appends; empty: the account's Sent or Drafts
  std::string MessageID;           // appends
  uint32_t ReplaceUID = 0;         // appendDraft: the draft it replaces
  std::string SendID;              // appendSent
  model::ActionKind Action;        // the user action behind it; always written

  friend bool operator==(const OpPayload&, const OpPayload&) = default;
};

// What the local change overwrote. Every key is left out when empty; a
// present false of Seen / Flagged differs from an absent one.
struct OpUndo {
  std::optional<bool> Seen;
  std::optional<bool> Flagged;
  bool Hidden = false;               // the operation hid the row
  std::map<std::string, bool> Prev;  // per payload flag: carried before
  std::vector<uint32_t> UIDs;        // expungeAll: the rows it hid, ascending

  friend bool operator==(const OpUndo&, const OpUndo&) = default;
};

// One row of the `ops` table.
struct Op {
  int64_t ID = 0;  // queue order is id order
  std::string AccountID;
  model::OpKind Kind;
  int64_t FolderID = 0;  // the message's (a move's source) folder; 0 for appends
  uint32_t UID = 0;      // 0 for expungeAll and appends
  OpPayload Payload;
  int64_t BlobID = 0;  // the ops_blobs row of an append
  int Attempts = 0;
  std::string LastError;
  OpUndo Undo;
  int64_t CreatedAt = 0;  // Unix ms

  friend bool operator==(const Op&, const Op&) = default;
};

// What the server reported for an applied operation.
struct OpResult {
  uint32_t DestUID = 0;  // a move's copy in the destination; 0 when unknown
};

// The queued removals of an account and the action of the oldest.
struct PendingRemovalsInfo {
  int64_t Count = 0;
  model::ActionKind Action;
};

// What acknowledging returns: a flag operation's change, a move's copy.
struct AckResult {
  std::optional<model::FlagChange> Flags;
  std::optional<model::MessageSummary> Moved;
};

void to_json(model::Json& j, const OpPayload& p);
void to_json(model::Json& j, const OpUndo& u);
// Lenient: a value of the wrong type keeps the default and is recorded in `d`.
void Decode(const model::Json& j, OpPayload& out, model::JsonDecoder& d, std::string_view key = {});
void Decode(const model::Json& j, OpUndo& out, model::JsonDecoder& d, std::string_view key = {});

// The stored texts; decoding never fails and keeps what decoded.
std::string EncodeOpPayload(const OpPayload& p);
std::string EncodeOpUndo(const OpUndo& u);
OpPayload DecodeOpPayload(std::string_view text);
OpUndo DecodeOpUndo(std::string_view text);

}  // namespace orvesta::store
