// Reconcile (expunges and flag changes of a folder) and the status sweep.
#include <algorithm>
#include <limits>
#include <unordered_map>

#include "base/text.h"
#include "imapx/classify.h"
#include "imapx/login.h"
#include "imapx/mailboxes.h"
#include "syncer/convert.h"
#include "syncer/events.h"
#include "syncer/internal.h"

namespace orvesta::syncer {

// Brings a folder's cached rows in line with the server, and finds which folders need that work.
// reconcile expects the folder's mailbox to be selected already: it searches the UIDs, deletes
// cached rows that are gone, then fetches flags as flagFetchPlan lays out and applies them in
// chunks. Items held back by pending local changes limit the HighestModSeq it sets on the caller's
// row, which it does not store itself. StatusSweep changes no rows and only returns those that
// look different.
FlagFetchPlan flagFetchPlan(const imapx::CapSet& caps, uint64_t highest_modseq, uint32_t floor,
                            const std::vector<uint32_t>& server_uids) {
  FlagFetchPlan plan;
  // A mark of 0 means there is no point to fetch changes from, so every UID is asked for. With
  // floor 5 and mark 77 the plan is 5:* changed since 77.
  if (imapx::HasCap(caps, "CONDSTORE") && highest_modseq != 0) {
    if (server_uids.empty()) return plan;
    plan.set = imapx::NumSet::Range(floor, 0);
    plan.changed_since = highest_modseq;
    return plan;
  }
  plan.set = imapx::NumSet::Of(server_uids);
  return plan;
}

// Returns the items whose rows still have a pending local change, so that reconcile can keep its
// mark below them.
Result<std::vector<imapx::FlagItem>> applyFlagItems(const Context& ctx, const Deps& deps, const store::FolderRow& row,
                                                    const SyncAccount& acct,
                                                    const std::vector<imapx::FlagItem>& items) {
  std::vector<imapx::FlagItem> held;
  for (size_t i = 0; i < items.size(); i += kFlagChunk) {
    size_t end = std::min(items.size(), i + kFlagChunk);
    std::vector<store::FlagRow> rows;
    std::vector<uint32_t> uids;
    rows.reserve(end - i);
    for (size_t k = i; k < end; k++) {
      const auto& it = items[k];
      store::FlagRow f = FlagsOf(it.Flags);
      f.UID = it.UID;
      rows.push_back(std::move(f));
      uids.push_back(it.UID);
    }
    auto changes = TRY(deps.Store->ApplyFlags(ctx, row.ID, rows));
    emitFlags(deps, acct.ID, row.ID, changes);
    // Read for the same UIDs just applied; a UID without a summary row does not count as held.
    auto sums = TRY(deps.Store->Summaries(ctx, row.ID, uids));
    std::unordered_map<uint32_t, bool> pending;
    for (const auto& s : sums) pending[s.UID] = s.Pending;
    for (size_t k = i; k < end; k++) {
      auto p = pending.find(items[k].UID);
      if (p != pending.end() && p->second) held.push_back(items[k]);
    }
  }
  return held;
}

Status reconcile(const Context& ctx, const Deps& deps, imapx::Client& client, const SyncAccount& acct,
                 const imapx::CapSet& caps, store::FolderRow* row, const imapx::Mailbox& sel) {
  emitProgress(deps, acct.ID, row->ID, model::PhaseReconcile, 0, 0);
  uint32_t lower = row->FloorUID;
  // Without a floor, a cached UID serves as the lower bound. If nothing is cached, no flags can be
  // stale and the mark moves straight to the select's value.
  if (lower == 0) {
    auto cached = TRY(deps.Store->CachedUIDs(ctx, row->ID, 1));
    if (cached.empty()) {
      row->HighestModSeq = sel.highest_modseq;
      return {};
    }
    lower = cached.front();
  }
  const bool esearch = imapx::HasCap(caps, "ESEARCH");
  imapx::SearchCriteria crit;
  crit.uid = imapx::NumSet::Range(lower, 0);
  auto server = TRY(imapx::SearchUIDs(ctx, client, &crit, esearch));
  // A range above the highest UID is answered with the last message;
  // only UIDs from the lower bound up count.
  std::erase_if(server, [lower](uint32_t u) { return u < lower; });

  // The search covered only UIDs from lower up, so the bound goes along with the list. A failed
  // search returns earlier and deletes nothing.
  auto removed = TRY(deps.Store->DeleteNotIn(ctx, row->ID, lower, server));
  emitRemoved(deps, acct.ID, row->ID, removed, false);

  FlagFetchPlan plan = flagFetchPlan(caps, row->HighestModSeq, lower, server);
  if (plan.Empty()) {
    row->HighestModSeq = sel.highest_modseq;
    return {};
  }
  std::vector<imapx::FlagItem> items;
  for (const auto& part : plan.set.Split(kMaxSetBytes)) {
    auto got = TRY(imapx::FetchFlags(ctx, client, part, plan.changed_since));
    items.insert(items.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
  }
  auto held = TRY(applyFlagItems(ctx, deps, *row, acct, items));

  uint64_t old = row->HighestModSeq;
  // A held item without a ModSeq leaves the mark where it was; subtracting 1 from 0 would also
  // wrap to the largest value.
  bool unknown = std::any_of(held.begin(), held.end(), [](const auto& h) { return h.ModSeq == 0; });
  if (!unknown) {
    uint64_t cap = sel.highest_modseq;
    // Stops just below the lowest held change: with 90 from the select and a held item at 70 the
    // mark becomes 69, so the next fetch returns that item again.
    for (const auto& h : held) cap = std::min(cap, h.ModSeq - 1);
    row->HighestModSeq = std::max(old, cap);
  }
  return {};
}

Result<bool> selectedChanged(const Context& ctx, imapx::Client& client, const imapx::CapSet& caps,
                             const store::FolderRow& row) {
  TRY(imapx::Noop(ctx, client));
  auto mb = client.Selected();
  if (!mb) return true;
  if (static_cast<int64_t>(mb->exists) != row.Total) return true;
  if (mb->exists == 0 && row.Total == 0) return false;
  // Equal totals can hide one expunge plus one arrival, so new UIDs are looked for too, which
  // needs a known UIDNext.
  if (row.UIDNext == 0) return true;
  const bool esearch = imapx::HasCap(caps, "ESEARCH");
  imapx::SearchCriteria above;
  above.uid = imapx::NumSet::Range(row.UIDNext, 0);
  auto uids = TRY(imapx::SearchUIDs(ctx, client, &above, esearch));
  for (uint32_t u : uids) {
    if (u >= row.UIDNext) return true;
  }
  imapx::SearchCriteria unseen;
  unseen.without_flags.push_back("\\Seen");
  auto n = TRY(imapx::CountUIDs(ctx, client, &unseen, esearch));
  return static_cast<int64_t>(n) != row.Unseen;
}

Result<std::vector<store::FolderRow>> StatusSweep(const Context& ctx, const Deps& deps, imapx::Conn* slot,
                                                  const SyncAccount& acct, imapx::Client& client,
                                                  const imapx::CapSet& caps) {
  if (Error e = ctxErr(ctx)) return Fail(e);
  auto folders = TRY(deps.Store->Folders(ctx, acct.ID));
  const std::string selected = slot ? slot->Selected() : std::string();
  std::vector<store::FolderRow> out;
  for (const auto& f : folders) {
    if (!f.Selectable) continue;
    if (Error e = ctxErr(ctx)) return Fail(e);
    // Read again because server calls for earlier folders take time; a folder deleted meanwhile is
    // skipped.
    auto row = deps.Store->Folder(ctx, f.ID);
    if (!row) {
      if (isCode(row.error(), model::CodeNotFound)) continue;
      return Fail(row.error());
    }
    if (row->UIDValidity == 0) {
      out.push_back(std::move(*row));
      continue;
    }
    if (!selected.empty() && EqualFold(row->Name, selected)) {
      auto changed = TRY(selectedChanged(ctx, client, caps, *row));
      if (changed) out.push_back(std::move(*row));
      continue;
    }
    auto st = imapx::StatusOf(ctx, client, row->Name);
    if (!st) {
      // A dead connection ends the sweep, while a refused STATUS costs only this folder.
      if (imapx::IsDead(&client, st.error())) return Fail(st.error());
      logOf(deps).Debug("syncer: STATUS failed",
                        {A("account", acct.ID), A("folder", row->Name), A("err", st.error())});
      continue;
    }
    // Values the server left out or sent as 0 do not count as differences.
    bool take = (st->UIDValidity != 0 && st->UIDValidity != row->UIDValidity) ||
                (st->UIDNext != 0 && st->UIDNext != row->UIDNext) ||
                (st->Messages && static_cast<int64_t>(*st->Messages) != row->Total) ||
                (st->Unseen && static_cast<int64_t>(*st->Unseen) != row->Unseen);
    if (take) out.push_back(std::move(*row));
  }
  return out;
}

}  // namespace orvesta::syncer
