// Queued operations: their JSON, the enqueue operations that change the
// cache and queue the replay in one transaction, and the queue reads.
#include <fmt/format.h>

#include "base/text.h"
#include "model/errors.h"
#include "store/internal.h"
#include "store/messages.h"
#include "store/store.h"

namespace orvesta::store {

using model::Json;
using model::JsonDecoder;

// ---- JSON ----

void to_json(Json& j, const OpPayload& p) {
  // Starts from an object, so that a payload without values is still written as an object and not
  // as null, which Decode expects.
  j = Json::object();
  // Empty and zero fields are left out, and Decode leaves a missing field at its default, so the
  // round trip keeps them. A move to folder 7 stores only destFolderId 7 and the action.
  if (!p.Flags.empty()) j["flags"] = p.Flags;
  if (p.DestFolderID != 0) j["destFolderId"] = p.DestFolderID;
  if (!p.Mailbox.empty()) j["mailbox"] = p.Mailbox;
  if (!p.MessageID.empty()) j["messageId"] = p.MessageID;
  if (p.ReplaceUID != 0) j["replaceUid"] = p.ReplaceUID;
  if (!p.SendID.empty()) j["sendId"] = p.SendID;
  // Written even when empty, unlike the fields above.
  j["action"] = p.Action;
}

void to_json(Json& j, const OpUndo& u) {
  j = Json::object();
  // Tests whether the optional is set, not its value: an earlier state of false is stored as
  // false, while an absent key means that this op did not touch the flag.
  if (u.Seen) j["seen"] = *u.Seen;
  if (u.Flagged) j["flagged"] = *u.Flagged;
  if (u.Hidden) j["hidden"] = true;
  if (!u.Prev.empty()) {
    Json prev = Json::object();
    // Maps each flag to whether the message had it before the op, which also covers keywords that
    // have no column of their own.
    for (const auto& [flag, had] : u.Prev) prev[flag] = had;
    j["prev"] = std::move(prev);
  }
  if (!u.UIDs.empty()) j["uids"] = u.UIDs;
}

namespace {

// Reads a boolean that may be absent. A missing key or null leaves out unset, and a value of
// another type is reported to the decoder and also leaves it unset, so "unknown" is not mistaken
// for false.
void decodeOptBool(const Json& obj, const char* key, std::optional<bool>& out, JsonDecoder& d) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_boolean()) {
    d.WrongType(key, "boolean", *it);
    return;
  }
  out = it->get<bool>();
}

}  // namespace

// The keys must match those written by to_json, since queued rows are read back through here.
void Decode(const Json& j, OpPayload& out, JsonDecoder& d, std::string_view key) {
  if (!model::DecodeObject(j, d, key)) return;
  model::DecodeField(j, "flags", out.Flags, d);
  model::DecodeField(j, "destFolderId", out.DestFolderID, d);
  model::DecodeField(j, "mailbox", out.Mailbox, d);
  model::DecodeField(j, "messageId", out.MessageID, d);
  model::DecodeField(j, "replaceUid", out.ReplaceUID, d);
  model::DecodeField(j, "sendId", out.SendID, d);
  model::DecodeField(j, "action", out.Action, d);
}

void Decode(const Json& j, OpUndo& out, JsonDecoder& d, std::string_view key) {
  if (!model::DecodeObject(j, d, key)) return;
  decodeOptBool(j, "seen", out.Seen, d);
  decodeOptBool(j, "flagged", out.Flagged, d);
  model::DecodeField(j, "hidden", out.Hidden, d);
  if (auto it = j.find("prev"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      d.WrongType("prev", "object", *it);
    } else {
      for (const auto& [flag, had] : it->items()) {
        // A flag whose value is not a boolean is reported and skipped; the other flags of the
        // object are still taken.
        if (had.is_boolean()) {
          out.Prev[flag] = had.get<bool>();
        } else {
          d.WrongType("prev", "boolean", had);
        }
      }
    }
  }
  model::DecodeField(j, "uids", out.UIDs, d);
}

// The text for the payload column of ops; DecodeOpPayload reads it back.
std::string EncodeOpPayload(const OpPayload& p) { return model::Dump(Json(p)); }
std::string EncodeOpUndo(const OpUndo& u) { return model::Dump(Json(u)); }

// Turns the stored text back into a payload without throwing or failing. Errors noted in the local
// decoder are not passed on, so the caller gets whatever fields could be read and defaults for the
// rest.
OpPayload DecodeOpPayload(std::string_view text) {
  OpPayload p;
  auto j = Json::parse(text, nullptr, false);
  // The false passed to parse turns off exceptions, so broken text arrives as a discarded value
  // and yields a default payload.
  if (j.is_discarded()) return p;
  JsonDecoder d;
  Decode(j, p, d);
  return p;
}

// Works like DecodeOpPayload; unreadable text gives an undo that names nothing to restore.
OpUndo DecodeOpUndo(std::string_view text) {
  OpUndo u;
  auto j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return u;
  JsonDecoder d;
  Decode(j, u, d);
  return u;
}

// ---- Helpers of the store's files ----

const char* const kOpColumns =
    "id, account_id, kind, folder_id, uid, payload, blob_id, created_at, attempts, last_error, undo";

// Reads the columns by position, so the numbers must follow the order of kOpColumns; a column
// added or moved there needs the same change here.
Op scanOp(const Stmt& st) {
  Op op;
  op.ID = st.Int64(0);
  op.AccountID = st.Text(1);
  op.Kind = st.Text(2);
  op.FolderID = st.Int64(3);
  op.UID = static_cast<uint32_t>(st.Int64(4));
  op.Payload = DecodeOpPayload(st.Text(5));
  op.BlobID = st.Int64(6);
  op.CreatedAt = st.Int64(7);
  op.Attempts = static_cast<int>(st.Int64(8));
  op.LastError = st.Text(9);
  op.Undo = DecodeOpUndo(st.Text(10));
  return op;
}

// Reads the statement to its end. If a step fails, the ops collected so far are dropped and the
// error is returned.
Result<std::vector<Op>> scanOps(Stmt& st) {
  std::vector<Op> out;
  TRY(st.ForEach([&](const Stmt& row) { out.push_back(scanOp(row)); }));
  return out;
}

// All ops of one account, oldest first, with no limit. It takes a connection, so it can run inside
// a caller's transaction, where NextOps opens a reader of its own.
Result<std::vector<Op>> queuedOps(Conn& q, std::string_view account_id) {
  auto st = TRY(q.Query(fmt::format("SELECT {} FROM ops WHERE account_id = ? ORDER BY id", kOpColumns), account_id));
  return scanOps(st);
}

Result<int64_t> insertOp(Conn& q, int64_t created_at, std::string_view account_id, std::string_view kind,
                         int64_t folder_id, uint32_t uid, const OpPayload& payload, int64_t blob_id,
                         const OpUndo& undo) {
  // A new op starts with no attempts and no error. The caller supplies the transaction, which ties
  // the op to the cache change it replays.
  TRY(q.Exec(
      "INSERT INTO ops (account_id, kind, folder_id, uid, payload, blob_id, created_at, attempts, last_error, undo) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, 0, '', ?)",
      account_id, kind, folder_id, uid, EncodeOpPayload(payload), blob_id, created_at, EncodeOpUndo(undo)));
  // Must be read before another insert on this connection replaces the value.
  return q.LastInsertRowid();
}

// Finds the account that owns the folder. An empty account in the reference is accepted, while a
// different one is answered as if the folder did not exist.
Result<std::string> refAccount(Conn& q, const model::MessageRef& ref) {
  auto account = accountOf(q, ref.FolderID);
  if (!account) return Fail(account.error());
  if (!ref.AccountID.empty() && ref.AccountID != *account) return Fail(notFound("folder"));
  return *account;
}

// The messages column that mirrors a flag, compared without regard to case. Other keywords give an
// empty view and live only in the flags text.
std::string_view flagColumn(std::string_view flag) {
  static constexpr std::pair<std::string_view, std::string_view> kColumns[] = {
      {"\\Seen", "seen"},          {"\\Flagged", "flagged"}, {"\\Answered", "answered"},
      {"$Forwarded", "forwarded"}, {"\\Draft", "draft"},     {"\\Deleted", "deleted"},
  };
  for (const auto& [name, column] : kColumns) {
    if (EqualFold(flag, name)) return column;
  }
  return {};
}

// Returns a copy of the list with the flag set or removed. Every spelling of it is dropped first,
// so setting cannot produce a duplicate: "\seen $x" with "\Seen" set becomes "$x \Seen".
std::vector<std::string> withFlag(const std::vector<std::string>& list, std::string_view flag, bool set) {
  std::vector<std::string> out;
  out.reserve(list.size() + 1);
  for (const auto& f : list) {
    if (!EqualFold(f, flag)) out.push_back(f);
  }
  if (set) out.emplace_back(flag);
  return out;
}

namespace {

// The shared body of EnqueueMoveOp and EnqueueExpungeOp.
Status enqueueHideOp(Store& s, const Context& ctx, const std::vector<model::MessageRef>& refs,
                     std::string_view kind, const OpPayload& payload) {
  // All references share one transaction, so an unknown folder or message in the list fails the
  // call as a whole.
  return s.withTx(ctx, fmt::format("enqueue {}", kind), [&](Conn& tx) -> Status {
    OpUndo undo;
    undo.Hidden = true;
    for (const auto& ref : refs) {
      auto account = TRY(refAccount(tx, ref));
      // The pending column is a counter, not a mark: each queued op adds one, so a message with
      // two ops stays pending until both are accounted for. While it is above zero, server flags
      // do not overwrite the local ones.
      auto n = TRY(tx.Exec("UPDATE messages SET hidden = 1, pending = pending + 1 WHERE folder_id = ? AND uid = ?",
                           ref.FolderID, ref.UID));
      if (auto st = affectedOrNotFound(n, "message"); !st) return st;
      // One op per reference, with the same payload; the 0 means that no raw message belongs to
      // it.
      if (auto id = insertOp(tx, s.now(), account, kind, ref.FolderID, ref.UID, payload, 0, undo); !id)
        return Fail(id.error());
    }
    return {};
  });
}

}  // namespace

// ---- Enqueueing ----

Result<std::map<int64_t, std::vector<model::FlagChange>>> Store::EnqueueFlagOp(
    const Context& ctx, const std::vector<model::MessageRef>& refs, std::string_view flag, bool add,
    std::string_view action) {
  if (flag.empty()) return Fail(model::Invalid("flag", "store: empty flag"));
  const char* kind = add ? model::OpFlagAdd : model::OpFlagDel;
  std::string_view column = flagColumn(flag);
  std::map<int64_t, std::vector<model::FlagChange>> out;
  auto s = withTx(ctx, "enqueue flag op", [&](Conn& tx) -> Status {
    // Starts from an empty result, so that it holds only what this run of the body did.
    out.clear();
    // Per folder, how its unseen count moves: the folder counts follow the
    // user's change at once, not only once a sync recounts on the server.
    std::map<int64_t, int64_t> unseenDelta;
    for (const auto& ref : refs) {
      auto account = TRY(refAccount(tx, ref));
      // Read inside the transaction, so a message listed twice shows the change made by its first
      // mention.
      auto row = TRY(rowByRef(tx, model::MessageRef{ref.AccountID, ref.FolderID, ref.UID}));
      dbRow& r = row;
      OpUndo undo;
      // Has to come before the assignments below, which overwrite the old state. It records
      // whether the flag was there, not what the op wants.
      undo.Prev[std::string(flag)] = containsFlag(r.Flags, flag);
      if (column == "seen") undo.Seen = r.Seen;
      if (column == "flagged") undo.Flagged = r.Flagged;
      // Counts only real changes, so it must run before Seen is assigned. Marking an unseen
      // message as seen gives -1, clearing seen on a seen one gives +1, and repeating the present
      // state gives nothing.
      if (column == "seen" && r.Seen != add) unseenDelta[r.FolderID] += add ? -1 : 1;
      if (column == "seen") r.Seen = add;
      if (column == "flagged") r.Flagged = add;
      if (column == "answered") r.Answered = add;
      if (column == "forwarded") r.Forwarded = add;
      if (column == "draft") r.Draft = add;
      if (column == "deleted") r.Deleted = add;
      // Keeps the flags text in step with the boolean columns; for a keyword without a column this
      // is the only change to the message's flags.
      r.Flags = withFlag(r.Flags, flag, add);
      TRY(tx.Exec(
          "UPDATE messages SET seen = ?, flagged = ?, answered = ?, forwarded = ?, draft = ?, deleted = ?, "
          "flags = ?, pending = pending + 1 WHERE folder_id = ? AND uid = ?",
          r.Seen, r.Flagged, r.Answered, r.Forwarded, r.Draft, r.Deleted, joinFlags(r.Flags), r.FolderID, r.UID));
      OpPayload payload;
      payload.Flags = {std::string(flag)};
      payload.Action = std::string(action);
      if (auto id = insertOp(tx, now(), account, kind, r.FolderID, r.UID, payload, 0, undo); !id)
        return Fail(id.error());
      // Repeats in memory the pending + 1 of the UPDATE, so the change reported to the caller
      // matches the stored row.
      r.pending++;
      out[r.FolderID].push_back(flagChangeOf(r));
    }
    for (const auto& [folder, delta] : unseenDelta) {
      if (delta == 0) continue;
      // Stops at zero, because the stored count may lag behind the cached rows: 2 unseen with a
      // delta of -3 gives 0, not -1.
      if (auto n = tx.Exec("UPDATE folders SET unseen = MAX(unseen + ?, 0) WHERE id = ?", delta, folder); !n)
        return Fail(n.error());
    }
    return {};
  });
  if (!s) return Fail(s.error());
  return out;
}

// The message rows stay in their source folder, hidden, and no row is made in the destination; the
// target is kept only in the payload.
Status Store::EnqueueMoveOp(const Context& ctx, const std::vector<model::MessageRef>& refs, int64_t dest_folder_id,
                            std::string_view action) {
  if (dest_folder_id == 0) return Fail(model::Invalid("destFolderId", "store: destination folder is required"));
  OpPayload payload;
  payload.DestFolderID = dest_folder_id;
  payload.Action = std::string(action);
  return enqueueHideOp(*this, ctx, refs, model::OpMove, payload);
}

// Differs from a move only in the kind and in having no destination; hiding, pending count and
// undo are the same.
Status Store::EnqueueExpungeOp(const Context& ctx, const std::vector<model::MessageRef>& refs,
                               std::string_view action) {
  OpPayload payload;
  payload.Action = std::string(action);
  return enqueueHideOp(*this, ctx, refs, model::OpExpunge, payload);
}

Result<std::vector<uint32_t>> Store::EnqueueExpungeAllOp(const Context& ctx, std::string_view account_id,
                                                         int64_t folder_id, std::string_view action) {
  if (account_id.empty() || folder_id == 0)
    return Fail(model::Invalid("folderId", "store: account and folder are required"));
  std::vector<uint32_t> uids;
  auto s = withTx(ctx, "enqueue expungeAll", [&](Conn& tx) -> Status {
    // Checked inside the transaction that hides the rows, so the owner and the rows belong to the
    // same state of the database.
    auto owner = TRY(accountOf(tx, folder_id));
    if (owner != account_id) return Fail(model::Invalid("folderId", "store: the folder belongs to another account"));
    // Rows already hidden by another op are left out. The list becomes the undo, and undoing this
    // op must not bring back messages that it did not hide itself.
    auto st = TRY(tx.Query("SELECT uid FROM messages WHERE folder_id = ? AND hidden = 0 ORDER BY uid", folder_id));
    auto got = TRY(scanUIDs(st));
    uids = std::move(got);
    if (!uids.empty()) {
      // The UIDs travel as one JSON text that json_each unpacks, so a large folder needs two bound
      // parameters and not one per message.
      TRY(
          tx.Exec("UPDATE messages SET hidden = 1, pending = pending + 1 "
                  "WHERE folder_id = ? AND uid IN (SELECT value FROM json_each(?))",
                  folder_id, uidsJSON(uids)));
    }
    OpPayload payload;
    payload.Action = std::string(action);
    OpUndo undo;
    undo.UIDs = uids;
    // A single op with UID 0 stands for the whole folder. It is queued even when no cached row was
    // visible, with an empty undo list.
    if (auto id = insertOp(tx, now(), account_id, model::OpExpungeAll, folder_id, 0, payload, 0, undo); !id)
      return Fail(id.error());
    return {};
  });
  if (!s) return Fail(s.error());
  return uids;
}

Result<int64_t> Store::EnqueueAppendOp(const Context& ctx, std::string_view account_id, std::string_view kind,
                                       const model::Bytes& raw, const OpPayload& payload) {
  if (account_id.empty()) return Fail(model::Invalid("accountId", "store: empty account id"));
  if (kind != model::OpAppendSent && kind != model::OpAppendDraft)
    return Fail(model::Invalid("kind", "store: not an append op kind"));
  OpPayload p = payload;
  // Gives the op an action even when the caller named none; the copy is needed because payload is
  // const.
  if (p.Action.empty()) p.Action = std::string(kind);
  int64_t op_id = 0;
  auto s = withTx(ctx, "enqueue append op", [&](Conn& tx) -> Status {
    int64_t at = now();
    // The raw message goes in first, because the op has to carry its row ID. That ID is fetched
    // before insertOp runs, as the op's own insert would replace it.
    TRY(tx.Exec("INSERT INTO ops_blobs (account_id, raw, created_at) VALUES (?, ?, ?)", account_id, Blob{raw}, at));
    int64_t blob_id = tx.LastInsertRowid();
    // No folder, UID or undo is recorded, since an append changes no cached message here.
    auto id = TRY(insertOp(tx, at, account_id, kind, 0, 0, p, blob_id, OpUndo{}));
    op_id = id;
    return {};
  });
  if (!s) return Fail(s.error());
  return op_id;
}

// ---- Reading the queue ----

Result<std::vector<Op>> Store::NextOps(const Context& ctx, std::string_view account_id, int limit) {
  // Zero or a negative limit means the default of 50; in SQLite a negative LIMIT would mean no
  // limit.
  if (limit <= 0) limit = 50;
  std::vector<Op> out;
  auto s = withReader(ctx, "next ops", [&](Conn& q) -> Status {
    auto st = TRY(q.Query(fmt::format("SELECT {} FROM ops WHERE account_id = ? ORDER BY id LIMIT ?", kOpColumns),
                          account_id, limit));
    auto ops = TRY(scanOps(st));
    out = std::move(ops);
    return {};
  });
  if (!s) return Fail(s.error());
  return out;
}

Result<model::Bytes> Store::OpBlob(const Context& ctx, int64_t blob_id) {
  model::Bytes out;
  auto s = withReader(ctx, "op blob", [&](Conn& q) -> Status {
    auto row = TRY(q.QueryRow("SELECT raw FROM ops_blobs WHERE id = ?", blob_id));
    // An unknown ID is an error, so a caller can tell a missing blob from an empty one.
    if (!row) return Fail(notFound("op blob"));
    out = row->Bytes(0);
    return {};
  });
  if (!s) return Fail(s.error());
  return out;
}

// Counts ops, not messages: emptying a folder of 500 messages adds 1, while moving 500 messages
// adds 500.
Result<int64_t> Store::PendingOps(const Context& ctx, std::string_view account_id) {
  int64_t n = 0;
  auto s = withReader(ctx, "pending ops", [&](Conn& q) -> Status {
    auto row = TRY(q.QueryRow("SELECT COUNT(*) FROM ops WHERE account_id = ?", account_id));
    if (row) n = row->Int64(0);
    return {};
  });
  if (!s) return Fail(s.error());
  return n;
}

Result<PendingRemovalsInfo> Store::PendingRemovals(const Context& ctx, std::string_view account_id) {
  PendingRemovalsInfo out;
  auto s = withReader(ctx, "pending removals", [&](Conn& q) -> Status {
    // Both subqueries use the same filter and order, so the kind and the payload come from the
    // same row, the oldest removal. The numbered parameters let five values serve all three
    // conditions.
    auto row =
        TRY(q.QueryRow("SELECT COUNT(*), "
                       "(SELECT kind FROM ops WHERE account_id = ?1 AND kind IN (?2, ?3, ?4) ORDER BY id LIMIT 1), "
                       "(SELECT payload FROM ops WHERE account_id = ?1 AND kind IN (?2, ?3, ?4) ORDER BY id LIMIT 1) "
                       "FROM ops WHERE account_id = ?1 AND kind IN (?2, ?3, ?4)",
                       account_id, model::OpMove, model::OpExpunge, model::OpExpungeAll));
    if (!row) return {};
    out.Count = row->Int64(0);
    // Without a matching op the two subqueries are NULL, so there is no kind or payload to read.
    if (out.Count == 0) return {};
    std::string kind = row->Text(1);
    out.Action = DecodeOpPayload(row->Text(2)).Action;
    // An op stored without an action gets one derived from its kind. The query admits three kinds,
    // so the last branch can only be an expunge.
    if (out.Action.empty()) {
      if (kind == model::OpMove) {
        out.Action = model::ActionMove;
      } else if (kind == model::OpExpungeAll) {
        out.Action = model::ActionEmptyTrash;
      } else {
        out.Action = model::ActionExpunge;
      }
    }
    return {};
  });
  if (!s) return Fail(s.error());
  return out;
}

}  // namespace orvesta::store
