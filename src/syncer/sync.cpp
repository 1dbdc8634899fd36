// Per-folder sync: the syncing mark, the selection, UIDVALIDITY changes and
// empty mailboxes, the initial window (or the rest of one cut off) or the
// new mail, the reconcile when it is due, the counts and the sync state.
#include <algorithm>
#include <limits>

#include "imapx/classify.h"
#include "imapx/errors.h"
#include "imapx/login.h"
#include "syncer/convert.h"
#include "syncer/events.h"
#include "syncer/internal.h"
#include "syncer/select_cache.h"

namespace orvesta::syncer {

namespace {

constexpr int64_t kReconcileEveryMs = 60000;
constexpr uint32_t kBatch = 100;

uint32_t lastOf(const std::vector<imapx::Summary>& batch, bool uid) {
  uint32_t last = 0;
  for (const auto& s : batch) last = std::max(last, uid ? s.UID : s.SeqNum);
  return last;
}

}  // namespace

bool isBadData(const imapx::Client& client, const Error& err) {
  // An untagged FETCH that does not parse fails the command with the IMAP
  // layer's bad-data error once the answer was read to its end; the client
  // stays usable (a broken stream ends the client, which then reads Logout).
  if (!imapx::AsBadData(err)) return false;
  return client.State() != imapx::ConnState::Logout;
}

Status fetchSummaryBatches(const Context& ctx, const Deps& deps, imapx::Client& client, const SyncAccount& acct,
                           const store::FolderRow& row, bool uid, uint32_t lo, uint32_t hi,
                           const std::function<Status(std::vector<imapx::Summary>)>& on_batch) {
  while (lo != 0 && (hi == 0 || lo <= hi)) {
    uint32_t last = 0;
    Error cb_err;
    auto st = imapx::FetchSummaries(ctx, client, imapx::NumSet::Range(lo, hi), uid, kBatch,
                                    [&](std::vector<imapx::Summary> batch) -> Status {
                                      uint32_t l = lastOf(batch, uid);
                                      auto r = on_batch(std::move(batch));
                                      if (!r) {
                                        cb_err = r.error();
                                        return r;
                                      }
                                      last = std::max(last, l);
                                      return {};
                                    });
    if (st) return {};
    if (cb_err || !isBadData(client, st.error())) return st;

    // The batch after the last one stored, one message at a time.
    uint32_t from = last != 0 ? last + 1 : lo;
    if (from == 0) return {};  // the last stored was the highest number there is
    std::vector<uint32_t> nums;
    if (uid) {
      imapx::SearchCriteria c;
      c.uid = imapx::NumSet::Range(from, 0);
      auto found = TRY(imapx::SearchUIDs(ctx, client, &c, false));
      for (uint32_t u : found) {
        if (u >= from && nums.size() < kBatch) nums.push_back(u);
      }
    } else {
      for (uint32_t k = from; k <= hi && nums.size() < kBatch; k++) nums.push_back(k);
    }
    if (nums.empty()) return {};
    std::vector<imapx::Summary> one_by_one;
    for (uint32_t num : nums) {
      if (Error e = ctxErr(ctx)) return Fail(e);
      imapx::NumSet one;
      one.Add(num);
      auto r = imapx::FetchSummaries(ctx, client, one, uid, kBatch, [&](std::vector<imapx::Summary> b) -> Status {
        for (auto& s : b) one_by_one.push_back(std::move(s));
        return {};
      });
      if (!r) {
        if (!isBadData(client, r.error())) return r;
        logOf(deps).Warn("syncer: skipped a message the server sent in a form that cannot be read",
                         {A("account", acct.ID), A("folder", row.ID), A(uid ? "uid" : "seq", num),
                          A("err", r.error())});
      }
    }
    if (auto r = on_batch(std::move(one_by_one)); !r) return r;
    if (nums.back() == std::numeric_limits<uint32_t>::max()) return {};
    lo = nums.back() + 1;
  }
  return {};
}

Status initialWindow(const Context& ctx, const Deps& deps, const SyncAccount& acct, imapx::Client& client,
                     store::FolderRow* row, const imapx::Mailbox& sel) {
  const uint32_t want = acct.InitialWindow > 0
                            ? static_cast<uint32_t>(std::min<int64_t>(acct.InitialWindow, std::numeric_limits<uint32_t>::max()))
                            : 500;
  const uint32_t n = sel.exists;
  const uint32_t start = n > want ? n - want + 1 : 1;
  const int64_t total = static_cast<int64_t>(n) - start + 1;
  uint32_t lowest = 0;
  int64_t stored = 0;
  auto st = fetchSummaryBatches(ctx, deps, client, acct, *row, false, start, n,
                                [&](std::vector<imapx::Summary> batch) -> Status {
                                  if (Error e = ctxErr(ctx)) return Fail(e);
                                  std::vector<store::SummaryRow> rows;
                                  rows.reserve(batch.size());
                                  for (const auto& s : batch) {
                                    if (s.UID == 0) continue;
                                    if (lowest == 0 || s.UID < lowest) lowest = s.UID;
                                    rows.push_back(ToSummaryRow(acct.ID, row->ID, s));
                                  }
                                  auto got = TRY(deps.Store->UpsertSummaries(ctx, row->ID, rows, false));
                                  stored += static_cast<int64_t>(got.size());
                                  emitUpserted(deps, acct.ID, *row, model::ReasonSync, std::move(got));
                                  emitProgress(deps, acct.ID, row->ID, model::PhaseHeaders, stored, total);
                                  return {};
                                });
  if (!st) return st;
  const bool complete = lowest != 0 && start == 1;
  if (auto s = deps.Store->SetFloor(ctx, row->ID, lowest, complete); !s) return s;
  row->FloorUID = lowest;
  row->Complete = complete;
  return {};
}

namespace {

// Stores the messages above UID `above` as window rows, published with
// `reason`; the stored summaries that are unseen and not from an own
// address, in the order returned.
Result<std::vector<model::MessageSummary>> fetchAbove(const Context& ctx, const Deps& deps, const SyncAccount& acct,
                                                      imapx::Client& client, const store::FolderRow& row,
                                                      uint32_t above, const model::UpsertReason& reason) {
  std::vector<model::MessageSummary> fresh;
  if (above == std::numeric_limits<uint32_t>::max()) return fresh;
  const auto own = ownAddresses(acct);
  auto st = fetchSummaryBatches(ctx, deps, client, acct, row, true, above + 1, 0,
                                [&](std::vector<imapx::Summary> batch) -> Status {
                                  if (Error e = ctxErr(ctx)) return Fail(e);
                                  std::vector<store::SummaryRow> rows;
                                  for (const auto& s : batch) {
                                    // "m+1:*" above the highest UID is answered with the last message.
                                    if (s.UID > above) rows.push_back(ToSummaryRow(acct.ID, row.ID, s));
                                  }
                                  if (rows.empty()) return {};
                                  auto got = TRY(deps.Store->UpsertSummaries(ctx, row.ID, rows, false));
                                  emitUpserted(deps, acct.ID, row, reason, got);
                                  for (const auto& s : got) {
                                    if (!s.Seen && !own.contains(lowerAddr(s.From.Addr))) fresh.push_back(s);
                                  }
                                  return {};
                                });
  if (!st) return Fail(st.error());
  return fresh;
}

}  // namespace

Result<std::vector<model::MessageSummary>> fetchNewMail(const Context& ctx, const Deps& deps,
                                                        const SyncAccount& acct, imapx::Client& client,
                                                        const store::FolderRow& row, uint32_t above) {
  return fetchAbove(ctx, deps, acct, client, row, above, model::ReasonNew);
}

Status resumeWindow(const Context& ctx, const Deps& deps, const SyncAccount& acct, imapx::Client& client,
                    store::FolderRow* row, const imapx::Mailbox& sel, uint32_t max_uid) {
  // The window's batches are stored lowest first, so what an interrupted
  // fill left is the window from its first message up to `max_uid`; the
  // rest of it lies above and is the window's, not new mail.
  if (sel.uid_next == 0 || sel.uid_next - 1 > max_uid) {
    TRY(fetchAbove(ctx, deps, acct, client, *row, max_uid, model::ReasonSync));
  }
  // The lowest window row is read only now, so that rows an older-mail load
  // stored below meanwhile count.
  auto cached = TRY(deps.Store->CachedUIDs(ctx, row->ID, 1));
  if (cached.empty()) return {};
  const uint32_t floor = cached.front();
  // Whether anything lies below is the server's to say: the window is
  // complete when the mailbox's first message is not below the floor.
  imapx::SearchCriteria first;
  first.seq = imapx::NumSet::Range(1, 1);
  auto found = TRY(imapx::SearchUIDs(ctx, client, &first, false));
  const bool complete = found.size() == 1 && found.front() != 0 && found.front() >= floor;
  if (auto st = deps.Store->SetFloor(ctx, row->ID, floor, complete); !st) return st;
  row->FloorUID = floor;
  row->Complete = complete;
  return {};
}

void mergeFloor(const Context& ctx, const Deps& deps, store::FolderRow* row) {
  if (row->FloorUID == 0) return;
  auto stored = deps.Store->Folder(ctx, row->ID);
  if (!stored || stored->UIDValidity != row->UIDValidity) return;
  if (stored->FloorUID != 0 && stored->FloorUID < row->FloorUID) {
    row->FloorUID = stored->FloorUID;
    row->Complete = stored->Complete;
  } else if (stored->FloorUID == row->FloorUID && stored->Complete) {
    row->Complete = true;
  }
}

Status finishSync(const Context& ctx, const Deps& deps, store::FolderRow* row, const imapx::Mailbox& sel,
                  int64_t now) {
  row->UIDValidity = sel.uid_validity;
  row->UIDNext = sel.uid_next;
  row->LastSyncAt = now;
  row->Syncing = false;
  row->SyncError.clear();
  mergeFloor(ctx, deps, row);
  store::FolderSync fs{row->UIDValidity, row->UIDNext, row->FloorUID, row->HighestModSeq, row->Total,
                       row->Unseen,      row->Complete, row->LastSyncAt, row->LastReconcile, ""};
  if (auto st = deps.Store->SetFolderSync(ctx, row->ID, fs); !st) return st;
  if (auto st = deps.Store->SetFolderSyncing(ctx, row->ID, false, ""); !st) return st;
  if (auto f = deps.Store->Folder(ctx, row->ID)) *row = std::move(*f);
  return {};
}

namespace {

Result<std::shared_ptr<const imapx::Mailbox>> syncFolder(const Context& ctx, const Deps& deps, imapx::Conn& slot,
                                                         const SyncAccount& acct, imapx::Client& client,
                                                         const imapx::CapSet& caps, store::FolderRow* row,
                                                         bool forced, bool kicked) {
  auto selected = slot.Select(ctx, client, row->Name, false, imapx::HasCap(caps, "CONDSTORE"));
  if (!selected) {
    forgetSelect(&client);
    return Fail(selected.error());
  }
  rememberSelect(&client, row->Name, (*selected)->uid_validity, client.Selected());
  // The SELECT's answer as it stood; the client's object follows later
  // EXISTS and EXPUNGE.
  const imapx::Mailbox sel = **selected;

  bool due = forced;
  if (sel.uid_validity != row->UIDValidity) {
    if (row->UIDValidity != 0) {
      TRY(failFolderOps(ctx, deps, row->ID));
      TRY(deps.Store->PurgeFolder(ctx, row->ID, sel.uid_validity));
      emitRemoved(deps, acct.ID, row->ID, {}, true);
    }
    row->UIDValidity = sel.uid_validity;
    row->FloorUID = 0;
    row->HighestModSeq = 0;
    row->Complete = false;
    row->LastReconcile = 0;
    due = true;
  }
  if (row->UIDNext != 0 && sel.uid_next != 0 && sel.uid_next < row->UIDNext) due = true;
  // A mod-sequence above the one the cache took means that the mailbox
  // changed since (flags set or messages expunged by another client, also
  // while this program was not running), however recent the last reconcile.
  if (imapx::HasCap(caps, "CONDSTORE") && sel.highest_modseq > row->HighestModSeq) due = true;
  const int64_t now = nowMs(deps);

  if (sel.exists == 0) {
    auto gone = TRY(deps.Store->DeleteAllMessages(ctx, row->ID));
    row->FloorUID = 0;
    row->Complete = true;
    row->Total = 0;
    row->Unseen = 0;
    row->HighestModSeq = sel.highest_modseq;
    row->LastReconcile = now;
    TRY(finishSync(ctx, deps, row, sel, now));
    emitRemoved(deps, acct.ID, row->ID, gone, false);
    emitCountsRow(deps, acct.ID, *row);
    emitProgress(deps, acct.ID, row->ID, model::PhaseDone, 0, 0);
    return *selected;
  }

  auto max_uid = TRY(deps.Store->MaxUID(ctx, row->ID));
  std::vector<model::MessageSummary> fresh;
  if (max_uid != 0 && row->FloorUID == 0) {
    // Window rows without a floor: the first fill of the window was cut
    // off (the program stopped, a store write failed) before the floor was
    // set. It is finished now, and reconciled as a first fill is.
    TRY(resumeWindow(ctx, deps, acct, client, row, sel, max_uid));
    due = true;
  } else if (max_uid != 0) {
    // UIDs only grow and stay below UIDNEXT: when UIDNEXT is just above the
    // highest cached UID nothing new can be there, and asking would only
    // make the server answer "m+1:*" with its last message.
    const bool none_new = sel.uid_next != 0 && sel.uid_next - 1 <= max_uid;
    auto got = TRY(none_new ? Result<std::vector<model::MessageSummary>>(std::vector<model::MessageSummary>{})
                            : fetchNewMail(ctx, deps, acct, client, *row, max_uid));
    fresh = std::move(got);
  } else {
    TRY(initialWindow(ctx, deps, acct, client, row, sel));
    due = true;
  }
  if (due || kicked || now - row->LastReconcile > kReconcileEveryMs) {
    TRY(reconcile(ctx, deps, client, acct, caps, row, sel));
    row->LastReconcile = now;
  }
  imapx::SearchCriteria unseen;
  unseen.without_flags.push_back("\\Seen");
  auto count = TRY(imapx::CountUIDs(ctx, client, &unseen, imapx::HasCap(caps, "ESEARCH")));
  row->Total = sel.exists;
  row->Unseen = count;
  TRY(finishSync(ctx, deps, row, sel, now));
  emitCountsRow(deps, acct.ID, *row);
  emitProgress(deps, acct.ID, row->ID, model::PhaseDone, row->Cached, row->Total);
  if (row->Role == model::RoleInbox) emitNewMail(deps, acct.ID, row->ID, fresh);
  return *selected;
}

}  // namespace

Result<std::shared_ptr<const imapx::Mailbox>> SyncFolder(const Context& ctx, const Deps& deps, imapx::Conn& slot,
                                                         const SyncAccount& acct, imapx::Client& client,
                                                         const imapx::CapSet& caps, store::FolderRow* row,
                                                         bool forced, bool kicked) {
  if (Error e = ctxErr(ctx)) return Fail(e);
  TRY(deps.Store->SetFolderSyncing(ctx, row->ID, true, ""));
  row->Syncing = true;
  row->SyncError.clear();
  emitCountsRow(deps, acct.ID, *row);
  emitProgress(deps, acct.ID, row->ID, model::PhaseHeaders, 0, 0);

  auto r = syncFolder(ctx, deps, slot, acct, client, caps, row, forced, kicked);
  if (r) return r;
  const Error err = r.error();
  const Context detached = WithoutCancel(ctx);
  row->Syncing = false;
  if (ctx.Done()) {
    if (auto st = deps.Store->SetFolderSyncing(detached, row->ID, false, ""); !st) {
      logOf(deps).Debug("syncer: cannot clear syncing flag", {A("folder", row->ID), A("err", st.error())});
    }
    emitCountsRow(deps, acct.ID, *row);
    emitProgress(deps, acct.ID, row->ID, model::PhaseDone, 0, 0);
    return Fail(err);
  }
  Error classified = imapx::Classify(err);
  const std::string message = classified.Message();
  row->SyncError = message;
  if (auto st = deps.Store->SetFolderSyncing(detached, row->ID, false, message); !st) {
    logOf(deps).Debug("syncer: cannot record sync error", {A("folder", row->ID), A("err", st.error())});
  }
  emitCountsRow(deps, acct.ID, *row);
  emitProgress(deps, acct.ID, row->ID, model::PhaseError, 0, 0, message);
  return Fail(imapx::WithAccount(classified, acct.ID));
}

}  // namespace orvesta::syncer
