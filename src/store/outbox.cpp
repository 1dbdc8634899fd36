// Outbox rows: one per send in progress, written by the composer, settled at
// the next start when a run was interrupted. The store keeps the rows and
// never interprets a phase.
#include "model/errors.h"
#include "store/store.h"

namespace orvesta::store {

namespace {

// The order is a contract with scanOutbox, which reads by position 0 to 10. A new column has to be
// added in both places.
constexpr char kOutboxColumns[] =
    "id, send_id, request_id, account_id, phase, subject, request, raw, message_id, error, created_at";

OutboxRow scanOutbox(const Stmt& st) {
  OutboxRow r;
  r.ID = st.Int64(0);
  r.SendID = st.Text(1);
  r.RequestID = st.Text(2);
  r.AccountID = st.Text(3);
  r.Phase = st.Text(4);
  r.Subject = st.Text(5);
  r.Request = st.Bytes(6);
  // Keeps NULL (no message stored) apart from a zero-length blob.
  r.Raw = st.OptBytes(7);
  r.MessageID = st.Text(8);
  r.Error = st.Text(9);
  r.CreatedAt = st.Int64(10);
  return r;
}

std::optional<Blob> optBlob(const std::optional<model::Bytes>& b) {
  if (!b) return std::nullopt;
  return Blob{*b};
}

}  // namespace

// Inserts or updates and returns the row's id. With ID 0 the row is looked up by request id, so
// putting the same request twice overwrites the first row and returns its id.
Result<int64_t> Store::PutOutbox(const Context& ctx, const OutboxRow& row) {
  if (row.SendID.empty() || row.RequestID.empty() || row.AccountID.empty())
    return Fail(model::Invalid("sendId", "store: outbox row needs sendId, requestId and accountId"));
  // Zero means the current time. An update writes this column too, so a caller that wants to keep
  // the stored time must pass it in.
  int64_t created = row.CreatedAt != 0 ? row.CreatedAt : now();
  const model::Bytes request = row.Request ? *row.Request : model::Bytes("{}");
  int64_t id = row.ID;
  auto s = withTx(ctx, "put outbox", [&](Conn& tx) -> Status {
    // The lookup shares the transaction with the write that depends on its result.
    if (id == 0) {
      auto found = TRY(tx.QueryRow("SELECT id FROM outbox WHERE request_id = ?", row.RequestID));
      if (found) id = found->Int64(0);
    }
    if (id != 0) {
      auto r = TRY(
          tx.Exec("UPDATE outbox SET send_id = ?, request_id = ?, account_id = ?, phase = ?, subject = ?, request = ?, "
                  "raw = ?, message_id = ?, error = ?, created_at = ? WHERE id = ?",
                  row.SendID, row.RequestID, row.AccountID, row.Phase, row.Subject, Blob{request}, optBlob(row.Raw),
                  row.MessageID, row.Error, created, id));
      // An ID given by the caller that matches no row ends here as an error; it never turns into
      // an insert.
      return affectedOrNotFound(r, "outbox row");
    }
    TRY(
        tx.Exec("INSERT INTO outbox (send_id, request_id, account_id, phase, subject, request, raw, message_id, error, "
                "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                row.SendID, row.RequestID, row.AccountID, row.Phase, row.Subject, Blob{request}, optBlob(row.Raw),
                row.MessageID, row.Error, created));
    id = tx.LastInsertRowid();
    return {};
  });
  if (!s) return Fail(s.error());
  return id;
}

// An unknown request is a success with an empty optional; an error means the read itself failed.
Result<std::optional<OutboxRow>> Store::OutboxByRequest(const Context& ctx, std::string_view request_id) {
  std::optional<OutboxRow> out;
  auto s = withReader(ctx, "outbox by request", [&](Conn& q) -> Status {
    auto row =
        TRY(q.QueryRow(std::string("SELECT ") + kOutboxColumns + " FROM outbox WHERE request_id = ?", request_id));
    if (row) out = scanOutbox(*row);
    return {};
  });
  if (!s) return Fail(s.error());
  return out;
}

// Phase and error are overwritten on each call, so an empty error text clears the old one. An
// empty message_id keeps the stored value, which therefore can't be cleared through this method.
Status Store::SetOutboxPhase(const Context& ctx, int64_t id, std::string_view phase, std::string_view error_text,
                             const std::optional<model::Bytes>& raw, std::string_view message_id) {
  return withWriter(ctx, "set outbox phase", [&](Conn& c) -> Status {
    // A given message (even an empty one: a zero-length blob) replaces the
    // stored one; an absent one (NULL) keeps it.
    auto r =
        TRY(c.Exec("UPDATE outbox SET phase = ?, error = ?, raw = COALESCE(?, raw), "
                   "message_id = CASE WHEN ? = '' THEN message_id ELSE ? END WHERE id = ?",
                   phase, error_text, optBlob(raw), message_id, message_id, id));
    return affectedOrNotFound(r, "outbox row");
  });
}

// Deleting an id that isn't there succeeds, unlike SetOutboxPhase, so repeating a delete does no
// harm.
Status Store::DeleteOutbox(const Context& ctx, int64_t id) {
  return withWriter(ctx, "delete outbox", [&](Conn& c) -> Status {
    TRY(c.Exec("DELETE FROM outbox WHERE id = ?", id));
    return {};
  });
}

// Returns rows by ascending id, and an empty list when there are none.
Result<std::vector<OutboxRow>> Store::ListOutbox(const Context& ctx) {
  std::vector<OutboxRow> out;
  auto s = withReader(ctx, "list outbox", [&](Conn& q) -> Status {
    auto st = TRY(q.Query(std::string("SELECT ") + kOutboxColumns + " FROM outbox ORDER BY id"));
    return st.ForEach([&](const Stmt& row) { out.push_back(scanOutbox(row)); });
  });
  // Rows collected before a failure are dropped, so a caller never gets a partial list.
  if (!s) return Fail(s.error());
  return out;
}

}  // namespace orvesta::store
