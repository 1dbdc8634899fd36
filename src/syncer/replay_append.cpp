// Replay of uploads: the copy of a sent message into Sent, and drafts into
// Drafts (replacing the draft's previous version).
#include "base/text.h"
#include "imapx/changes.h"
#include "imapx/classify.h"
#include "imapx/errors.h"
#include "imapx/mailboxes.h"
#include "syncer/replay.h"
#include "syncer/select_cache.h"

namespace orvesta::syncer {

Error applier::applyAppend(store::Op op) {
  const model::FolderRole role = op.Kind == model::OpAppendDraft ? model::RoleDrafts : model::RoleSent;
  std::string mailbox(TrimSpace(op.Payload.Mailbox));

  // The role folder becomes the working mailbox; false when the operation
  // was settled (or the pass must end with `err`).
  Error err;
  auto resolveRole = [&]() -> bool {
    auto r = EnsureRoleFolder(ctx, deps, acct, client, caps, role);
    if (!r) {
      if (isCode(r.error(), model::CodeNoFolder)) {
        failOps({op}, imapx::WithAccount(r.error(), acct.ID));
      } else {
        err = handleErr({op}, r.error());
      }
      return false;
    }
    mailbox = r->Name;
    op.Payload.Mailbox = mailbox;
    return true;
  };
  auto refreshAndResolve = [&]() -> bool {
    if (auto l = SyncFolderList(ctx, deps, acct, client, caps); !l) {
      err = handleErr({op}, l.error());
      return false;
    }
    return resolveRole();
  };
  // Whether a refused SELECT means the mailbox is gone. Servers do not all
  // mark a missing mailbox with a response code, so a refusal classified
  // otherwise is confirmed with LIST before the upload is given up.
  auto mailboxGone = [&](const Error& e) -> bool {
    if (imapx::IsDead(&client, e)) return false;
    if (isCode(imapx::Classify(e), model::CodeNotFound)) return true;
    auto exists = imapx::MailboxExists(ctx, client, mailbox);
    return exists && !*exists;
  };

  if (mailbox.empty() && !resolveRole()) return err;
  const std::string first = mailbox;
  op.Payload.Mailbox = mailbox;

  auto v = selectValidity(ctx, conn, client, mailbox);
  if (!v && mailboxGone(v.error())) {
    if (!refreshAndResolve()) return err;
    v = selectValidity(ctx, conn, client, mailbox);
  }
  if (!v) return handleErr({op}, v.error());
  uint32_t validity = *v;

  uint32_t uid = 0;
  bool found = false;
  if (!TrimSpace(op.Payload.MessageID).empty()) {
    // An earlier pass may have uploaded it and been cut off before the
    // acknowledgement: never upload a second copy.
    auto hits = imapx::FindByMessageID(ctx, client, op.Payload.MessageID);
    if (!hits) return handleErr({op}, hits.error());
    if (!hits->empty()) {
      uid = hits->back();
      found = true;
    }
  }
  if (!found) {
    auto raw = deps.Store->OpBlob(ctx, op.BlobID);
    if (!raw) {
      if (isCode(raw.error(), model::CodeNotFound)) {
        failOps({op}, mailErr(acct.ID, model::CodeNotFound, "the message to save is no longer available"));
        return {};
      }
      return raw.error();
    }
    std::vector<std::string> flags{"\\Seen"};
    if (role == model::RoleDrafts) flags.emplace_back("\\Draft");
    auto up = imapx::Append(ctx, client, mailbox, *raw, flags, nowMs(deps) / 1000);
    if (!up && hasTryCreate(up.error()) && !imapx::IsDead(&client, up.error())) {
      if (!refreshAndResolve()) return err;
      auto again = selectValidity(ctx, conn, client, mailbox);
      if (again) {
        validity = *again;
        up = imapx::Append(ctx, client, mailbox, *raw, flags, nowMs(deps) / 1000);
      } else {
        up = Fail(again.error());
      }
    }
    if (!up) return handleErr({op}, up.error());
    uid = *up;
  }

  if (op.Kind == model::OpAppendDraft && op.Payload.ReplaceUID != 0 && op.Payload.ReplaceUID != uid) {
    auto st = replaceDraft(first, mailbox, validity, op);
    if (!st && imapx::IsDead(&client, st.error())) return handleErr({op}, st.error());
  }

  if (auto f = deps.Store->FolderByName(ctx, acct.ID, mailbox); f) {
    requestSync(f->ID);
    touch(f->ID);
  }
  auto a = ack(op, uid);
  return a ? Error{} : a.error();
}

Status applier::replaceDraft(std::string_view first, std::string_view used, uint32_t validity,
                             const store::Op& op) {
  const uint32_t uid = op.Payload.ReplaceUID;
  if (used != first) {
    logOf(deps).Debug("syncer: previous draft left in place, drafts mailbox changed", {A("uid", uid)});
    return {};
  }
  store::FolderRow row;
  row.Name = std::string(used);
  if (auto f = deps.Store->FolderByName(ctx, acct.ID, used); f) {
    row = std::move(*f);
  } else if (!isCode(f.error(), model::CodeNotFound)) {
    logOf(deps).Debug("syncer: previous draft not removed", {A("uid", uid), A("err", f.error())});
    return {};
  }
  if (row.UIDValidity != 0 && validity != 0 && row.UIDValidity != validity) {
    logOf(deps).Debug("syncer: previous draft left in place, drafts UIDVALIDITY changed", {A("uid", uid)});
    return {};
  }
  if (auto st = removeUIDs(row, {uid}); !st) {
    logOf(deps).Debug("syncer: previous draft not expunged", {A("uid", uid), A("err", st.error())});
    return st;
  }
  return {};
}

}  // namespace orvesta::syncer
