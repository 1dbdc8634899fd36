// Actions on messages: marking read, flagging, deleting, moving, archiving,
// emptying the trash and discarding drafts; the lookup of role folders; the
// composer's queuing callbacks; and the kick that wakes a session's replay.
//
// An action never waits for the server: the store's queuing operation
// changes the cached rows and queues the server operation in one
// transaction, the events go out at once, and the account's session (when
// one runs) replays the queue on its sync connection. Without a session
// the operations wait in the store until one starts.
#include <fmt/format.h>

#include <map>
#include <set>
#include <utility>

#include "base/text.h"
#include "engine/engine.h"
#include "engine/session.h"
#include "model/errors.h"
#include "syncer/events.h"
#include "syncer/syncer.h"

namespace orvesta::engine {

namespace {

using RefList = std::vector<model::MessageRef>;

// The refs grouped by account: accounts in the order each first appears,
// each account's refs in their given order.
std::vector<std::pair<std::string, RefList>> byAccount(const RefList& refs) {
  std::vector<std::pair<std::string, RefList>> out;
  std::map<std::string, size_t> at;
  for (const auto& r : refs) {
    auto [it, fresh] = at.try_emplace(r.AccountID, out.size());
    if (fresh) out.emplace_back(r.AccountID, RefList{});
    out[it->second].second.push_back(r);
  }
  return out;
}

// The UIDs grouped by folder: folders in the order each first appears.
std::vector<std::pair<int64_t, std::vector<uint32_t>>> byFolder(const RefList& refs) {
  std::vector<std::pair<int64_t, std::vector<uint32_t>>> out;
  std::map<int64_t, size_t> at;
  for (const auto& r : refs) {
    auto [it, fresh] = at.try_emplace(r.FolderID, out.size());
    if (fresh) out.emplace_back(r.FolderID, std::vector<uint32_t>{});
    out[it->second].second.push_back(r.UID);
  }
  return out;
}

// The refs that do not lie in `folderID`.
RefList outside(const RefList& refs, int64_t folderID) {
  RefList out;
  for (const auto& r : refs) {
    if (r.FolderID != folderID) out.push_back(r);
  }
  return out;
}

// A form error of the field, carrying the account.
Error invalidFor(const std::string& accountID, std::string field, std::string message) {
  if (model::AccountIDTooLong(accountID)) return model::AccountIDTooLongError();
  Error e = model::Invalid(std::move(field), std::move(message));
  if (auto me = model::AsMailError(e)) me->AccountID = accountID;
  return e;
}

// The configured mailbox name of a role ("" when none is configured).
std::string configuredName(const model::FolderRoles& roles, std::string_view role) {
  return std::string(TrimSpace(roles.Of(role)));
}

// True when the folder plays the role, by its own role or by the name the
// account's settings give the role.
bool playsRole(const store::FolderRow& f, const model::AccountConfig& acct, std::string_view role) {
  if (f.Role == role) return true;
  std::string name = configuredName(acct.Roles, role);
  return !name.empty() && f.Name == name;
}

// Failures of the connection itself, which a role lookup passes on as they
// are rather than as a missing folder.
bool connectionClass(const Error& err) {
  auto me = model::AsMailError(err);
  if (!me) return false;
  static constexpr std::string_view kCodes[] = {model::CodeTLS,     model::CodeKeyring,   model::CodeNetwork,
                                                model::CodeOffline, model::CodeCancelled, model::CodeAuthFailed};
  for (auto c : kCodes) {
    if (me->Code == c) return true;
  }
  return false;
}

Error noFolderError(const std::string& accountID, const std::string& role, Error cause) {
  auto e = std::make_shared<model::MailError>(
      model::CodeNoFolder, fmt::format("No {} folder \xE2\x80\x94 choose one in the account settings", role));
  e->AccountID = accountID;
  e->Retryable = false;
  e->Cause = std::move(cause);
  return Error(e);
}

}  // namespace

// ---- Helpers ----

void Engine::kickOps(const std::string& accountID) {
  auto s = session(accountID);
  if (!s) return;
  s->enqueue(s->jobOps());
  (void)s->refreshPending(s->context());
}

namespace {

// The synchroniser's collaborators for publishing removal progress; the
// engine's store, emitter and logger serve with or without a session.
syncer::Deps progressDeps(const Engine& e) {
  syncer::Deps d;
  d.Store = e.opts().Store;
  d.Emitter = e.sessionEnv()->emitter;
  d.Log = e.log();
  return d;
}

// Publishes the account's queued removals, then wakes its replay.
void removalQueued(Engine& e, const Context& ctx, const std::string& accountID) {
  syncer::EmitOpsProgress(ctx, progressDeps(e), accountID);
  e.kickOps(accountID);
}

// One mail:messages-removed per folder of the refs.
void emitRemoved(Engine& e, const std::string& accountID, const RefList& refs) {
  for (auto& [folder, uids] : byFolder(refs)) {
    e.emit(model::EvMessagesRemoved, model::MessagesRemoved{accountID, folder, std::move(uids), false});
  }
}

// One mail:flags-changed per folder of the store's answer (ascending id).
void emitFlagChanges(Engine& e, const std::string& accountID,
                     const std::map<int64_t, std::vector<model::FlagChange>>& changes) {
  for (const auto& [folder, list] : changes) {
    if (list.empty()) continue;
    e.emit(model::EvFlagsChanged, model::FlagsChanged{accountID, folder, list});
  }
}

// Runs `group` for each account's refs in turn; the first error met.
Status perAccount(const RefList& refs, const std::function<Status(const std::string&, const RefList&)>& group) {
  Error first;
  for (const auto& [id, list] : byAccount(refs)) {
    auto st = group(id, list);
    if (!st && !first) first = st.error();
  }
  if (first) return Fail(first);
  return {};
}

}  // namespace

// ---- Flags ----

namespace {

Status flagOp(Engine& e, const Context& ctx, const RefList& refs, std::string_view flag, bool set,
              std::string_view action) {
  return perAccount(refs, [&](const std::string& id, const RefList& list) -> Status {
    if (!e.accountConfig(id)) return Fail(unknownAccount(id));
    auto changes = e.opts().Store->EnqueueFlagOp(ctx, list, flag, set, action);
    if (!changes) return Fail(WithAccount(changes.error(), id));
    emitFlagChanges(e, id, *changes);
    // Read / unread moved the folders' unseen counts with the change.
    if (EqualFold(flag, "\\Seen")) {
      const syncer::Deps deps = progressDeps(e);
      for (const auto& entry : *changes) syncer::emitCounts(ctx, deps, id, entry.first);
    }
    e.kickOps(id);
    return {};
  });
}

}  // namespace

Status Engine::MarkRead(const Context& ctx, const std::vector<model::MessageRef>& refs, bool seen) {
  return flagOp(*this, ctx, refs, "\\Seen", seen, model::ActionSeen);
}

Status Engine::SetFlagged(const Context& ctx, const std::vector<model::MessageRef>& refs, bool flagged) {
  return flagOp(*this, ctx, refs, "\\Flagged", flagged, model::ActionFlagged);
}

// ---- Delete ----

namespace {

// Moves the account's refs to its Trash, or expunges those already there.
Status deleteGroup(Engine& e, const Context& ctx, const std::string& accountID, const RefList& refs) {
  auto acct = e.accountConfig(accountID);
  if (!acct) return Fail(unknownAccount(accountID));

  // The role of each ref's folder, each folder read once.
  std::map<int64_t, bool> inTrash;
  for (const auto& r : refs) {
    if (inTrash.contains(r.FolderID)) continue;
    auto f = TRY(e.folderOf(ctx, accountID, r.FolderID));
    inTrash[r.FolderID] = f.Role == model::RoleTrash;
  }
  bool anyMove = false;
  for (const auto& r : refs) anyMove = anyMove || !inTrash[r.FolderID];

  // A Trash known by its configured name rather than its role: what lies
  // in it is expunged too.
  int64_t trashID = 0;
  if (anyMove) {
    auto trash = TRY(e.resolveRole(ctx, accountID, model::RoleTrash));
    trashID = trash.ID;
  }
  RefList moves, expunges;
  for (const auto& r : refs) {
    if (inTrash[r.FolderID] || r.FolderID == trashID) {
      expunges.push_back(r);
    } else {
      moves.push_back(r);
    }
  }

  if (!moves.empty()) {
    if (auto st = e.opts().Store->EnqueueMoveOp(ctx, moves, trashID, model::ActionDelete); !st)
      return Fail(WithAccount(st.error(), accountID));
    emitRemoved(e, accountID, moves);
  }
  if (!expunges.empty()) {
    if (auto st = e.opts().Store->EnqueueExpungeOp(ctx, expunges, model::ActionDelete); !st) {
      // The moves stay queued and their removals went out: report their
      // progress and replay them all the same.
      if (!moves.empty()) removalQueued(e, ctx, accountID);
      return Fail(WithAccount(st.error(), accountID));
    }
    emitRemoved(e, accountID, expunges);
  }
  removalQueued(e, ctx, accountID);
  return {};
}

}  // namespace

Status Engine::Delete(const Context& ctx, const std::vector<model::MessageRef>& refs) {
  return perAccount(refs,
                    [&](const std::string& id, const RefList& list) { return deleteGroup(*this, ctx, id, list); });
}

// ---- Move and archive ----

Status Engine::Move(const Context& ctx, const std::vector<model::MessageRef>& refs, int64_t destFolderID) {
  auto dest = TRY(folderOf(ctx, "", destFolderID));
  const std::string& id = dest.AccountID;
  if (!dest.Selectable) return Fail(invalidFor(id, "destFolderId", "messages cannot be moved into " + dest.Name));
  if (dest.Role == model::RoleDrafts)
    return Fail(invalidFor(id, "destFolderId", "messages cannot be moved into Drafts"));
  for (const auto& r : refs) {
    if (r.AccountID != id) return Fail(invalidFor(id, "destFolderId", "messages can only be moved within one account"));
  }
  RefList moves = outside(refs, dest.ID);
  if (moves.empty()) return {};
  if (auto st = opts_.Store->EnqueueMoveOp(ctx, moves, dest.ID, model::ActionMove); !st)
    return Fail(WithAccount(st.error(), id));
  emitRemoved(*this, id, moves);
  removalQueued(*this, ctx, id);
  return {};
}

Status Engine::Archive(const Context& ctx, const std::vector<model::MessageRef>& refs) {
  return perAccount(refs, [&](const std::string& id, const RefList& list) -> Status {
    if (!accountConfig(id)) return Fail(unknownAccount(id));
    auto archive = TRY(resolveRole(ctx, id, model::RoleArchive));
    RefList moves = outside(list, archive.ID);
    if (moves.empty()) return {};
    if (auto st = opts_.Store->EnqueueMoveOp(ctx, moves, archive.ID, model::ActionArchive); !st)
      return Fail(WithAccount(st.error(), id));
    emitRemoved(*this, id, moves);
    removalQueued(*this, ctx, id);
    return {};
  });
}

// ---- Trash and drafts ----

Status Engine::EmptyTrash(const Context& ctx, const std::string& accountID, int64_t folderID) {
  auto acct = accountConfig(accountID);
  if (!acct) return Fail(unknownAccount(accountID));
  auto f = TRY(folderOf(ctx, accountID, folderID));
  if (!playsRole(f, *acct, model::RoleTrash))
    return Fail(invalidFor(accountID, "folderId", "only the Trash folder can be emptied"));
  if (auto uids = opts_.Store->EnqueueExpungeAllOp(ctx, accountID, folderID, model::ActionEmptyTrash); !uids)
    return Fail(WithAccount(uids.error(), accountID));
  emit(model::EvMessagesRemoved, model::MessagesRemoved{accountID, folderID, {}, true});
  removalQueued(*this, ctx, accountID);
  return {};
}

Status Engine::DiscardDraft(const Context& ctx, const model::MessageRef& ref) {
  // Only drafts: a message outside the account's Drafts folder must carry
  // \Draft, so that a stale or forged reference cannot remove other mail.
  auto acct = accountConfig(ref.AccountID);
  if (!acct) return Fail(unknownAccount(ref.AccountID));
  auto f = TRY(folderOf(ctx, ref.AccountID, ref.FolderID));
  if (!playsRole(f, *acct, model::RoleDrafts)) {
    auto s = opts_.Store->Summary(ctx, ref);
    if (!s) return Fail(WithAccount(s.error(), ref.AccountID));
    if (!s->Draft) return Fail(accountError(ref.AccountID, model::CodeInvalidInput, "only drafts can be discarded"));
  }
  return enqueueExpunge(ctx, ref, model::ActionDelete);
}

// ---- The composer's queuing callbacks ----

Status Engine::enqueueExpunge(const Context& ctx, const model::MessageRef& ref, std::string_view action) {
  if (!accountConfig(ref.AccountID)) return Fail(unknownAccount(ref.AccountID));
  if (auto st = opts_.Store->EnqueueExpungeOp(ctx, {ref}, action); !st) {
    return Fail(WithAccount(st.error(), ref.AccountID));
  }
  emitRemoved(*this, ref.AccountID, {ref});
  removalQueued(*this, ctx, ref.AccountID);
  return {};
}

Status Engine::enqueueComposeFlag(const Context& ctx, const model::MessageRef& ref, std::string_view flag) {
  auto changes = opts_.Store->EnqueueFlagOp(ctx, {ref}, flag, true, model::ActionFlagged);
  if (!changes) return Fail(WithAccount(changes.error(), ref.AccountID));
  emitFlagChanges(*this, ref.AccountID, *changes);
  kickOps(ref.AccountID);
  return {};
}

Status Engine::enqueueAppend(const Context& ctx, std::string_view accountID, std::string_view kind,
                             const model::Bytes& raw, const store::OpPayload& payload) {
  const std::string id(accountID);
  if (auto op = opts_.Store->EnqueueAppendOp(ctx, accountID, kind, raw, payload); !op)
    return Fail(WithAccount(op.error(), id));
  kickOps(id);
  return {};
}

// ---- Role folders ----

Result<store::FolderRow> Engine::resolveRole(const Context& ctx, const std::string& accountID,
                                             const std::string& role) {
  auto acct = accountConfig(accountID);
  if (!acct) return Fail(unknownAccount(accountID));

  // The folder the settings name for the role; a missing one (or a failed
  // read) lets the search go on.
  if (std::string name = configuredName(acct->Roles, role); !name.empty()) {
    if (auto f = opts_.Store->FolderByName(ctx, accountID, name)) return std::move(*f);
  }
  auto byRole = [&](std::string_view r) -> Result<std::optional<store::FolderRow>> {
    auto f = opts_.Store->FolderByRole(ctx, accountID, r);
    if (!f) return Fail(WithAccount(f.error(), accountID));
    return f;
  };
  {
    auto f = TRY(byRole(role));
    if (f) return std::move(*f);
  }
  if (role == model::RoleArchive) {
    auto f = TRY(byRole(model::RoleAll));
    if (f) return std::move(*f);
  }

  // Not cached: the server is asked, creating the role's folder when needed.
  auto s = TRY(requireSession(accountID));
  std::optional<store::FolderRow> found;
  auto st = s->doFetch(ctx, [&](const Context& c, imapx::Client& client, const imapx::CapSet& caps) -> Status {
    auto f = TRY(syncer::EnsureRoleFolder(c, s->deps(), s->syncAcct(), client, caps, role));
    found = std::move(f);
    return {};
  });
  if (st && found) return std::move(*found);
  Error cause = st ? Error{} : st.error();
  if (cause && connectionClass(cause)) return Fail(cause);
  return Fail(noFolderError(accountID, role, cause));
}

}  // namespace orvesta::engine
