// Older mail: loading messages below a folder's window, 100 UIDs per
// command (several in flight), and lowering the floor once they are stored.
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
constexpr int kBackfillDepth = 32;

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

  if (row->Complete || row->FloorUID <= 1) {
    if (auto st = storeFloor(ctx, deps, acct, row, row->FloorUID, true); !st) return {0, st.error()};
    return {0, {}};
  }
  emitProgress(deps, acct.ID, row->ID, model::PhaseBackfill, 0, limit);

  imapx::SearchCriteria below;
  below.uid = imapx::NumSet::Range(1, row->FloorUID - 1);
  auto found = imapx::SearchUIDs(ctx, client, &below, imapx::HasCap(caps, "ESEARCH"));
  if (!found) return {0, imapx::Classify(found.error())};
  // Only UIDs below the floor count, whatever the server answered.
  std::erase_if(*found, [floor = row->FloorUID](uint32_t u) { return u == 0 || u >= floor; });
  if (found->empty()) {
    if (auto st = storeFloor(ctx, deps, acct, row, row->FloorUID, true); !st) return {0, st.error()};
    emitProgress(deps, acct.ID, row->ID, model::PhaseDone, 0, 0);
    return {0, {}};
  }

  const uint32_t lowest_found = found->front();
  std::vector<uint32_t> load = std::move(*found);
  if (static_cast<int64_t>(load.size()) > limit) load.erase(load.begin(), load.end() - limit);

  int64_t stored = 0;
  uint32_t lowest_stored = 0;
  std::vector<imapx::NumSet> chunks;
  for (size_t i = 0; i < load.size(); i += kBackfillChunk) {
    std::vector<uint32_t> chunk(load.begin() + i, load.begin() + std::min(load.size(), i + kBackfillChunk));
    chunks.push_back(imapx::NumSet::Of(chunk));
  }
  // The chunks are pipelined: on a slow link one round trip per chunk
  // would dominate. Batches, events and the floor are as chunk by chunk.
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
    emitUpserted(deps, acct.ID, *row, model::ReasonBackfill, *got);
    emitProgress(deps, acct.ID, row->ID, model::PhaseBackfill, stored, limit);
    return {};
  });
  const uint32_t floor = row->FloorUID;
  auto st = imapx::FetchSummaryChunks(ctx, client, chunks, true, kBackfillChunk, kBackfillDepth,
                                       [&](std::vector<imapx::Summary> batch) -> Status {
                                         BatchWriter::Rows rows;
                                         rows.reserve(batch.size());
                                         for (const auto& s : batch) {
                                           // The set names UIDs below the floor only; anything
                                           // else the server sends is not ours to store.
                                           if (s.UID == 0 || s.UID >= floor) continue;
                                           rows.push_back(ToSummaryRow(acct.ID, row->ID, s));
                                         }
                                         batch.clear();
                                         if (rows.empty()) return {};
                                         return writer.Push(std::move(rows));
                                       });
  // What was delivered is stored before anything is reported; the store's
  // error is the one that stopped the fetch.
  if (auto w = writer.Finish(); !w) return {stored, imapx::Classify(w.error())};
  if (!st) return {stored, imapx::Classify(st.error())};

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
