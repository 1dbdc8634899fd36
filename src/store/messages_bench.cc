// Benchmark: one folder of 100,000 messages on a real database file (the
// inbox of account "acc"), beside a second inbox of 20,000 messages.
// Prints the rows per second of UpsertSummaries in batches of 100 (with the
// read-back), the median and 99th-percentile time of a List page of 100 on
// the first page and behind a deep cursor, of the unified inbox's first and
// deep pages, of unread-only and flagged-only first pages with few matches,
// of Summaries / VisibleSummaries of 100 UIDs, of Folder / FolderByName (the
// cached count), and the time of a LocalSearch over the folder. Never fails
// on speed.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "store/store.h"

using namespace orvesta;
using namespace orvesta::store;

namespace {

using Steady = std::chrono::steady_clock;

double msSince(Steady::time_point t0) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

struct Figures {
  double median_ms, p99_ms;
};

template <class F>
Figures measure(int rounds, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; i++) {
    auto t0 = Steady::now();
    f(i);
    ms.push_back(msSince(t0));
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

SummaryRow makeRow(uint32_t uid) {
  SummaryRow r;
  r.UID = uid;
  r.MessageID = "<m" + std::to_string(uid) + "@example.com>";
  r.Subject = "Quarterly report number " + std::to_string(uid);
  r.From = {"Sender " + std::to_string(uid % 500), "sender" + std::to_string(uid % 500) + "@example.com"};
  r.To = {{"Me", "me@example.com"}};
  r.InternalDate = 1700000000000 + int64_t{uid / 3} * 60000;  // three messages share each date
  r.Size = 4000 + uid % 1000;
  r.Seen = uid % 5000 != 17;      // 20 unread in 100,000
  r.Flagged = uid % 10000 == 33;  // 10 flagged
  r.Snippet = "Hello, here are the figures for this quarter and a few notes on the plan";
  return r;
}

}  // namespace

int main() {
  constexpr uint32_t kMessages = 100000;
  constexpr size_t kBatch = 100;
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvesta-store-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  std::string dir = tmpl;
  Context bg;
  int rc = 0;
  {
    auto opened = Store::Open(dir + "/cache.db");
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().Message().c_str());
      return 1;
    }
    auto& s = *opened;
    if (auto r = s->UpsertFolders(bg, "acc", {{"INBOX", "/", model::RoleInbox, true, ""}}); !r) return 1;
    auto folder = s->FolderByName(bg, "acc", "INBOX");
    if (!folder) return 1;
    int64_t fid = folder->ID;

    // Upserts of new rows, then the same rows again (the update path).
    for (int pass = 0; pass < 2; pass++) {
      auto t0 = Steady::now();
      std::vector<SummaryRow> batch;
      for (uint32_t uid = 1; uid <= kMessages; uid++) {
        batch.push_back(makeRow(uid));
        if (batch.size() == kBatch || uid == kMessages) {
          auto r = s->UpsertSummaries(bg, fid, batch, false);
          if (!r || r->size() != batch.size()) {
            std::fprintf(stderr, "upsert failed\n");
            return 1;
          }
          batch.clear();
        }
      }
      double ms = msSince(t0);
      std::printf("UpsertSummaries, %s, batches of %zu: %.0f rows/s (%.0f ms for %u rows)\n",
                  pass == 0 ? "new rows  " : "known rows", kBatch, kMessages / (ms / 1000), ms, kMessages);
    }

    // A second account's inbox of 20,000 messages for the unified inbox.
    if (auto r = s->UpsertFolders(bg, "acc2", {{"INBOX", "/", model::RoleInbox, true, ""}}); !r) return 1;
    auto folder2 = s->FolderByName(bg, "acc2", "INBOX");
    if (!folder2) return 1;
    {
      std::vector<SummaryRow> batch;
      for (uint32_t uid = 1; uid <= 20000; uid++) {
        batch.push_back(makeRow(uid * 5));
        batch.back().UID = uid;
        if (batch.size() == kBatch) {
          if (!s->UpsertSummaries(bg, folder2->ID, batch, false)) return 1;
          batch.clear();
        }
      }
    }

    // A cursor 90,000 rows deep.
    std::string deep;
    {
      model::ListRequest req{.FolderID = fid, .Limit = 200};
      for (int i = 0; i < 450; i++) {
        auto p = s->List(bg, req, {});
        if (!p) return 1;
        req.Cursor = p->NextCursor;
      }
      deep = req.Cursor;
    }
    constexpr int kRounds = 500;
    auto first = measure(kRounds, [&](int) {
      auto p = s->List(bg, {.FolderID = fid, .Limit = 100}, {});
      if (!p || p->Items.size() != 100) rc = 1;
    });
    auto deepf = measure(kRounds, [&](int) {
      auto p = s->List(bg, {.FolderID = fid, .Cursor = deep, .Limit = 100}, {});
      if (!p || p->Items.size() != 100) rc = 1;
    });
    auto unified = measure(kRounds, [&](int) {
      auto p = s->List(bg, {.Cursor = deep, .Limit = 100}, {"acc", "acc2"});
      if (!p || p->Items.size() != 100) rc = 1;
    });
    auto unified_first = measure(kRounds, [&](int) {
      auto p = s->List(bg, {.Limit = 100}, {"acc", "acc2"});
      if (!p || p->Items.size() != 100) rc = 1;
    });
    auto unread = measure(kRounds, [&](int) {
      auto p = s->List(bg, {.FolderID = fid, .Limit = 100, .UnreadOnly = true}, {});
      if (!p || p->Items.size() != 20) rc = 1;
    });
    auto flagged = measure(kRounds, [&](int) {
      auto p = s->List(bg, {.FolderID = fid, .Limit = 100, .FlaggedOnly = true}, {});
      if (!p || p->Items.size() != 10) rc = 1;
    });
    auto unified_unread = measure(kRounds, [&](int) {
      auto p = s->List(bg, {.Limit = 100, .UnreadOnly = true}, {"acc", "acc2"});
      if (!p || p->Items.size() != 20) rc = 1;
    });
    // 100 UIDs spread over the folder, as one chunk of a flag reconcile.
    std::vector<uint32_t> chunk;
    for (uint32_t i = 0; i < 100; i++) chunk.push_back(1 + i * 997);
    auto sums = measure(kRounds, [&](int) {
      auto r = s->Summaries(bg, fid, chunk);
      if (!r || r->size() != 100) rc = 1;
    });
    auto visible = measure(kRounds, [&](int) {
      auto r = s->VisibleSummaries(bg, fid, chunk);
      if (!r || r->size() != 100) rc = 1;
    });
    auto byId = measure(kRounds, [&](int) {
      auto f = s->Folder(bg, fid);
      if (!f || f->Cached != kMessages) rc = 1;
    });
    auto byName = measure(kRounds, [&](int) {
      auto f = s->FolderByName(bg, "acc", "INBOX");
      if (!f || f->Cached != kMessages) rc = 1;
    });
    std::printf("List page of 100, first page:           median %.3f ms  p99 %.3f ms\n", first.median_ms,
                first.p99_ms);
    std::printf("List page of 100, 90,000 rows deep:     median %.3f ms  p99 %.3f ms\n", deepf.median_ms,
                deepf.p99_ms);
    std::printf("Unified inbox page of 100, 90,000 deep: median %.3f ms  p99 %.3f ms\n", unified.median_ms,
                unified.p99_ms);
    std::printf("Unified inbox page of 100, first page:  median %.3f ms  p99 %.3f ms\n", unified_first.median_ms,
                unified_first.p99_ms);
    std::printf("Unread-only first page (20 matches):    median %.3f ms  p99 %.3f ms\n", unread.median_ms,
                unread.p99_ms);
    std::printf("Flagged-only first page (10 matches):   median %.3f ms  p99 %.3f ms\n", flagged.median_ms,
                flagged.p99_ms);
    std::printf("Unified unread-only first page (20):    median %.3f ms  p99 %.3f ms\n", unified_unread.median_ms,
                unified_unread.p99_ms);
    std::printf("Summaries of 100 UIDs:                  median %.3f ms  p99 %.3f ms\n", sums.median_ms,
                sums.p99_ms);
    std::printf("VisibleSummaries of 100 UIDs:           median %.3f ms  p99 %.3f ms\n", visible.median_ms,
                visible.p99_ms);
    std::printf("Folder (with the cached count):         median %.3f ms  p99 %.3f ms\n", byId.median_ms,
                byId.p99_ms);
    std::printf("FolderByName (with the cached count):   median %.3f ms  p99 %.3f ms\n", byName.median_ms,
                byName.p99_ms);

    auto miss = measure(20, [&](int) {
      auto r = s->LocalSearch(bg, {.FolderID = fid, .Text = "no such text"}, {});
      if (!r || !r->empty()) rc = 1;
    });
    auto hit = measure(20, [&](int) {
      auto r = s->LocalSearch(bg, {.FolderID = fid, .Text = "number 9999"}, {});
      if (!r || r->empty()) rc = 1;
    });
    std::printf("LocalSearch over 100,000 rows, no match: median %.1f ms  p99 %.1f ms\n", miss.median_ms,
                miss.p99_ms);
    std::printf("LocalSearch over 100,000 rows, 11 hits:  median %.1f ms  p99 %.1f ms\n", hit.median_ms,
                hit.p99_ms);
    (void)s->Close();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (rc) std::fprintf(stderr, "a read gave an unexpected result\n");
  return rc;
}
