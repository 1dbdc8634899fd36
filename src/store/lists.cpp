// Message lists (one folder or the unified inbox) paged by a keyset cursor,
// summaries of UID sets and single messages, and the search of cached
// summaries used while the server cannot be reached.
//
// Pages are read in the order internal date, folder id, UID (all
// descending); the cursor names the last item of a page by that key, so mail
// that arrives or goes between two reads never shifts the next page.
#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <tuple>
#include <variant>

#include <fmt/format.h>

#include "base/text.h"
#include "model/errors.h"
#include "store/internal.h"

namespace orvesta::store {

namespace {

constexpr int64_t kDefaultPage = 50;
constexpr int64_t kMaxPage = 200;
constexpr int64_t kDefaultSearchLimit = 200;
constexpr char kListOrder[] = " ORDER BY m.internal_date DESC, m.folder_id DESC, m.uid DESC LIMIT ?";

// A WHERE clause under construction: fixed SQL fragments and their values.
struct Where {
  std::vector<std::string> conds;
  std::vector<std::variant<int64_t, std::string>> args;

  void add(std::string cond) { conds.push_back(std::move(cond)); }
  template <class... A>
  void add(std::string cond, A... a) {
    conds.push_back(std::move(cond));
    (args.emplace_back(std::move(a)), ...);
  }
  std::string sql(std::string_view joiner = " AND ") const {
    std::string out;
    for (size_t i = 0; i < conds.size(); i++) {
      if (i) out += joiner;
      out += conds[i];
    }
    return out;
  }
};

Status bindAll(Stmt& st, const std::vector<std::variant<int64_t, std::string>>& args) {
  int i = 0;
  for (const auto& a : args) {
    ++i;
    Status s = std::holds_alternative<int64_t>(a) ? st.BindOne(i, std::get<int64_t>(a))
                                                  : st.BindOne(i, std::get<std::string>(a));
    if (!s) return s;
  }
  return {};
}

// The unified inbox's scope: the inbox folders of the accounts.
void addInboxScope(Where& w, const std::vector<std::string>& account_ids) {
  w.add("f.role = ?", std::string(model::RoleInbox));
  w.conds.push_back("f.account_id IN (" + placeholders(static_cast<int64_t>(account_ids.size())) + ")");
  for (const auto& a : account_ids) w.args.emplace_back(a);
}

// Runs the message selection with the conditions and the list order.
Status readRows(Conn& q, const Where& w, int64_t limit, std::vector<model::MessageSummary>& out) {
  std::string sql = std::string(kMessageSelect) + " WHERE " + w.sql() + kListOrder;
  auto st = TRY(q.Prepare(sql));
  if (auto b = bindAll(st, w.args); !b) return b;
  if (auto b = st.BindOne(static_cast<int>(w.args.size()) + 1, limit); !b) return b;
  return st.ForEach([&](const Stmt& row) { out.push_back(static_cast<model::MessageSummary>(scanMessage(row))); });
}

// Runs the list selection for the keys only (date, folder, UID), in list
// order, appending them to `out`.
Status readKeys(Conn& q, const Where& w, int64_t limit, std::vector<Cursor>& out) {
  std::string sql = "SELECT m.internal_date, m.folder_id, m.uid FROM messages m WHERE " + w.sql() + kListOrder;
  auto st = TRY(q.Prepare(sql));
  if (auto b = bindAll(st, w.args); !b) return b;
  if (auto b = st.BindOne(static_cast<int>(w.args.size()) + 1, limit); !b) return b;
  return st.ForEach([&](const Stmt& row) {
    out.push_back({row.Int64(0), row.Int64(1), static_cast<uint32_t>(row.Int64(2))});
  });
}

template <class T>
bool parseNum(std::string_view s, T& out) {
  if (s.empty()) return false;
  if constexpr (std::is_signed_v<T>) {
    if (s[0] == '+') s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+') return false;
  if constexpr (!std::is_signed_v<T>) {
    if (s[0] == '-') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// ---- Cursors ----

std::string encodeCursor(int64_t internal_date, int64_t folder_id, uint32_t uid) {
  return Base64Encode(fmt::format("{}|{}|{}", internal_date, folder_id, uid));
}

Result<Cursor> decodeCursor(std::string_view text) {
  auto bad = [] { return Fail(model::Invalid("cursor", "malformed cursor")); };
  auto raw = Base64Decode(text);
  if (!raw) return bad();
  std::vector<std::string_view> parts;
  std::string_view rest = *raw;
  for (;;) {
    size_t bar = rest.find('|');
    parts.push_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  if (parts.size() != 3) return bad();
  Cursor c;
  if (!parseNum(parts[0], c.InternalDate) || !parseNum(parts[1], c.FolderID) || !parseNum(parts[2], c.UID))
    return bad();
  return c;
}

// ---- List ----

Result<model::ListPage> Store::List(const Context& ctx, const model::ListRequest& req,
                                    const std::vector<std::string>& account_ids) {
  int64_t limit = req.Limit < 1 ? kDefaultPage : std::min(req.Limit, kMaxPage);
  model::ListPage page;
  Where w;
  if (!req.AccountID.empty() || req.FolderID != 0) {
    if (req.FolderID == 0) return Fail(model::Invalid("folderId", "folder id is required"));
    w.add("m.folder_id = ?", req.FolderID);
  } else if (account_ids.empty()) {
    return page;
  }
  const bool one_folder = req.FolderID != 0 || !req.AccountID.empty();
  w.add("m.hidden = 0");
  w.add("m.sparse = 0");
  if (req.UnreadOnly) w.add("m.seen = 0");
  if (req.FlaggedOnly) w.add("m.flagged = 1");
  Error bad_cursor;  // reported after the folder checks
  if (!req.Cursor.empty()) {
    auto c = decodeCursor(req.Cursor);
    if (!c) bad_cursor = c.error();
  }
  if (!req.Cursor.empty() && !bad_cursor) {
    auto c = decodeCursor(req.Cursor);
    // The first term is implied by the second; it lets the list index start
    // at the cursor instead of scanning the newer rows.
    w.add("m.internal_date <= ?", c->InternalDate);
    w.add("(m.internal_date < ? OR (m.internal_date = ? AND (m.folder_id < ? OR (m.folder_id = ? AND m.uid < ?))))",
          c->InternalDate, c->InternalDate, c->FolderID, c->FolderID, int64_t{c->UID});
  }
  auto s = withReader(ctx, "list", [&](Conn& q) -> Status {
    // The folder facts come from the folder rows alone: the common folder
    // read also counts the cached rows, which a page does not need.
    if (one_folder) {
      auto f = TRY(q.QueryRow("SELECT account_id, total, complete FROM folders WHERE id = ?", req.FolderID));
      if (!f) return Fail(notFound("folder"));
      if (!req.AccountID.empty() && f->Text(0) != req.AccountID) return Fail(notFound("folder"));
      page.Total = f->Int64(1);
      page.ServerHasMore = !f->Bool(2);
    } else {
      std::vector<int64_t> inboxes;
      {
        auto st = TRY(q.Prepare("SELECT id, total, complete FROM folders f WHERE f.role = ? AND f.account_id IN (" +
                                placeholders(static_cast<int64_t>(account_ids.size())) + ")"));
        std::vector<std::variant<int64_t, std::string>> args{std::string(model::RoleInbox)};
        for (const auto& a : account_ids) args.emplace_back(a);
        if (auto b = bindAll(st, args); !b) return b;
        auto each = st.ForEach([&](const Stmt& r) {
          inboxes.push_back(r.Int64(0));
          page.Total += r.Int64(1);
          if (!r.Bool(2)) page.ServerHasMore = true;
        });
        if (!each) return each;
      }
      if (bad_cursor) return Fail(bad_cursor);
      // Each inbox's first keys come from its own list index; the page is
      // the newest of them, and only its rows are read whole. (One query
      // over all inboxes would read and sort every row of every inbox for
      // the first page.)
      std::vector<Cursor> keys;
      for (int64_t id : inboxes) {
        Where one = w;
        one.add("m.folder_id = ?", id);
        if (auto r = readKeys(q, one, limit + 1, keys); !r) return r;
      }
      std::sort(keys.begin(), keys.end(), [](const Cursor& a, const Cursor& b) {
        return std::tie(a.InternalDate, a.FolderID, a.UID) > std::tie(b.InternalDate, b.FolderID, b.UID);
      });
      if (static_cast<int64_t>(keys.size()) > limit + 1) keys.resize(static_cast<size_t>(limit + 1));
      std::map<int64_t, std::vector<uint32_t>> by_folder;
      for (const Cursor& k : keys) by_folder[k.FolderID].push_back(k.UID);
      for (const auto& [id, uids] : by_folder) {
        auto st = TRY(q.Query(
            std::string(kMessageSelect) + " WHERE m.folder_id = ? AND m.uid IN (SELECT value FROM json_each(?))", id,
            uidsJSON(uids)));
        auto each = st.ForEach(
            [&](const Stmt& row) { page.Items.push_back(static_cast<model::MessageSummary>(scanMessage(row))); });
        if (!each) return each;
      }
      std::sort(page.Items.begin(), page.Items.end(),
                [](const model::MessageSummary& a, const model::MessageSummary& b) {
                  return std::tie(a.InternalDate, a.FolderID, a.UID) > std::tie(b.InternalDate, b.FolderID, b.UID);
                });
      return {};
    }
    if (bad_cursor) return Fail(bad_cursor);
    return readRows(q, w, limit + 1, page.Items);
  });
  if (!s) return Fail(s.error());
  if (static_cast<int64_t>(page.Items.size()) > limit) {
    page.Items.resize(static_cast<size_t>(limit));
    const auto& last = page.Items.back();
    page.NextCursor = encodeCursor(last.InternalDate, last.FolderID, last.UID);
  }
  return page;
}

// ---- Summaries ----

Result<std::vector<model::MessageSummary>> Store::summaries(const Context& ctx, int64_t folder_id,
                                                            const std::vector<uint32_t>& uids, bool visible_only) {
  std::vector<model::MessageSummary> out;
  if (uids.empty()) return out;
  auto s = withReader(ctx, "summaries", [&](Conn& q) -> Status {
    // Looked up by key and sorted here: an ORDER BY in the query lets SQLite
    // walk the folder's whole list index in that order instead.
    std::string sql = std::string(kMessageSelect) +
                      " WHERE m.folder_id = ? AND m.uid IN (SELECT value FROM json_each(?))" +
                      (visible_only ? " AND m.hidden = 0" : "");
    auto st = TRY(q.Query(sql, folder_id, uidsJSON(uids)));
    return st.ForEach([&](const Stmt& row) { out.push_back(static_cast<model::MessageSummary>(scanMessage(row))); });
  });
  if (!s) return Fail(s.error());
  std::sort(out.begin(), out.end(), [](const model::MessageSummary& a, const model::MessageSummary& b) {
    if (a.InternalDate != b.InternalDate) return a.InternalDate > b.InternalDate;
    return a.UID > b.UID;
  });
  return out;
}

Result<std::vector<model::MessageSummary>> Store::Summaries(const Context& ctx, int64_t folder_id,
                                                            const std::vector<uint32_t>& uids) {
  return summaries(ctx, folder_id, uids, false);
}

Result<std::vector<model::MessageSummary>> Store::VisibleSummaries(const Context& ctx, int64_t folder_id,
                                                                   const std::vector<uint32_t>& uids) {
  return summaries(ctx, folder_id, uids, true);
}

Result<model::MessageSummary> Store::Summary(const Context& ctx, const model::MessageRef& ref) {
  model::MessageSummary out;
  auto s = withReader(ctx, "summary", [&](Conn& q) -> Status {
    auto r = TRY(rowByRef(q, ref));
    out = static_cast<model::MessageSummary>(r);
    return {};
  });
  if (!s) return Fail(s.error());
  return out;
}

Result<store::SummaryRow> Store::SummaryRow(const Context& ctx, const model::MessageRef& ref) {
  store::SummaryRow out;
  // The row and its attachment rows from one read transaction.
  auto s = withReader(ctx, "summary row", [&](Conn& q) -> Status {
    auto r = TRY(rowByRef(q, ref));
    out = static_cast<store::SummaryRow>(r);
    auto atts = TRY(readAttachments(q, ref.FolderID, ref.UID));
    out.Attachments = std::move(atts);
    return {};
  });
  if (!s) return Fail(s.error());
  return out;
}

// ---- Local search ----

// The search of one folder's rows keeps the newest matching keys; two ways
// to find them, the cheaper first:
// - the newest rows in list order, ten times the limit of them (each looked
//   up in the table from the list index): when that many rows hold enough
//   matches, or are the whole folder, no older row can be among the newest;
// - otherwise every row of the folder, in table order, each read once: a
//   word that few messages hold must test them all, and walking the list
//   index instead would look each one up, which costs more than the tests.
// Then only the kept rows are read. All of it in one read transaction.
Result<std::vector<model::MessageSummary>> Store::LocalSearch(const Context& ctx, const model::SearchRequest& req,
                                                              const std::vector<std::string>& account_ids) {
  std::vector<model::MessageSummary> out;
  int64_t limit = req.Limit < 1 ? kDefaultSearchLimit : req.Limit;
  const bool oneFolder = !req.AccountID.empty() || req.FolderID != 0;
  if (!oneFolder && account_ids.empty()) return out;
  // The filters, on the row m.
  Where w;
  w.add("m.hidden = 0");
  // The texts hold the words as LIKE '%...%' finds them (text_match.h).
  if (auto t = TrimSpace(req.Text); !t.empty()) {
    w.add("holds_text(?, m.subject, m.from_name, m.from_addr, m.snippet)", std::string(t));
  }
  if (auto t = TrimSpace(req.From); !t.empty()) w.add("holds_text(?, m.from_name, m.from_addr)", std::string(t));
  if (auto t = TrimSpace(req.Subject); !t.empty()) w.add("holds_text(?, m.subject)", std::string(t));
  if (req.Since > 0) w.add("m.internal_date >= ?", req.Since);
  if (req.Before > 0) w.add("m.internal_date < ?", req.Before);
  if (req.UnreadOnly) w.add("m.seen = 0");
  if (req.FlaggedOnly) w.add("m.flagged = 1");
  const int64_t newest = limit > std::numeric_limits<int64_t>::max() / 10 ? limit : limit * 10;

  auto s = withReader(ctx, "local search", [&](Conn& q) -> Status {
    std::vector<int64_t> folders;
    if (oneFolder) {
      folders.push_back(req.FolderID);
    } else {
      Where scope;
      addInboxScope(scope, account_ids);
      auto st = TRY(q.Prepare("SELECT f.id FROM folders f WHERE " + scope.sql()));
      if (auto b = bindAll(st, scope.args); !b) return b;
      if (auto r = st.ForEach([&](const Stmt& row) { folders.push_back(row.Int64(0)); }); !r) return r;
    }
    std::vector<Cursor> keys;
    for (int64_t folder : folders) {
      // The newest rows, each with whether it matches.
      auto st = TRY(q.Prepare("SELECT m.internal_date, m.folder_id, m.uid, " + w.sql() +
                              " FROM (SELECT folder_id, uid FROM messages INDEXED BY messages_list WHERE folder_id = ?"
                              " ORDER BY internal_date DESC, uid DESC LIMIT ?) k JOIN messages m ON m.folder_id = "
                              "k.folder_id AND m.uid = k.uid"));
      if (auto b = bindAll(st, w.args); !b) return b;
      const int n = static_cast<int>(w.args.size());
      if (auto b = st.BindOne(n + 1, folder); !b) return b;
      if (auto b = st.BindOne(n + 2, newest); !b) return b;
      int64_t rows = 0;
      std::vector<Cursor> found;
      auto each = st.ForEach([&](const Stmt& row) {
        ++rows;
        if (row.Int64(3)) found.push_back({row.Int64(0), row.Int64(1), static_cast<uint32_t>(row.Int64(2))});
      });
      if (!each) return each;
      if (static_cast<int64_t>(found.size()) < limit && rows == newest) {
        // Too few among the newest: every row of the folder.
        found.clear();
        auto all = TRY(q.Prepare("SELECT m.internal_date, m.folder_id, m.uid FROM messages m NOT INDEXED WHERE " +
                                 w.sql() + " AND m.folder_id = ?"));
        if (auto b = bindAll(all, w.args); !b) return b;
        if (auto b = all.BindOne(n + 1, folder); !b) return b;
        auto read = all.ForEach([&](const Stmt& row) {
          found.push_back({row.Int64(0), row.Int64(1), static_cast<uint32_t>(row.Int64(2))});
        });
        if (!read) return read;
      }
      keys.insert(keys.end(), found.begin(), found.end());
    }
    const auto newer = [](const Cursor& a, const Cursor& b) {
      return std::tie(a.InternalDate, a.FolderID, a.UID) > std::tie(b.InternalDate, b.FolderID, b.UID);
    };
    if (static_cast<int64_t>(keys.size()) > limit) {
      std::nth_element(keys.begin(), keys.begin() + limit, keys.end(), newer);
      keys.resize(static_cast<size_t>(limit));
    }
    // The kept rows, one folder at a time.
    std::map<int64_t, std::vector<uint32_t>> byFolder;
    for (const auto& k : keys) byFolder[k.FolderID].push_back(k.UID);
    for (const auto& [folder, uids] : byFolder) {
      auto rows = TRY(
          q.Query(std::string(kMessageSelect) + " WHERE m.folder_id = ? AND m.uid IN (SELECT value FROM json_each(?))",
                  folder, uidsJSON(uids)));
      auto read =
          rows.ForEach([&](const Stmt& row) { out.push_back(static_cast<model::MessageSummary>(scanMessage(row))); });
      if (!read) return read;
    }
    return {};
  });
  if (!s) return Fail(s.error());
  std::sort(out.begin(), out.end(), [](const model::MessageSummary& a, const model::MessageSummary& b) {
    return std::tie(a.InternalDate, a.FolderID, a.UID) > std::tie(b.InternalDate, b.FolderID, b.UID);
  });
  return out;
}

}  // namespace orvesta::store
