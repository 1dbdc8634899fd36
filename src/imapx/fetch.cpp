#include "imapx/fetch.h"

#include "base/text.h"
#include "model/errors.h"

namespace orvesta::imapx {
namespace {

constexpr std::string_view kSummaryItems = "(UID ENVELOPE FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE)";

Error Gone(uint32_t uid) {
  return model::Errorf(model::CodeNotFound, "message {} is no longer on the server", uid);
}

BodySection* MutableSection(FetchData& f, std::string_view name) {
  for (auto& s : f.sections) {
    if (s.section == name) return &s;
  }
  return nullptr;
}

// The section's bytes, moved out of the fetched data.
std::string SectionText(FetchData& f, std::string_view name) {
  BodySection* s = MutableSection(f, name);
  return s && s->data ? std::move(*s->data) : std::string();
}

}  // namespace

Status FetchSummaries(const Context& ctx, Client& c, const NumSet& set, bool uid, int batch_size,
                      const std::function<Status(std::vector<Summary>)>& on_batch) {
  if (set.Empty()) return {};
  const size_t size = batch_size <= 0 ? kDefaultBatch : static_cast<size_t>(batch_size);
  std::vector<Summary> batch;
  batch.reserve(size);
  FetchOptions fo;
  // Only a FETCH that carries the summary items is a summary; flag-only
  // data (another client changed flags) is unsolicited and must not turn
  // into a blank summary over the real row. A UID is asked for in both
  // forms, so a summary without one (or with UID 0) is none either.
  fo.claims = [](const FetchData& f) {
    return f.uid && *f.uid != 0 && f.flags && f.envelope && f.size && f.body_structure;
  };
  auto st = c.Fetch(
      ctx, set, uid, kSummaryItems, [&](FetchData&& f) -> Status {
    Summary s;
    s.UID = f.uid.value_or(0);
    s.SeqNum = f.seq;
    if (f.flags) s.Flags = std::move(*f.flags);
    s.Envelope = std::move(f.envelope);
    if (f.internal_date) s.InternalDate = *f.internal_date;
    s.Size = static_cast<int64_t>(f.size.value_or(0));
    s.Body = std::move(f.body_structure);
    s.ModSeq = f.modseq.value_or(0);
    batch.push_back(std::move(s));
    if (batch.size() < size) return {};
    std::vector<Summary> full;
    full.swap(batch);
    batch.reserve(size);
    return on_batch(std::move(full));
  }, fo);
  if (!st) return st;
  if (!batch.empty()) return on_batch(std::move(batch));
  return {};
}

Result<std::vector<FlagItem>> FetchFlags(const Context& ctx, Client& c, const NumSet& uids, uint64_t modseq) {
  std::vector<FlagItem> out;
  if (uids.Empty()) return out;
  FetchOptions fo;
  fo.changed_since = modseq;
  // A FETCH without a UID, or for a UID outside the set, is unsolicited.
  fo.claims = [&uids](const FetchData& f) { return f.uid && *f.uid != 0 && f.flags && uids.Contains(*f.uid); };
  // The items are kept: bounded like any collected answer.
  fo.caps = CollectCaps{.max_bytes = c.ReaderLimits().max_collected};
  auto st = c.Fetch(
      ctx, uids, true, modseq > 0 ? "(UID FLAGS MODSEQ)" : "(UID FLAGS)",
      [&](FetchData&& f) -> Status {
        FlagItem it;
        it.UID = f.uid.value_or(0);
        if (f.flags) it.Flags = std::move(*f.flags);
        it.ModSeq = f.modseq.value_or(0);
        out.push_back(std::move(it));
        return {};
      },
      fo);
  if (!st) return Fail(st.error());
  return out;
}

Result<FetchData> fetchSections(const Context& ctx, Client& c, uint32_t uid,
                                const std::vector<std::string>& sections) {
  if (uid == 0) return Fail(Gone(0));
  std::string items = "(UID";
  for (const auto& s : sections) items += " " + s;
  items += ")";
  std::optional<FetchData> found;
  NumSet one;
  one.Add(uid);
  FetchOptions fo;
  // Data of other messages (flag changes) is unsolicited.
  fo.claims = [uid](const FetchData& f) { return f.uid == uid; };
  auto st = c.Fetch(
      ctx, one, true, items,
      [&](FetchData&& f) -> Status {
        if (!found) found = std::move(f);
        return {};
      },
      fo);
  if (!st) return Fail(st.error());
  if (!found) return Fail(Gone(uid));
  return std::move(*found);
}

Result<std::string> FetchRaw(const Context& ctx, Client& c, uint32_t uid) {
  auto f = fetchSections(ctx, c, uid, {"BODY.PEEK[]"});
  if (!f) return Fail(f.error());
  BodySection* s = MutableSection(*f, "");
  if (!s) return Fail(model::Errorf(model::CodeNotFound, "message {} returned no body", uid));
  // Moved, not copied: a message may be large.
  return s->data ? std::move(*s->data) : std::string();
}

Result<std::string> FetchHeader(const Context& ctx, Client& c, uint32_t uid) {
  auto f = fetchSections(ctx, c, uid, {"BODY.PEEK[HEADER]"});
  if (!f) return Fail(f.error());
  BodySection* s = MutableSection(*f, "HEADER");
  if (!s) return Fail(model::Errorf(model::CodeNotFound, "message {} returned no header", uid));
  return s->data ? std::move(*s->data) : std::string();
}

Result<std::vector<uint32_t>> parsePart(std::string_view path) {
  std::string_view p = TrimSpace(path);
  if (p.empty()) return Fail(model::Invalid("part", "empty MIME part"));
  auto bad = [&] { return Fail(model::Invalid("part", "invalid MIME part " + Quote(p))); };
  std::vector<uint32_t> out;
  size_t start = 0;
  for (;;) {
    size_t dot = p.find('.', start);
    std::string_view field = p.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!field.empty() && field.front() == '+') field.remove_prefix(1);
    if (field.empty() || field.size() > 10) return bad();
    uint64_t n = 0;
    for (char ch : field) {
      if (ch < '0' || ch > '9') return bad();
      n = n * 10 + static_cast<uint64_t>(ch - '0');
    }
    if (n < 1 || n > UINT32_MAX) return bad();
    out.push_back(static_cast<uint32_t>(n));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::string SectionPath(const std::vector<uint32_t>& nums) {
  if (nums.empty()) return "1";
  std::string out;
  for (size_t i = 0; i < nums.size(); i++) {
    if (i) out += '.';
    out += std::to_string(nums[i]);
  }
  return out;
}

Result<PartData> FetchPart(const Context& ctx, Client& c, uint32_t uid, std::string_view path) {
  auto nums = parsePart(path);
  if (!nums) return Fail(nums.error());
  // The canonical form goes on the wire, never the caller's text.
  const std::string canon = SectionPath(*nums);
  const bool first = nums->size() == 1 && (*nums)[0] == 1;
  auto f = fetchSections(ctx, c, uid, {"BODY.PEEK[" + canon + ".MIME]", "BODY.PEEK[" + canon + "]"});
  if (!f) {
    if (!first || model::AsMailError(f.error())) return Fail(f.error());
  } else {
    const bool any = f->Section(canon + ".MIME") || f->Section(canon);
    if (any || !first) return PartData{SectionText(*f, canon + ".MIME"), SectionText(*f, canon)};
  }
  // A message that is not multipart: its header and text are part 1.
  auto whole = fetchSections(ctx, c, uid, {"BODY.PEEK[HEADER]", "BODY.PEEK[TEXT]"});
  if (!whole) return Fail(whole.error());
  return PartData{SectionText(*whole, "HEADER"), SectionText(*whole, "TEXT")};
}

}  // namespace orvesta::imapx
