// Benchmark: one folder of 100,000 messages on a real database file (the
// inbox of account "acc"), beside a second inbox of 20,000 messages.
// Prints the rows per second of UpsertSummaries in batches of 100 (with the
// read-back), the median and 99th-percentile time of a List page of 100 on
// the first page and behind a deep cursor, of the unified inbox's first and
// deep pages, of unread-only and flagged-only first pages with few matches,
// of Summaries / VisibleSummaries of 100 UIDs, of Folder / FolderByName (the
// cached count), and the time of a LocalSearch over the folder (no match, a
// few hits, every row), with the load average. Never fails on speed.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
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
    // A page read and the number of items it must give.
    auto page = [&](model::ListRequest req, std::vector<std::string> accounts, size_t want) {
      return [&, req, accounts, want] {
        auto p = s->List(bg, req, accounts);
        if (!p || p->Items.size() != want) rc = 1;
      };
    };
    // 100 UIDs spread over the folder, as one chunk of a flag reconcile.
    std::vector<uint32_t> chunk;
    for (uint32_t i = 0; i < 100; i++) chunk.push_back(1 + i * 997);
    const std::vector<std::string> both = {"acc", "acc2"};
    const std::vector<std::pair<const char*, std::function<void()>>> reads = {
        {"List page of 100, first page", page({.FolderID = fid, .Limit = 100}, {}, 100)},
        {"List page of 100, 90,000 rows deep", page({.FolderID = fid, .Cursor = deep, .Limit = 100}, {}, 100)},
        {"Unified inbox page of 100, first page", page({.Limit = 100}, both, 100)},
        {"Unified inbox page of 100, 90,000 deep", page({.Cursor = deep, .Limit = 100}, both, 100)},
        {"Unread-only first page (20 matches)", page({.FolderID = fid, .Limit = 100, .UnreadOnly = true}, {}, 20)},
        {"Flagged-only first page (10 matches)", page({.FolderID = fid, .Limit = 100, .FlaggedOnly = true}, {}, 10)},
        {"Unified unread-only first page (20)", page({.Limit = 100, .UnreadOnly = true}, both, 20)},
        {"Summaries of 100 UIDs",
         [&] {
           auto r = s->Summaries(bg, fid, chunk);
           if (!r || r->size() != 100) rc = 1;
         }},
        {"VisibleSummaries of 100 UIDs",
         [&] {
           auto r = s->VisibleSummaries(bg, fid, chunk);
           if (!r || r->size() != 100) rc = 1;
         }},
        {"Folder (with the cached count)",
         [&] {
           auto f = s->Folder(bg, fid);
           if (!f || f->Cached != kMessages) rc = 1;
         }},
        {"FolderByName (with the cached count)",
         [&] {
           auto f = s->FolderByName(bg, "acc", "INBOX");
           if (!f || f->Cached != kMessages) rc = 1;
         }},
    };
    for (const auto& [name, read] : reads) {
      auto f = measure(kRounds, [&](int) { read(); });
      std::printf("%-40s median %.3f ms  p99 %.3f ms\n", name, f.median_ms, f.p99_ms);
    }
    // The reads of a full flag reconcile: the summaries of every chunk of 100.
    {
      auto t0 = Steady::now();
      std::vector<uint32_t> uids;
      for (uint32_t uid = 1; uid <= kMessages; uid++) {
        uids.push_back(uid);
        if (uids.size() == 100) {
          if (!s->Summaries(bg, fid, uids)) rc = 1;
          uids.clear();
        }
      }
      std::printf("Summaries of all 1,000 chunks of 100:    %.0f ms\n", msSince(t0));
    }

    // A search as the engine runs it offline: a word no message has, one
    // that eleven have, and one that every message has (the newest 200 kept).
    struct Search {
      const char* name;
      const char* text;
      size_t want;
    };
    for (const Search& q : {Search{"no match", "no such text", 0}, Search{"11 hits", "number 9999", 11},
                            Search{"every row, 200 kept", "quarterly", 200}}) {
      auto f = measure(20, [&](int) {
        auto r = s->LocalSearch(bg, {.FolderID = fid, .Text = q.text}, {});
        if (!r || r->size() != q.want) rc = 1;
      });
      std::printf("LocalSearch over 100,000 rows, %-20s median %.1f ms  p99 %.1f ms\n", (std::string(q.name) + ":").c_str(),
                  f.median_ms, f.p99_ms);
    }
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    (void)s->Close();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (rc) std::fprintf(stderr, "a read gave an unexpected result\n");
  return rc;
}
