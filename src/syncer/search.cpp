// Server search: the server finds the UIDs, the newest up to the limit are
// taken, the summaries the cache lacks are fetched (as search rows when
// they lie outside the folder's window) and the result is read from the
// store.
#include <algorithm>
#include <ctime>

#include "base/text.h"
#include "imapx/changes.h"
#include "imapx/classify.h"
#include "imapx/fetch.h"
#include "imapx/login.h"
#include "syncer/convert.h"
#include "syncer/events.h"
#include "syncer/internal.h"
#include "syncer/reads.h"
#include "syncer/select_cache.h"

namespace orvesta::syncer {

namespace {

constexpr int64_t kDefaultSearchLimit = 200;
constexpr size_t kHydrateChunk = 100;

// The calendar date, in UTC, of a Unix time in milliseconds.
imapx::Date utcDate(int64_t unix_ms) {
  std::time_t secs = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return imapx::Date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

// Fetches the summaries of `uids` and stores them: search rows outside
// the window (floor to highest window UID), window rows inside it.
Status hydrate(const Context& ctx, const Deps& deps, imapx::Client& client, const SyncAccount& acct,
               const store::FolderRow& row, uint32_t max_uid, const std::vector<uint32_t>& uids) {
  return imapx::FetchSummaries(
      ctx, client, imapx::NumSet::Of(uids), true, static_cast<int>(kHydrateChunk),
      [&](std::vector<imapx::Summary> batch) -> Status {
        if (Error e = ctxErr(ctx)) return Fail(e);
        std::vector<store::SummaryRow> window, sparse;
        for (const auto& s : batch) {
          if (s.UID == 0) continue;
          const bool inside = row.FloorUID != 0 && s.UID >= row.FloorUID && s.UID <= max_uid;
          (inside ? window : sparse).push_back(ToSummaryRow(acct.ID, row.ID, s));
        }
        for (bool is_sparse : {true, false}) {
          const auto& rows = is_sparse ? sparse : window;
          if (rows.empty()) continue;
          auto got = TRY(deps.Store->UpsertSummaries(ctx, row.ID, rows, is_sparse));
          emitUpserted(deps, acct.ID, row, model::ReasonSearch, got);
        }
        return {};
      });
}

}  // namespace

imapx::SearchCriteria searchCriteria(const model::SearchRequest& req) {
  imapx::SearchCriteria c;
  // Every value goes to the server as a quoted string or a literal (the
  // command encoder's String), never as command text.
  if (auto t = TrimSpace(req.Text); !t.empty()) c.text.emplace_back(t);
  if (auto f = TrimSpace(req.From); !f.empty()) c.header.emplace_back("From", std::string(f));
  if (auto s = TrimSpace(req.Subject); !s.empty()) c.header.emplace_back("Subject", std::string(s));
  if (req.Since > 0) c.since = utcDate(req.Since);
  if (req.Before > 0) c.before = utcDate(req.Before);
  if (req.UnreadOnly) c.without_flags.push_back("\\Seen");
  if (req.FlaggedOnly) c.with_flags.push_back("\\Flagged");
  return c;
}

Result<model::SearchResult> Search(const Context& ctx, const Deps& deps, imapx::Conn& slot, const SyncAccount& acct,
                                   imapx::Client& client, const imapx::CapSet& caps, const store::FolderRow& row,
                                   const model::SearchRequest& req) {
  if (Error e = ctxErr(ctx)) return Fail(e);
  const int64_t limit = req.Limit < 1 ? kDefaultSearchLimit : req.Limit;
  for (std::string_view v : {std::string_view(req.Text), std::string_view(req.From), std::string_view(req.Subject)}) {
    // No IMAP string can carry a NUL; refuse it rather than send anything.
    if (v.find('\0') != std::string_view::npos) {
      return Fail(model::Invalid("text", "search text contains a NUL character"));
    }
  }
  bool reused = false;
  TRY(checkFetchFolder(ctx, deps, slot, acct.ID, client, row, &reused));
  // A kept selection may not show the latest changes of other clients
  // (a message just delivered, a flag just set) before another command:
  // a NOOP brings it up to date, so the search sees what the user sees.
  if (reused) {
    if (auto st = client.Noop(ctx); !st) return Fail(imapx::Classify(st.error()));
  }

  const auto crit = searchCriteria(req);
  auto found = imapx::SearchUIDs(ctx, client, &crit, imapx::HasCap(caps, "ESEARCH"));
  if (!found) return Fail(imapx::Classify(found.error()));
  std::erase(*found, 0u);

  model::SearchResult res;
  res.MatchCount = static_cast<int64_t>(found->size());
  std::vector<uint32_t> taken = std::move(*found);
  if (res.MatchCount > limit) {
    res.Truncated = true;
    taken.erase(taken.begin(), taken.end() - limit);
  }
  if (taken.empty()) return res;

  auto have = TRY(deps.Store->Summaries(ctx, row.ID, taken));
  std::vector<uint32_t> known;
  known.reserve(have.size());
  for (const auto& s : have) known.push_back(s.UID);
  std::sort(known.begin(), known.end());
  std::vector<uint32_t> missing;
  for (uint32_t u : taken) {
    if (!std::binary_search(known.begin(), known.end(), u)) missing.push_back(u);
  }

  auto max_uid = TRY(deps.Store->MaxUID(ctx, row.ID));
  for (size_t i = 0; i < missing.size(); i += kHydrateChunk) {
    std::vector<uint32_t> chunk(missing.begin() + i, missing.begin() + std::min(missing.size(), i + kHydrateChunk));
    if (auto st = hydrate(ctx, deps, client, acct, row, max_uid, chunk); !st) {
      return Fail(imapx::Classify(st.error()));
    }
  }

  auto visible = TRY(deps.Store->VisibleSummaries(ctx, row.ID, taken));
  res.MatchCount -= static_cast<int64_t>(taken.size()) - static_cast<int64_t>(visible.size());
  res.Items = std::move(visible);
  return res;
}

}  // namespace orvesta::syncer
