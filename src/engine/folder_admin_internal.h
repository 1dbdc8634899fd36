// The rules and server steps behind creating, deleting, ordering and
// renaming folders (folder_admin.cpp): folder names and their checks, the
// refusal of protected folders, the wording of errors, and the pieces of
// the delete and rename that run on the fetch connection. Declared here so
// that the tests reach them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "imapx/client.h"
#include "imapx/conn.h"
#include "model/records.h"
#include "store/store.h"

namespace orvesta::engine {

class Engine;
class Session;

inline constexpr char kConnectCreate[] = "Connect to the server to create folders";
inline constexpr char kConnectDelete[] = "Connect to the server to delete folders";
inline constexpr char kConnectRename[] = "Connect to the server to rename folders";
inline constexpr char kFolderGone[] = "This folder no longer exists on the server";
inline constexpr char kChangesPending[] =
    "Changes to this folder are still being sent \xE2\x80\x94 try again when they are done";
inline constexpr int kMaxFolderName = 100;  // code points

// ---- Names ----

// The name up to and including the last delimiter, or "" at top level.
std::string parentPrefix(const model::Folder& f);
// The name without its parent prefix.
std::string leafOf(const model::Folder& f);
// The delimiter for names below or beside `f` (may be null): its own, else
// that of the first INBOX that has one, else the first one any folder has,
// else "/".
std::string folderDelimiter(const model::Folder* f, const std::vector<model::Folder>& folders);
// The trimmed name, or "invalidInput" (field "name") naming the first rule
// that it breaks.
Result<std::string> validLeafName(std::string_view name, std::string_view delim, bool topLevel);
// The name with a leading INBOX (alone or before the delimiter) in upper case.
std::string normInbox(std::string_view name, std::string_view delim);
// Equal apart from the letter case of a leading INBOX.
bool sameMailboxName(std::string_view a, std::string_view b, std::string_view delim);

struct NewFolderName {
  std::string delim, leaf, full;
};
// The full name of a new folder below `parent` (null: top level), checked
// against the account's folders; errors carry no account id.
Result<NewFolderName> newFolderName(const model::Folder* parent, const std::vector<model::Folder>& folders,
                                    std::string_view name);

// ---- Protection and errors ----

// "Inbox", "Sent", ... for a folder role; others unchanged.
std::string roleLabel(std::string_view role);
// Whether the folder lies in a provider's system tree ("[Gmail]/...").
bool providerSystem(const model::Folder& f);
// Why the folder may not be deleted or renamed (`verb`), or no error.
Error folderRefusal(std::string_view leaf, std::string_view verb, const std::vector<model::Folder>& folders,
                    const model::Folder& f);
// The stamped error; for "offline" and "network" with `text` in front of
// its message ("Connect ... (the account is not connected)").
Error connectErr(const Error& err, const std::string& accountID, std::string_view text);
// A change the server made whose folder-list refresh failed: queues the
// folder-list job and returns the refresh error reworded.
Error createdNotListedErr(Session& s, const Error& refreshErr, std::string_view leaf);
Error deletedNotListedErr(Session& s, const Error& refreshErr, std::string_view leaf);
Error renamedNotListedErr(Session& s, const Error& refreshErr, std::string_view oldLeaf, std::string_view newLeaf);

// ---- Deleting ----

// Why the folder cannot be deleted as the cache knows it, or no error.
Error deleteCheck(const Context& ctx, store::Store& st, const std::vector<model::Folder>& folders,
                  const model::Folder& f);
// Whether a server refusal means that the mailbox is gone.
bool missingMailbox(const Context& ctx, imapx::Client& c, std::string_view name, const Error& err);
// Leaves the mailbox when the connection has it selected (UNSELECT, else
// EXAMINE INBOX); only an error after which the connection is gone counts.
Status leaveMailbox(const Context& ctx, imapx::Conn& slot, imapx::Client& c, const imapx::CapSet& caps,
                    std::string_view name);
// That the mailbox is empty and has no subfolders on the server; true when
// the server no longer has it.
Result<bool> checkEmptyOnServer(const Context& ctx, Session& s, imapx::Client& c, const imapx::CapSet& caps,
                                const model::Folder& f);
struct DeleteOutcome {
  bool deleted = false;  // the server no longer has the mailbox
  Error dropErr;         // the cache still holds the folder
};
// The delete under the folder-list lock, then the folder-list refresh.
Status deleteOnServer(const Context& ctx, Engine& e, Session& s, imapx::Client& c, const imapx::CapSet& caps,
                      int64_t folderID, DeleteOutcome& out);

// ---- Ordering ----

// Whether the ids form a new order of sibling folders of the account.
Error checkSiblings(const std::vector<int64_t>& ids, const std::vector<model::Folder>& folders);

// ---- Renaming ----

struct renamePlan {
  std::string oldFull, newFull, oldLeaf, newLeaf, delim;
  std::vector<std::string> inferiors;  // cached folders below, by name
};
// Fills the plan; an error (without account id) when the rename is refused.
Error planRename(std::string_view newName, const std::vector<model::Folder>& folders, const model::Folder& f,
                 renamePlan& plan);
struct RenameOutcome {
  bool renamed = false;
  Error storeErr;  // the cache rename failed
  renamePlan plan;
};
// The checks again and RENAME under the folder-list lock, then the cache.
Status renameOnServer(const Context& ctx, Engine& e, Session& s, imapx::Client& c, const std::string& accountID,
                      int64_t folderID, std::string_view newName, RenameOutcome& out);
// The user's error for a RENAME the server refused.
Error renameRefused(const Context& ctx, Engine& e, Session& s, imapx::Client& c, const imapx::CapSet& caps,
                    const Error& err, const renamePlan& plan, int64_t folderID);
// The renamed folder as the cache now holds it.
Result<model::Folder> renamedFolder(const Context& ctx, Engine& e, const std::string& accountID, int64_t folderID,
                                    const std::string& newFull);

}  // namespace orvesta::engine
