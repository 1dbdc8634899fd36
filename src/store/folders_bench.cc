// Benchmark: Folders and UpsertFolders for an account with 1,000 folders
// (each with 50 cached messages) on a real database file. Prints the median
// and 90th-percentile times; never fails on speed.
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

// Times the folder listing and the folder upsert against a store opened in a new temporary
// directory. It creates the folders through UpsertFolders, fills them with messages by direct
// inserts, then runs three timed loops over that same data and prints their figures. The timings
// do not affect the exit code; a failed call or a wrong number of folders does.
struct Figures {
  double median_ms, p90_ms;
};

// Runs f once per round, passing the round number, and sorts the times to pick two of them: with
// 50 rounds, the entries at index 25 and 45. At least one round is needed, since an empty list has
// no entry to pick.
template <class F>
Figures measure(int rounds, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; i++) {
    auto t0 = std::chrono::steady_clock::now();
    f(i);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 9 / 10]};
}

}  // namespace

int main() {
  constexpr int kFolders = 1000;
  constexpr int kMessagesPerFolder = 50;
  constexpr int kRounds = 50;
  // mkdtemp replaces the six X characters in place, so the string holds the real directory name
  // only after the call.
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
    std::vector<FolderInput> list;
    list.push_back({"INBOX", "/", model::RoleInbox, true, "\\HasChildren"});
    // Starts at 1 because INBOX is already in the list, which makes 1000 in all. Dividing by 100
    // spreads the names over parents 0 to 9.
    for (int i = 1; i < kFolders; i++)
      list.push_back({"Projects/" + std::to_string(i / 100) + "/Folder " + std::to_string(i), "/", "", true,
                      "\\HasNoChildren"});
    if (auto r = s->UpsertFolders(bg, "acc", list); !r) {
      std::fprintf(stderr, "upsert: %s\n", r.error().Message().c_str());
      return 1;
    }
    auto seed = s->withTx(bg, "seed", [&](Conn& c) -> Status {
      // Relies on a new store numbering its folders from 1 without gaps, so that ids 1 to 1000 are
      // exactly the folders just created.
      for (int64_t f = 1; f <= kFolders; f++) {
        for (uint32_t uid = 1; uid <= kMessagesPerFolder; uid++) {
          auto r = c.Exec("INSERT INTO messages (folder_id, uid, subject, internal_date) VALUES (?, ?, ?, ?)", f, uid,
                          "subject", int64_t{uid} * 1000);
          if (!r) return Fail(r.error());
        }
        // Counted as the store's writers count what they insert.
        if (auto r = c.Exec("UPDATE folder_counts SET cached = cached + ? WHERE folder_id = ?",
                            int64_t{kMessagesPerFolder}, f);
            !r)
          return Fail(r.error());
      }
      return {};
    });
    if (!seed) {
      std::fprintf(stderr, "seed: %s\n", seed.error().Message().c_str());
      return 1;
    }

    auto folders = measure(kRounds, [&](int) {
      auto r = s->Folders(bg, "acc");
      // A failure is noted and the rounds go on, so the figures are still printed.
      if (!r || r->size() != kFolders) rc = 1;
    });
    // The listing equals what is stored, so this times the reading and comparing without any
    // folder row being written.
    auto same = measure(kRounds, [&](int) {
      if (!s->UpsertFolders(bg, "acc", list)) rc = 1;
    });
    auto changed = measure(kRounds, [&](int i) {
      // One role changes each round: the typical listing after a user action.
      list[1 + i % (kFolders - 1)].Role = (i % 2) ? model::RoleArchive : "";
      if (!s->UpsertFolders(bg, "acc", list)) rc = 1;
    });
    std::printf("Folders (1000 folders, 50000 messages):     median %.3f ms  p90 %.3f ms\n", folders.median_ms,
                folders.p90_ms);
    std::printf("UpsertFolders, unchanged listing:            median %.3f ms  p90 %.3f ms\n", same.median_ms,
                same.p90_ms);
    std::printf("UpsertFolders, one folder's role changed:    median %.3f ms  p90 %.3f ms\n", changed.median_ms,
                changed.p90_ms);
    (void)s->Close();
  }
  // Runs after the block above has ended and the store is closed, so no open database file is left
  // in the directory. An error in removing it does not change the exit code.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
