// Message bodies with their attachment rows and inline parts, the eviction
// that bounds the body cache, part order, and the store's preview text.
//
// An absent attachment list in a body means the fetch did not list the
// parts (the stored rows stay); an empty one means there are none.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <variant>

#include <re2/re2.h>

#include "base/text.h"
#include "model/errors.h"
#include "store/internal.h"

namespace orvesta::store {

namespace {

// Raw copies above this size are dropped at every eviction.
constexpr int64_t kMaxRaw = 2097152;

// The preview removes every match of the tag pattern
//   (?is)<(script|style)[^>]*>.*?</(script|style)>|<[^>]+>
// (a script or style element with its content, or any single tag); the
// pieces below are what stripTags needs of it. Compiled once.
const RE2& openerPattern() {
  static const RE2 re("(?i)<(?:script|style)");
  return re;
}
const RE2& closerPattern() {
  static const RE2 re("(?i)</(?:script|style)>");
  return re;
}
const RE2& spacePattern() {
  static const RE2 re("\\s+");
  return re;
}

// The few entities the preview decodes, in one pass from left to right.
std::string decodeEntities(std::string_view s) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&nbsp;", ' '}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    bool hit = false;
    if (s[i] == '&') {
      for (const auto& [name, ch] : kEntities) {
        if (s.substr(i, name.size()) == name) {
          out += ch;
          i += name.size();
          hit = true;
          break;
        }
      }
    }
    if (!hit) out += s[i++];
  }
  return out;
}

// Replaces every match of the tag pattern by one space, with the same matches
// as RE2::GlobalReplace would find, in linear time. (GlobalReplace searches
// for the closing tag of an unclosed script or style element to the end of
// the text again at every such opener, so a crafted body of many unclosed
// "<script>" tags takes hours.) The positions asked for below never
// decrease, so each search resumes where the previous one stopped.
std::string stripTags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t gt = 0;
  bool gt_known = false;
  auto nextGT = [&](size_t from) {
    if (!gt_known || (gt != std::string_view::npos && gt < from)) {
      gt = s.find('>', from);
      gt_known = true;
    }
    return gt;
  };
  size_t close = 0, close_len = 0;
  bool close_known = false;
  auto nextClose = [&](size_t from) {
    if (!close_known || (close != std::string_view::npos && close < from)) {
      re2::StringPiece m;
      if (closerPattern().Match(s, from, s.size(), RE2::UNANCHORED, &m, 1)) {
        close = static_cast<size_t>(m.data() - s.data());
        close_len = m.size();
      } else {
        close = std::string_view::npos;
      }
      close_known = true;
    }
    return close;
  };
  size_t copied = 0;
  for (size_t i = s.find('<'); i != std::string_view::npos; i = s.find('<', i + 1)) {
    size_t end = std::string_view::npos;  // one past the match at i
    size_t g = nextGT(i + 1);
    if (g == std::string_view::npos) break;  // no '>' left: nothing further matches
    if (openerPattern().Match(s, i, s.size(), RE2::ANCHOR_START, nullptr, 0)) {
      size_t c = nextClose(g + 1);
      if (c != std::string_view::npos) end = c + close_len;
    }
    if (end == std::string_view::npos && g > i + 1) end = g + 1;
    if (end == std::string_view::npos) continue;
    out.append(s.substr(copied, i - copied));
    out += ' ';
    copied = end;
    i = end - 1;
  }
  out.append(s.substr(std::min(copied, s.size())));
  return out;
}

bool isDecimal(std::string_view s, uint64_t& v) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// Compares dotted part paths segment by segment; < 0, 0 or > 0.
int comparePaths(std::string_view a, std::string_view b) {
  for (;;) {
    size_t ia = a.find('.'), ib = b.find('.');
    std::string_view sa = a.substr(0, ia), sb = b.substr(0, ib);
    uint64_t na = 0, nb = 0;
    if (isDecimal(sa, na) && isDecimal(sb, nb)) {
      if (na != nb) return na < nb ? -1 : 1;
    } else if (sa != sb) {
      return sa < sb ? -1 : 1;
    }
    bool more_a = ia != std::string_view::npos, more_b = ib != std::string_view::npos;
    if (!more_a || !more_b) return more_a == more_b ? 0 : (more_a ? 1 : -1);
    a.remove_prefix(ia + 1);
    b.remove_prefix(ib + 1);
  }
}

}  // namespace

Result<std::vector<model::PartInfo>> readAttachments(Conn& q, int64_t folder_id, uint32_t uid) {
  std::vector<model::PartInfo> out;
  auto st =
      TRY(q.Query("SELECT part, filename, content_type, content_id, disposition, encoding, size FROM attachments "
                  "WHERE folder_id = ? AND uid = ? ORDER BY part",
                  folder_id, uid));
  auto s = st.ForEach([&](const Stmt& r) {
    out.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5), r.Int64(6)});
  });
  if (!s) return Fail(s.error());
  sortParts(out);
  return out;
}

void sortParts(std::vector<model::PartInfo>& parts) {
  std::stable_sort(parts.begin(), parts.end(), [](const model::PartInfo& a, const model::PartInfo& b) {
    return comparePaths(a.Part, b.Part) < 0;
  });
}

std::string Snippet(std::string_view text, std::string_view html, int max) {
  std::string src;
  if (TrimSpace(text).empty() && !html.empty()) {
    src = decodeEntities(stripTags(html));
  } else {
    src = std::string(text);
  }
  std::string joined;
  joined.reserve(src.size());
  std::string_view rest = src;
  bool first = true;
  for (;;) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (TrimSpace(line).substr(0, 1) != ">") {
      if (!first) joined += ' ';
      joined += line;
      first = false;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  RE2::GlobalReplace(&joined, spacePattern(), " ");
  std::string out(TrimSpace(joined));
  if (max <= 0 || RuneCount(out) <= static_cast<size_t>(max)) return out;
  size_t pos = 0;
  for (int i = 0; i < max && pos < out.size(); i++) DecodeRune(out, pos);
  std::string cut(TrimSpace(std::string_view(out).substr(0, pos)));
  return cut + "\u2026";
}

// ---- Reading ----

Result<std::optional<Body>> Store::GetBody(const Context& ctx, const model::MessageRef& ref) {
  std::optional<Body> out;
  // The body, the message row, the attachment rows and the inline parts are
  // read in one read transaction, so they always belong to one stored body.
  auto s = withReader(ctx, "get body", [&](Conn& q) -> Status {
    out.reset();
    Body b;
    {
      auto row =
          TRY(q.QueryRow("SELECT text_body, html_body, raw, list_unsubscribe, warnings_json, fetched_at FROM bodies "
                         "WHERE folder_id = ? AND uid = ?",
                         ref.FolderID, ref.UID));
      if (!row) return {};
      const Stmt& r = *row;
      b.Text = r.Text(0);
      b.HTML = r.Text(1);
      if (auto raw = r.OptBytes(2); raw && !raw->empty()) b.Raw = std::move(*raw);
      b.ListUnsubscribe = r.Text(3);
      b.Warnings = decodeStrings(r.Text(4));
      b.FetchedAt = r.Int64(5);
    }
    auto r = TRY(rowByRef(q, ref));
    b.InReplyTo = r.InReplyTo;
    b.References = r.References;
    b.Cc = r.Cc;
    b.Bcc = r.Bcc;
    b.ReplyTo = r.ReplyTo;
    auto atts = TRY(readAttachments(q, ref.FolderID, ref.UID));
    b.Attachments = std::move(atts);
    auto st = TRY(q.Query("SELECT content_id, content_type, data FROM parts WHERE folder_id = ? AND uid = ?",
                          ref.FolderID, ref.UID));
    if (auto e = st.ForEach([&](const Stmt& p) { b.Inline[p.Text(0)] = {p.Text(1), p.Bytes(2)}; }); !e) return e;
    out = std::move(b);
    return {};
  });
  if (!s) return Fail(s.error());
  return out;
}

Result<std::vector<model::PartInfo>> Store::Attachments(const Context& ctx, const model::MessageRef& ref) {
  std::vector<model::PartInfo> out;
  auto s = withReader(ctx, "attachments", [&](Conn& q) -> Status {
    auto r = TRY(readAttachments(q, ref.FolderID, ref.UID));
    out = std::move(r);
    return {};
  });
  if (!s) return Fail(s.error());
  return out;
}

// ---- Writing ----

Status Store::PutBody(const Context& ctx, const model::MessageRef& ref, const Body* body) {
  if (body == nullptr) return Fail(model::Invalid("body", "nil body"));
  const Body& b = *body;
  int64_t fetched = b.FetchedAt != 0 ? b.FetchedAt : now();
  // Computed before the write lock is taken.
  std::string snippet = b.Preview ? *b.Preview : Snippet(b.Text, b.HTML, 200);
  auto s = withTx(ctx, "put body", [&](Conn& tx) -> Status {
    auto found =
        TRY(tx.QueryRow("SELECT 1 FROM messages m JOIN folders f ON f.id = m.folder_id "
                        "WHERE m.folder_id = ? AND m.uid = ? AND (? = '' OR f.account_id = ?)",
                        ref.FolderID, ref.UID, ref.AccountID, ref.AccountID));
    if (!found) return Fail(notFound("message"));
    found.reset();
    std::optional<Blob> raw;
    if (b.Raw) raw = Blob{*b.Raw};
    TRY(tx.Exec(
        "INSERT INTO bodies (folder_id, uid, text_body, html_body, raw, list_unsubscribe, warnings_json, fetched_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (folder_id, uid) DO UPDATE SET text_body = excluded.text_body, "
        "html_body = excluded.html_body, raw = excluded.raw, list_unsubscribe = excluded.list_unsubscribe, "
        "warnings_json = excluded.warnings_json, fetched_at = excluded.fetched_at",
        ref.FolderID, ref.UID, b.Text, b.HTML, raw, b.ListUnsubscribe, encodeStrings(b.Warnings), fetched));
    if (b.Attachments) {
      if (auto a = replaceAttachments(tx, ref.FolderID, ref.UID, *b.Attachments); !a) return a;
    }
    if (auto d = tx.Exec("DELETE FROM parts WHERE folder_id = ? AND uid = ?", ref.FolderID, ref.UID); !d)
      return Fail(d.error());
    for (const auto& [cid, part] : b.Inline) {
      if (cid.empty() || part.Data.empty()) continue;
      TRY(tx.Exec("INSERT INTO parts (folder_id, uid, content_id, content_type, data) VALUES (?, ?, ?, ?, ?)",
                  ref.FolderID, ref.UID, cid,
                  part.ContentType.empty() ? std::string("application/octet-stream") : part.ContentType,
                  Blob{part.Data}));
    }
    // Header values the body does not carry stay as the summary wrote them.
    std::string sql = "UPDATE messages SET body_cached = 1, snippet = ?";
    std::vector<std::variant<int64_t, std::string>> args;
    args.emplace_back(snippet);
    if (b.Attachments) {
      sql += ", has_attachments = ?";
      args.emplace_back(b2i(hasRealAttachment(*b.Attachments)));
    }
    auto addText = [&](bool on, const char* set, std::string v) {
      if (!on) return;
      sql += set;
      args.emplace_back(std::move(v));
    };
    addText(!b.Cc.empty(), ", cc_json = ?", encodeAddrs(b.Cc));
    addText(!b.Bcc.empty(), ", bcc_json = ?", encodeAddrs(b.Bcc));
    addText(!b.ReplyTo.empty(), ", reply_to_json = ?", encodeAddrs(b.ReplyTo));
    addText(!b.InReplyTo.empty(), ", in_reply_to = ?", b.InReplyTo);
    addText(!b.References.empty(), ", references_json = ?", encodeStrings(b.References));
    sql += " WHERE folder_id = ? AND uid = ?";
    args.emplace_back(ref.FolderID);
    args.emplace_back(int64_t{ref.UID});
    auto st = TRY(tx.Prepare(sql));
    int i = 0;
    for (const auto& a : args) {
      ++i;
      Status bs = std::holds_alternative<int64_t>(a) ? st.BindOne(i, std::get<int64_t>(a))
                                                     : st.BindOne(i, std::get<std::string>(a));
      if (!bs) return bs;
    }
    if (auto run = st.Run(); !run) return run;
    return affectedOrNotFound(tx.Changes(), "message");
  });
  if (!s && isFKError(s.error())) return Fail(notFound("message"));
  return s;
}

// ---- Eviction ----

Result<int64_t> Store::EvictBodies(const Context& ctx, int64_t keep, int64_t max_age_ms) {
  int64_t count = 0;
  // The age limit applies only when positive; the cut-off saturates instead
  // of overflowing for a huge age.
  int64_t cutoff = 0;
  if (max_age_ms > 0 && __builtin_sub_overflow(now(), max_age_ms, &cutoff)) cutoff = INT64_MIN;
  auto s = withTx(ctx, "evict bodies", [&](Conn& tx) -> Status {
    count = 0;
    auto dropped = TRY(tx.Exec("UPDATE bodies SET raw = NULL WHERE raw IS NOT NULL AND length(raw) > ?", kMaxRaw));
    count += dropped;
    std::vector<std::string> conds;
    std::vector<int64_t> args;
    if (max_age_ms > 0) {
      conds.push_back("fetched_at < ?");
      args.push_back(cutoff);
    }
    if (keep > 0) {
      conds.push_back("rn > ?");
      args.push_back(keep);
    }
    if (conds.empty()) return {};
    std::string sql =
        "SELECT folder_id, uid FROM (SELECT b.folder_id, b.uid, b.fetched_at, ROW_NUMBER() OVER "
        "(PARTITION BY b.folder_id ORDER BY m.internal_date DESC, m.uid DESC) AS rn FROM bodies b "
        "JOIN messages m ON m.folder_id = b.folder_id AND m.uid = b.uid) WHERE " +
        conds[0] + (conds.size() > 1 ? " OR " + conds[1] : std::string());
    auto st = TRY(tx.Prepare(sql));
    for (size_t i = 0; i < args.size(); i++)
      if (auto b = st.BindOne(static_cast<int>(i + 1), args[i]); !b) return b;
    std::vector<std::pair<int64_t, uint32_t>> victims;
    auto scan = st.ForEach([&](const Stmt& r) { victims.emplace_back(r.Int64(0), static_cast<uint32_t>(r.Int64(1))); });
    if (!scan) return scan;
    st.Reset();
    for (const auto& [fid, uid] : victims) {
      TRY(tx.Exec("DELETE FROM bodies WHERE folder_id = ? AND uid = ?", fid, uid));
      TRY(tx.Exec("DELETE FROM parts WHERE folder_id = ? AND uid = ?", fid, uid));
      if (auto r = tx.Exec("UPDATE messages SET body_cached = 0 WHERE folder_id = ? AND uid = ?", fid, uid); !r)
        return Fail(r.error());
      count++;
    }
    return {};
  });
  if (!s) return Fail(s.error());
  return count;
}

}  // namespace orvesta::store
