// Message rows: writing the server's summaries and flags, deleting what the
// server no longer has, the UID sets of the cached window, and the helpers
// every message operation shares (row reader, flag texts, JSON columns).
//
// A folder's rows are window rows (sparse = 0: the contiguous run from the
// folder's floor up to the highest cached UID) and sparse rows (single
// messages outside it). A window write turns a sparse row into a window row;
// nothing turns a window row sparse. While a message has queued operations
// (pending > 0) the server's flags never overwrite its flag columns.
#include "store/messages.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "model/errors.h"
#include "store/internal.h"

namespace orvesta::store {

namespace {

using nlohmann::json;

// The system flags, in the order flagsFromBools writes them.
constexpr std::string_view kSystemFlags[] = {"\\Seen", "\\Flagged", "\\Answered", "\\Draft", "\\Deleted",
                                             "$Forwarded"};

std::string encodeJSON(const json& j) {
  try {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (...) {
    return "[]";
  }
}

// The row-by-key read used by rowByRef and the read-back of UpsertSummaries.
std::string byKeySQL() { return std::string(kMessageSelect) + " WHERE m.folder_id = ? AND m.uid = ?"; }

}  // namespace

const char* const kAsideTerm = "(sparse <> 0 OR hidden <> 0)";

const char* const kMessageSelect =
    "SELECT m.folder_id, m.uid, m.message_id, m.in_reply_to, m.references_json, m.subject, m.from_name, "
    "m.from_addr, m.to_json, m.cc_json, m.bcc_json, m.reply_to_json, m.date, m.internal_date, m.size, m.seen, "
    "m.flagged, m.answered, m.forwarded, m.draft, m.deleted, m.flags, m.has_attachments, m.snippet, "
    "m.text_section, m.html_section, m.pending, m.hidden, m.sparse, m.body_cached, f.account_id "
    "FROM messages m JOIN folders f ON f.id = m.folder_id";

// ---- JSON columns ----

namespace {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF): the texts the writer below may copy as they are.
bool validUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      p++;
      continue;
    }
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 1;
    else if (c == 0xE0) n = 2, lo = 0xA0;
    else if (c == 0xED) n = 2, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) n = 2;
    else if (c == 0xF0) n = 3, lo = 0x90;
    else if (c == 0xF4) n = 3, hi = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) n = 3;
    else return false;
    if (static_cast<size_t>(end - p) <= n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (size_t i = 2; i <= n; i++) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += n + 1;
  }
  return true;
}

// Appends `s` as a JSON string, escaped exactly as the JSON library writes
// it (short escapes for the usual controls, \u00xx for the others, UTF-8
// as it is). Only for valid UTF-8.
void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

}  // namespace

// The columns are written on every summary: a small writer of our own for
// the usual (valid UTF-8) texts, byte for byte what the JSON library writes;
// the library for texts that need its replacement of bad bytes.
std::string encodeAddrs(const std::vector<model::Address>& list) {
  if (list.empty()) return "[]";
  size_t need = 2;
  for (const auto& x : list) {
    if (!validUTF8(x.Name) || !validUTF8(x.Addr)) {
      json a = json::array();
      for (const auto& y : list) a.push_back(json{{"name", y.Name}, {"address", y.Addr}});
      return encodeJSON(a);
    }
    need += x.Name.size() + x.Addr.size() + 26;
  }
  std::string out;
  out.reserve(need);
  out += '[';
  for (size_t i = 0; i < list.size(); i++) {
    if (i) out += ',';
    // The library writes an object's keys in sorted order.
    out += "{\"address\":";
    appendQuoted(out, list[i].Addr);
    out += ",\"name\":";
    appendQuoted(out, list[i].Name);
    out += '}';
  }
  out += ']';
  return out;
}

std::string encodeStrings(const std::vector<std::string>& list) {
  if (list.empty()) return "[]";
  size_t need = 2;
  for (const auto& x : list) {
    if (!validUTF8(x)) {
      json a = json::array();
      for (const auto& y : list) a.push_back(y);
      return encodeJSON(a);
    }
    need += x.size() + 3;
  }
  std::string out;
  out.reserve(need);
  out += '[';
  for (size_t i = 0; i < list.size(); i++) {
    if (i) out += ',';
    appendQuoted(out, list[i]);
  }
  out += ']';
  return out;
}

std::vector<model::Address> decodeAddrs(std::string_view text) {
  std::vector<model::Address> out;
  if (text.empty() || text == "[]") return out;
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return out;
  for (const json& e : j) {
    model::Address a;
    if (e.is_object()) {
      if (auto it = e.find("name"); it != e.end() && it->is_string()) a.Name = it->get<std::string>();
      if (auto it = e.find("address"); it != e.end() && it->is_string()) a.Addr = it->get<std::string>();
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<std::string> decodeStrings(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty() || text == "[]") return out;
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return out;
  for (const json& e : j) out.push_back(e.is_string() ? e.get<std::string>() : std::string());
  return out;
}

// ---- Flag texts ----

bool isSystemFlag(std::string_view flag) {
  for (auto f : kSystemFlags)
    if (EqualFold(f, flag)) return true;
  return false;
}

std::string joinFlags(const std::vector<std::string>& flags) {
  std::string out;
  for (size_t i = 0; i < flags.size(); i++) {
    if (i) out += ' ';
    out += flags[i];
  }
  return out;
}

std::vector<std::string> splitFlags(std::string_view text) { return Fields(text); }

bool containsFlag(const std::vector<std::string>& flags, std::string_view flag) {
  for (const auto& f : flags)
    if (EqualFold(f, flag)) return true;
  return false;
}

std::vector<std::string> flagsFromBools(bool seen, bool flagged, bool answered, bool forwarded, bool draft,
                                        bool deleted, const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  const bool on[] = {seen, flagged, answered, draft, deleted, forwarded};
  for (size_t i = 0; i < 6; i++)
    if (on[i]) out.emplace_back(kSystemFlags[i]);
  for (const auto& f : extra) {
    if (isSystemFlag(f) || containsFlag(out, f)) continue;
    out.push_back(f);
  }
  return out;
}

bool hasRealAttachment(const std::vector<model::PartInfo>& parts) {
  for (const auto& p : parts) {
    if (EqualFold(p.Disposition, "attachment")) return true;
    if (!p.Filename.empty() && p.ContentID.empty()) return true;
  }
  return false;
}

// ---- Rows ----

dbRow scanMessage(const Stmt& st) {
  dbRow r;
  r.FolderID = st.Int64(0);
  r.UID = static_cast<uint32_t>(st.Int64(1));
  r.MessageID = st.Text(2);
  r.InReplyTo = st.Text(3);
  r.References = decodeStrings(st.Text(4));
  r.Subject = st.Text(5);
  r.From.Name = st.Text(6);
  r.From.Addr = st.Text(7);
  r.To = decodeAddrs(st.Text(8));
  r.Cc = decodeAddrs(st.Text(9));
  r.Bcc = decodeAddrs(st.Text(10));
  r.ReplyTo = decodeAddrs(st.Text(11));
  r.Date = st.Int64(12);
  r.InternalDate = st.Int64(13);
  r.Size = st.Int64(14);
  r.Seen = st.Bool(15);
  r.Flagged = st.Bool(16);
  r.Answered = st.Bool(17);
  r.Forwarded = st.Bool(18);
  r.Draft = st.Bool(19);
  r.Deleted = st.Bool(20);
  r.Flags = splitFlags(st.Text(21));
  r.HasAttachments = st.Bool(22);
  r.Snippet = st.Text(23);
  r.TextSection = st.Text(24);
  r.HTMLSection = st.Text(25);
  r.pending = st.Int64(26);
  r.Pending = r.pending > 0;
  r.Hidden = st.Bool(27);
  r.Sparse = st.Bool(28);
  r.BodyCached = st.Bool(29);
  r.AccountID = st.Text(30);
  r.Key = model::MessageRef{r.AccountID, r.FolderID, r.UID}.Key();
  return r;
}

Result<std::optional<dbRow>> findRow(Conn& q, int64_t folder_id, uint32_t uid) {
  auto row = TRY(q.QueryRow(byKeySQL(), folder_id, uid));
  if (!row) return std::optional<dbRow>();
  return std::optional<dbRow>(scanMessage(*row));
}

Result<dbRow> rowByRef(Conn& q, const model::MessageRef& ref) {
  auto r = TRY(findRow(q, ref.FolderID, ref.UID));
  if (!r || (!ref.AccountID.empty() && r->AccountID != ref.AccountID)) return Fail(notFound("message"));
  return std::move(*r);
}

model::FlagChange flagChangeOf(const dbRow& r) {
  return model::FlagChange{r.UID, r.Seen, r.Flagged, r.Answered, r.Forwarded, r.Draft, r.pending > 0};
}

Status replaceAttachments(Conn& q, int64_t folder_id, uint32_t uid, const std::vector<model::PartInfo>& parts) {
  if (auto r = q.Exec("DELETE FROM attachments WHERE folder_id = ? AND uid = ?", folder_id, uid); !r)
    return Fail(r.error());
  for (const auto& p : parts) {
    if (p.Part.empty()) continue;
    TRY(
        q.Exec("INSERT OR REPLACE INTO attachments (folder_id, uid, part, filename, content_type, content_id, "
               "disposition, encoding, size) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
               folder_id, uid, p.Part, p.Filename,
               p.ContentType.empty() ? std::string("application/octet-stream") : p.ContentType, p.ContentID,
               p.Disposition, AsciiLower(p.Encoding), p.Size));
  }
  return {};
}

std::string uidsJSON(const std::vector<uint32_t>& uids) {
  std::string out = "[";
  for (size_t i = 0; i < uids.size(); i++) {
    if (i) out += ',';
    out += std::to_string(uids[i]);
  }
  out += ']';
  return out;
}

Result<std::vector<uint32_t>> scanUIDs(Stmt& st) {
  std::vector<uint32_t> out;
  auto s = st.ForEach([&](const Stmt& row) { out.push_back(static_cast<uint32_t>(row.Int64(0))); });
  if (!s) return Fail(s.error());
  return out;
}

// ---- Writing summaries ----

namespace {

constexpr char kUpsertSQL[] =
    "INSERT INTO messages (folder_id, uid, message_id, in_reply_to, references_json, subject, from_name, "
    "from_addr, to_json, cc_json, bcc_json, reply_to_json, date, internal_date, size, seen, flagged, answered, "
    "forwarded, draft, deleted, flags, has_attachments, snippet, text_section, html_section, sparse) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (folder_id, uid) DO UPDATE SET "
    "seen = CASE WHEN messages.pending > 0 THEN messages.seen ELSE excluded.seen END, "
    "flagged = CASE WHEN messages.pending > 0 THEN messages.flagged ELSE excluded.flagged END, "
    "answered = CASE WHEN messages.pending > 0 THEN messages.answered ELSE excluded.answered END, "
    "forwarded = CASE WHEN messages.pending > 0 THEN messages.forwarded ELSE excluded.forwarded END, "
    "draft = CASE WHEN messages.pending > 0 THEN messages.draft ELSE excluded.draft END, "
    "deleted = CASE WHEN messages.pending > 0 THEN messages.deleted ELSE excluded.deleted END, "
    "flags = CASE WHEN messages.pending > 0 THEN messages.flags ELSE excluded.flags END, "
    "size = excluded.size, date = excluded.date, internal_date = excluded.internal_date, "
    "sparse = CASE WHEN excluded.sparse = 0 THEN 0 ELSE messages.sparse END, "
    "text_section = CASE WHEN excluded.text_section <> '' THEN excluded.text_section ELSE messages.text_section END, "
    "html_section = CASE WHEN excluded.html_section <> '' THEN excluded.html_section ELSE messages.html_section END, "
    "has_attachments = CASE WHEN messages.body_cached = 0 THEN excluded.has_attachments "
    "ELSE messages.has_attachments END "
    "RETURNING message_id, subject, from_name, from_addr, to_json, date, internal_date, size, seen, flagged, "
    "answered, forwarded, draft, has_attachments, snippet, pending, body_cached";

// A message not stored yet is written by a plain insert: with no conflict
// clause, no RETURNING and no trigger it writes the row and its indexes and
// nothing else, the common case of every sync. A row already there is left
// to the upsert above.
constexpr char kInsertNewSQL[] =
    "INSERT OR IGNORE INTO messages (folder_id, uid, message_id, in_reply_to, references_json, subject, from_name, "
    "from_addr, to_json, cc_json, bcc_json, reply_to_json, date, internal_date, size, seen, flagged, answered, "
    "forwarded, draft, deleted, flags, has_attachments, snippet, text_section, html_section, sparse) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The stored summary of a row just inserted: what was written, no queued
// operation, no body.
// A summary of the message with only its identity filled in.
model::MessageSummary summaryOf(const std::string& account, int64_t folder_id, uint32_t uid) {
  model::MessageSummary out;
  out.AccountID = account;
  out.FolderID = folder_id;
  out.UID = uid;
  out.Key = model::MessageRef{account, folder_id, uid}.Key();
  return out;
}

model::MessageSummary insertedSummary(const SummaryRow& in, int64_t date, bool has_att, const std::string& account,
                                      int64_t folder_id) {
  model::MessageSummary out = summaryOf(account, folder_id, in.UID);
  out.MessageID = in.MessageID;
  out.Subject = in.Subject;
  out.From = in.From;
  out.To = in.To;
  out.Date = date;
  out.InternalDate = in.InternalDate;
  out.Size = in.Size;
  out.Seen = in.Seen;
  out.Flagged = in.Flagged;
  out.Answered = in.Answered;
  out.Forwarded = in.Forwarded;
  out.Draft = in.Draft;
  out.HasAttachments = has_att;
  out.Snippet = in.Snippet;
  return out;
}

// The stored summary as the upsert returned it. Texts the row kept from
// before (a known message keeps its envelope) are read from the row; the
// recipients are decoded only when they differ from what was written.
model::MessageSummary returnedSummary(const Stmt& st, const SummaryRow& in, const std::string& to_json,
                                      const std::string& account, int64_t folder_id) {
  model::MessageSummary out = summaryOf(account, folder_id, in.UID);
  out.MessageID = st.Text(0);
  out.Subject = st.Text(1);
  out.From.Name = st.Text(2);
  out.From.Addr = st.Text(3);
  if (st.TextView(4) == to_json) {
    out.To = in.To;
  } else {
    out.To = decodeAddrs(st.TextView(4));
  }
  out.Date = st.Int64(5);
  out.InternalDate = st.Int64(6);
  out.Size = st.Int64(7);
  out.Seen = st.Bool(8);
  out.Flagged = st.Bool(9);
  out.Answered = st.Bool(10);
  out.Forwarded = st.Bool(11);
  out.Draft = st.Bool(12);
  out.HasAttachments = st.Bool(13);
  out.Snippet = st.Text(14);
  out.Pending = st.Int64(15) > 0;
  out.BodyCached = st.Bool(16);
  return out;
}

}  // namespace

Result<std::vector<model::MessageSummary>> Store::UpsertSummaries(const Context& ctx, int64_t folder_id,
                                                                  const std::vector<store::SummaryRow>& rows,
                                                                  bool sparse) {
  std::vector<model::MessageSummary> out;
  auto s = withTx(ctx, "upsert summaries", [&](Conn& tx) -> Status {
    auto account = TRY(accountOf(tx, folder_id));
    if (rows.empty()) return {};
    auto fresh = TRY(tx.Prepare(kInsertNewSQL));
    auto ins = TRY(tx.Prepare(kUpsertSQL));
    out.reserve(rows.size());
    int64_t shown_new = 0;  // window rows inserted, for the folder's kept count
    for (const auto& r : rows) {
      std::vector<std::string> flags =
          !r.Flags.empty() ? r.Flags : flagsFromBools(r.Seen, r.Flagged, r.Answered, r.Forwarded, r.Draft, false);
      bool deleted = containsFlag(flags, "\\Deleted");
      int64_t date = r.Date != 0 ? r.Date : r.InternalDate;
      bool has_att = r.HasAttachments || hasRealAttachment(r.Attachments);
      // The texts are bound without copies (a copy per text column was a
      // good part of a new row's write): they and the row live until this
      // row is done, and each statement is reset before it binds the next
      // row and when the write ends.
      const std::string to_json = encodeAddrs(r.To);
      const std::string refs_json = encodeStrings(r.References);
      const std::string cc_json = encodeAddrs(r.Cc);
      const std::string bcc_json = encodeAddrs(r.Bcc);
      const std::string reply_to_json = encodeAddrs(r.ReplyTo);
      const std::string flag_text = joinFlags(flags);
      auto bind = [&](Stmt& st) {
        st.Reset();
        return st.Bind(folder_id, r.UID, TextRef{r.MessageID}, TextRef{r.InReplyTo}, TextRef{refs_json},
                       TextRef{r.Subject}, TextRef{r.From.Name}, TextRef{r.From.Addr}, TextRef{to_json},
                       TextRef{cc_json}, TextRef{bcc_json}, TextRef{reply_to_json}, date, r.InternalDate, r.Size,
                       r.Seen, r.Flagged, r.Answered, r.Forwarded, r.Draft, deleted, TextRef{flag_text}, has_att,
                       TextRef{r.Snippet}, TextRef{r.TextSection}, TextRef{r.HTMLSection}, sparse);
      };
      if (auto b = bind(fresh); !b) return b;
      if (auto x = fresh.Run(); !x) return x;
      if (tx.Changes() == 1) {
        out.push_back(insertedSummary(r, date, has_att, account, folder_id));
        if (!sparse) shown_new++;
        if (!r.Attachments.empty()) {
          if (auto a = replaceAttachments(tx, folder_id, r.UID, r.Attachments); !a) return a;
        }
        continue;
      }
      if (auto b = bind(ins); !b) return b;
      bool got_row = false;
      for (;;) {
        auto more = TRY(ins.Step());
        if (!more) break;
        if (!got_row) out.push_back(returnedSummary(ins, r, to_json, account, folder_id));
        got_row = true;
      }
      if (!got_row) return Fail(Errf("row of uid {} missing after write", r.UID));
      // The attachment list of a fetched body wins over a summary's.
      if (!r.Attachments.empty() && !out.back().BodyCached) {
        if (auto a = replaceAttachments(tx, folder_id, r.UID, r.Attachments); !a) return a;
      }
    }
    fresh.Reset();
    ins.Reset();
    if (auto c = addShownRows(tx, folder_id, shown_new); !c) return c;
    // A UID given twice: every copy reads as the row finally stored. Found
    // from the UIDs in order, in n log n however many rows a call writes.
    std::vector<std::pair<uint32_t, size_t>> order;
    order.reserve(out.size());
    for (size_t k = 0; k < out.size(); k++) order.emplace_back(out[k].UID, k);
    std::sort(order.begin(), order.end());
    for (size_t k = 0; k < order.size();) {
      size_t end = k + 1;
      while (end < order.size() && order[end].first == order[k].first) end++;
      for (size_t j = k; j + 1 < end; j++) out[order[j].second] = out[order[end - 1].second];
      k = end;
    }
    return {};
  });
  if (!s) return Fail(s.error());
  return out;
}

// ---- Applying the server's flags ----

Result<std::vector<model::FlagChange>> Store::ApplyFlags(const Context& ctx, int64_t folder_id,
                                                         const std::vector<FlagRow>& rows) {
  std::vector<model::FlagChange> out;
  auto s = withTx(ctx, "apply flags", [&](Conn& tx) -> Status {
    if (rows.empty()) return {};
    auto rd =
        TRY(tx.Prepare("SELECT seen, flagged, answered, forwarded, draft, deleted, flags, pending FROM messages "
                       "WHERE folder_id = ? AND uid = ?"));
    auto up = TRY(tx.Prepare(
        "UPDATE messages SET seen = ?, flagged = ?, answered = ?, forwarded = ?, draft = ?, deleted = ?, flags = ? "
        "WHERE folder_id = ? AND uid = ?"));
    for (const auto& f : rows) {
      rd.Reset();
      if (auto b = rd.Bind(folder_id, f.UID); !b) return b;
      auto more = TRY(rd.Step());
      if (!more) continue;
      if (rd.Int64(7) > 0) continue;
      bool old[6] = {rd.Bool(0), rd.Bool(1), rd.Bool(2), rd.Bool(3), rd.Bool(4), rd.Bool(5)};
      std::string old_text = rd.Text(6);
      rd.Reset();
      std::string text = !f.Flags.empty()
                             ? joinFlags(f.Flags)
                             : joinFlags(flagsFromBools(f.Seen, f.Flagged, f.Answered, f.Forwarded, f.Draft, f.Deleted));
      bool now[6] = {f.Seen, f.Flagged, f.Answered, f.Forwarded, f.Draft, f.Deleted};
      bool shown_changed = false;
      for (int i = 0; i < 5; i++) shown_changed |= old[i] != now[i];
      if (!shown_changed && old[5] == now[5] && text == old_text) continue;
      up.Reset();
      if (auto b = up.Bind(f.Seen, f.Flagged, f.Answered, f.Forwarded, f.Draft, f.Deleted, text, folder_id, f.UID); !b)
        return b;
      if (auto r = up.Run(); !r) return r;
      if (shown_changed) out.push_back({f.UID, f.Seen, f.Flagged, f.Answered, f.Forwarded, f.Draft, false});
    }
    rd.Reset();
    up.Reset();
    return {};
  });
  if (!s) return Fail(s.error());
  return out;
}

// ---- Deleting ----

Result<std::vector<uint32_t>> Store::DeleteNotIn(const Context& ctx, int64_t folder_id, uint32_t lowest_uid,
                                                 const std::vector<uint32_t>& keep) {
  std::vector<uint32_t> out;
  auto s = withTx(ctx, "delete not in", [&](Conn& tx) -> Status {
    // The window's UIDs, the list index's less the sparse ones of the index
    // of rows aside, compared with the server's list here: a large
    // folder's rows are never read whole, and no temporary table of the
    // server's list is built.
    auto st = TRY(tx.Query("SELECT uid FROM messages INDEXED BY messages_list WHERE folder_id = ? AND uid >= ?",
                           folder_id, lowest_uid));
    auto all = TRY(scanUIDs(st));
    st.Reset();
    auto sp = TRY(tx.Query(std::string("SELECT uid FROM messages INDEXED BY messages_aside WHERE folder_id = ? AND ") +
                               kAsideTerm + " AND sparse <> 0 AND uid >= ?",
                           folder_id, lowest_uid));
    auto sparse_uids = TRY(scanUIDs(sp));
    sp.Reset();
    std::sort(all.begin(), all.end());
    std::sort(sparse_uids.begin(), sparse_uids.end());
    std::vector<uint32_t> uids;
    uids.reserve(all.size());
    std::set_difference(all.begin(), all.end(), sparse_uids.begin(), sparse_uids.end(), std::back_inserter(uids));
    std::vector<uint32_t> sorted_keep;
    const std::vector<uint32_t>* k = &keep;
    if (!std::is_sorted(keep.begin(), keep.end())) {
      sorted_keep = keep;
      std::sort(sorted_keep.begin(), sorted_keep.end());
      k = &sorted_keep;
    }
    for (uint32_t u : uids) {
      if (!std::binary_search(k->begin(), k->end(), u)) out.push_back(u);
    }
    std::sort(out.begin(), out.end());
    if (out.empty()) return {};
    TRY(tx.Exec("DELETE FROM messages WHERE folder_id = ? AND uid IN (SELECT value FROM json_each(?))", folder_id,
                uidsJSON(out)));
    return {};
  });
  if (!s) return Fail(s.error());
  return out;
}

Result<std::vector<uint32_t>> Store::DeleteAllMessages(const Context& ctx, int64_t folder_id) {
  std::vector<uint32_t> out;
  auto s = withTx(ctx, "delete all messages", [&](Conn& tx) -> Status {
    auto st = TRY(tx.Query("SELECT uid FROM messages WHERE folder_id = ? ORDER BY uid", folder_id));
    auto uids = TRY(scanUIDs(st));
    st.Reset();
    out = std::move(uids);
    TRY(tx.Exec("DELETE FROM messages WHERE folder_id = ?", folder_id));
    return {};
  });
  if (!s) return Fail(s.error());
  return out;
}

Status Store::DeleteUIDs(const Context& ctx, int64_t folder_id, const std::vector<uint32_t>& uids) {
  if (uids.empty()) return {};
  return withWriter(ctx, "delete uids", [&](Conn& c) -> Status {
    TRY(c.Exec("DELETE FROM messages WHERE folder_id = ? AND uid IN (SELECT value FROM json_each(?))", folder_id,
               uidsJSON(uids)));
    return {};
  });
}

// ---- UID sets and counts ----

Result<uint32_t> Store::MaxUID(const Context& ctx, int64_t folder_id) {
  uint32_t out = 0;
  auto s = withReader(ctx, "max uid", [&](Conn& q) -> Status {
    auto row =
        TRY(q.QueryRow("SELECT COALESCE(MAX(uid), 0) FROM messages WHERE folder_id = ? AND sparse = 0", folder_id));
    if (row) out = static_cast<uint32_t>(row->Int64(0));
    return {};
  });
  if (!s) return Fail(s.error());
  return out;
}

Result<std::vector<uint32_t>> Store::CachedUIDs(const Context& ctx, int64_t folder_id, uint32_t from_uid) {
  std::vector<uint32_t> out;
  auto s = withReader(ctx, "cached uids", [&](Conn& q) -> Status {
    auto st = TRY(q.Query("SELECT uid FROM messages WHERE folder_id = ? AND sparse = 0 AND uid >= ? ORDER BY uid",
                          folder_id, from_uid));
    auto uids = TRY(scanUIDs(st));
    out = std::move(uids);
    return {};
  });
  if (!s) return Fail(s.error());
  return out;
}

Result<MessageCounts> Store::Counts(const Context& ctx, int64_t folder_id) {
  MessageCounts out;
  auto s = withReader(ctx, "counts", [&](Conn& q) -> Status {
    // The window rows shown are the list index's rows less those aside,
    // the unseen ones the unseen index's less those aside: narrow indexes
    // only, none of them looked up in the table.
    const std::string aside =
        std::string("FROM messages INDEXED BY messages_aside WHERE folder_id = ?1 AND ") + kAsideTerm;
    auto row = TRY(q.QueryRow("SELECT (SELECT COUNT(*) FROM messages INDEXED BY messages_list WHERE folder_id = ?1) - "
                              "(SELECT COUNT(*) " +
                                  aside +
                                  "), (SELECT COUNT(*) FROM messages INDEXED BY messages_unseen "
                                  "WHERE folder_id = ?1 AND seen = 0) - (SELECT COUNT(*) " +
                                  aside + " AND seen = 0)",
                              folder_id));
    if (row) out = {row->Int64(0), row->Int64(1)};
    return {};
  });
  if (!s) return Fail(s.error());
  return out;
}

Status Store::SetSnippet(const Context& ctx, const model::MessageRef& ref, std::string_view snippet) {
  return withWriter(ctx, "set snippet", [&](Conn& c) -> Status {
    auto r =
        TRY(c.Exec("UPDATE messages SET snippet = ? WHERE folder_id = ? AND uid = ?", snippet, ref.FolderID, ref.UID));
    return affectedOrNotFound(r, "message");
  });
}

}  // namespace orvesta::store
