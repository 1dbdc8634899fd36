// The synchroniser's emitters: each builds one event payload and sends it
// through Deps::Emitter (nothing is sent without one). Emitting never fails
// an operation.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "syncer/syncer.h"

namespace orvesta::syncer {

// Sends through the emitter when there is one.
void emit(const Deps& deps, std::string_view name, const model::Payload& payload);

// One mail:messages-upserted per consecutive run of at most 100 summaries;
// nothing for none. The summaries are moved into the events.
void emitUpserted(const Deps& deps, std::string_view account_id, const store::FolderRow& row,
                  const model::UpsertReason& reason, std::vector<model::MessageSummary> summaries);
// Nothing when there are no UIDs and `all` is not set.
void emitRemoved(const Deps& deps, std::string_view account_id, int64_t folder_id,
                 const std::vector<uint32_t>& uids, bool all);
// Nothing for no changes.
void emitFlags(const Deps& deps, std::string_view account_id, int64_t folder_id,
               const std::vector<model::FlagChange>& changes);
void emitProgress(const Deps& deps, std::string_view account_id, int64_t folder_id, const model::SyncPhase& phase,
                  int64_t done, int64_t total, std::string_view error = {});
void emitCountsRow(const Deps& deps, std::string_view account_id, const store::FolderRow& row);
// Reads the folder first; nothing without a store or when the read fails.
void emitCounts(const Context& ctx, const Deps& deps, std::string_view account_id, int64_t folder_id);
// count = the list's length, preview = its first three; nothing for none.
void emitNewMail(const Deps& deps, std::string_view account_id, int64_t folder_id,
                 const std::vector<model::MessageSummary>& list);
// The account id comes from the operation.
void emitActionFailed(const Deps& deps, const store::Op& op, const model::ErrorCode& code,
                      std::string_view message);
void emitFoldersChanged(const Deps& deps, std::string_view account_id);

// The user action a failed operation reports.
model::ActionKind actionKindOf(const store::Op& op);

}  // namespace orvesta::syncer
