// Older mail: loading messages below a folder's window, 100 UIDs per
// command (several in flight, the first of them sent right behind the
// search below the floor), and lowering the floor once they are stored.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "imapx/changes.h"
#include "imapx/classify.h"
#include "imapx/fetch.h"
#include "imapx/login.h"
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
// The smallest window of UIDs below the floor searched first.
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

// Runs the store work of fetched batches on a thread of its own, one batch
// after the other in the order given, so that the next summaries are read
// and parsed while the last ones are written. The rows are built on the
// fetching thread, and the written batches go back to it to be freed, so
// that the writing thread does nothing but the store work and the
// allocator's memory stays with the thread that allocated it. After the
// first failure the batches still queued are dropped, as if they had never
// been delivered.
class BatchWriter {
 public:
  using Rows = std::vector<store::SummaryRow>;
  using Work = std::function<Status(const Rows&)>;

  explicit BatchWriter(Work work) : work_(std::move(work)), thread_([this] { run(); }) {}
  ~BatchWriter() { (void)Finish(); }
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // Queues a batch, waiting while two are queued; the work's first error
  // so far, which also refuses the batch.
  Status Push(Rows batch) {
    std::vector<Rows> written;
    Status out;
    {
      std::unique_lock lk(mu_);
      space_.wait(lk, [&] { return queue_.size() < kMaxQueued || err_; });
      written.swap(written_);
      if (err_) {
        out = Fail(err_);
      } else {
        queue_.push_back(std::move(batch));
        ready_.notify_one();
      }
    }
    return out;  // `written` is freed here, outside the lock
  }

  // Waits until every queued batch was handled and ends the thread; the
  // work's first error.
  Status Finish() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      ready_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    written_.clear();
    if (err_) return Fail(err_);
    return {};
  }

 private:
  static constexpr size_t kMaxQueued = 2;

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      ready_.wait(lk, [&] { return !queue_.empty() || closed_; });
      if (queue_.empty()) return;
      Rows& batch = queue_.front();
      lk.unlock();
      Status st = err_ ? Status() : work_(batch);
      lk.lock();
      // Popped only now: a batch counts as queued until it is written.
      written_.push_back(std::move(queue_.front()));
      queue_.pop_front();
      if (!st && !err_) {
        err_ = st.error();
        for (auto& q : queue_) written_.push_back(std::move(q));
        queue_.clear();
      }
      space_.notify_all();
    }
  }

  Work work_;
  std::mutex mu_;
  std::condition_variable ready_, space_;
  std::deque<Rows> queue_;
  std::vector<Rows> written_;
  bool closed_ = false;
  Error err_;
  std::thread thread_;
};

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

  // Which UIDs lie below the floor, ascending. A server's search costs time
  // in proportion to the messages in its range, so the UIDs just below the
  // floor are asked first; when they hold more than the limit, the highest
  // of them are the ones to load and, one being left below those, the
  // folder is not complete: the same answer as a search from UID 1, without
  // scanning the whole mailbox on every load. Otherwise the rest below the
  // window is asked too.
  const uint32_t floor = row->FloorUID;
  const bool esearch = imapx::HasCap(caps, "ESEARCH");
  const uint64_t window = std::max<uint64_t>(2 * static_cast<uint64_t>(limit), kSearchWindowMin);
  const uint32_t window_lo = floor - 1 > window ? static_cast<uint32_t>(floor - window) : 1;
  // Every message in the `limit` UIDs just below the floor is among the
  // highest `limit` below it, whatever the search answers, so their chunks
  // go out right behind the search: the server streams them without a
  // round trip spent waiting for the search's answer. Where the UIDs are
  // dense that is the whole load; the search tells what else to load.
  const uint32_t ahead_lo =
      static_cast<int64_t>(floor) - 1 >= limit ? static_cast<uint32_t>(floor - static_cast<uint64_t>(limit)) : 1;

  imapx::SearchCriteria below;
  below.uid = imapx::NumSet::Range(window_lo, floor - 1);
  auto pending = imapx::PendingSearch::Send(ctx, client, &below, esearch);
  if (!pending) return {0, imapx::Classify(pending.error())};

  int64_t stored = 0;
  uint32_t lowest_stored = 0;
  // The store work runs beside the fetch (BatchWriter); `stored` and
  // `lowest_stored` are read once it finished.
  BatchWriter writer([&](const BatchWriter::Rows& rows) -> Status {
    if (Error e = ctxErr(ctx)) return Fail(e);
    for (const auto& r : rows) {
      if (lowest_stored == 0 || r.UID < lowest_stored) lowest_stored = r.UID;
    }
    auto got = deps.Store->UpsertSummaries(ctx, row->ID, rows, false);
    if (!got) return Fail(got.error());
    stored += static_cast<int64_t>(got->size());
    emitUpserted(deps, acct.ID, *row, model::ReasonBackfill, std::move(*got));
    emitProgress(deps, acct.ID, row->ID, model::PhaseBackfill, stored, limit);
    return {};
  });
  // Nothing is stored before the search has answered: batches that arrive
  // earlier wait here (at most the `limit` messages fetched ahead), and a
  // failed search stops the fetch with nothing stored.
  std::vector<BatchWriter::Rows> held;
  bool searched = false;
  const Error search_failed = NewErr("backfill: the search below the floor failed");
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
  auto on_batch = [&](std::vector<imapx::Summary> batch) -> Status {
    BatchWriter::Rows rows;
    rows.reserve(batch.size());
    for (const auto& s : batch) {
      // The sets name UIDs below the floor only; anything else the server
      // sends is not ours to store.
      if (s.UID == 0 || s.UID >= floor) continue;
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
  // Only UIDs in the range asked count, whatever the server answered.
  auto keep_range = [](std::vector<uint32_t>& uids, uint32_t lo, uint32_t hi) {
    std::erase_if(uids, [&](uint32_t u) { return u < lo || u > hi; });
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  };
  bool window_only = false;
  if (found) {
    keep_range(*found, window_lo, floor - 1);
    window_only = window_lo > 1 && static_cast<int64_t>(found->size()) > limit;
    if (window_lo > 1 && !window_only && fetched) {
      imapx::SearchCriteria rest_below;
      rest_below.uid = imapx::NumSet::Range(1, window_lo - 1);
      auto rest = imapx::SearchUIDs(ctx, client, &rest_below, esearch);
      if (rest) {
        keep_range(*rest, 1, window_lo - 1);
        rest->insert(rest->end(), found->begin(), found->end());
        found = std::move(rest);
      } else {
        found = Fail(rest.error());
      }
    }
  }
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

  std::vector<uint32_t> load = std::move(*found);
  if (load.empty()) {
    if (auto w = writer.Finish(); !w) return {stored, imapx::Classify(w.error())};
    if (stored == 0) {
      if (auto st = storeFloor(ctx, deps, acct, row, floor, true); !st) return {0, st.error()};
      emitProgress(deps, acct.ID, row->ID, model::PhaseDone, 0, 0);
      return {0, {}};
    }
  }
  // The lowest UID below the floor, when the search reached it; 0 when the
  // window held more than the limit (the folder is not complete then).
  const uint32_t lowest_found = load.empty() || window_only ? 0 : load.front();
  if (static_cast<int64_t>(load.size()) > limit) load.erase(load.begin(), load.end() - limit);

  // The rest of the load, below what was fetched ahead, lowest first.
  std::vector<uint32_t> rest_uids;
  for (uint32_t u : load) {
    if (u >= ahead_lo) break;
    rest_uids.push_back(u);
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
