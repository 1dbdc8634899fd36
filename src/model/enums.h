// The string enumerations every layer shares.
//
// Each enumeration is a plain text type with named constants. A text type
// (rather than a C++ enum) keeps values that this version does not know:
// stored files and the interface may carry values that another version
// wrote, and they must survive a read and a write unchanged. The constants
// are character arrays, so they build a `std::string`, compare with one and
// can be used in constant expressions and static tables.
#pragma once

#include <string>
#include <string_view>

namespace orvesta::model {

// The class of a MailError's failure.
using ErrorCode = std::string;
inline constexpr char CodeInternal[] = "internal";
inline constexpr char CodeInvalidInput[] = "invalidInput";
inline constexpr char CodeNotFound[] = "notFound";
inline constexpr char CodeUnsupported[] = "unsupported";
inline constexpr char CodeTemporary[] = "temporary";
inline constexpr char CodeNetwork[] = "network";
inline constexpr char CodeOffline[] = "offline";
inline constexpr char CodeAuthFailed[] = "authFailed";
inline constexpr char CodeAuthUnavailable[] = "authUnavailable";
inline constexpr char CodeCancelled[] = "cancelled";
inline constexpr char CodeServerRejected[] = "serverRejected";
inline constexpr char CodeTooLarge[] = "tooLarge";
inline constexpr char CodeTLS[] = "tls";
inline constexpr char CodeNoFolder[] = "noFolder";
inline constexpr char CodeKeyring[] = "keyring";

// How a connection to a server is protected.
using Security = std::string;
inline constexpr char SecurityTLS[] = "tls";            // TLS from the first byte
inline constexpr char SecuritySTARTTLS[] = "starttls";  // plain, upgraded by STARTTLS
inline constexpr char SecurityNone[] = "none";          // no encryption

// How an account logs in.
using AuthMethod = std::string;
inline constexpr char AuthPassword[] = "password";  // LOGIN or SASL with a password
inline constexpr char AuthXOAuth2[] = "xoauth2";    // an OAuth access token

// Where an account's passwords are stored; empty when none is stored.
using SecretBackend = std::string;
inline constexpr char SecretNone[] = "";
inline constexpr char SecretKeyring[] = "keyring";  // the system's credential manager
inline constexpr char SecretFile[] = "file";        // the encrypted secrets file

// The provider preset that filled an account's servers.
using Preset = std::string;
inline constexpr char PresetCustom[] = "custom";
inline constexpr char PresetCompany[] = "company";
inline constexpr char PresetGmail[] = "gmail";
inline constexpr char PresetOutlook[] = "outlook";
inline constexpr char PresetICloud[] = "icloud";
inline constexpr char PresetYahoo[] = "yahoo";
inline constexpr char PresetFastmail[] = "fastmail";

// A folder's role; empty for none.
using FolderRole = std::string;
inline constexpr char RoleNone[] = "";
inline constexpr char RoleInbox[] = "inbox";
inline constexpr char RoleSent[] = "sent";
inline constexpr char RoleDrafts[] = "drafts";
inline constexpr char RoleTrash[] = "trash";
inline constexpr char RoleJunk[] = "junk";
inline constexpr char RoleArchive[] = "archive";
inline constexpr char RoleAll[] = "all";  // the server's all-mail folder

// The connection state of an account's session.
using ConnState = std::string;
inline constexpr char StateDisabled[] = "disabled";
inline constexpr char StateOffline[] = "offline";
inline constexpr char StateConnecting[] = "connecting";
inline constexpr char StateOnline[] = "online";
inline constexpr char StateSyncing[] = "syncing";
inline constexpr char StateError[] = "error";
inline constexpr char StateAuthFailed[] = "authFailed";

// The kind of a queued server operation.
using OpKind = std::string;
inline constexpr char OpFlagAdd[] = "flagAdd";
inline constexpr char OpFlagDel[] = "flagDel";
inline constexpr char OpMove[] = "move";
inline constexpr char OpExpunge[] = "expunge";
inline constexpr char OpExpungeAll[] = "expungeAll";
inline constexpr char OpAppendSent[] = "appendSent";
inline constexpr char OpAppendDraft[] = "appendDraft";

// The user action behind queued operations, reported when they fail.
using ActionKind = std::string;
inline constexpr char ActionSeen[] = "seen";
inline constexpr char ActionFlagged[] = "flagged";
inline constexpr char ActionDelete[] = "delete";
inline constexpr char ActionMove[] = "move";
inline constexpr char ActionArchive[] = "archive";
inline constexpr char ActionEmptyTrash[] = "emptyTrash";
inline constexpr char ActionExpunge[] = "expunge";
inline constexpr char ActionAppendSent[] = "appendSent";
inline constexpr char ActionAppendDraft[] = "appendDraft";

// What a message being written is.
using ComposeMode = std::string;
inline constexpr char ComposeNew[] = "new";  // the default
inline constexpr char ComposeReply[] = "reply";
inline constexpr char ComposeReplyAll[] = "replyAll";
inline constexpr char ComposeForward[] = "forward";
inline constexpr char ComposeDraft[] = "draft";  // a reopened draft

// The phases of a folder or folder-list sync.
using SyncPhase = std::string;
inline constexpr char PhaseFolders[] = "folders";      // the folder list
inline constexpr char PhaseHeaders[] = "headers";      // new messages
inline constexpr char PhaseReconcile[] = "reconcile";  // expunges and flag changes
inline constexpr char PhaseBackfill[] = "backfill";    // older mail
inline constexpr char PhaseDone[] = "done";
inline constexpr char PhaseError[] = "error";

// The phases of a send.
using SendPhase = std::string;
inline constexpr char SendQueued[] = "queued";
inline constexpr char SendBuilding[] = "building";
inline constexpr char SendConnecting[] = "connecting";
inline constexpr char SendSending[] = "sending";
inline constexpr char SendAppending[] = "appending";
inline constexpr char SendDone[] = "done";
inline constexpr char SendFailed[] = "failed";

// Why messages are upserted.
using UpsertReason = std::string;
inline constexpr char ReasonNew[] = "new";            // new messages found by a sync
inline constexpr char ReasonSync[] = "sync";          // other sync steps
inline constexpr char ReasonBackfill[] = "backfill";  // older mail
inline constexpr char ReasonSearch[] = "search";      // server-search results
inline constexpr char ReasonMoved[] = "moved";        // a moved message in its new folder

// The steps of a connection test.
using TestStepName = std::string;
inline constexpr char StepIMAPDial[] = "imap-dial";
inline constexpr char StepIMAPAuth[] = "imap-auth";
inline constexpr char StepIMAPList[] = "imap-list";
inline constexpr char StepSMTPDial[] = "smtp-dial";
inline constexpr char StepSMTPAuth[] = "smtp-auth";

}  // namespace orvesta::model
