#include "imapx/changes.h"

#include <algorithm>

#include "base/text.h"
#include "imapx/encode.h"
#include "imapx/errors.h"
#include "imapx/login.h"

namespace orvesta::imapx {
namespace {

// Far above any mailbox; a COPYUID covering more is not expanded.
constexpr size_t kMaxExpand = 10'000'000;

std::optional<std::vector<uint32_t>> DestUIDs(const std::optional<CopyUID>& cu) {
  if (!cu) return std::nullopt;
  return uidNums(cu->dst);
}

bool ClientHas(const Context& ctx, Client& c, std::string_view cap) {
  auto caps = c.Capabilities(ctx);
  return caps && HasCap(*caps, cap);
}

// Without UIDPLUS the only expunge is a plain EXPUNGE, which removes every
// message flagged \Deleted, also those another client flagged and has not
// expunged. The flagged messages of the mailbox, split by whether
// they belong to the set being removed.
struct DeletedSplit {
  std::vector<uint32_t> inside, outside;
};
Result<DeletedSplit> deletedSplit(const Context& ctx, Client& c, const NumSet& uids) {
  SearchCriteria deleted;
  deleted.with_flags = {"\\Deleted"};
  auto del = TRY(c.Search(ctx, true, deleted));
  DeletedSplit out;
  for (uint32_t u : del) (uids.Contains(u) ? out.inside : out.outside).push_back(u);
  return out;
}

}  // namespace

NumSet UIDSetOf(const std::vector<uint32_t>& uids) { return NumSet::Of(uids); }
NumSet UIDRange(uint32_t start, uint32_t stop) { return NumSet::Range(start, stop); }

std::optional<std::vector<uint32_t>> uidNums(const NumSet& set) {
  if (set.Empty()) return std::nullopt;
  return set.Expand(kMaxExpand);
}

Status StoreFlags(const Context& ctx, Client& c, const NumSet& uids, bool add,
                  const std::vector<std::string>& flags) {
  if (uids.Empty() || flags.empty()) return {};
  return c.Store(ctx, uids, true, add ? "+FLAGS.SILENT" : "-FLAGS.SILENT", flags);
}

MoveResult Move(const Context& ctx, Client& c, const NumSet& uids, std::string_view dest) {
  if (uids.Empty()) return {};
  if (!ClientHas(ctx, c, "MOVE")) return MoveByCopy(ctx, c, uids, dest);
  auto r = c.Move(ctx, uids, true, dest);
  if (!r) return {std::nullopt, Fail(r.error())};
  return {DestUIDs(*r), {}};
}

MoveResult MoveByCopy(const Context& ctx, Client& c, const NumSet& uids, std::string_view dest) {
  MoveResult out;
  if (uids.Empty()) return out;
  const bool uidplus = ClientHas(ctx, c, "UIDPLUS");
  SearchCriteria live;
  live.uid = uids;
  live.without_flags = {"\\Deleted"};
  auto found = c.Search(ctx, true, live);
  if (!found) return {std::nullopt, Fail(found.error())};
  if (!found->empty()) {
    NumSet live_set = UIDSetOf(*found);
    auto cp = c.Copy(ctx, live_set, true, dest);
    if (!cp) return {std::nullopt, Fail(cp.error())};
    out.uids = DestUIDs(*cp);
    if (auto st = StoreFlags(ctx, c, live_set, true, {"\\Deleted"}); !st) {
      out.status = st;
      return out;
    }
  }
  if (uidplus) {
    auto ex = c.Expunge(ctx, &uids);
    if (!ex) out.status = Fail(ex.error());
    return out;
  }
  // Only when all the flagged messages belong to the set; otherwise the
  // originals stay, flagged \Deleted.
  auto del = deletedSplit(ctx, c, uids);
  if (!del) {
    out.status = Fail(del.error());
    return out;
  }
  if (del->inside.empty() || !del->outside.empty()) return out;
  auto ex = c.Expunge(ctx);
  if (!ex) out.status = Fail(ex.error());
  return out;
}

Status Expunge(const Context& ctx, Client& c, const CapSet& caps, const NumSet& uids) {
  if (uids.Empty()) return {};
  if (auto st = StoreFlags(ctx, c, uids, true, {"\\Deleted"}); !st) return st;
  if (HasCap(caps, "UIDPLUS")) {
    TRY(c.Expunge(ctx, &uids));
    return {};
  }
  // The whole mailbox (emptying it) leaves nothing outside the set.
  std::vector<uint32_t> others;
  if (uids != UIDRange(1, 0)) {
    auto del = TRY(deletedSplit(ctx, c, uids));
    others = std::move(del.outside);
  }
  // Another client's \Deleted messages lose the flag for the EXPUNGE and
  // get it back after it, also when the EXPUNGE failed.
  const NumSet kept = UIDSetOf(others);
  if (auto st = StoreFlags(ctx, c, kept, false, {"\\Deleted"}); !st) return st;
  auto ex = c.Expunge(ctx);
  Status back = StoreFlags(ctx, c, kept, true, {"\\Deleted"});
  if (!ex) return Fail(ex.error());
  return back;
}

Status ExpungeAll(const Context& ctx, Client& c, const CapSet& caps) {
  if (auto sel = c.Selected(); sel && sel->exists == 0) return {};
  return Expunge(ctx, c, caps, UIDRange(1, 0));
}

Result<uint32_t> Append(const Context& ctx, Client& c, std::string_view mailbox, std::string_view message,
                        const std::vector<std::string>& flags, int64_t date) {
  auto r = c.Append(ctx, mailbox, flags, date, message);
  if (!r) return Fail(r.error());
  return *r ? (*r)->uid : 0u;
}

Result<std::vector<uint32_t>> FindByMessageID(const Context& ctx, Client& c, std::string_view id) {
  std::string_view s = TrimSpace(id);
  while (!s.empty() && (s.front() == '<' || s.front() == '>')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '<' || s.back() == '>')) s.remove_suffix(1);
  // An id of nothing but brackets and blanks searches for nothing.
  if (TrimSpace(s).empty()) return std::vector<uint32_t>{};
  SearchCriteria crit;
  std::string wrapped;
  wrapped.reserve(s.size() + 2);
  wrapped += '<';
  wrapped.append(s);
  wrapped += '>';
  crit.header.emplace_back("Message-ID", std::move(wrapped));
  return SearchUIDs(ctx, c, &crit, false);
}

Result<PendingSearch> PendingSearch::Send(const Context& ctx, Client& c, const SearchCriteria* criteria,
                                          bool esearch) {
  const SearchCriteria all;
  const SearchCriteria& crit = criteria ? *criteria : all;
  Command cmd("UID SEARCH");
  cmd.Sp();
  if (esearch) cmd.Raw("RETURN (ALL) ");
  if (crit.NeedsUTF8()) cmd.Raw("CHARSET UTF-8 ");
  AppendSearchKeys(cmd, crit);
  PendingSearch out;
  out.got_ = std::make_shared<Collected>();
  // The handler owns what it collects: the client may call it after the
  // caller gave up.
  auto t = c.Send(ctx, cmd, [got = out.got_](Response& resp) {
    if (auto* e = std::get_if<ESearchData>(&resp)) {
      if (e->all) got->all = std::move(*e->all);
      return true;
    }
    if (auto* sd = std::get_if<SearchData>(&resp)) {
      // A server that ignores RETURN answers with SEARCH.
      got->nums.insert(got->nums.end(), sd->nums.begin(), sd->nums.end());
      return true;
    }
    return false;
  });
  if (!t) return Fail(t.error());
  out.ticket_ = *t;
  return out;
}

Result<std::vector<uint32_t>> PendingSearch::Finish(const Context& ctx, Client& c) {
  TRY(c.Wait(ctx, ticket_));
  std::vector<uint32_t> out = std::move(got_->nums);
  if (got_->all) {
    // An open range or one too large to expand is no answer; taking it as
    // "no UIDs" would make the caller drop every message it has.
    auto nums = got_->all->Expand(kMaxExpand);
    if (!nums) {
      return Fail(NewBadDataErr("ESEARCH ALL " + got_->all->String().substr(0, 64) + " is open or covers more than " +
                                    std::to_string(kMaxExpand) + " UIDs",
                                "ESEARCH"));
    }
    out.insert(out.end(), nums->begin(), nums->end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<uint32_t>> SearchUIDs(const Context& ctx, Client& c, const SearchCriteria* criteria,
                                         bool esearch) {
  auto p = TRY(PendingSearch::Send(ctx, c, criteria, esearch));
  return p.Finish(ctx, c);
}

Result<uint32_t> CountUIDs(const Context& ctx, Client& c, const SearchCriteria* criteria, bool esearch) {
  if (!esearch) {
    auto r = TRY(SearchUIDs(ctx, c, criteria, false));
    return static_cast<uint32_t>(r.size());
  }
  const SearchCriteria all;
  auto r = TRY(c.ESearch(ctx, true, criteria ? *criteria : all, {"COUNT"}));
  return r.count.value_or(0);
}

}  // namespace orvesta::imapx
