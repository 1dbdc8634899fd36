// The folder list and the role folders.
#include "base/scope.h"
#include "base/text.h"
#include "imapx/classify.h"
#include "imapx/errors.h"
#include "imapx/mailboxes.h"
#include "syncer/events.h"
#include "syncer/syncer.h"

namespace orvesta::syncer {

namespace {

// An empty result marks a role that has no name to create, such as inbox or all; EnsureRoleFolder
// then stops with noFolder instead of sending a CREATE.
std::string defaultName(const model::FolderRole& role) {
  if (role == model::RoleSent) return "Sent";
  if (role == model::RoleDrafts) return "Drafts";
  if (role == model::RoleTrash) return "Trash";
  if (role == model::RoleJunk) return "Junk";
  if (role == model::RoleArchive) return "Archive";
  return {};
}

Error noFolder(std::string_view account_id, const model::FolderRole& role, Error cause = {}) {
  auto e = std::make_shared<model::MailError>(
      model::CodeNoFolder, fmt::format("No {} folder — choose one in the account settings", role));
  e->AccountID = std::string(account_id);
  e->Cause = std::move(cause);
  return Error(e);
}

// The folder with exactly that name: the row, nothing when there is none,
// or the store's error.
Result<std::optional<store::FolderRow>> byName(const Context& ctx, const Deps& deps, std::string_view account_id,
                                               std::string_view name) {
  auto f = deps.Store->FolderByName(ctx, account_id, name);
  if (f) return std::optional<store::FolderRow>(std::move(*f));
  if (isCode(f.error(), model::CodeNotFound)) return std::optional<store::FolderRow>();
  return Fail(f.error());
}

// A CREATE refused with this response code means the mailbox is already on the server and only the
// cache lacks it, so EnsureRoleFolder goes on to the list refresh as if it had created it.
bool alreadyExists(const Error& err) {
  auto ie = err.Find<imapx::ImapError>();
  return ie && ie->Code() == "ALREADYEXISTS";
}

}  // namespace

// The result is read back from the store rather than built from the listing, so the folders carry
// their stored ids. The lock, when one is configured, is held from before the LIST until after
// that read.
Result<std::vector<model::Folder>> SyncFolderList(const Context& ctx, const Deps& deps, const SyncAccount& acct,
                                                  imapx::Client& client, const imapx::CapSet& caps) {
  if (Error e = ctxErr(ctx)) return Fail(e);
  ReleaseFunc release;
  if (deps.LockFolderList) {
    auto r = deps.LockFolderList(ctx);
    if (!r) return Fail(imapx::Classify(r.error()));
    release = std::move(*r);
  }
  // Runs on every return below, including those hidden in TRY. Without a lock hook, release stays
  // empty and nothing is called.
  auto unlock = Defer([&] {
    if (release) release();
  });
  emitProgress(deps, acct.ID, 0, model::PhaseFolders, 0, 0);
  auto list = imapx::ListMailboxes(ctx, client, caps, acct.Roles);
  if (!list) return Fail(imapx::Classify(list.error()));
  // Every IMAP account has an INBOX. A listing without it (a server fault,
  // a proxy, a race on a new account) would otherwise delete every cached
  // folder with its messages and queued operations.
  bool has_inbox = false;
  // INBOX is case-insensitive in IMAP, so a server that lists "Inbox" passes too.
  for (const auto& m : *list) has_inbox = has_inbox || EqualFold(m.Name, "INBOX");
  if (!has_inbox) {
    logOf(deps).Warn("syncer: folder list without INBOX ignored",
                     {A("account", acct.ID), A("count", list->size())});
    return Fail(model::NewError(model::CodeServerRejected,
                                "the IMAP server listed no INBOX; the folder list was left unchanged"));
  }
  std::vector<store::FolderInput> in;
  in.reserve(list->size());
  for (const auto& m : *list) {
    std::string attrs;
    // Joins with single spaces: \HasChildren and \Sent become "\HasChildren \Sent"; no attributes
    // give an empty string.
    for (const auto& a : m.Attrs) attrs += (attrs.empty() ? "" : " ") + a;
    in.push_back(store::FolderInput{m.Name, m.Delimiter, m.Role, m.Selectable, std::move(attrs)});
  }
  // The store takes this as the full list: cached folders absent from it are dropped, and a
  // renamed mailbox comes back under a new id.
  auto changed = TRY(deps.Store->UpsertFolders(ctx, acct.ID, in));
  if (changed) emitFoldersChanged(deps, acct.ID);
  auto folders = TRY(deps.Store->Folders(ctx, acct.ID));
  return folders;
}

// Tries the cache first (configured name, then role) and contacts the server only when both miss.
Result<store::FolderRow> EnsureRoleFolder(const Context& ctx, const Deps& deps, const SyncAccount& acct,
                                          imapx::Client& client, const imapx::CapSet& caps,
                                          const model::FolderRole& role) {
  if (Error e = ctxErr(ctx)) return Fail(e);
  // An INBOX missing here falls through to the role lookup and then to noFolder, since inbox has
  // no default name.
  if (role == model::RoleInbox) {
    auto f = TRY(byName(ctx, deps, acct.ID, "INBOX"));
    if (f) return std::move(*f);
  }
  const std::string configured(TrimSpace(acct.Roles.Of(role)));
  if (!configured.empty()) {
    // A configured name that is not cached is no error; the search goes on by role.
    auto f = TRY(byName(ctx, deps, acct.ID, configured));
    if (f) return std::move(*f);
  }
  auto lookupRole = [&]() -> Result<std::optional<store::FolderRow>> {
    auto f = deps.Store->FolderByRole(ctx, acct.ID, role);
    if (!f) return Fail(f.error());
    if (*f || role != model::RoleArchive) return f;
    return deps.Store->FolderByRole(ctx, acct.ID, model::RoleAll);
  };
  {
    auto f = TRY(lookupRole());
    if (f) return std::move(*f);
  }
  const std::string def = defaultName(role);
  if (def.empty()) return Fail(noFolder(acct.ID, role));

  auto created = imapx::CreateMailboxName(ctx, client, def);
  if (!created.status) {
    const Error& err = created.status.error();
    // A lost connection says nothing about the folder, so it is reported as itself and not as
    // noFolder.
    if (imapx::IsDead(&client, err)) return Fail(imapx::Classify(err));
    if (!alreadyExists(err)) {
      logOf(deps).Warn("syncer: cannot create role folder",
                       {A("account", acct.ID), A("role", role), A("name", created.name), A("err", err)});
      return Fail(noFolder(acct.ID, role, err));
    }
  }
  // The new mailbox has no row until a listing stores it.
  TRY(SyncFolderList(ctx, deps, acct, client, caps));
  {
    auto f = TRY(deps.Store->FolderByRole(ctx, acct.ID, role));
    if (f) return std::move(*f);
  }
  // The name as sent (under the personal namespace when the server has one),
  // then the plain default.
  for (const std::string& name : {created.name, def}) {
    if (name.empty()) continue;
    auto f = TRY(byName(ctx, deps, acct.ID, name));
    if (f) return std::move(*f);
  }
  return Fail(noFolder(acct.ID, role));
}

}  // namespace orvesta::syncer
