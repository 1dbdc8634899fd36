// Creating, deleting, ordering and renaming folders. Every change of the
// server's folder list runs on the account's fetch connection and is
// followed by a folder-list refresh, through which the cache follows; the
// user's order of sibling folders lives in the store only. Delete and
// rename check the cache first, then again under the account's folder-list
// lock on the fetch connection, so no refresh runs between the checks and
// the change.
#include <set>
#include <unordered_map>

#include "base/scope.h"
#include "base/text.h"
#include "engine/engine.h"
#include "engine/folder_admin_internal.h"
#include "engine/session.h"
#include "imapx/classify.h"
#include "imapx/errors.h"
#include "imapx/mailboxes.h"
#include "model/errors.h"
#include "syncer/events.h"

namespace orvesta::engine {

namespace {

// A fresh "invalidInput" error of the field.
Error invalid(const char* field, std::string message) { return model::Invalid(field, std::move(message)); }

// Quotes only the last part of the name, since that is what the user typed; the error is tied to
// the "name" field.
Error alreadyExists(std::string_view leaf) {
  return invalid("name", fmt::format("A folder named {} already exists", Quote(leaf)));
}

Error folderGone() { return model::NewError(model::CodeNotFound, kFolderGone); }

// Null when the error holds no ImapError, so callers test the pointer before they read a code from
// it.
std::shared_ptr<imapx::ImapError> serverReply(const Error& err) { return err.Find<imapx::ImapError>(); }

bool replyCode(const Error& err, std::string_view code) {
  auto ie = serverReply(err);
  return ie && ie->Code() == code;
}

bool isNotFound(const Error& err) { return isCode(err, model::CodeNotFound); }

// The refresh error as a new record: same code, retryable mark and account
// id, the stamped error as its cause.
Error notListed(Session& s, const Error& refreshErr, const std::function<std::string(const std::string&)>& text) {
  // The change has already gone through on the server, so a folder-list job is queued here; it is
  // the "next refresh" that the messages promise.
  s.enqueue(s.jobFolders());
  Error stamped = WithAccount(refreshErr, s.id());
  auto me = model::AsMailError(stamped);
  auto out = std::make_shared<model::MailError>(me->Code, text(me->Message));
  out->Retryable = me->Retryable;
  out->AccountID = me->AccountID;
  out->Cause = stamped;
  return Error(out);
}

// Covers U+0000 to U+001F, DEL and U+0080 to U+009F. U+0085 is refused, for example, while U+00A0
// passes.
bool isControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// A change of the server's folder list on the fetch connection. That
// connection serves only the user's requests, so it may have sat unused
// while the server dropped it, and the account still shows as online: it is
// checked with NOOP first and redialled when dead, so the change is never
// the command that finds out. A change is not sent twice.
Status changeOnServer(Session& s, const Context& ctx, const Session::FetchCallback& body) {
  s.fetchSlot().MarkStale();
  return s.doFetch(ctx, body);
}

}  // namespace

// ---- Names ----

std::string parentPrefix(const model::Folder& f) {
  // The prefix keeps its trailing delimiter, so prefix plus leaf gives back the full name:
  // "Work/2024/Q1" with "/" yields "Work/2024/". An empty result stands for a top-level folder,
  // either because the name holds no delimiter or because the folder has none. planRename and
  // checkSiblings rely on that.
  if (f.Delimiter.empty()) return {};
  size_t at = f.Name.rfind(f.Delimiter);
  if (at == std::string::npos) return {};
  return f.Name.substr(0, at + f.Delimiter.size());
}

// A name without a parent prefix is its own leaf, as substr(0) returns it whole.
std::string leafOf(const model::Folder& f) { return f.Name.substr(parentPrefix(f).size()); }

// Falls back step by step: the folder's own delimiter, then INBOX's, then the first one found in
// the list, and "/" last. The result is therefore non-empty, so a child name can be joined even
// when the parent has no delimiter recorded.
std::string folderDelimiter(const model::Folder* f, const std::vector<model::Folder>& folders) {
  if (f && !f->Delimiter.empty()) return f->Delimiter;
  for (const auto& x : folders) {
    if (EqualFold(x.Name, "INBOX") && !x.Delimiter.empty()) return x.Delimiter;
  }
  for (const auto& x : folders) {
    if (!x.Delimiter.empty()) return x.Delimiter;
  }
  return "/";
}

// Returns the trimmed name, which callers must use instead of their input. Trimming comes first,
// so surrounding spaces neither count towards the limit nor reach the server. The limit is in
// characters, not bytes, so accented letters cost no more than plain ones.
Result<std::string> validLeafName(std::string_view name, std::string_view delim, bool topLevel) {
  std::string_view n = TrimSpace(name);
  if (n.empty()) return Fail(invalid("name", "Enter a folder name"));
  if (RuneCount(n) > static_cast<size_t>(kMaxFolderName)) {
    return Fail(invalid("name", fmt::format("Folder names can be at most {} characters", kMaxFolderName)));
  }
  for (size_t pos = 0; pos < n.size();) {
    bool valid = true;
    // DecodeRune moves pos forward, which is what ends the loop. Bytes that do not decode are
    // refused with the same message as control characters.
    char32_t c = DecodeRune(n, pos, valid);
    if (!valid || isControl(c)) return Fail(invalid("name", "Folder names cannot contain control characters"));
  }
  // A delimiter inside the leaf would add a level: with "/", the name "a/b" would mean a folder b
  // below a.
  if (!delim.empty() && n.find(delim) != std::string_view::npos) {
    return Fail(invalid("name", fmt::format("Folder names cannot contain {}", Quote(delim))));
  }
  // Both characters are wildcards in the IMAP LIST command, so a name holding one could match
  // other mailboxes when used as a pattern.
  if (n.find_first_of("*%") != std::string_view::npos) {
    return Fail(invalid("name", "Folder names cannot contain \"*\" or \"%\""));
  }
  // IMAP reads INBOX in any letter case as the one inbox, but only as a top-level name. "Inbox" is
  // refused there, while "Work/Inbox" is allowed.
  if (topLevel && AsciiLower(n) == "inbox") {
    return Fail(invalid("name", "\"INBOX\" is reserved \xE2\x80\x94 choose another name"));
  }
  return std::string(n);
}

// Upper-cases a leading "inbox" only when it is a whole level. With "/", "inbox/Work" becomes
// "INBOX/Work", while "Inboxes" stays as it is because "es" does not start with the delimiter.
// Without a delimiter only the bare five letters are changed.
std::string normInbox(std::string_view name, std::string_view delim) {
  if (name.size() < 5 || AsciiLower(name.substr(0, 5)) != "inbox") return std::string(name);
  std::string_view rest = name.substr(5);
  if (!rest.empty() && (delim.empty() || !rest.starts_with(delim))) return std::string(name);
  return "INBOX" + std::string(rest);
}

// Letter case is ignored for the INBOX level alone: "inbox/A" equals "INBOX/A", but "Work" and
// "work" are two different mailboxes.
bool sameMailboxName(std::string_view a, std::string_view b, std::string_view delim) {
  return normInbox(a, delim) == normInbox(b, delim);
}

// A null parent means a top-level folder, which also turns on the check for the reserved INBOX
// name. Nothing is sent to the server here; the duplicate check sees just the folders passed in,
// so CreateFolder must still handle a server that says the name exists.
Result<NewFolderName> newFolderName(const model::Folder* parent, const std::vector<model::Folder>& folders,
                                    std::string_view name) {
  NewFolderName out;
  out.delim = folderDelimiter(parent, folders);
  auto leaf = TRY(validLeafName(name, out.delim, parent == nullptr));
  out.leaf = std::move(leaf);
  // With parent "Work", delimiter "/" and leaf "Q1" the full name is "Work/Q1".
  out.full = parent ? parent->Name + out.delim + out.leaf : out.leaf;
  for (const auto& f : folders) {
    if (sameMailboxName(f.Name, out.full, out.delim)) return Fail(alreadyExists(out.leaf));
  }
  return out;
}

// ---- Protection and errors ----

std::string roleLabel(std::string_view role) {
  if (role == model::RoleInbox) return "Inbox";
  if (role == model::RoleSent) return "Sent";
  if (role == model::RoleDrafts) return "Drafts";
  if (role == model::RoleTrash) return "Trash";
  if (role == model::RoleJunk) return "Junk";
  if (role == model::RoleArchive) return "Archive";
  if (role == model::RoleAll) return "All Mail";
  // A role without a label of its own is shown as its raw text.
  return std::string(role);
}

// Looks at the first level only, in any letter case, so "[Gmail]" and "[Gmail]/Starred" both match
// while "Work/[Gmail]" does not.
bool providerSystem(const model::Folder& f) {
  std::string_view top = f.Name;
  if (!f.Delimiter.empty()) {
    size_t at = top.find(f.Delimiter);
    if (at != std::string_view::npos) top = top.substr(0, at);
  }
  std::string lower = AsciiLower(top);
  return lower == "[gmail]" || lower == "[google mail]";
}

// An empty Error means the change is allowed. The verb is a past participle, "deleted" or
// "renamed", that is put straight into the messages. The checks run from the most specific reason
// to the broadest, so the user sees the closest one.
Error folderRefusal(std::string_view leaf, std::string_view verb, const std::vector<model::Folder>& folders,
                    const model::Folder& f) {
  // Either sign is enough, so INBOX is protected even when its cached row carries no role.
  if (f.Role == model::RoleInbox || AsciiLower(f.Name) == "inbox") {
    return invalid("folder", "INBOX cannot be " + std::string(verb));
  }
  if (!f.Role.empty()) {
    return invalid("folder", fmt::format("{} is the account's {} folder and cannot be {}", Quote(leaf),
                                         roleLabel(f.Role), verb));
  }
  if (providerSystem(f)) {
    return invalid("folder", fmt::format("{} is a Gmail system folder and cannot be {}", Quote(leaf), verb));
  }
  if (!f.Delimiter.empty()) {
    // The delimiter is part of the prefix, so for "Work" the folder "Work/Sent" counts as inside
    // but "Workshop" does not. A parent of a role folder is refused because a rename would carry
    // that folder along.
    const std::string below = f.Name + f.Delimiter;
    for (const auto& x : folders) {
      if (!x.Role.empty() && x.Name.starts_with(below)) {
        return invalid("folder", fmt::format("{} contains the {} folder and cannot be {}", Quote(leaf),
                                             roleLabel(x.Role), verb));
      }
    }
  }
  return {};
}

// Rewords only offline and network errors, as "text (original message)"; any other error goes back
// with just the account stamped on it. An empty error stays empty.
Error connectErr(const Error& err, const std::string& accountID, std::string_view text) {
  Error stamped = WithAccount(err, accountID);
  if (!stamped) return stamped;
  auto me = model::AsMailError(stamped);
  if (me->Code != model::CodeOffline && me->Code != model::CodeNetwork) return stamped;
  // Works on a copy, so whoever else holds the original record does not see its message change.
  auto out = std::make_shared<model::MailError>(*me);
  out->Message = std::string(text);
  if (!me->Message.empty()) out->Message += " (" + me->Message + ")";
  // An existing cause is kept; the stamped error fills in only when there is none.
  if (!out->Cause) out->Cause = stamped;
  return Error(out);
}

// Used once the folder exists on the server. A plain connection error would invite the user to
// create it again, and that attempt would fail with a duplicate name.
Error createdNotListedErr(Session& s, const Error& refreshErr, std::string_view leaf) {
  return notListed(s, refreshErr, [&](const std::string& why) {
    return fmt::format(
        "Created folder {}, but the folder list could not be refreshed ({}) \xE2\x80\x94 it will appear after the "
        "next refresh",
        Quote(leaf), why);
  });
}

// DeleteFolder needs this only when the cached row could not be dropped either; otherwise the user
// already sees the folder gone.
Error deletedNotListedErr(Session& s, const Error& refreshErr, std::string_view leaf) {
  return notListed(s, refreshErr, [&](const std::string& why) {
    return fmt::format(
        "Deleted folder {}, but the folder list could not be refreshed ({}) \xE2\x80\x94 it will be up to date "
        "after the next refresh",
        Quote(leaf), why);
  });
}

Error renamedNotListedErr(Session& s, const Error& refreshErr, std::string_view oldLeaf, std::string_view newLeaf) {
  return notListed(s, refreshErr, [&](const std::string& why) {
    return fmt::format(
        "Renamed folder {} to {}, but the folder list could not be refreshed ({}) \xE2\x80\x94 it will be up to "
        "date after the next refresh",
        Quote(oldLeaf), Quote(newLeaf), why);
  });
}

Result<std::vector<model::Folder>> Engine::syncFolderList(const Context& ctx, Session& s, imapx::Client& c,
                                                          const imapx::CapSet& caps) {
  // Callers run this on the connection they already hold, so the refresh sees the result of the
  // command just sent.
  auto r = syncer::SyncFolderList(ctx, s.deps(), s.syncAcct(), c, caps);
  model::SyncProgress p;
  p.AccountID = s.id();
  p.Phase = model::PhaseDone;
  // A cancelled context is reported as done, not as an error, so ending a request early raises no
  // failure in the progress display. The caller still gets the failed result itself.
  if (!r && !ctx.Done()) {
    p.Phase = model::PhaseError;
    p.Error = imapxMessage(r.error());
  }
  emit(model::EvSyncProgress, model::Payload(std::move(p)));
  return r;
}

// ---- Creating ----

Result<model::Folder> Engine::createdFolder(const Context& ctx, const std::string& accountID,
                                            const std::string& createdName, const std::string& fullName) {
  // Tries the name that the create call reported before the name asked for, since the two may
  // differ. A store failure other than "not found" ends the search at once.
  for (const std::string* name : {&createdName, &fullName}) {
    if (name->empty()) continue;
    auto f = opts_.Store->FolderByName(ctx, accountID, *name);
    if (f) return static_cast<model::Folder>(*f);
    if (!isNotFound(f.error())) return Fail(WithAccount(f.error(), accountID));
  }
  auto folders = opts_.Store->Folders(ctx, accountID);
  if (!folders) return Fail(WithAccount(folders.error(), accountID));
  // Last resort for a server that lists the folder in another letter case than the one sent.
  for (const auto& f : *folders) {
    if ((!createdName.empty() && EqualFold(f.Name, createdName)) || EqualFold(f.Name, fullName)) return f;
  }
  return Fail(accountError(
      accountID, model::CodeNotFound,
      fmt::format("The server created the folder {} but does not list it \xE2\x80\x94 refresh the folder list later",
                  Quote(createdName))));
}

// A parentID of 0 asks for a top-level folder. The name is checked against the cache before a
// session is required, so a bad or taken name is refused even when the account has no connection.
Result<model::Folder> Engine::CreateFolder(const Context& ctx, const std::string& accountID, int64_t parentID,
                                           const std::string& name) {
  if (!accountConfig(accountID)) return Fail(unknownAccount(accountID));
  std::optional<store::FolderRow> parent;
  if (parentID != 0) {
    auto p = TRY(folderOf(ctx, accountID, parentID));
    parent = std::move(p);
  }
  auto folders = opts_.Store->Folders(ctx, accountID);
  if (!folders) return Fail(WithAccount(folders.error(), accountID));
  auto nn = newFolderName(parent ? &*parent : nullptr, *folders, name);
  if (!nn) return Fail(WithAccount(nn.error(), accountID));
  auto sess = requireSession(accountID);
  if (!sess) return Fail(connectErr(sess.error(), accountID, kConnectCreate));
  Session& s = **sess;

  // Both variables are set inside the callback and read after it. They tell a failure before the
  // folder existed from one that came later.
  bool created = false;
  std::string createdName;
  auto st = changeOnServer(s, ctx, [&](const Context& c, imapx::Client& client, const imapx::CapSet& caps) -> Status {
    auto cr = imapx::CreateMailboxName(c, client, nn->full);
    // Copied before the status is checked, because the lookup after a refusal needs the name too.
    createdName = cr.name;
    if (!cr.status) {
      const Error& err = cr.status.error();
      // A dead connection cannot answer a list request, so the error goes back without trying one.
      if (imapx::IsDead(&client, err)) return Fail(err);
      if (replyCode(err, "ALREADYEXISTS")) return Fail(alreadyExists(nn->leaf));
      // Some servers refuse an existing name without saying so: the list
      // tells.
      if (!syncFolderList(c, s, client, caps)) return Fail(err);
      // A hit means the folder was there before this call, as the create itself was refused.
      // Without a hit the server's own error stands.
      if (opts_.Store->FolderByName(c, accountID, createdName)) return Fail(alreadyExists(nn->leaf));
      return Fail(err);
    }
    // From here on a failure means "created but not listed", whatever its cause.
    created = true;
    // A failed subscription is only logged: the folder exists, and reporting an error would
    // suggest that it does not.
    if (auto sub = imapx::Subscribe(c, client, createdName); !sub) {
      log_->Debug("engine: cannot subscribe new folder",
                  {A("account", accountID), A("folder", createdName), A("err", sub.error())});
    }
    TRY(syncFolderList(c, s, client, caps));
    return {};
  });
  if (!st) {
    if (created) return Fail(createdNotListedErr(s, st.error(), nn->leaf));
    return Fail(connectErr(st.error(), accountID, kConnectCreate));
  }
  return createdFolder(ctx, accountID, createdName, nn->full);
}

// ---- Deleting ----

Error deleteCheck(const Context& ctx, store::Store& st, const std::vector<model::Folder>& folders,
                  const model::Folder& f) {
  // An empty Error means the folder may be deleted. The refusal by role comes before the subfolder
  // check, so a parent of a role folder gets the more exact message.
  const std::string leaf = leafOf(f);
  if (Error e = folderRefusal(leaf, "deleted", folders, f)) return e;
  if (!f.Delimiter.empty()) {
    const std::string below = f.Name + f.Delimiter;
    for (const auto& x : folders) {
      if (x.Name.starts_with(below)) {
        return invalid("folder",
                       fmt::format("{} has subfolders. Delete or move its subfolders first", Quote(leaf)));
      }
    }
  }
  // A failed count is passed on as an error and not taken for zero, so an unreadable store blocks
  // the delete.
  auto ops = st.FolderOps(ctx, f.ID);
  if (!ops) return ops.error();
  if (*ops > 0) return invalid("folder", kChangesPending);
  return {};
}

bool missingMailbox(const Context& ctx, imapx::Client& c, std::string_view name, const Error& err) {
  // True only when the server has made clear that the mailbox is gone. NONEXISTENT settles it. A
  // plain NO without a code leads to one more query, while a reply of another kind or with another
  // code gives false.
  if (imapx::IsDead(&c, err)) return false;
  auto ie = serverReply(err);
  if (!ie) return false;
  if (ie->Code() == "NONEXISTENT") return true;
  if (!ie->IsNo() || !ie->Code().empty()) return false;
  auto exists = imapx::MailboxExists(ctx, c, name);
  // A query that fails itself counts as "not missing", so the caller keeps the first error.
  return exists && !*exists;
}

Status leaveMailbox(const Context& ctx, imapx::Conn& slot, imapx::Client& c, const imapx::CapSet& caps,
                    std::string_view name) {
  // Servers differ in how they treat deleting a mailbox that is selected, so the connection leaves
  // it first. The slot's record and the client's state are both asked, and a match in either is
  // enough.
  auto sel = c.Selected();
  if (slot.Selected() != name && !(sel && sel->name == name)) return {};
  Status st;
  // UNSELECT closes the mailbox without expunging it, unlike CLOSE. Servers without it are moved
  // to INBOX instead.
  if (caps.Has("UNSELECT")) {
    st = c.Unselect(ctx);
    // The predicate accepts any name, so the slot's record is cleared whether or not the command
    // succeeded.
    slot.ForgetSelected([](std::string_view) { return true; });
  } else {
    auto r = slot.Select(ctx, c, "INBOX", true, false);
    if (!r) st = Fail(r.error());
  }
  // Only a dead connection stops the delete. Another failure to leave the mailbox is let through,
  // and the commands that follow decide.
  if (!st && imapx::IsDead(&c, st.error())) return st;
  return {};
}

// True means that the mailbox is already gone, false that it is there and may be deleted. Messages
// or subfolders come back as errors.
Result<bool> checkEmptyOnServer(const Context& ctx, Session& s, imapx::Client& c, const imapx::CapSet& caps,
                                const model::Folder& f) {
  TRY(leaveMailbox(ctx, s.fetchSlot(), c, caps, f.Name));
  const std::string leaf = leafOf(f);
  // A folder that cannot be selected holds no messages to count, so it goes straight to the
  // subfolder check.
  if (f.Selectable) {
    auto n = imapx::MessageCount(ctx, c, f.Name);
    if (!n) {
      if (missingMailbox(ctx, c, f.Name, n.error())) return true;
      return Fail(n.error());
    }
    if (*n > 0) return Fail(invalid("folder", fmt::format("{} is not empty", Quote(leaf))));
  }
  // Asks the server although deleteCheck has looked at the cache, since another mail program may
  // have added a subfolder after the last refresh.
  auto below = TRY(imapx::ListInferiors(ctx, c, f.Name, f.Delimiter));
  if (!below.empty()) {
    return Fail(invalid("folder", fmt::format("{} has subfolders. Delete or move its subfolders first", Quote(leaf))));
  }
  return false;
}

Status deleteOnServer(const Context& ctx, Engine& e, Session& s, imapx::Client& c, const imapx::CapSet& caps,
                      int64_t folderID, DeleteOutcome& out) {
  store::Store& st = *e.opts().Store;
  auto lock = TRY(s.lockFolderList(ctx));
  auto unlock = Defer([&] { (lock)(); });  // releasing twice is harmless

  auto row = st.Folder(ctx, folderID);
  if (!row) {
    if (isNotFound(row.error())) return {};  // a refresh dropped it meanwhile
    return Fail(row.error());
  }
  // A row under another account is treated like a missing one: success, with out.deleted left
  // false, so DeleteFolder sends no change event.
  if (row->AccountID != s.id()) return {};
  const model::Folder& f = *row;
  auto folders = TRY(st.Folders(ctx, s.id()));
  if (Error err = deleteCheck(ctx, st, folders, f)) return Fail(err);
  auto missing = TRY(checkEmptyOnServer(ctx, s, c, caps, f));
  // When the mailbox is already gone, DELETE is skipped but the subscription and the cached row
  // are still cleaned up. A DELETE that fails because the mailbox vanished in between counts as
  // done too.
  if (!missing) {
    if (auto d = imapx::DeleteMailbox(ctx, c, f.Name); !d && !missingMailbox(ctx, c, f.Name, d.error())) {
      return Fail(d.error());
    }
  }
  // IMAP keeps subscriptions apart from mailboxes, so the name could stay subscribed after the
  // delete. A failure here is only logged.
  if (auto u = imapx::Unsubscribe(ctx, c, f.Name); !u) {
    e.log()->Debug("engine: cannot unsubscribe deleted folder",
                   {A("account", s.id()), A("folder", f.Name), A("err", u.error())});
  }
  // Set before the cache is touched, so that a later failure is no longer reported as a delete
  // that did not happen.
  out.deleted = true;
  // The server no longer has it: the cache follows whatever the caller does.
  if (auto d = st.DeleteFolder(WithoutCancel(ctx), s.id(), folderID); !d && !isNotFound(d.error())) {
    // Kept and not returned, so the selections are still cleared and the refresh still gets its
    // chance to correct the cache.
    out.dropErr = d.error();
  }
  // Both connections drop their record of the selected mailbox; otherwise they could go on as if
  // the deleted one were still open.
  auto same = [&](std::string_view n) { return n == f.Name; };
  s.fetchSlot().ForgetSelected(same);
  s.syncSlot().ForgetSelected(same);
  if (s.viewed() == folderID) s.setViewed(0);
  (lock)();

  if (out.dropErr) {
    e.log()->Warn("engine: cannot drop deleted folder from the cache",
                  {A("account", s.id()), A("folder", folderID), A("err", out.dropErr)});
  }
  // A failure here reaches DeleteFolder with out.deleted set, and out.dropErr then decides whether
  // the user hears of it.
  TRY(e.syncFolderList(ctx, s, c, caps));
  return {};
}

Status Engine::DeleteFolder(const Context& ctx, const std::string& accountID, int64_t folderID) {
  if (!accountConfig(accountID)) return Fail(unknownAccount(accountID));
  auto row = TRY(folderOf(ctx, accountID, folderID));
  auto folders = opts_.Store->Folders(ctx, accountID);
  if (!folders) return Fail(WithAccount(folders.error(), accountID));
  if (Error err = deleteCheck(ctx, *opts_.Store, *folders, row)) return Fail(WithAccount(err, accountID));
  auto sess = requireSession(accountID);
  if (!sess) return Fail(connectErr(sess.error(), accountID, kConnectDelete));
  Session& s = **sess;

  // Filled in by deleteOnServer while it runs, so it shows how far the delete got even when the
  // status is a failure.
  DeleteOutcome out;
  auto st = changeOnServer(s, ctx, [&](const Context& c, imapx::Client& client, const imapx::CapSet& caps) {
    return deleteOnServer(c, *this, s, client, caps, folderID, out);
  });
  if (out.deleted) emit(model::EvFoldersChanged, model::FoldersChanged{accountID});
  if (st) return {};
  // The cached row is gone as well, so the user sees the right result. The missed refresh is
  // queued again and the call succeeds.
  if (out.deleted && !out.dropErr) {
    s.enqueue(s.jobFolders());
    log_->Debug("engine: folder list not refreshed after a delete", {A("account", accountID), A("err", st.error())});
    return {};
  }
  if (out.deleted) return Fail(deletedNotListedErr(s, st.error(), leafOf(row)));
  return Fail(connectErr(st.error(), accountID, kConnectDelete));
}

// ---- Ordering ----

Error checkSiblings(const std::vector<int64_t>& ids, const std::vector<model::Folder>& folders) {
  // Refuses an empty list, a repeated id, an unknown id and mixed parents. A list that names only
  // some of the siblings passes, as nothing compares it with the full set.
  if (ids.empty()) return invalid("folderIds", "No folders to reorder");
  std::unordered_map<int64_t, const model::Folder*> byID;
  for (const auto& f : folders) byID.emplace(f.ID, &f);
  std::set<int64_t> seen;
  std::string prefix;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!seen.insert(ids[i]).second) return invalid("folderIds", "A folder appears more than once in the new order");
    auto it = byID.find(ids[i]);
    if (it == byID.end()) {
      auto e = std::make_shared<model::MailError>(model::CodeNotFound, "the folder does not belong to this account");
      return Error(e);
    }
    // The first folder sets the parent and the others must match it: "Work/A" and "Work/B" share
    // "Work/", while a top-level "Home" has an empty prefix and is refused beside them.
    std::string p = parentPrefix(*it->second);
    if (i == 0) {
      prefix = std::move(p);
    } else if (p != prefix) {
      return invalid("folderIds", "Only folders with the same parent can be reordered together");
    }
  }
  return {};
}

// Needs no session, so it also works while the account is offline. The event is sent only after
// the store has taken the new positions.
Status Engine::ReorderFolders(const Context& ctx, const std::string& accountID, const std::vector<int64_t>& folderIDs) {
  if (!accountConfig(accountID)) return Fail(unknownAccount(accountID));
  auto folders = opts_.Store->Folders(ctx, accountID);
  if (!folders) return Fail(WithAccount(folders.error(), accountID));
  if (Error err = checkSiblings(folderIDs, *folders)) return Fail(WithAccount(err, accountID));
  if (auto st = opts_.Store->SetFolderPositions(ctx, accountID, folderIDs); !st) {
    return Fail(WithAccount(st.error(), accountID));
  }
  emit(model::EvFoldersChanged, model::FoldersChanged{accountID});
  return {};
}

// Also works offline; a failed store write returns before the event, so listeners do not reload
// for nothing.
Status Engine::ResetFolderOrder(const Context& ctx, const std::string& accountID) {
  if (!accountConfig(accountID)) return Fail(unknownAccount(accountID));
  if (auto st = opts_.Store->ResetFolderPositions(ctx, accountID); !st) return Fail(WithAccount(st.error(), accountID));
  emit(model::EvFoldersChanged, model::FoldersChanged{accountID});
  return {};
}

// ---- Renaming ----

Error planRename(std::string_view newName, const std::vector<model::Folder>& folders, const model::Folder& f,
                 renamePlan& plan) {
  // Cleared first because the same plan is filled twice, once before the connection is used and
  // again under the lock. Without this the subfolders from the first pass would be listed twice.
  plan = renamePlan{};
  plan.oldFull = f.Name;
  plan.delim = f.Delimiter;
  plan.oldLeaf = leafOf(f);
  if (Error e = folderRefusal(plan.oldLeaf, "renamed", folders, f)) return e;
  if (!plan.delim.empty()) {
    const std::string below = plan.oldFull + plan.delim;
    for (const auto& x : folders) {
      // Kept so that their subscriptions can be moved along with the folder's own.
      if (x.ID != f.ID && x.Name.starts_with(below)) plan.inferiors.push_back(x.Name);
    }
  }
  // This one may be a fallback and serves the name checks. plan.delim stays the folder's own and
  // can be empty, which later code reads as "no subfolders".
  const std::string delim = folderDelimiter(&f, folders);
  const std::string prefix = parentPrefix(f);
  auto leaf = validLeafName(newName, delim, prefix.empty());
  if (!leaf) return leaf.error();
  plan.newLeaf = std::move(*leaf);
  // An exact comparison, so changing only the letter case, "work" to "Work", goes on as a real
  // rename.
  if (plan.newLeaf == plan.oldLeaf) {
    return invalid("name", fmt::format("The folder is already named {}", Quote(plan.newLeaf)));
  }
  plan.newFull = prefix + plan.newLeaf;
  // Also catches a name that exists only as a parent. For the new name "Work/New" the prefix is
  // "Work/New/", so a listed "Work/New/Old" refuses the rename; otherwise that folder would end up
  // below the renamed one.
  const std::string under = normInbox(plan.newFull, delim) + delim;
  for (const auto& x : folders) {
    if (x.ID == f.ID) continue;
    if (sameMailboxName(x.Name, plan.newFull, delim) || normInbox(x.Name, delim).starts_with(under)) {
      return alreadyExists(plan.newLeaf);
    }
  }
  return {};
}

Status renameOnServer(const Context& ctx, Engine& e, Session& s, imapx::Client& c, const std::string& accountID,
                      int64_t folderID, std::string_view newName, RenameOutcome& out) {
  store::Store& st = *e.opts().Store;
  auto lock = TRY(s.lockFolderList(ctx));
  auto unlock = Defer([&] { (lock)(); });

  auto row = st.Folder(ctx, folderID);
  // "Not found" is given the user's wording here; other store errors pass unchanged.
  if (!row) return Fail(isNotFound(row.error()) ? folderGone() : row.error());
  if (row->AccountID != accountID) return Fail(folderGone());
  auto folders = TRY(st.Folders(ctx, accountID));
  // Plans again from the row just read, so the RENAME uses the current names and not those seen
  // before the lock was taken.
  if (Error err = planRename(newName, folders, *row, out.plan)) return Fail(err);
  const renamePlan& p = out.plan;
  TRY(imapx::RenameMailbox(ctx, c, p.oldFull, p.newFull));

  // Splits the outcomes: with this false, RenameFolder looks for the reason of the refusal, and
  // with it true, later trouble concerns only the cache or the list.
  out.renamed = true;
  // The server renamed it: the cache follows whatever the caller does.
  if (auto r = st.RenameFolder(WithoutCancel(ctx), accountID, folderID, p.oldFull, p.newFull, p.delim); !r) {
    out.storeErr = r.error();
  }
  const std::string below = p.oldFull + p.delim;
  // IMAP renames the subfolders along with their parent, so their selections are stale too. For
  // "Work" this matches "Work" and "Work/2024" but not "Workshop".
  auto inside = [&](std::string_view n) { return n == p.oldFull || (!p.delim.empty() && n.starts_with(below)); };
  s.fetchSlot().ForgetSelected(inside);
  s.syncSlot().ForgetSelected(inside);
  return {};
}

Error renameRefused(const Context& ctx, Engine& e, Session& s, imapx::Client& c, const imapx::CapSet& caps,
                    const Error& err, const renamePlan& plan, int64_t folderID) {
  auto ie = serverReply(err);
  // An error that is already a MailError, such as a failed check under the lock, has its wording
  // and passes through, as does one without a server reply.
  if (model::AsMailError(err) || !ie) return err;
  if (ie->Code() == "NONEXISTENT") {
    // The server does not know a folder that the cache still shows, so a refresh is queued to
    // bring the two together.
    s.enqueue(s.jobFolders());
    return folderGone();
  }
  if (ie->Code() == "ALREADYEXISTS") return alreadyExists(plan.newLeaf);
  // Only a NO can mean that the name is taken or the folder gone; for another kind of reply the
  // list would explain nothing.
  if (!ie->IsNo()) return err;
  // A refusal that does not say why: the refreshed list tells.
  if (!e.syncFolderList(ctx, s, c, caps)) return err;
  store::Store& st = *e.opts().Store;
  if (st.FolderByName(ctx, s.id(), plan.newFull)) return alreadyExists(plan.newLeaf);
  auto row = st.Folder(ctx, folderID);
  // A missing row after the refresh means the folder itself has vanished. If it is still there,
  // the server's own reply is the best answer left.
  if ((!row && isNotFound(row.error())) || (row && row->AccountID != s.id())) return folderGone();
  return err;
}

Result<model::Folder> renamedFolder(const Context& ctx, Engine& e, const std::string& accountID, int64_t folderID,
                                    const std::string& newFull) {
  store::Store& st = *e.opts().Store;
  // The id is tried first. A refresh may have replaced the row under another id, and then the new
  // name has to find it.
  auto row = st.Folder(ctx, folderID);
  if (row && row->AccountID == accountID) return static_cast<model::Folder>(*row);
  if (!row && !isNotFound(row.error())) return Fail(WithAccount(row.error(), accountID));
  auto folders = st.Folders(ctx, accountID);
  if (!folders) return Fail(WithAccount(folders.error(), accountID));
  // Exact names get a full pass before letter case is ignored, so with both "work" and "Work"
  // listed the one asked for wins.
  for (const auto& f : *folders) {
    if (f.Name == newFull) return f;
  }
  for (const auto& f : *folders) {
    if (EqualFold(f.Name, newFull)) return f;
  }
  return Fail(accountError(
      accountID, model::CodeNotFound,
      fmt::format("The server renamed the folder to {} but does not list it \xE2\x80\x94 refresh the folder list later",
                  Quote(newFull))));
}

Result<model::Folder> Engine::RenameFolder(const Context& ctx, const std::string& accountID, int64_t folderID,
                                           const std::string& newName) {
  if (!accountConfig(accountID)) return Fail(unknownAccount(accountID));
  auto row = TRY(folderOf(ctx, accountID, folderID));
  auto folders = opts_.Store->Folders(ctx, accountID);
  if (!folders) return Fail(WithAccount(folders.error(), accountID));
  // Lives outside the callback, as the code after it needs to know how far the rename got and
  // which names the plan held.
  RenameOutcome out;
  if (Error err = planRename(newName, *folders, row, out.plan)) return Fail(WithAccount(err, accountID));
  auto sess = requireSession(accountID);
  if (!sess) return Fail(connectErr(sess.error(), accountID, kConnectRename));
  Session& s = **sess;

  auto st = changeOnServer(s, ctx, [&](const Context& c, imapx::Client& client, const imapx::CapSet& caps) -> Status {
    auto r = renameOnServer(c, *this, s, client, accountID, folderID, newName, out);
    if (!out.renamed) {
      // After a lost connection nothing more can be asked, so the error is returned as it is,
      // without looking for a reason.
      if (r || imapx::IsDead(&client, r.error())) return r;
      return Fail(renameRefused(c, *this, s, client, caps, r.error(), out.plan, folderID));
    }
    // Only logged, since the refresh below reads the new names from the server anyway.
    if (out.storeErr) {
      log_->Warn("engine: cannot rename cached folder",
                 {A("account", accountID), A("folder", folderID), A("err", out.storeErr)});
    }
    const renamePlan& p = out.plan;
    // Subscriptions are kept by name and need not follow a RENAME, so the folder's and its
    // subfolders' are moved one by one. The rename stands even if this fails.
    if (auto m = imapx::MoveSubscriptions(c, client, caps, p.oldFull, p.newFull, p.delim, p.inferiors); !m) {
      log_->Debug("engine: cannot move folder subscriptions",
                  {A("account", accountID), A("folder", p.newFull), A("err", m.error())});
    }
    TRY(syncFolderList(c, s, client, caps));
    return {};
  });
  // Sent even when the refresh failed, because the rename itself has happened and the cached name
  // may have changed.
  if (out.renamed) emit(model::EvFoldersChanged, model::FoldersChanged{accountID});
  if (st) return renamedFolder(ctx, *this, accountID, folderID, out.plan.newFull);
  if (out.renamed) return Fail(renamedNotListedErr(s, st.error(), out.plan.oldLeaf, out.plan.newLeaf));
  return Fail(connectErr(st.error(), accountID, kConnectRename));
}

}  // namespace orvesta::engine
