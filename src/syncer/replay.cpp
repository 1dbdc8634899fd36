// The replay pass: takes the oldest queued operations of an account, hands
// each to its kind's handler and settles it (acknowledged, failed with its
// local change undone, or deferred), publishing what the interface needs.
#include <cctype>

#include "base/text.h"
#include "imapx/classify.h"
#include "imapx/errors.h"
#include "syncer/events.h"
#include "syncer/replay.h"
#include "syncer/select_cache.h"

namespace orvesta::syncer {

namespace {

// These are the kinds for which ack and failOps also publish queue progress through
// EmitOpsProgress.
bool isRemoval(const model::OpKind& k) {
  return k == model::OpMove || k == model::OpExpunge || k == model::OpExpungeAll;
}

// The order of the flags counts in the joined text: "\Seen \Flagged" and "\Flagged \Seen" differ,
// so sameFlagGroup puts such operations in separate groups.
std::string joinFlags(const std::vector<std::string>& flags) {
  std::string out;
  for (size_t i = 0; i < flags.size(); ++i) {
    if (i) out += ' ';
    out += flags[i];
  }
  return out;
}

// The classified error with the account stamped and the server's timing
// note dropped from its message (a copy when the text changes).
Error cleanErr(const Error& err, std::string_view account_id) {
  Error c = imapx::WithAccount(imapx::Classify(err), account_id);
  auto me = model::AsMailError(c);
  if (!me) return c;
  // handleErr stores this text with a deferral and compares it at a later attempt; a timing note
  // that varies would make the same refusal look like a new one.
  std::string msg = withoutTiming(me->Message);
  if (msg == me->Message) return c;
  auto copy = std::make_shared<model::MailError>(*me);
  copy->Message = std::move(msg);
  return Error(copy);
}

}  // namespace

std::string withoutTiming(std::string_view text) { return imapx::WithoutTimingNote(text); }

bool hasTryCreate(const Error& err) {
  auto ie = err.Find<imapx::ImapError>();
  return ie && ie->Code() == "TRYCREATE";
}

// The UIDs are left out of the comparison because they may differ within a group: applyFlags
// gathers them into one set. The folder must match, since that set is valid in one mailbox.
bool sameFlagGroup(const store::Op& a, const store::Op& b) {
  return a.Kind == b.Kind && a.FolderID == b.FolderID && joinFlags(a.Payload.Flags) == joinFlags(b.Payload.Flags);
}

bool isDestMissing(const Error& err) {
  if (!err) return false;
  // TRYCREATE is looked up in the raw server error, so it counts whatever class the error gets.
  return hasTryCreate(err) || isCode(imapx::Classify(err), model::CodeNotFound);
}

model::FolderRole roleOfAction(const model::ActionKind& action) {
  if (action == model::ActionDelete) return model::RoleTrash;
  if (action == model::ActionArchive) return model::RoleArchive;
  // An empty role tells the move handlers that there is no folder to fall back to, and they fail
  // the operation.
  return {};
}

Error mailErr(std::string_view account_id, const model::ErrorCode& code, std::string message, std::string field) {
  auto e = std::make_shared<model::MailError>(code, std::move(message));
  e->AccountID = std::string(account_id);
  e->Field = std::move(field);
  return Error(e);
}

// ---- The pass ----

ApplyOpsOutcome ApplyOpsResult(const Context& ctx, const Deps& deps, imapx::Conn& slot, const SyncAccount& acct,
                               imapx::Client& client, const imapx::CapSet& caps) {
  ApplyOpsOutcome out;
  if (Error e = ctxErr(ctx)) {
    out.Err = imapx::WithAccount(e, acct.ID);
    return out;
  }
  auto ops = deps.Store->NextOps(ctx, acct.ID, kOpsBatch);
  if (!ops) {
    out.Err = ops.error();
    return out;
  }
  applier a(ctx, deps, slot, acct, client, caps);
  Error err;
  size_t i = 0;
  while (i < ops->size()) {
    // Cancellation is checked between operations, so one that has started runs to its settlement.
    // What was applied before is still reported to the caller.
    if (Error e = ctxErr(ctx)) {
      out.Applied = a.applied;
      out.Resync = a.resync;
      out.Err = imapx::WithAccount(e, acct.ID);
      return out;
    }
    const store::Op& op = (*ops)[i];
    // The batch was read before the folder was reset, so its later entries carry UIDs of the old
    // UIDVALIDITY. Sending them could change other messages.
    if (op.FolderID != 0 && a.resetFolders.contains(op.FolderID)) {
      ++i;
      continue;
    }
    const auto& k = op.Kind;
    if (k == model::OpFlagAdd || k == model::OpFlagDel) {
      // Only neighbours are grouped, which keeps the queue's order. With three matching flag
      // operations at 0 to 2 and a move at 3, j stops at 3, the run holds three entries and the
      // loop goes on at 3.
      size_t j = i + 1;
      while (j < ops->size() && sameFlagGroup(op, (*ops)[j])) ++j;
      std::vector<store::Op> run(ops->begin() + static_cast<ptrdiff_t>(i), ops->begin() + static_cast<ptrdiff_t>(j));
      i = j;
      err = a.applyFlags(run);
    } else {
      ++i;
      if (k == model::OpMove) {
        err = a.applyMove(op);
      } else if (k == model::OpExpunge) {
        err = a.applyExpunge(op);
      } else if (k == model::OpExpungeAll) {
        err = a.applyExpungeAll(op);
      } else if (k == model::OpAppendSent || k == model::OpAppendDraft) {
        err = a.applyAppend(op);
      } else {
        // An operation of an unknown kind is failed on its own; err stays empty and the pass goes
        // on to the next one.
        a.failOps({op}, mailErr(acct.ID, model::CodeInternal, "unknown op kind " + k));
      }
    }
    // A handler returns an error just when the pass has to end, such as on a lost connection or a
    // store failure. An operation that was failed, or deferred for a temporary refusal, comes back
    // without one.
    if (err) break;
  }
  // Counts go out once per folder after the loop, also when an error ended it, because earlier
  // operations may have changed the store.
  a.emitTouched();
  out.Applied = a.applied;
  out.Resync = a.resync;
  out.Err = err;
  return out;
}

// ---- Lookups and selection ----

Result<std::optional<store::FolderRow>> applier::folder(int64_t id) {
  // Callers have to tell three results apart: a store failure, an empty optional for a folder that
  // is gone, and the row.
  auto f = deps.Store->Folder(ctx, id);
  if (!f) {
    if (isCode(f.error(), model::CodeNotFound)) return std::optional<store::FolderRow>{};
    return Fail(f.error());
  }
  return std::optional<store::FolderRow>(std::move(*f));
}

// The first operation's folder stands for the whole list, so the caller must pass operations of a
// single folder. When neither a row nor an error comes back, the operations are already failed and
// the handler just returns.
applier::Loaded applier::loadSource(const std::vector<store::Op>& ops) {
  auto f = folder(ops.front().FolderID);
  if (!f) return {std::nullopt, f.error()};
  if (!*f) {
    failOps(ops, mailErr(acct.ID, model::CodeNotFound, "the folder no longer exists"));
    return {};
  }
  return {std::move(*f), {}};
}

bool applier::renamedMeanwhile(store::FolderRow& row) {
  if (deps.LockFolderList) {
    // Waits for a folder-list refresh still running, which may have
    // renamed the folder.
    auto release = deps.LockFolderList(ctx);
    // The lock is released at once: having waited is enough, and the row is read afterwards.
    if (release && *release) (*release)();
  }
  auto f = folder(row.ID);
  // On a failed lookup, a vanished folder or an unchanged name the caller's row stays as it was,
  // and the first refusal stands.
  if (!f || !*f || (*f)->Name == row.Name) return false;
  row = std::move(**f);
  return true;
}

applier::Selected applier::selectSource(store::FolderRow& row) {
  // A selection the server opened read-only is never reused for changes:
  // select afresh, maybe the server now grants write access.
  if (auto e = cachedSelect(&client); e && e->read_only) forgetSelect(&client);
  auto v = selectValidity(ctx, conn, client, row.Name);
  // A refused SELECT on a live connection may mean the folder was renamed
  // meanwhile. Servers do not all mark a missing mailbox with a response
  // code, so the check runs whatever the refusal's code.
  if (!v && !imapx::IsDead(&client, v.error()) && renamedMeanwhile(row)) {
    v = selectValidity(ctx, conn, client, row.Name);
  }
  if (!v) return {false, v.error()};
  // UIDs hold for one UIDVALIDITY. A stored 100 against a server's 200 resets the folder, while a
  // 0 on either side means there is nothing to compare and the command goes ahead.
  if (row.UIDValidity != 0 && *v != 0 && row.UIDValidity != *v) {
    resetFolders.insert(row.ID);
    requestSync(row.ID);
    logOf(deps).Warn("syncer: queued ops dropped, folder UIDVALIDITY changed",
                     {A("account", acct.ID), A("folder", row.ID)});
    auto st = resetFolder(ctx, deps, row, acct.ID, *v);
    // reset is true even if the reset failed, so callers test it before err and leave without
    // settling operations that belong to the old numbering.
    return {true, st ? Error{} : st.error()};
  }
  // A read-only selection accepts STORE and EXPUNGE with OK and changes
  // nothing; acknowledging would report a failure as success.
  if (auto sel = client.Selected(); sel && sel->read_only) {
    return {false, mailErr(acct.ID, model::CodeServerRejected, "the mailbox is read-only on the server")};
  }
  return {};
}

// ---- Triage and settlement ----

Error applier::handleErr(const std::vector<store::Op>& ops, const Error& err) {
  // The raw err is kept next to the cleaned one, because the checks for a dead connection and for
  // TRYCREATE below need the original.
  Error me = cleanErr(err, acct.ID);
  auto rec = model::AsMailError(me);
  const std::string code = rec ? rec->Code : std::string(model::CodeInternal);
  const std::string msg = rec ? rec->Message : me.Message();
  // These errors concern the connection or the login, not the operation. It stays queued for a
  // later pass, and the returned error ends this one.
  if (imapx::IsDead(&client, err) || code == model::CodeNetwork || code == model::CodeOffline ||
      code == model::CodeCancelled || code == model::CodeTLS || code == model::CodeAuthFailed) {
    deferOps(ops, msg);
    return me;
  }
  if (code == model::CodeNotFound) {
    for (const auto& op : ops) {
      // What is missing depends on the kind: an upload, or a move answered with TRYCREATE, lacks
      // its destination and fails. For the others the source message is gone, which leaves nothing
      // to do.
      if (op.Kind == model::OpAppendSent || op.Kind == model::OpAppendDraft ||
          (op.Kind == model::OpMove && hasTryCreate(err))) {
        failOps({op}, mailErr(acct.ID, model::CodeNoFolder, "the destination folder does not exist on the server"));
        continue;
      }
      // The message is already gone on the server.
      if (auto a = ack(op, 0); !a) return a.error();
    }
    return {};
  }
  if (code == model::CodeTemporary) {
    std::vector<store::Op> defer, fail;
    for (const auto& op : ops) {
      // Each operation is judged by its own history. With Attempts at 4 and the same message as
      // last time, 4 + 1 reaches 5 and it fails; with Attempts at 3, or with another message, it
      // is deferred again.
      if (op.Attempts + 1 >= kTemporaryAttempts && withoutTiming(op.LastError) == msg) {
        fail.push_back(op);
      } else {
        defer.push_back(op);
      }
    }
    deferOps(defer, msg);
    failOps(fail, me);
    return {};
  }
  // Whatever is left counts as permanent: the operations fail and the pass continues.
  failOps(ops, me);
  return {};
}

void applier::deferOps(const std::vector<store::Op>& ops, std::string_view message) {
  for (const auto& op : ops) {
    // A store error here is logged and does not keep the remaining operations from being deferred.
    if (auto st = deps.Store->DeferOp(ctx, op, message); !st) {
      logOf(deps).Debug("syncer: defer op", {A("op", op.ID), A("err", st.error())});
    }
  }
}

bool applier::droppedWithDest(const store::Op& op) {
  if (op.Kind != model::OpMove || op.Payload.DestFolderID == 0) return false;
  auto dest = folder(op.Payload.DestFolderID);
  // A failed lookup does not count as a vanished destination; the store must have answered that
  // the row is gone.
  return dest && !*dest;
}

void applier::failOps(const std::vector<store::Op>& ops, const Error& err) {
  auto rec = model::AsMailError(err);
  const std::string code = rec ? rec->Code : std::string(model::CodeInternal);
  const std::string msg = rec ? rec->Message : err.Message();
  for (const auto& op : ops) {
    // The store undoes the local change first, so the rows read below for the events already show
    // the restored state.
    auto restored = deps.Store->FailOp(ctx, op);
    if (!restored) {
      // A folder-list refresh of this pass (the destination's re-check)
      // drops a move into a folder that vanished and shows its message
      // again; the move still failed and is reported so.
      const bool dropped = isCode(restored.error(), model::CodeNotFound) && droppedWithDest(op);
      if (!dropped) {
        logOf(deps).Warn("syncer: fail op", {A("op", op.ID), A("err", restored.error())});
        continue;
      }
      // The empty value stands in for the failed result, so that the code below can go on as after
      // a normal failure.
      restored = std::optional<model::FlagChange>{};
    }
    touch(op.FolderID);
    const auto& k = op.Kind;
    if (k == model::OpFlagAdd || k == model::OpFlagDel) {
      if (*restored) emitFlags(deps, acct.ID, op.FolderID, {**restored});
    } else if (k == model::OpMove || k == model::OpExpunge) {
      // The undo brings the message back into its source folder, so its row is read again and
      // published as an upsert.
      auto s = deps.Store->Summary(ctx, model::MessageRef{acct.ID, op.FolderID, op.UID});
      if (s) {
        if (auto f = folder(op.FolderID); f && *f) emitUpserted(deps, acct.ID, **f, model::ReasonSync, {*s});
      }
    } else if (k == model::OpExpungeAll) {
      if (!op.Undo.UIDs.empty()) {
        auto rows = deps.Store->Summaries(ctx, op.FolderID, op.Undo.UIDs);
        if (rows && !rows->empty()) {
          if (auto f = folder(op.FolderID); f && *f) emitUpserted(deps, acct.ID, **f, model::ReasonSync, *rows);
        }
      }
    } else if (k == model::OpAppendSent) {
      emit(deps, model::EvSendProgress,
           model::SendProgress{op.Payload.SendID, "", acct.ID, model::SendFailed, msg, code});
    }
    logOf(deps).Warn("syncer: op failed permanently",
                     {A("op", op.ID), A("kind", op.Kind), A("code", code), A("err", msg)});
    emitActionFailed(deps, op, code, msg);
    if (isRemoval(k)) EmitOpsProgress(ctx, deps, acct.ID);
  }
}

Result<std::optional<model::FlagChange>> applier::ack(const store::Op& op, uint32_t dest_uid) {
  auto r = deps.Store->AckOp(ctx, op, store::OpResult{dest_uid});
  if (!r) {
    // Settled already (by another pass or a folder reset): nothing to report.
    if (isCode(r.error(), model::CodeNotFound)) return std::optional<model::FlagChange>{};
    return Fail(r.error());
  }
  // Counting and events come after the store has settled the operation, so one settled elsewhere
  // is not counted twice.
  ++applied;
  touch(op.FolderID);
  const auto& k = op.Kind;
  if (k == model::OpExpunge) {
    emitRemoved(deps, acct.ID, op.FolderID, {op.UID}, false);
  } else if (k == model::OpExpungeAll) {
    // Emptying has no single UID to name, so the list is empty and the last argument is true
    // instead.
    emitRemoved(deps, acct.ID, op.FolderID, {}, true);
  } else if (k == model::OpMove) {
    emitRemoved(deps, acct.ID, op.FolderID, {op.UID}, false);
    const int64_t dest = op.Payload.DestFolderID;
    touch(dest);
    // If the store has a row for the moved message, it is shown in the destination at once;
    // otherwise a sync of that folder has to bring it in.
    if (r->Moved) {
      if (auto f = folder(dest); f && *f) emitUpserted(deps, acct.ID, **f, model::ReasonMoved, {*r->Moved});
      if (destRowSparse(dest, r->Moved->UID)) requestSync(dest);
    } else {
      requestSync(dest);
    }
  } else if (k == model::OpAppendSent) {
    emit(deps, model::EvSendProgress,
         model::SendProgress{op.Payload.SendID, "", acct.ID, model::SendDone, "saved to " + op.Payload.Mailbox, ""});
  }
  if (isRemoval(k)) EmitOpsProgress(ctx, deps, acct.ID);
  // The flag change is handed back instead of published here, so that applyFlags can send one
  // event for its whole run.
  return std::move(r->Flags);
}

bool applier::destRowSparse(int64_t folder_id, uint32_t uid) {
  if (folder_id == 0 || uid == 0) return false;
  auto uids = deps.Store->CachedUIDs(ctx, folder_id, uid);
  // A failed lookup counts as sparse too: that costs an extra sync but leaves no gap in the
  // folder.
  return !uids || uids->empty() || uids->front() != uid;
}

// The set drops repeats while the vector keeps the order of first requests: 7, 3, 7 gives 7, 3. Id
// 0 means no folder.
void applier::requestSync(int64_t folder_id) {
  if (folder_id == 0 || resyncSeen.contains(folder_id)) return;
  resyncSeen.insert(folder_id);
  resync.push_back(folder_id);
}

void applier::touch(int64_t folder_id) {
  if (folder_id != 0) touched.insert(folder_id);
}

void applier::emitTouched() {
  for (int64_t id : touched) emitCounts(ctx, deps, acct.ID, id);
}

}  // namespace orvesta::syncer
