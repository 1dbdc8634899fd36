// Older mail: loading messages below a folder's window, 100 UIDs per
// command (several in flight, the first of them sent right behind the
// search for the mailbox's first message), and lowering the floor once
// they are stored.
#include <algorithm>
#include <iterator>

#include "imapx/changes.h"
#include "imapx/classify.h"
#include "imapx/fetch.h"
#include "imapx/login.h"
#include "syncer/batch_writer.h"
#include "syncer/convert.h"
#include "syncer/events.h"
#include "syncer/internal.h"
#include "syncer/select_cache.h"

namespace orvesta::syncer {

namespace {

constexpr int64_t kDefaultBackfill = 100;
constexpr size_t kBackfillChunk = 100;
// Chunk fetches in flight at once.
constexpr int kBackfillDepth = 64;
// The smallest window of UIDs searched just below those fetched ahead.
constexpr uint64_t kSearchWindowMin = 1000;

// Sets the floor and the complete mark in the store and the row, then
// publishes the folder's counts as stored.
Status storeFloor(const Context& ctx, const Deps& deps, const SyncAccount& acct, store::FolderRow* row,
                  uint32_t floor, bool complete) {
  if (auto st = deps.Store->SetFloor(ctx, row->ID, floor, complete); !st) return st;
  row->FloorUID = floor;
  row->Complete = complete;
  emitCounts(ctx, deps, acct.ID, row->ID);
  return {};
}

}  // namespace

BackfillResult Backfill(const Context& ctx, const Deps& deps, imapx::Conn& slot, const SyncAccount& acct,
                        imapx::Client& client, const imapx::CapSet& caps, store::FolderRow* row, int64_t limit) {
  if (Error e = ctxErr(ctx)) return {0, e};
  if (limit <= 0) limit = kDefaultBackfill;
  if (auto st = checkFetchFolder(ctx, deps, slot, acct.ID, client, *row); !st) return {0, st.error()};

  if (!row->Complete && row->FloorUID == 0) {
    // No floor is no answer: a first sync cut off before it set the floor
    // left window rows, and the window starts at the lowest of them. Without
    // window rows there is no window to extend yet (the folder's sync
    // fetches it), and nothing is known of what lies on the server.
    auto cached = deps.Store->CachedUIDs(ctx, row->ID, 1);
    if (!cached) return {0, cached.error()};
    if (cached->empty()) return {0, {}};
    row->FloorUID = cached->front();
  }
  // Nothing lies below UID 1.
  if (row->Complete || row->FloorUID == 1) {
    if (auto st = storeFloor(ctx, deps, acct, row, row->FloorUID, true); !st) return {0, st.error()};
    return {0, {}};
  }
  emitProgress(deps, acct.ID, row->ID, model::PhaseBackfill, 0, limit);

  // Which UIDs to load: the highest `limit` below the floor. Every message
  // in the `limit` UIDs just below the floor is among them, so their chunks
  // go out at once; where the UIDs are dense that is the whole load, and
  // the fetch itself tells which of them the server holds. Only gaps among
  // them make the server search below them, as far as the rest of the load
  // needs (a search costs the server time in proportion to the messages in
  // its range). Whether the load reaches the mailbox's first message is
  // told by the UID of message 1, asked right before the chunks.
  const uint32_t floor = row->FloorUID;
  const bool esearch = imapx::HasCap(caps, "ESEARCH");
  const uint32_t ahead_lo =
      static_cast<int64_t>(floor) - 1 >= limit ? static_cast<uint32_t>(floor - static_cast<uint64_t>(limit)) : 1;

  imapx::SearchCriteria first;
  first.seq = imapx::NumSet::Range(1, 1);
  auto pending = imapx::PendingSearch::Send(ctx, client, &first, esearch);
  if (!pending) return {0, imapx::Classify(pending.error())};

  int64_t stored = 0;
  uint32_t lowest_stored = 0;
  // The store work runs beside the fetch (BatchWriter); `stored` and
  // `lowest_stored` are read once it finished.
  // Batches written together are stored in one transaction; their events
  // still go out batch by batch, once they are stored.
  BatchWriter writer([&](const BatchWriter::Rows& rows, const std::vector<size_t>& batches) -> Status {
    if (Error e = ctxErr(ctx)) return Fail(e);
    for (const auto& r : rows) {
      if (lowest_stored == 0 || r.UID < lowest_stored) lowest_stored = r.UID;
    }
    auto got = deps.Store->UpsertSummaries(ctx, row->ID, rows, false);
    if (!got) return Fail(got.error());
    // The store returns one summary for every row given, in order.
    std::vector<size_t> split = batches;
    if (got->size() != rows.size()) split = {got->size()};
    size_t at = 0;
    for (size_t n : split) {
      std::vector<model::MessageSummary> part(std::make_move_iterator(got->begin() + static_cast<ptrdiff_t>(at)),
                                              std::make_move_iterator(got->begin() + static_cast<ptrdiff_t>(at + n)));
      at += n;
      stored += static_cast<int64_t>(part.size());
      emitUpserted(deps, acct.ID, *row, model::ReasonBackfill, std::move(part));
      emitProgress(deps, acct.ID, row->ID, model::PhaseBackfill, stored, limit);
    }
    return {};
  });
  // Nothing is stored before the search has answered: batches that arrive
  // earlier wait here (at most the `limit` messages fetched ahead), and a
  // failed search stops the fetch with nothing stored.
  std::vector<BatchWriter::Rows> held;
  bool searched = false;
  const Error search_failed = NewErr("backfill: the search for the first message failed");
  // Once the search answered: what waited goes to the writer, in order.
  auto release_held = [&]() -> Status {
    searched = true;
    Status out;
    for (auto& h : held) {
      if (out = writer.Push(std::move(h)); !out) break;
    }
    held.clear();
    return out;
  };
  // The UIDs the server delivered from the chunks fetched ahead.
  std::vector<uint32_t> ahead_got;
  auto on_batch = [&](std::vector<imapx::Summary> batch) -> Status {
    BatchWriter::Rows rows;
    rows.reserve(batch.size());
    for (const auto& s : batch) {
      // The sets name UIDs below the floor only; anything else the server
      // sends is not ours to store.
      if (s.UID == 0 || s.UID >= floor) continue;
      if (s.UID >= ahead_lo) ahead_got.push_back(s.UID);
      rows.push_back(ToSummaryRow(acct.ID, row->ID, s));
    }
    batch.clear();
    if (!searched) {
      auto answered = pending->Answered(client);
      if (!answered) {
        if (!rows.empty()) held.push_back(std::move(rows));
        return {};
      }
      if (!*answered) return Fail(search_failed);
      if (auto st = release_held(); !st) return st;
    }
    if (rows.empty()) return {};
    return writer.Push(std::move(rows));
  };
  auto chunksOf = [](const std::vector<uint32_t>& uids) {
    std::vector<imapx::NumSet> out;
    for (size_t i = 0; i < uids.size(); i += kBackfillChunk) {
      std::vector<uint32_t> chunk(uids.begin() + static_cast<std::ptrdiff_t>(i),
                                  uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), i + kBackfillChunk)));
      out.push_back(imapx::NumSet::Of(chunk));
    }
    return out;
  };
  std::vector<imapx::NumSet> ahead;
  for (uint64_t lo = ahead_lo; lo < floor; lo += kBackfillChunk) {
    ahead.push_back(imapx::NumSet::Range(static_cast<uint32_t>(lo),
                                         static_cast<uint32_t>(std::min<uint64_t>(floor - 1, lo + kBackfillChunk - 1))));
  }
  // The chunks are pipelined: on a slow link one round trip per chunk
  // would dominate. Batches, events and the floor are as chunk by chunk.
  auto fetched = imapx::FetchSummaryChunks(ctx, client, ahead, true, kBackfillChunk, kBackfillDepth, on_batch);
  // The search's answer has been read by now (the server answers in
  // order), unless the connection failed.
  auto found = pending->Finish(ctx, client);
  // What arrived before the answer was read is stored now; the writer's
  // error, if any, is reported by its Finish below.
  if (found && !searched) (void)release_held();
  // What was delivered is stored before anything is reported; the store's
  // error is the one that stopped the fetch.
  auto finish = [&](Error err) -> BackfillResult {
    if (auto w = writer.Finish(); !w) return {stored, imapx::Classify(w.error())};
    return {stored, err ? imapx::Classify(err) : err};
  };
  if (!found) return finish(found.error());
  if (!fetched) return finish(fetched.error());

  // The lowest UID below the floor; 0 when the mailbox holds nothing there.
  uint32_t lowest_found = 0;
  for (uint32_t u : *found) {
    if (u != 0 && u < floor && (lowest_found == 0 || u < lowest_found)) lowest_found = u;
  }
  if (lowest_found == 0) {
    if (auto w = writer.Finish(); !w) return {stored, imapx::Classify(w.error())};
    if (stored == 0) {
      if (auto st = storeFloor(ctx, deps, acct, row, floor, true); !st) return {0, st.error()};
      emitProgress(deps, acct.ID, row->ID, model::PhaseDone, 0, 0);
      return {0, {}};
    }
  }

  // Gaps among the UIDs fetched ahead: the rest of the load are the
  // highest UIDs below them, searched in a window just below first and
  // down to the first message only when the window holds too few.
  std::sort(ahead_got.begin(), ahead_got.end());
  ahead_got.erase(std::unique(ahead_got.begin(), ahead_got.end()), ahead_got.end());
  const int64_t need = limit - static_cast<int64_t>(ahead_got.size());
  std::vector<uint32_t> rest_uids;
  if (need > 0 && lowest_found != 0 && lowest_found < ahead_lo) {
    // Only UIDs in the range asked count, whatever the server answered.
    auto search_range = [&](uint32_t lo, uint32_t hi) -> Result<std::vector<uint32_t>> {
      imapx::SearchCriteria c;
      c.uid = imapx::NumSet::Range(lo, hi);
      auto got = imapx::SearchUIDs(ctx, client, &c, esearch);
      if (!got) return got;
      std::erase_if(*got, [&](uint32_t u) { return u < lo || u > hi; });
      std::sort(got->begin(), got->end());
      got->erase(std::unique(got->begin(), got->end()), got->end());
      return got;
    };
    const uint64_t window = std::max<uint64_t>(2 * static_cast<uint64_t>(need), kSearchWindowMin);
    const uint32_t hi = ahead_lo - 1;
    const uint32_t lo = std::max<uint32_t>(lowest_found, hi >= window ? static_cast<uint32_t>(hi - window + 1) : 1);
    auto below = search_range(lo, hi);
    if (!below) return finish(below.error());
    if (static_cast<int64_t>(below->size()) < need && lo > lowest_found) {
      auto under = search_range(lowest_found, lo - 1);
      if (!under) return finish(under.error());
      under->insert(under->end(), below->begin(), below->end());
      below = std::move(under);
    }
    if (static_cast<int64_t>(below->size()) > need) below->erase(below->begin(), below->end() - need);
    rest_uids = std::move(*below);
  }
  if (!rest_uids.empty()) {
    auto more = imapx::FetchSummaryChunks(ctx, client, chunksOf(rest_uids), true, kBackfillChunk, kBackfillDepth,
                                          on_batch);
    if (!more) return finish(more.error());
  }
  if (auto w = writer.Finish(); !w) return {stored, imapx::Classify(w.error())};

  if (stored > 0) {
    if (auto st = storeFloor(ctx, deps, acct, row, lowest_stored, lowest_stored == lowest_found); !st) {
      return {stored, st.error()};
    }
    emitProgress(deps, acct.ID, row->ID, model::PhaseDone, stored, limit);
  } else {
    emitProgress(deps, acct.ID, row->ID, model::PhaseDone, 0, limit);
  }
  return {stored, {}};
}

}  // namespace orvesta::syncer
