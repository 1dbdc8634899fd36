// The plain records that cross the bridge, go out as event payloads, and
// stand for the accounts file and the site configuration.
//
// Conventions: every integer is int64_t; UIDs and UIDVALIDITY values are
// uint32_t; bytes are held in a std::string; times are Unix milliseconds
// (0 means never). A record that embeds another one derives from it, so the
// embedded fields are reached directly (detail.Subject, account.IMAP) and
// the JSON puts them at the outer level. std::optional marks the records
// that may be absent, which JSON tells apart from an empty one. Lists are
// plain vectors: an empty list is always written as [].
//
// The JSON of every record is in model/json.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/enums.h"
#include "model/refs.h"

namespace orvesta::model {

using Bytes = std::string;

// The given list, or an empty one when it is absent, for lists that cross
// the bridge or go out in events.
template <class T>
std::vector<T> NonNil(std::optional<std::vector<T>> list) {
  if (!list) return {};
  return std::move(*list);
}
template <class T>
std::vector<T> NonNil(const std::vector<T>* list) {
  if (list == nullptr) return {};
  return *list;
}
template <class T>
std::vector<T> NonNil(std::vector<T> list) {
  return list;
}

// ---- Accounts and servers ----

struct ServerConfig {
  std::string Host;  // host name or IP address, without port or path
  int64_t Port = 0;
  model::Security Security;  // "tls", "starttls" or "none"
  std::string Username;

  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

// Mailbox names the user chose for the role folders; empty means detected.
struct FolderRoles {
  std::string Sent;
  std::string Drafts;
  std::string Trash;
  std::string Junk;
  std::string Archive;

  // The name chosen for the role ("sent", "drafts", "trash", "junk",
  // "archive"), as stored; empty for any other role.
  std::string_view Of(std::string_view role) const {
    if (role == RoleSent) return Sent;
    if (role == RoleDrafts) return Drafts;
    if (role == RoleTrash) return Trash;
    if (role == RoleJunk) return Junk;
    if (role == RoleArchive) return Archive;
    return {};
  }

  friend bool operator==(const FolderRoles&, const FolderRoles&) = default;
};

// One account as the accounts file keeps it.
struct AccountConfig {
  std::string ID;
  std::string Name;
  std::string Email;
  std::string DisplayName;
  std::vector<std::string> Aliases;
  std::string Color;
  model::Preset Preset;
  ServerConfig IMAP;
  ServerConfig SMTP;
  AuthMethod Auth;
  model::SecretBackend SecretBackend;  // empty when no password is stored
  FolderRoles Roles;
  bool SkipSentAppend = false;
  int64_t InitialWindow = 0;    // 0 means the default (500)
  int64_t PollIntervalSec = 0;  // 0 means the default (300)
  bool Enabled = false;
  int64_t Position = 0;
  int64_t CreatedAt = 0;

  friend bool operator==(const AccountConfig&, const AccountConfig&) = default;
};

// What the account form sends: an account plus its passwords, which go to
// the credential store and never into the accounts file.
struct AccountInput : AccountConfig {
  std::string IMAPPassword;
  std::string SMTPPassword;  // empty: the IMAP password serves for SMTP too

  friend bool operator==(const AccountInput&, const AccountInput&) = default;
};

// The live state of an account's session (payload of mail:account-status).
struct AccountStatus {
  std::string AccountID;
  ConnState State;
  std::string Error;  // the last error's message
  model::ErrorCode ErrorCode;
  int64_t LastSyncAt = 0;
  int64_t NextRetryAt = 0;  // 0 when no attempt is planned
  int64_t PendingOps = 0;
  bool IdleActive = false;
  // Among "IDLE", "MOVE", "UIDPLUS", "CONDSTORE", "SPECIAL-USE", "ESEARCH"
  // and "IMAP4rev2", in that order.
  std::vector<std::string> Capabilities;
  int64_t UnreadInbox = 0;

  friend bool operator==(const AccountStatus&, const AccountStatus&) = default;
};

// An account as the interface lists it.
struct Account : AccountConfig {
  AccountStatus Status;

  friend bool operator==(const Account&, const Account&) = default;
};

// One provider preset offered by the account form.
struct PresetInfo {
  model::Preset Preset;
  std::string Label;
  ServerConfig IMAP;
  ServerConfig SMTP;
  std::string Note;
  std::string HelpURL;
  bool SkipSentAppend = false;
  bool UsernameIsEmail = false;

  friend bool operator==(const PresetInfo&, const PresetInfo&) = default;
};

// The deployment settings as the interface sees them.
struct SiteConfig {
  std::string CompanyName;
  std::string SupportEmail;
  std::string LogoDataURL;  // "data:image/png;base64," and the data
  std::string Domain;
  ServerConfig IMAP;
  ServerConfig SMTP;
  std::string UsernameStyle;  // "email" or "localpart"
  bool LockServers = false;
  bool AllowPublicPresets = false;
  int64_t PollIntervalSec = 0;
  int64_t InitialWindow = 0;
  bool BlockRemoteImages = false;
  bool SenderLogos = false;
  std::string Source;     // a file's path or "embedded"
  std::string LoadError;  // empty when none

  friend bool operator==(const SiteConfig&, const SiteConfig&) = default;
};

// Yields the current OAuth access token of an account.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual Result<std::string> Token(const Context& ctx) = 0;
};

// ---- Folders ----

// One mailbox of an account as the store keeps it.
struct Folder {
  int64_t ID = 0;  // never reused
  std::string AccountID;
  std::string Name;       // the full mailbox name on the server
  std::string Delimiter;  // empty when the server has none
  FolderRole Role;
  bool Selectable = false;
  int64_t Total = 0;   // the server's message count
  int64_t Unseen = 0;  // the server's unseen count
  int64_t Cached = 0;  // cached window messages that are not hidden
  uint32_t UIDValidity = 0;
  uint32_t FloorUID = 0;
  bool Complete = false;
  int64_t LastSyncAt = 0;
  bool Syncing = false;
  std::string SyncError;
  int64_t Position = 0;  // 1, 2, ...; 0 when the user has not ordered the folders
  bool NoInferiors = false;

  friend bool operator==(const Folder&, const Folder&) = default;
};

// ---- Messages and parts ----

// A name and an e-mail address. (A member cannot share its class's name in
// C++, so the address field is `Addr`; its JSON key is "address".)
struct Address {
  std::string Name;  // the display name, may be empty
  std::string Addr;  // the e-mail address

  friend bool operator==(const model::Address&, const model::Address&) = default;
};

// The list row of a message.
struct MessageSummary {
  std::string Key;  // the message key (MessageRef::Key)
  std::string AccountID;
  int64_t FolderID = 0;
  uint32_t UID = 0;
  std::string MessageID;
  std::string Subject;
  model::Address From;
  std::vector<model::Address> To;
  int64_t Date = 0;  // the Date header; the internal date when missing
  int64_t InternalDate = 0;
  int64_t Size = 0;
  bool Seen = false;
  bool Flagged = false;
  bool Answered = false;
  bool Forwarded = false;
  bool Draft = false;
  bool HasAttachments = false;
  std::string Snippet;
  bool Pending = false;
  bool BodyCached = false;

  MessageRef Ref() const { return MessageRef{AccountID, FolderID, UID}; }

  friend bool operator==(const MessageSummary&, const MessageSummary&) = default;
};

// A part as the reader shows it.
struct Attachment {
  std::string Part;  // the dotted section path
  std::string Filename;
  std::string ContentType;
  int64_t Size = 0;
  std::string ContentID;
  bool Inline = false;  // shown inside the HTML
  std::string URL;      // under the local part route

  friend bool operator==(const Attachment&, const Attachment&) = default;
};

// An opened message.
struct MessageDetail : MessageSummary {
  std::vector<model::Address> Cc;
  std::vector<model::Address> Bcc;
  std::vector<model::Address> ReplyTo;
  std::string InReplyTo;
  std::vector<std::string> References;
  std::string Text;
  std::string HTML;  // sanitised; inline images embedded as data URLs
  bool HasBlockedRemote = false;
  bool RemoteAllowed = false;
  std::vector<Attachment> Attachments;
  std::vector<std::string> Warnings;
  std::string ListUnsubscribe;

  friend bool operator==(const MessageDetail&, const MessageDetail&) = default;
};

// One part of a message's body structure, as stored.
struct PartInfo {
  std::string Part;  // the dotted section path
  std::string Filename;
  std::string ContentType;
  std::string ContentID;
  std::string Disposition;
  std::string Encoding;
  int64_t Size = 0;

  friend bool operator==(const PartInfo&, const PartInfo&) = default;
};

// An inline body part kept for rendering.
struct InlinePart {
  std::string ContentType;
  Bytes Data;

  friend bool operator==(const InlinePart&, const InlinePart&) = default;
};

// The five flags of one message after a change.
struct FlagChange {
  uint32_t UID = 0;
  bool Seen = false;
  bool Flagged = false;
  bool Answered = false;
  bool Forwarded = false;
  bool Draft = false;
  bool Pending = false;  // a queued operation still concerns the message

  friend bool operator==(const FlagChange&, const FlagChange&) = default;
};

// ---- Lists and search ----

// One page of a folder, or of all enabled inboxes when AccountID is empty
// and FolderID is 0.
struct ListRequest {
  std::string AccountID;
  int64_t FolderID = 0;
  std::string Cursor;  // empty for the first page
  int64_t Limit = 0;   // 0 means the default
  bool UnreadOnly = false;
  bool FlaggedOnly = false;

  friend bool operator==(const ListRequest&, const ListRequest&) = default;
};

struct ListPage {
  std::vector<MessageSummary> Items;
  std::string NextCursor;  // empty when no further page exists
  bool ServerHasMore = false;
  int64_t Total = 0;

  friend bool operator==(const ListPage&, const ListPage&) = default;
};

struct SearchRequest {
  std::string AccountID;
  int64_t FolderID = 0;
  std::string Text;
  std::string From;
  std::string Subject;
  int64_t Since = 0;   // 0 for none
  int64_t Before = 0;  // 0 for none
  bool UnreadOnly = false;
  bool FlaggedOnly = false;
  int64_t Limit = 0;  // 0 means the default
  bool AllFolders = false;

  friend bool operator==(const SearchRequest&, const SearchRequest&) = default;
};

struct SearchResult {
  std::vector<MessageSummary> Items;
  int64_t MatchCount = 0;
  bool Truncated = false;
  bool Offline = false;
  int64_t Skipped = 0;  // folders that failed and were left out

  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

// ---- Compose and send ----

// An attachment of a ComposeRequest: from a local file (Path) or from a
// part of a stored message (Source).
struct ComposeAttachment {
  std::string Filename;
  std::string ContentType;
  int64_t Size = 0;
  std::string Path;
  std::optional<PartRef> Source;

  friend bool operator==(const ComposeAttachment&, const ComposeAttachment&) = default;
};

// A message being written. The outbox stores it as its JSON.
struct ComposeRequest {
  std::string RequestID;  // names the message across autosaves and its send
  std::string AccountID;
  ComposeMode Mode;
  std::optional<MessageRef> InReplyTo;  // the message replied to or forwarded
  std::optional<MessageRef> DraftRef;   // the stored draft this one replaces
  model::Address From;
  std::vector<model::Address> To;
  std::vector<model::Address> Cc;
  std::vector<model::Address> Bcc;
  std::string Subject;
  std::string Text;
  std::string HTML;
  std::vector<ComposeAttachment> Attachments;
  std::string InReplyToID;  // the Message-ID that In-Reply-To names
  std::vector<std::string> References;
  // Earlier request ids of the same message: a sheet whose send failed goes
  // on under a fresh id, and the copies autosaved under these are its own.
  // Never stored in the outbox.
  std::vector<std::string> Replaces;

  friend bool operator==(const ComposeRequest&, const ComposeRequest&) = default;
};

// What a send returns at once.
struct SendHandle {
  std::string SendID;
  std::string MessageID;  // the Message-ID the message will carry

  friend bool operator==(const SendHandle&, const SendHandle&) = default;
};

// ---- Event payloads ----

struct FoldersChanged {
  std::string AccountID;

  friend bool operator==(const FoldersChanged&, const FoldersChanged&) = default;
};

struct FolderCounts {
  std::string AccountID;
  int64_t FolderID = 0;
  int64_t Total = 0;
  int64_t Unseen = 0;
  int64_t Cached = 0;
  bool Complete = false;
  bool Syncing = false;
  std::string SyncError;

  friend bool operator==(const FolderCounts&, const FolderCounts&) = default;
};

struct MessagesUpserted {
  std::string AccountID;
  int64_t FolderID = 0;
  FolderRole Role;
  UpsertReason Reason;
  std::vector<MessageSummary> Messages;

  friend bool operator==(const MessagesUpserted&, const MessagesUpserted&) = default;
};

struct MessagesRemoved {
  std::string AccountID;
  int64_t FolderID = 0;
  std::vector<uint32_t> UIDs;
  bool All = false;  // every message of the folder is gone; UIDs may be empty

  friend bool operator==(const MessagesRemoved&, const MessagesRemoved&) = default;
};

struct FlagsChanged {
  std::string AccountID;
  int64_t FolderID = 0;
  std::vector<FlagChange> Changes;

  friend bool operator==(const FlagsChanged&, const FlagsChanged&) = default;
};

struct NewMail {
  std::string AccountID;
  int64_t FolderID = 0;
  int64_t Count = 0;                     // new unseen messages
  std::vector<MessageSummary> Preview;  // the first three at most

  friend bool operator==(const NewMail&, const NewMail&) = default;
};

struct SyncProgress {
  std::string AccountID;
  int64_t FolderID = 0;  // 0 for the folder list
  SyncPhase Phase;
  int64_t Done = 0;
  int64_t Total = 0;
  std::string Error;  // the failure's message in the phase "error"

  friend bool operator==(const SyncProgress&, const SyncProgress&) = default;
};

struct OpsProgress {
  std::string AccountID;
  int64_t Pending = 0;  // removals still queued
  ActionKind Action;    // the action of the oldest of them

  friend bool operator==(const OpsProgress&, const OpsProgress&) = default;
};

struct ActionFailed {
  int64_t OpID = 0;
  std::string AccountID;
  ActionKind Kind;
  std::vector<MessageRef> Refs;
  std::string Message;
  ErrorCode Code;

  friend bool operator==(const ActionFailed&, const ActionFailed&) = default;
};

struct SendProgress {
  std::string SendID;
  std::string RequestID;
  std::string AccountID;
  SendPhase Phase;
  std::string Message;  // the phase's note, the server's reply or the error's message
  ErrorCode Code;

  friend bool operator==(const SendProgress&, const SendProgress&) = default;
};

// What the composer knows of a compose request, for a page that brings
// back sheets it kept across the end of its web process.
struct ComposeState {
  std::string RequestID;
  // "unknown" (nothing sent or discarded under it), "sending", "sent",
  // "failed" or "discarded".
  std::string State;
  std::string SendID;   // sending, sent and failed
  SendPhase Phase;      // the phase the send reached
  std::string Message;  // sent: the server's reply; failed: the error's message
  ErrorCode Code;       // failed

  friend bool operator==(const ComposeState&, const ComposeState&) = default;
};

// An empty record stands for no logo.
struct SenderLogo {
  std::string Domain;
  std::string DataURL;  // empty when none is known
  std::string Source;   // empty when none was found

  friend bool operator==(const SenderLogo&, const SenderLogo&) = default;
};

// ---- Connection tests, confirmations and the platform ----

struct TestStep {
  TestStepName Name;
  bool OK = false;
  std::string Detail;
  int64_t Millis = 0;

  friend bool operator==(const TestStep&, const TestStep&) = default;
};

struct TestResult {
  bool OK = false;
  std::vector<TestStep> Steps;
  std::vector<std::string> Capabilities;
  std::vector<std::string> Folders;
  FolderRoles DetectedRoles;
  std::vector<std::string> SMTPAuth;

  friend bool operator==(const TestResult&, const TestResult&) = default;
};

// The confirmation that an account may be deleted.
struct DeleteAuth {
  std::string Token;  // one-use
  int64_t ExpiresAt = 0;
  std::string Method;  // "password" or "device"

  friend bool operator==(const DeleteAuth&, const DeleteAuth&) = default;
};

struct DeviceAuthInfo {
  bool Available = false;
  std::string Kind;  // "none" when there is none
  std::string Reason;

  friend bool operator==(const DeviceAuthInfo&, const DeviceAuthInfo&) = default;
};

struct PlatformInfo {
  std::string OS;
  bool Mobile = false;

  friend bool operator==(const PlatformInfo&, const PlatformInfo&) = default;
};

}  // namespace orvesta::model
