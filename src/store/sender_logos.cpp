// Sender-logo rows: the logo resolver's cache, one row per domain with an
// expiry time. An expired row is never returned and is removed by eviction.
#include "store/store.h"

namespace orvesta::store {

Result<std::optional<SenderLogoRow>> Store::GetSenderLogo(const Context& ctx, std::string_view domain) {
  std::optional<SenderLogoRow> out;
  // Read once, before the query, so the whole lookup uses one moment.
  int64_t t = now();
  auto s = withReader(ctx, "get sender logo", [&](Conn& q) -> Status {
    auto row =
        TRY(q.QueryRow("SELECT domain, source, content_type, data, fetched_at, expires_at FROM sender_logos "
                       "WHERE domain = ? AND expires_at > ?",
                       domain, t));
    // Still a success: a missing domain and an expired one both come back as an empty optional.
    if (!row) return {};
    const Stmt& st = *row;
    // Columns are taken by position, so the SELECT order must match the field order of
    // SenderLogoRow.
    out = SenderLogoRow{st.Text(0), st.Text(1), st.Text(2), st.Bytes(3), st.Int64(4), st.Int64(5)};
    return {};
  });
  if (!s) return Fail(s.error());
  return out;
}

Status Store::PutSenderLogo(const Context& ctx, const SenderLogoRow& row) {
  // Zero means fetched now; the expiry is stored as given, even when already past.
  int64_t fetched = row.FetchedAt != 0 ? row.FetchedAt : now();
  return withTx(ctx, "put sender logo", [&](Conn& tx) -> Status {
    // Blob binds empty data as zero bytes; a NULL would break the column's NOT NULL.
    TRY(
        tx.Exec("INSERT INTO sender_logos (domain, source, content_type, data, fetched_at, expires_at) "
                "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (domain) DO UPDATE SET source = excluded.source, "
                "content_type = excluded.content_type, data = excluded.data, fetched_at = excluded.fetched_at, "
                "expires_at = excluded.expires_at",
                row.Domain, row.Source, row.ContentType, Blob{row.Data}, fetched, row.ExpiresAt));
    return {};
  });
}

Result<int64_t> Store::EvictSenderLogos(const Context& ctx) {
  int64_t n = 0;
  auto s = withTx(ctx, "evict sender logos", [&](Conn& tx) -> Status {
    // The exact complement of the read's test: with expiry 1000, a row is readable at 999, and at
    // 1000 it is hidden and evictable.
    auto r = TRY(tx.Exec("DELETE FROM sender_logos WHERE expires_at <= ?", now()));
    n = r;
    return {};
  });
  if (!s) return Fail(s.error());
  return n;
}

}  // namespace orvesta::store
