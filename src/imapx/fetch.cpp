#include "imapx/fetch.h"

#include <deque>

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

// The summary of one FETCH response, its data moved out.
Summary summaryOf(FetchData&& f) {
  Summary s;
  s.UID = f.uid.value_or(0);
  s.SeqNum = f.seq;
  if (f.flags) s.Flags = std::move(*f.flags);
  s.Envelope = std::move(f.envelope);
  if (f.internal_date) s.InternalDate = *f.internal_date;
  s.Size = static_cast<int64_t>(f.size.value_or(0));
  s.Body = std::move(f.body_structure);
  s.ModSeq = f.modseq.value_or(0);
  return s;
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
    batch.push_back(summaryOf(std::move(f)));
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

namespace {

// One command of FetchSummaryChunks. Shared with its data handler, which
// the client may keep (and call) after the caller returned.
struct Chunk {
  NumSet set;
  uint64_t ticket = 0;
  std::vector<Summary> batch;
  bool stopped = false;  // unreadable data arrived: the rest is dropped
  bool live = false;     // the caller waits for it: full batches go out
  bool dead = false;     // given up: everything is dropped
  Error cb_err;
};


}  // namespace

Status FetchSummaryChunks(const Context& ctx, Client& c, const std::vector<NumSet>& sets, bool uid, int batch_size,
                          int depth, const std::function<Status(std::vector<Summary>)>& on_batch) {
  const size_t size = batch_size <= 0 ? kDefaultBatch : static_cast<size_t>(batch_size);
  const size_t window = depth <= 0 ? 1 : static_cast<size_t>(depth);
  std::deque<std::shared_ptr<Chunk>> inflight;
  size_t next = 0;
  Error send_err;

  // Hands a chunk's full batch over while the caller waits for it; a
  // chunk whose data arrives early keeps it until its turn.
  auto flush = [&](Chunk& ch) {
    if (ch.cb_err || ch.batch.empty()) return;
    std::vector<Summary> full;
    full.swap(ch.batch);
    ch.batch.reserve(size);
    if (auto st = on_batch(std::move(full)); !st) ch.cb_err = st.error();
  };
  auto send = [&]() {
    while (!send_err && inflight.size() < window && next < sets.size()) {
      const NumSet& set = sets[next++];
      if (set.Empty()) continue;
      auto ch = std::make_shared<Chunk>();
      ch->set = set;
      ch->batch.reserve(size);
      Command cmd(uid ? "UID FETCH" : "FETCH");
      cmd.Sp().Set(set).Sp().Raw(kSummaryItems);
      // A chunk waiting for its turn keeps what arrives early: at most a
      // few summaries per number of its set.
      CollectCaps caps;
      if (auto n = set.Count()) caps.max_count = static_cast<size_t>(*n) * 2 + 100;
      // The handler owns its chunk (the client may keep it after we return)
      // and calls flush, which lives in this frame, only while the chunk is
      // live, that is inside our Wait for it.
      auto t = c.Send(ctx, cmd, [ch, size, uid, &flush](Response& resp) {
        if (std::holds_alternative<BadData>(resp)) {
          ch->stopped = true;
          return true;
        }
        auto* f = std::get_if<FetchData>(&resp);
        if (!f) return false;
        if (!(f->uid && *f->uid != 0 && f->flags && f->envelope && f->size && f->body_structure)) return false;
        if (!ch->set.Contains(uid ? *f->uid : f->seq)) return false;
        if (ch->dead || ch->stopped || ch->cb_err) return true;
        ch->batch.push_back(summaryOf(std::move(*f)));
        if (ch->live && ch->batch.size() >= size) flush(*ch);
        return true;
      }, caps);
      if (!t) {
        send_err = t.error();
        return;
      }
      ch->ticket = *t;
      inflight.push_back(std::move(ch));
    }
  };
  // After an error: the commands still out are read to their end while
  // that is possible, else left to the client.
  auto give_up = [&]() {
    for (auto& ch : inflight) ch->dead = true;
    while (!inflight.empty()) {
      auto ch = inflight.front();
      inflight.pop_front();
      if (ctx.Done() || c.State() == ConnState::Logout) {
        c.Abandon(ch->ticket);
        continue;
      }
      (void)c.Wait(ctx, ch->ticket);
    }
  };

  send();
  while (!inflight.empty()) {
    auto ch = inflight.front();
    ch->live = true;
    // Data that arrived before its turn goes out first, in full batches.
    while (ch->batch.size() >= size && !ch->cb_err) {
      std::vector<Summary> full(std::make_move_iterator(ch->batch.begin()),
                                std::make_move_iterator(ch->batch.begin() + static_cast<std::ptrdiff_t>(size)));
      ch->batch.erase(ch->batch.begin(), ch->batch.begin() + static_cast<std::ptrdiff_t>(size));
      if (auto st = on_batch(std::move(full)); !st) ch->cb_err = st.error();
    }
    auto r = c.Wait(ctx, ch->ticket);
    inflight.pop_front();
    ch->live = false;
    Error err = ch->cb_err ? ch->cb_err : (!r ? r.error() : Error());
    if (!err) {
      // The next command goes out before this one's last batch is handed
      // over, so that the server works while we store.
      send();
      flush(*ch);
      err = ch->cb_err;
    }
    ch->dead = true;
    if (err) {
      give_up();
      return Fail(err);
    }
  }
  if (send_err) return Fail(send_err);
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
  auto f = TRY(fetchSections(ctx, c, uid, {"BODY.PEEK[]"}));
  BodySection* s = MutableSection(f, "");
  if (!s) return Fail(model::Errorf(model::CodeNotFound, "message {} returned no body", uid));
  // Moved, not copied: a message may be large.
  return s->data ? std::move(*s->data) : std::string();
}

Result<std::string> FetchHeader(const Context& ctx, Client& c, uint32_t uid) {
  auto f = TRY(fetchSections(ctx, c, uid, {"BODY.PEEK[HEADER]"}));
  BodySection* s = MutableSection(f, "HEADER");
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
  auto nums = TRY(parsePart(path));
  // The canonical form goes on the wire, never the caller's text.
  const std::string canon = SectionPath(nums);
  const bool first = nums.size() == 1 && nums[0] == 1;
  auto f = fetchSections(ctx, c, uid, {"BODY.PEEK[" + canon + ".MIME]", "BODY.PEEK[" + canon + "]"});
  if (!f) {
    if (!first || model::AsMailError(f.error())) return Fail(f.error());
  } else {
    const bool any = f->Section(canon + ".MIME") || f->Section(canon);
    if (any || !first) return PartData{SectionText(*f, canon + ".MIME"), SectionText(*f, canon)};
  }
  // A message that is not multipart: its header and text are part 1.
  auto whole = TRY(fetchSections(ctx, c, uid, {"BODY.PEEK[HEADER]", "BODY.PEEK[TEXT]"}));
  return PartData{SectionText(whole, "HEADER"), SectionText(whole, "TEXT")};
}

}  // namespace orvesta::imapx
