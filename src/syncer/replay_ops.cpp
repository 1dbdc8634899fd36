// Replay of flag changes, moves, expunges and emptying the trash.
#include "base/text.h"
#include "imapx/changes.h"
#include "imapx/classify.h"
#include "imapx/errors.h"
#include "imapx/login.h"
#include "syncer/events.h"
#include "syncer/replay.h"

namespace orvesta::syncer {

namespace {

// A tagged NO without a response code: the kind of refusal a server gives
// MOVE when it would take COPY.
bool plainNo(const Error& err) {
  auto ie = err.Find<imapx::ImapError>();
  // A NO that carries a code states its own reason, which a COPY would not remove, so applyMove
  // does not retry it.
  return ie && ie->IsNo() && ie->Code().empty();
}

}  // namespace

// The run shares kind, folder and flags, so its first operation speaks for all of them, and one
// STORE covers all their UIDs.
Error applier::applyFlags(const std::vector<store::Op>& run) {
  Loaded src = loadSource(run);
  if (!src.row) return src.err;
  store::FolderRow& row = *src.row;

  std::vector<std::string> flags;
  for (const auto& f : run.front().Payload.Flags) {
    std::string_view t = TrimSpace(f);
    if (!t.empty()) flags.emplace_back(t);
  }
  std::vector<uint32_t> uids;
  for (const auto& op : run) {
    if (op.UID != 0) uids.push_back(op.UID);
  }

  Selected sel = selectSource(row);
  if (sel.reset) return sel.err;
  if (sel.err) return handleErr(run, sel.err);

  // Without flags or UIDs there is no command to send, yet the operations are still acknowledged
  // below and so leave the queue.
  if (!flags.empty() && !uids.empty()) {
    const bool add = run.front().Kind == model::OpFlagAdd;
    if (auto st = imapx::StoreFlags(ctx, client, imapx::UIDSetOf(uids), add, flags); !st) {
      // The single command has a single answer, so a refusal settles the whole run.
      return handleErr(run, st.error());
    }
  }
  std::vector<model::FlagChange> changes;
  Error err;
  for (const auto& op : run) {
    auto ch = ack(op, 0);
    if (!ch) {
      err = ch.error();
      break;
    }
    if (*ch) changes.push_back(**ch);
  }
  // This runs after a failed acknowledgement too: the changes settled before it are in the store
  // and must reach the interface.
  emitFlags(deps, acct.ID, row.ID, changes);
  return err;
}

// The operation is taken by value because its destination id may be replaced on the way, and ack
// reads that id for its events and syncs.
Error applier::applyMove(store::Op op) {
  Loaded src = loadSource({op});
  if (!src.row) return src.err;
  store::FolderRow& row = *src.row;

  auto d = folder(op.Payload.DestFolderID);
  if (!d) return d.error();
  store::FolderRow dest;
  if (*d) {
    dest = std::move(**d);
  } else {
    // A delete or archive can fall back to the folder with the matching role. Another move named
    // one particular folder, so without it the move fails.
    const model::FolderRole role = roleOfAction(op.Payload.Action);
    if (role.empty()) {
      failOps({op}, mailErr(acct.ID, model::CodeNoFolder, "the destination folder no longer exists"));
      return {};
    }
    auto r = EnsureRoleFolder(ctx, deps, acct, client, caps, role);
    if (!r) {
      if (isCode(r.error(), model::CodeNoFolder)) {
        failOps({op}, imapx::WithAccount(r.error(), acct.ID));
        return {};
      }
      return handleDestErr(r.error(), op);
    }
    dest = std::move(*r);
    op.Payload.DestFolderID = dest.ID;
  }

  // The UIDs of the move refer to the selected mailbox, so the source is selected before the
  // command. A rename found here also updates row.
  Selected sel = selectSource(row);
  if (sel.reset) return sel.err;
  if (sel.err) return handleErr({op}, sel.err);

  const imapx::NumSet set = op.UID != 0 ? imapx::UIDSetOf({op.UID}) : imapx::NumSet{};
  imapx::MoveResult res = imapx::Move(ctx, client, set, dest.Name);
  // The destination is resolved again and the move repeated once. If the second answer still
  // reports it missing, the operation fails here, which rules out an endless retry.
  if (!res.status && isDestMissing(res.status.error()) && !imapx::IsDead(&client, res.status.error())) {
    Settled s = reresolveDest(op, dest);
    if (s.done) return s.err;
    res = imapx::Move(ctx, client, set, dest.Name);
    if (!res.status && isDestMissing(res.status.error()) && !imapx::IsDead(&client, res.status.error())) {
      failOps({op}, mailErr(acct.ID, model::CodeNoFolder,
                            "the destination folder " + dest.Name + " does not exist on the server"));
      return {};
    }
  }
  auto warn = [&](std::string_view msg, const Error& e) {
    logOf(deps).Warn(msg, {A("account", acct.ID), A("folder", row.Name), A("uid", op.UID), A("dest", dest.Name),
                           A("err", e)});
  };
  // The fallback needs a server that offers MOVE, a refusal without a code and a live connection;
  // other errors go to handleErr.
  if (!res.status && imapx::HasCap(caps, "MOVE") && plainNo(res.status.error()) &&
      !imapx::IsDead(&client, res.status.error())) {
    warn("syncer: MOVE refused, retrying as COPY", res.status.error());
    res = imapx::MoveByCopy(ctx, client, set, dest.Name);
  }
  if (!res.status) {
    warn("syncer: move failed", res.status.error());
    return handleErr({op}, res.status.error());
  }
  // The new UID is used when exactly one came back: a list of just 41 gives 41, while no list or
  // two entries give 0 for unknown.
  const uint32_t dest_uid = res.uids && res.uids->size() == 1 ? res.uids->front() : 0;
  auto a = ack(op, dest_uid);
  return a ? Error{} : a.error();
}

// When done is true the operation is settled or the pass must end with err, and the caller
// returns. When it is false, dest holds a folder worth another try.
applier::Settled applier::reresolveDest(store::Op& op, store::FolderRow& dest) {
  if (auto l = SyncFolderList(ctx, deps, acct, client, caps); !l) return {true, handleDestErr(l.error(), op)};
  auto again = folder(dest.ID);
  if (!again) return {true, again.error()};
  // An unchanged name would meet the same refusal again, so that case goes on to the role folder,
  // as does a row that is gone.
  if (*again && (*again)->Name != dest.Name) {
    dest = std::move(**again);  // renamed: same folder id, new name
    return {};
  }
  const model::FolderRole role = roleOfAction(op.Payload.Action);
  if (role.empty()) {
    failOps({op}, mailErr(acct.ID, model::CodeNoFolder, "the destination folder " + dest.Name + " no longer exists"));
    return {true, {}};
  }
  auto r = EnsureRoleFolder(ctx, deps, acct, client, caps, role);
  if (!r) {
    if (isCode(r.error(), model::CodeNoFolder)) {
      failOps({op}, imapx::WithAccount(r.error(), acct.ID));
      return {true, {}};
    }
    return {true, handleDestErr(r.error(), op)};
  }
  dest = std::move(*r);
  // The operation must follow the new folder, or ack would touch and sync the old one.
  op.Payload.DestFolderID = dest.ID;
  return {};
}

// handleErr takes a "notFound" without TRYCREATE on a move as a source message already gone and
// acknowledges it. Here the destination is what is missing, so the move must fail and be undone
// instead.
Error applier::handleDestErr(const Error& err, const store::Op& op) {
  if (isDestMissing(err) && !imapx::IsDead(&client, err)) {
    failOps({op}, mailErr(acct.ID, model::CodeNoFolder, "the destination folder does not exist on the server"));
    return {};
  }
  return handleErr({op}, err);
}

Status applier::removeUIDs(const store::FolderRow& row, const std::vector<uint32_t>& uids) {
  std::vector<uint32_t> live;
  for (uint32_t u : uids) {
    if (u != 0) live.push_back(u);
  }
  // With nothing left after dropping the zeros this is a success, and no command is sent.
  if (live.empty()) return {};
  const imapx::NumSet set = imapx::UIDSetOf(live);
  // UIDPLUS lets the server expunge just the given UIDs. In the Trash the expunge is accepted
  // without it, as messages flagged there are meant to go.
  if (imapx::HasCap(caps, "UIDPLUS") || row.Role == model::RoleTrash) return imapx::Expunge(ctx, client, caps, set);
  // A plain EXPUNGE would also remove whatever else the user flagged
  // \Deleted in this mailbox with another client.
  logOf(deps).Debug("syncer: no UIDPLUS outside Trash, marking \\Deleted without EXPUNGE",
                    {A("account", acct.ID), A("uids", static_cast<int64_t>(live.size()))});
  return imapx::StoreFlags(ctx, client, set, true, {"\\Deleted"});
}

Error applier::applyExpunge(const store::Op& op) {
  Loaded src = loadSource({op});
  if (!src.row) return src.err;
  Selected sel = selectSource(*src.row);
  if (sel.reset) return sel.err;
  if (sel.err) return handleErr({op}, sel.err);
  if (auto st = removeUIDs(*src.row, {op.UID}); !st) return handleErr({op}, st.error());
  auto a = ack(op, 0);
  return a ? Error{} : a.error();
}

Error applier::applyExpungeAll(const store::Op& op) {
  Loaded src = loadSource({op});
  if (!src.row) return src.err;
  // The Trash is the folder with the role, or the one the account's
  // settings name as its Trash.
  const std::string_view configured = TrimSpace(acct.Roles.Trash);
  // This check comes before any command, because emptying another folder by mistake could not be
  // undone on the server. A blank setting matches no folder, so then the role alone decides.
  if (src.row->Role != model::RoleTrash && (configured.empty() || src.row->Name != configured)) {
    failOps({op}, mailErr(acct.ID, model::CodeInvalidInput, "only the Trash folder can be emptied", "folderId"));
    return {};
  }
  Selected sel = selectSource(*src.row);
  if (sel.reset) return sel.err;
  if (sel.err) return handleErr({op}, sel.err);
  // The call names no mailbox and empties the one selected, so it depends on selectSource having
  // succeeded just before.
  if (auto st = imapx::ExpungeAll(ctx, client, caps); !st) return handleErr({op}, st.error());
  auto a = ack(op, 0);
  return a ? Error{} : a.error();
}

}  // namespace orvesta::syncer
