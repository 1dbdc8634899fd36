// Mailbox operations on a live client inside a slot's Do: listing every
// mailbox with its folder role, creating (under the personal namespace, or
// below INBOX where the server keeps everything there or refuses the top
// level), renaming, deleting and (un)subscribing mailboxes, moving
// subscriptions after a rename, and questions about single mailboxes. Server and connection errors are
// returned unchanged for the caller to classify; every command is read to
// its completion before returning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "imapx/client.h"
#include "model/enums.h"
#include "model/records.h"

namespace orvesta::imapx {

struct MailboxInfo {
  std::string Name;                // decoded; the inbox is "INBOX"
  std::string Delimiter;           // one character, empty when none
  std::vector<std::string> Attrs;  // as sent, in the server's order
  model::FolderRole Role;          // empty when none
  bool Selectable = true;          // false with \Noselect or \NonExistent
};

// Lists every mailbox (LIST "" "*", with RETURN (SPECIAL-USE) when the
// server offers SPECIAL-USE and LIST-EXTENDED, falling back to the plain
// form once after a BAD), sorted by name in byte order, and assigns the
// folder roles: configured names and the inbox, then special-use
// attributes, then well-known names, then well-known names directly below
// INBOX or a personal namespace prefix. No role goes to two mailboxes.
Result<std::vector<MailboxInfo>> ListMailboxes(const Context& ctx, Client& c, const CapSet& caps,
                                               const model::FolderRoles& roles);

// The role of the first recognised special-use attribute, or empty.
model::FolderRole attrRole(const std::vector<std::string>& attrs);
// The role of a mailbox directly below INBOX or a personal prefix, or empty.
model::FolderRole childNameRole(std::string_view name, std::string_view delim,
                                const std::vector<std::string>& prefixes);
// The non-empty prefixes of the personal namespaces, in the server's
// order; empty without NAMESPACE or when it fails.
std::vector<std::string> personalPrefixes(const Context& ctx, Client& c, const CapSet& caps);
// The role of a well-known mailbox name (lower case), or empty.
model::FolderRole knownRoleName(std::string_view lower_name);

// The prefix and delimiter of a server without NAMESPACE that keeps every
// mailbox below INBOX (Courier with its namespace turned off refuses
// top-level names): "INBOX" and the delimiter when the server's LIST shows
// at least one mailbox besides INBOX and every one of them below INBOX with
// the same delimiter; none otherwise, also when the LIST fails.
std::optional<NamespaceDesc> listedInboxPrefix(const Context& ctx, Client& c);

// The name CREATE is given: `name` under the first personal namespace's
// prefix (without NAMESPACE, under listedInboxPrefix's) unless it is the
// inbox, already under the prefix, holds the namespace's delimiter, or the
// server has no such namespace.
std::string namespacedName(const Context& ctx, Client& c, std::string_view name);

struct CreateResult {
  std::string name;  // the name sent, also on failure
  Status status;
};
// CREATE of namespacedName's name. Without NAMESPACE, a top-level name
// (not INBOX, without the delimiter) that the server refuses with a NO
// that may be about the name (no response code, CANNOT or NOPERM) is tried
// once more as INBOX, the delimiter the server lists for INBOX, and the
// name: a fresh account on a server that keeps every mailbox below INBOX
// has no listing to learn that from. The retry's name and answer come back
// when it succeeds, meets ALREADYEXISTS or fails other than by a refusal;
// after a refusal of it too, the first name and refusal.
CreateResult CreateMailboxName(const Context& ctx, Client& c, std::string_view name);
Status CreateMailbox(const Context& ctx, Client& c, std::string_view name);
Status RenameMailbox(const Context& ctx, Client& c, std::string_view from, std::string_view to);
Status DeleteMailbox(const Context& ctx, Client& c, std::string_view name);
Status Subscribe(const Context& ctx, Client& c, std::string_view name);
Status Unsubscribe(const Context& ctx, Client& c, std::string_view name);
Status Noop(const Context& ctx, Client& c);

// After a rename of `old_name` to `new_name`: moves the subscriptions of
// the mailbox and its subtree (the subscribed names the server lists with
// LIST-EXTENDED, else `known` names below the old one). Every UNSUBSCRIBE
// and SUBSCRIBE is sent before any is awaited; the first failure is
// returned after all completed.
Status MoveSubscriptions(const Context& ctx, Client& c, const CapSet& caps, std::string_view old_name,
                         std::string_view new_name, std::string_view delim,
                         const std::vector<std::string>& known);

// STATUS (MESSAGES) of the mailbox.
Result<uint32_t> MessageCount(const Context& ctx, Client& c, std::string_view name);
// The names of every mailbox below `name` (none without a delimiter).
Result<std::vector<std::string>> ListInferiors(const Context& ctx, Client& c, std::string_view name,
                                               std::string_view delim);
// Whether the server lists `name` itself and not as \NonExistent.
Result<bool> MailboxExists(const Context& ctx, Client& c, std::string_view name);

struct MailboxStatusInfo {
  std::string Name;
  std::optional<uint32_t> Messages, Unseen;
  uint32_t UIDNext = 0, UIDValidity = 0;
};
// STATUS (MESSAGES UIDNEXT UIDVALIDITY UNSEEN) of the mailbox. (Named
// StatusOf: a function Status would hide the Status type in this namespace.)
Result<MailboxStatusInfo> StatusOf(const Context& ctx, Client& c, std::string_view name);

}  // namespace orvesta::imapx
