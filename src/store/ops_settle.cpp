// Settling queued operations: acknowledging (the local change becomes
// final), failing (it is undone from the undo data), deferring, and
// dropping the operations of a folder that the server reset.
//
// Op and blob ids are reused (a new row takes one more than the highest
// id present), so a settlement that arrives after its operation was dropped
// could otherwise hit a newer operation that got the same id. An operation
// is therefore settled (or deferred) only while its row is still the same
// operation, else the call fails with "op not found"; and a blob is deleted
// only when no other operation refers to it.
#include <fmt/format.h>

#include "model/errors.h"
#include "store/internal.h"
#include "store/messages.h"
#include "store/store.h"

namespace orvesta::store {

namespace {

// AckOp asks this before it opens a transaction. Its last branch takes whatever is left to be an
// append, so a queued row of an unlisted kind would be dropped there with its blob. A new kind
// needs an entry here and, unless it is an append, a branch of its own in AckOp.
bool knownKind(std::string_view kind) {
  return kind == model::OpFlagAdd || kind == model::OpFlagDel || kind == model::OpMove ||
         kind == model::OpExpunge || kind == model::OpExpungeAll || kind == model::OpAppendSent ||
         kind == model::OpAppendDraft;
}

// The values are bound in exactly this order by stillQueued, deleteOp and DeferOp. Payload, undo
// and attempts are not compared, so a record whose destination was changed after reading, or whose
// attempt count is old, still matches its row.
constexpr char kSameOp[] =
    "id = ? AND kind = ? AND created_at = ? AND account_id = ? AND folder_id = ? AND uid = ?";

// Whether the table still holds the very operation of the record.
Result<bool> stillQueued(Conn& tx, const Op& op) {
  auto row = TRY(tx.QueryRow(fmt::format("SELECT 1 FROM ops WHERE {}", kSameOp), op.ID, op.Kind, op.CreatedAt,
                             op.AccountID, op.FolderID, op.UID));
  return row.has_value();
}

// Does not report whether a row matched; callers have seen stillQueued succeed in the same
// transaction.
Status deleteOp(Conn& tx, const Op& op) {
  TRY(tx.Exec(fmt::format("DELETE FROM ops WHERE {}", kSameOp), op.ID, op.Kind, op.CreatedAt, op.AccountID, op.FolderID,
              op.UID));
  return {};
}

// Deletes the operation's blob unless another queued operation uses it.
Status deleteBlob(Conn& tx, const Op& op) {
  if (op.BlobID == 0) return {};
  // The operation itself is left out by id, so the outcome is the same whether or not its own row
  // is already deleted.
  TRY(tx.Exec("DELETE FROM ops_blobs WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM ops WHERE blob_id = ?1 AND id <> ?2)",
              op.BlobID, op.ID));
  return {};
}

}  // namespace

// ---- Helpers of the settling operations ----

Status adjustFolderCounts(Conn& tx, int64_t folder_id, int delta, bool unseen_too) {
  // The total always moves by delta, the unseen count only for an unseen message. Both stop at 0:
  // a total of 0 with delta -1 stays 0, so a later +1 gives 1. An unknown folder matches no row
  // and is no error.
  TRY(tx.Exec("UPDATE folders SET total = MAX(total + ?, 0), unseen = MAX(unseen + ?, 0) WHERE id = ?", delta,
              unseen_too ? delta : 0, folder_id));
  return {};
}

// Deletes one message and takes it out of the folder's counts. A row that is already gone changes
// no count, which keeps a message from being subtracted twice. Removing an unseen message turns
// 10/5 into 9/4, a seen one into 9/5.
Status removeRowCounted(Conn& tx, int64_t folder_id, uint32_t uid) {
  auto row = TRY(tx.QueryRow("SELECT seen FROM messages WHERE folder_id = ? AND uid = ?", folder_id, uid));
  if (!row) return {};
  // Read before the delete, because afterwards nothing tells whether the unseen count must drop
  // too.
  bool seen = row->Bool(0);
  row.reset();
  // Body, attachments and inline parts go with the row.
  if (auto r = tx.Exec("DELETE FROM messages WHERE folder_id = ? AND uid = ?", folder_id, uid); !r)
    return Fail(r.error());
  return adjustFolderCounts(tx, folder_id, -1, !seen);
}

// Writes the message to the destination under its new UID, replacing a row already there. The
// source row stays, and so do the total and unseen counts of both folders: AckOp adjusts those and
// removes the source afterwards.
Status copyMessage(Conn& tx, int64_t src_folder, uint32_t src_uid, int64_t dest_folder, uint32_t dest_uid) {
  bool window = false;
  {
    // Must run before the delete below, since the last column asks whether the row about to be
    // replaced belongs to the window. With floor 100 and rows 100 to 120, UID 121 is top + 1 and
    // joins the window, 125 becomes sparse, and 110 stays a window row whatever the floor is. In
    // an empty folder top is 0, so only UID 1 can extend it.
    auto row = TRY(
        tx.QueryRow("SELECT f.floor_uid, "
                    "COALESCE((SELECT MAX(uid) FROM messages WHERE folder_id = ?1 AND sparse = 0 AND uid <> ?2), 0), "
                    "EXISTS (SELECT 1 FROM messages WHERE folder_id = ?1 AND uid = ?2 AND sparse = 0) "
                    "FROM folders f WHERE f.id = ?1",
                    dest_folder, dest_uid));
    if (row) {
      int64_t floor = row->Int64(0), top = row->Int64(1);
      bool exists = row->Bool(2);
      // A copy directly above the window extends it; any other waits
      // outside it until a sync covers it.
      window = exists || (floor > 0 && int64_t{dest_uid} == top + 1);
    }
  }
  if (auto r = tx.Exec("DELETE FROM messages WHERE folder_id = ? AND uid = ?", dest_folder, dest_uid); !r)
    return Fail(r.error());
  // One list serves both the INSERT and the SELECT, so the columns cannot get out of step. The
  // columns pending, hidden and sparse are left out on purpose: the queued move has marked the
  // source hidden and pending, and a copy that took those over would stay invisible.
  constexpr char kCopied[] =
      "message_id, in_reply_to, references_json, subject, from_name, from_addr, to_json, cc_json, bcc_json, "
      "reply_to_json, date, internal_date, size, seen, flagged, answered, forwarded, draft, deleted, flags, "
      "has_attachments, snippet, text_section, html_section, body_cached";
  auto copied = TRY(tx.Exec(fmt::format("INSERT INTO messages (folder_id, uid, pending, hidden, sparse, {0}) "
                                        "SELECT ?, ?, 0, 0, ?, {0} FROM messages WHERE folder_id = ? AND uid = ?",
                                        kCopied),
                            dest_folder, dest_uid, !window, src_folder, src_uid));
  // Only a window copy enters the kept number of visible window rows; a sparse one is not part of
  // it.
  if (window) {
    if (auto c = addShownRows(tx, dest_folder, copied); !c) return c;
  }
  if (auto r = tx.Exec("INSERT INTO attachments (folder_id, uid, part, filename, content_type, content_id, "
                       "disposition, encoding, size) "
                       "SELECT ?, ?, part, filename, content_type, content_id, disposition, encoding, size "
                       "FROM attachments WHERE folder_id = ? AND uid = ?",
                       dest_folder, dest_uid, src_folder, src_uid);
      !r)
    return Fail(r.error());
  // A source without a stored body selects nothing here, and the copy simply has none either.
  if (auto r = tx.Exec("INSERT INTO bodies (folder_id, uid, text_body, html_body, raw, list_unsubscribe, "
                       "warnings_json, fetched_at) "
                       "SELECT ?, ?, text_body, html_body, raw, list_unsubscribe, warnings_json, fetched_at "
                       "FROM bodies WHERE folder_id = ? AND uid = ?",
                       dest_folder, dest_uid, src_folder, src_uid);
      !r)
    return Fail(r.error());
  if (auto r = tx.Exec("INSERT INTO parts (folder_id, uid, content_id, content_type, data) "
                       "SELECT ?, ?, content_id, content_type, data FROM parts WHERE folder_id = ? AND uid = ?",
                       dest_folder, dest_uid, src_folder, src_uid);
      !r)
    return Fail(r.error());
  return {};
}

// ---- Acknowledging ----

Result<AckResult> Store::AckOp(const Context& ctx, const Op& op, const OpResult& result) {
  if (!knownKind(op.Kind)) return Fail(model::Invalid("kind", "store: unknown op kind " + op.Kind));
  AckResult out;
  auto s = withTx(ctx, "ack op", [&](Conn& tx) -> Status {
    // Cleared inside the callback, so a repeated run cannot return what an earlier one left.
    out = {};
    auto queued = TRY(stillQueued(tx, op));
    if (!queued) return Fail(notFound("op"));
    if (op.Kind == model::OpMove) {
      // Taken from the record passed in, not from the stored row, so a destination resolved anew
      // by the replay wins.
      int64_t dest = op.Payload.DestFolderID;
      // Without a destination UID there is no key for a copy. The source is removed all the same
      // and the destination's counts stay as they are.
      if (result.DestUID != 0 && dest != 0) {
        auto src = TRY(tx.QueryRow("SELECT 1 FROM messages WHERE folder_id = ? AND uid = ?", op.FolderID, op.UID));
        bool have_src = src.has_value();
        src.reset();
        auto dst = TRY(tx.QueryRow("SELECT 1 FROM folders WHERE id = ?", dest));
        bool have_dst = dst.has_value();
        dst.reset();
        if (have_src && have_dst) {
          // Has to come before removeRowCounted, because the copy is read from the source's rows.
          if (auto c = copyMessage(tx, op.FolderID, op.UID, dest, result.DestUID); !c) return c;
          auto copy = TRY(findRow(tx, dest, result.DestUID));
          if (copy) {
            out.Moved = static_cast<const model::MessageSummary&>(*copy);
            // Raised also when the copy replaced a row that was already at this UID.
            if (auto a = adjustFolderCounts(tx, dest, +1, !copy->Seen); !a) return a;
          }
        }
      }
      if (auto r = removeRowCounted(tx, op.FolderID, op.UID); !r) return r;
    } else if (op.Kind == model::OpExpunge) {
      if (auto r = removeRowCounted(tx, op.FolderID, op.UID); !r) return r;
    } else if (op.Kind == model::OpFlagAdd || op.Kind == model::OpFlagDel) {
      // The flags were changed when the operation was queued, so only this operation's share of
      // pending is given back; other queued operations on the row keep theirs.
      if (auto r = tx.Exec("UPDATE messages SET pending = MAX(pending - 1, 0) WHERE folder_id = ? AND uid = ?",
                           op.FolderID, op.UID);
          !r)
        return Fail(r.error());
      // Read after the update, so the reported change carries the lowered pending state. A
      // vanished row leaves Flags empty.
      auto row = TRY(findRow(tx, op.FolderID, op.UID));
      if (row) out.Flags = flagChangeOf(*row);
    } else if (op.Kind == model::OpExpungeAll) {
      // Deletes every row of the folder, not just those in Undo.UIDs, which is why the counts are
      // set to 0 instead of adjusted.
      TRY(tx.Exec("DELETE FROM messages WHERE folder_id = ?", op.FolderID));
      if (auto r = tx.Exec("UPDATE folders SET total = 0, unseen = 0 WHERE id = ?", op.FolderID); !r)
        return Fail(r.error());
    } else {  // appends
      if (auto r = deleteOp(tx, op); !r) return r;
      return deleteBlob(tx, op);
    }
    return deleteOp(tx, op);
  });
  if (!s) return Fail(s.error());
  return out;
}

// ---- Failing ----

Result<std::optional<model::FlagChange>> Store::FailOp(const Context& ctx, const Op& op) {
  // Stays empty for appends, for expungeAll and for a message that no longer exists.
  std::optional<model::FlagChange> out;
  auto s = withTx(ctx, "fail op", [&](Conn& tx) -> Status {
    out.reset();
    auto queued = TRY(stillQueued(tx, op));
    if (!queued) return Fail(notFound("op"));
    if (op.Kind == model::OpAppendSent || op.Kind == model::OpAppendDraft) {
      if (auto r = deleteOp(tx, op); !r) return r;
      return deleteBlob(tx, op);
    }
    if (op.Kind == model::OpExpungeAll) {
      if (!op.Undo.UIDs.empty()) {
        // The UIDs travel as one JSON array that json_each turns into rows, so a single parameter
        // holds any number of them. UIDs without a row match nothing. Pending is lowered by one,
        // not cleared, as other operations may still count on the row.
        if (auto r = tx.Exec("UPDATE messages SET hidden = 0, pending = MAX(pending - 1, 0) "
                             "WHERE folder_id = ? AND uid IN (SELECT value FROM json_each(?))",
                             op.FolderID, uidsJSON(op.Undo.UIDs));
            !r)
          return Fail(r.error());
      }
      return deleteOp(tx, op);
    }
    auto row = TRY(findRow(tx, op.FolderID, op.UID));
    if (!row) return deleteOp(tx, op);
    dbRow& r = *row;
    // Kept before the undo edits the row in place; the unseen count is corrected from the
    // difference.
    const bool wasSeen = r.Seen;
    const OpUndo& u = op.Undo;
    // Tests presence, not value: a stored false means the message was unseen before and has to be
    // written back.
    if (u.Seen) {
      r.Seen = *u.Seen;
      r.Flags = withFlag(r.Flags, "\\Seen", *u.Seen);
    }
    if (u.Flagged) {
      r.Flagged = *u.Flagged;
      r.Flags = withFlag(r.Flags, "\\Flagged", *u.Flagged);
    }
    if (op.Kind == model::OpFlagAdd || op.Kind == model::OpFlagDel) {
      for (const auto& flag : op.Payload.Flags) {
        auto it = u.Prev.find(flag);
        // Without a Prev entry the opposite of the operation is assumed: a failed flagAdd takes
        // the flag off, a failed flagDel puts it back. The lookup needs the same letter case as
        // the payload.
        bool had = it != u.Prev.end() ? it->second : op.Kind == model::OpFlagDel;
        std::string_view column = flagColumn(flag);
        if (column == "seen") {
          // Seen and flagged do not use that assumption. Either the undo value was applied above,
          // or, with no Prev entry, the mark stays as it is.
          if (u.Seen || it == u.Prev.end()) continue;
          r.Seen = had;
        } else if (column == "flagged") {
          if (u.Flagged || it == u.Prev.end()) continue;
          r.Flagged = had;
        } else if (column == "answered") {
          r.Answered = had;
        } else if (column == "forwarded") {
          r.Forwarded = had;
        } else if (column == "draft") {
          r.Draft = had;
        } else if (column == "deleted") {
          r.Deleted = had;
        }
        // A keyword without a column of its own is restored only here, in the flag list.
        r.Flags = withFlag(r.Flags, flag, had);
      }
    }
    if (u.Hidden) r.Hidden = false;
    // Pending is computed from the stored value, so the shares of other queued operations survive.
    if (auto n = tx.Exec("UPDATE messages SET seen = ?, flagged = ?, answered = ?, forwarded = ?, draft = ?, "
                         "deleted = ?, flags = ?, hidden = ?, pending = MAX(pending - 1, 0) "
                         "WHERE folder_id = ? AND uid = ?",
                         r.Seen, r.Flagged, r.Answered, r.Forwarded, r.Draft, r.Deleted, joinFlags(r.Flags),
                         r.Hidden, op.FolderID, op.UID);
        !n)
      return Fail(n.error());
    // The folder's unseen count took the change when it was queued; it
    // gives it back with the restored mark.
    if (r.Seen != wasSeen) {
      if (auto n = tx.Exec("UPDATE folders SET unseen = MAX(unseen + ?, 0) WHERE id = ?", r.Seen ? -1 : 1,
                           op.FolderID);
          !n)
        return Fail(n.error());
    }
    auto back = TRY(findRow(tx, op.FolderID, op.UID));
    if (back) out = flagChangeOf(*back);
    return deleteOp(tx, op);
  });
  if (!s) return Fail(s.error());
  return out;
}

// ---- Deferring and dropping ----

Status Store::DeferOp(const Context& ctx, const Op& op, std::string_view error_text) {
  // Leaves the local change in place and the row's id unchanged, so the operation keeps its place
  // in the queue. The caller's record is not updated and still shows the old Attempts.
  return withWriter(ctx, "defer op", [&](Conn& w) -> Status {
    auto n = TRY(w.Exec(fmt::format("UPDATE ops SET attempts = attempts + 1, last_error = ? WHERE {}", kSameOp),
                        error_text, op.ID, op.Kind, op.CreatedAt, op.AccountID, op.FolderID, op.UID));
    return affectedOrNotFound(n, "op");
  });
}

// Removes the folder's operations without undoing their local changes and returns them in queue
// order. A move is found by its source folder only, so moves into this folder stay queued.
Result<std::vector<Op>> Store::FailFolderOps(const Context& ctx, int64_t folder_id) {
  std::vector<Op> out;
  // Appends carry folder 0 and never belong to a folder.
  if (folder_id == 0) return out;
  auto s = withTx(ctx, "fail folder ops", [&](Conn& tx) -> Status {
    // Read before the delete and in the same transaction, so the records returned are the ones
    // removed.
    auto st = TRY(tx.Query(fmt::format("SELECT {} FROM ops WHERE folder_id = ? ORDER BY id", kOpColumns), folder_id));
    auto ops = TRY(scanOps(st));
    out = std::move(ops);
    if (out.empty()) return {};
    TRY(tx.Exec("DELETE FROM ops WHERE folder_id = ?", folder_id));
    return {};
  });
  if (!s) return Fail(s.error());
  return out;
}

}  // namespace orvesta::store
