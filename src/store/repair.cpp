// One-time repairs of rows that earlier versions of the program stored in
// a form the current one no longer writes, and the account reset after a
// change of incoming server.
#include <nlohmann/json.hpp>

#include "store/store.h"

namespace orvesta::store {

namespace {

// Set in `meta` once the stored subjects and names have been decoded.
constexpr char kWordsDecodedKey[] = "header_words_decoded";

// An address list JSON with every name passed through `decode`; the text
// unchanged when it does not parse or nothing changed.
std::string decodeNames(const std::string& text, const Store::WordDecoder& decode) {
  if (text.find("=?") == std::string::npos) return text;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_array()) return text;
  bool changed = false;
  for (auto& a : j) {
    if (!a.is_object()) continue;
    auto it = a.find("name");
    if (it == a.end() || !it->is_string()) continue;
    std::string decoded = decode(it->get_ref<const std::string&>());
    if (decoded != it->get_ref<const std::string&>()) {
      *it = std::move(decoded);
      changed = true;
    }
  }
  return changed ? j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : text;
}

}  // namespace

Result<int64_t> Store::DecodeStoredWords(const Context& ctx, const WordDecoder& decode) {
  int64_t repaired = 0;
  auto st = withTx(ctx, "decode stored words", [&](Conn& tx) -> Status {
    repaired = 0;
    auto done = TRY(tx.QueryRow("SELECT value FROM meta WHERE key = ?", kWordsDecodedKey));
    if (done) return {};
    struct Change {
      int64_t folder_id;
      int64_t uid;
      std::string subject, from_name, to, cc, bcc, reply_to;
    };
    std::vector<Change> changes;
    {
      // Only rows that hold the start of an encoded word anywhere; the
      // changed ones are collected first and written after the read ends.
      auto q = TRY(
          tx.Query("SELECT folder_id, uid, subject, from_name, to_json, cc_json, bcc_json, reply_to_json FROM messages "
                   "WHERE instr(subject, '=?') > 0 OR instr(from_name, '=?') > 0 OR instr(to_json, '=?') > 0 OR "
                   "instr(cc_json, '=?') > 0 OR instr(bcc_json, '=?') > 0 OR instr(reply_to_json, '=?') > 0"));
      while (true) {
        auto more = TRY(q.Step());
        if (!more) break;
        Change c{q.Int64(0), q.Int64(1), q.Text(2), q.Text(3), q.Text(4), q.Text(5), q.Text(6), q.Text(7)};
        Change d = c;
        if (d.subject.find("=?") != std::string::npos) d.subject = decode(d.subject);
        if (d.from_name.find("=?") != std::string::npos) d.from_name = decode(d.from_name);
        d.to = decodeNames(d.to, decode);
        d.cc = decodeNames(d.cc, decode);
        d.bcc = decodeNames(d.bcc, decode);
        d.reply_to = decodeNames(d.reply_to, decode);
        if (d.subject != c.subject || d.from_name != c.from_name || d.to != c.to || d.cc != c.cc ||
            d.bcc != c.bcc || d.reply_to != c.reply_to) {
          changes.push_back(std::move(d));
        }
      }
    }
    for (const Change& c : changes) {
      TRY(
          tx.Exec("UPDATE messages SET subject = ?, from_name = ?, to_json = ?, cc_json = ?, bcc_json = ?, "
                  "reply_to_json = ? WHERE folder_id = ? AND uid = ?",
                  c.subject, c.from_name, c.to, c.cc, c.bcc, c.reply_to, c.folder_id, c.uid));
    }
    repaired = static_cast<int64_t>(changes.size());
    TRY(tx.Exec("INSERT INTO meta (key, value) VALUES (?, 1)", kWordsDecodedKey));
    return {};
  });
  if (!st) return Fail(st.error());
  return repaired;
}

Result<int64_t> Store::ClearAccountCache(const Context& ctx, std::string_view account_id) {
  int64_t dropped = 0;
  auto st = withTx(ctx, "clear account cache", [&](Conn& tx) -> Status {
    // Operations on cached messages name folders and UIDs of the old
    // server; uploads (folder 0) carry their own message and stay.
    auto n = TRY(tx.Exec("DELETE FROM ops WHERE account_id = ? AND folder_id <> 0", account_id));
    dropped = n;
    // A draft upload that replaces a draft of the old server adds the new
    // copy only: the old UID means nothing on the new server.
    if (auto r = tx.Exec("UPDATE ops SET payload = json_remove(payload, '$.replaceUid') "
                         "WHERE account_id = ? AND json_valid(payload) AND json_type(payload, '$.replaceUid') IS NOT NULL",
                         account_id);
        !r)
      return Fail(r.error());
    if (auto r = tx.Exec("DELETE FROM ops_blobs WHERE account_id = ? AND id NOT IN "
                         "(SELECT blob_id FROM ops WHERE account_id = ?)",
                         account_id, account_id);
        !r)
      return Fail(r.error());
    TRY(tx.Exec("DELETE FROM folders WHERE account_id = ?", account_id));
    return {};
  });
  if (!st) return Fail(st.error());
  return dropped;
}

}  // namespace orvesta::store
