/*
 * Builds the synchroniser's events and hands them to the emitter in Deps. The senders all end in
 * emit, the one place that calls the emitter, so a missing one silences them together. Some work
 * purely from their arguments, while emitCounts and EmitOpsProgress read the store first and, if
 * that read fails, log at debug level and send nothing. None of them returns a status, so callers
 * cannot fail because of an event.
 */
#include "syncer/events.h"

#include <algorithm>
#include <iterator>

namespace orvesta::syncer {

void emit(const Deps& deps, std::string_view name, const model::Payload& payload) {
  if (deps.Emitter) deps.Emitter->Emit(name, payload);
}

void emitUpserted(const Deps& deps, std::string_view account_id, const store::FolderRow& row,
                  const model::UpsertReason& reason, std::vector<model::MessageSummary> summaries) {
  // emit would drop the events anyway; leaving here saves building them.
  if (!deps.Emitter) return;
  constexpr size_t kBatch = 100;
  for (size_t i = 0; i < summaries.size(); i += kBatch) {
    // The last run may be short: 250 summaries give the ranges 0 to 100, 100 to 200 and 200 to
    // 250.
    size_t end = std::min(summaries.size(), i + kBatch);
    model::MessagesUpserted ev;
    ev.AccountID = std::string(account_id);
    ev.FolderID = row.ID;
    ev.Role = row.Role;
    ev.Reason = reason;
    ev.Messages.assign(std::make_move_iterator(summaries.begin() + static_cast<ptrdiff_t>(i)),
                       std::make_move_iterator(summaries.begin() + static_cast<ptrdiff_t>(end)));
    // Built in place: the event's summaries are not copied again.
    emit(deps, model::EvMessagesUpserted, model::Payload(std::move(ev)));
  }
}

void emitRemoved(const Deps& deps, std::string_view account_id, int64_t folder_id,
                 const std::vector<uint32_t>& uids, bool all) {
  // With all set, an empty UID list still has a meaning, that the whole folder was emptied, so it
  // is sent.
  if (uids.empty() && !all) return;
  emit(deps, model::EvMessagesRemoved, model::MessagesRemoved{std::string(account_id), folder_id, uids, all});
}

void emitFlags(const Deps& deps, std::string_view account_id, int64_t folder_id,
               const std::vector<model::FlagChange>& changes) {
  if (changes.empty()) return;
  emit(deps, model::EvFlagsChanged, model::FlagsChanged{std::string(account_id), folder_id, changes});
}

void emitProgress(const Deps& deps, std::string_view account_id, int64_t folder_id, const model::SyncPhase& phase,
                  int64_t done, int64_t total, std::string_view error) {
  emit(deps, model::EvSyncProgress,
       model::SyncProgress{std::string(account_id), folder_id, phase, done, total, std::string(error)});
}

// Sends the row as the caller holds it, without a read; emitCounts is the variant that loads the
// current row by id.
void emitCountsRow(const Deps& deps, std::string_view account_id, const store::FolderRow& row) {
  emit(deps, model::EvFolderCounts,
       model::FolderCounts{std::string(account_id), row.ID, row.Total, row.Unseen, row.Cached, row.Complete,
                           row.Syncing, row.SyncError});
}

void emitCounts(const Context& ctx, const Deps& deps, std::string_view account_id, int64_t folder_id) {
  if (!deps.Store) return;
  auto f = deps.Store->Folder(ctx, folder_id);
  if (!f) {
    logOf(deps).Debug("syncer: folder counts unavailable", {A("folder", folder_id), A("err", f.error())});
    return;
  }
  emitCountsRow(deps, account_id, *f);
}

void emitNewMail(const Deps& deps, std::string_view account_id, int64_t folder_id,
                 const std::vector<model::MessageSummary>& list) {
  if (list.empty()) return;
  model::NewMail ev;
  ev.AccountID = std::string(account_id);
  ev.FolderID = folder_id;
  ev.Count = static_cast<int64_t>(list.size());
  // Capped by the list's length, so that a list of one or two is not read past its end.
  ev.Preview.assign(list.begin(), list.begin() + static_cast<ptrdiff_t>(std::min<size_t>(3, list.size())));
  emit(deps, model::EvNewMail, ev);
}

// An action recorded in the payload wins over the operation's kind: a move queued as "archive"
// reports archive. Without one, adding and removing a flag both report seen, whichever flag it
// was, and an unknown kind gives an empty action.
model::ActionKind actionKindOf(const store::Op& op) {
  if (!op.Payload.Action.empty()) return op.Payload.Action;
  const auto& k = op.Kind;
  if (k == model::OpMove) return model::ActionMove;
  if (k == model::OpExpunge) return model::ActionExpunge;
  if (k == model::OpFlagAdd || k == model::OpFlagDel) return model::ActionSeen;
  if (k == model::OpAppendSent) return model::ActionAppendSent;
  if (k == model::OpExpungeAll) return model::ActionEmptyTrash;
  if (k == model::OpAppendDraft) return model::ActionAppendDraft;
  return {};
}

void emitActionFailed(const Deps& deps, const store::Op& op, const model::ErrorCode& code,
                      std::string_view message) {
  model::ActionFailed ev;
  ev.OpID = op.ID;
  ev.AccountID = op.AccountID;
  ev.Kind = actionKindOf(op);
  // One nonzero id is enough for a reference. Emptying a folder has a folder but UID 0 and still
  // gets one; an append with neither gets none.
  if (op.FolderID != 0 || op.UID != 0) ev.Refs.push_back(model::MessageRef{op.AccountID, op.FolderID, op.UID});
  ev.Message = std::string(message);
  ev.Code = code;
  emit(deps, model::EvActionFailed, ev);
}

void emitFoldersChanged(const Deps& deps, std::string_view account_id) {
  emit(deps, model::EvFoldersChanged, model::FoldersChanged{std::string(account_id)});
}

void EmitOpsProgress(const Context& ctx, const Deps& deps, std::string_view account_id) {
  // Unlike the other senders, this one also ignores an empty account id, before the store is
  // asked.
  if (!deps.Store || account_id.empty()) return;
  auto p = deps.Store->PendingRemovals(ctx, account_id);
  if (!p) {
    logOf(deps).Debug("syncer: pending removals unavailable",
                      {A("account", account_id), A("err", p.error())});
    return;
  }
  emit(deps, model::EvOpsProgress, model::OpsProgress{std::string(account_id), p->Count, p->Action});
}

}  // namespace orvesta::syncer
