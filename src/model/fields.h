// One field description per record: the JSON key, the member and whether
// the key is left out when the value is empty. The JSON writer and reader
// (json.cpp) and the generated TypeScript interfaces (tools/genbind) are all
// driven by these descriptions, so the three cannot drift apart.
//
// A record that embeds another names it as `Base`: the base's fields come
// first, at the outer level of the object.
//
// Changing a key or its order changes stored files (the accounts file, the
// outbox rows): the model's tests pin the exact JSON text.
#pragma once

#include <string_view>
#include <tuple>

#include "model/errors.h"
#include "model/records.h"
#include "model/refs.h"

namespace orvesta::model {

// How the writer treats a field. It is a run-time value that PutField in json.cpp tests field by
// field. Reading looks at Base64 alone, so changing a field between Never and WhenEmpty alters the
// written text but not how it is read back.
enum class Omit {
  // The default of F. Zero, false and "" appear as themselves, so a reader can tell them from a
  // missing key.
  Never,      // always written (lists as [], even when empty)
  // A nested record never counts as empty, so this choice has no effect on one. An optional that
  // holds 0 or "" is present and is still written.
  WhenEmpty,  // left out when "", false, 0 or an absent optional
  // Takes effect for a Bytes member only; a member of another type is written the ordinary way.
  Base64,     // bytes, always written as standard base64 text
};

// Ties a JSON key to a member of C at compile time. The member's type M is part of the field's
// type, which lets the codec choose the conversion for each member, and which is why a record's
// fields sit in a tuple and not in an array.
template <class C, class M>
struct Field {
  // Not owned. The descriptions are static, so the text must live as long as the program, as the
  // string literals below do.
  const char* key;
  // Applied as object.*member, so one description serves both writing from a const record and
  // reading into a mutable one.
  M C::*member;
  Omit omit;
  using Class = C;
  using Member = M;
};

// Deduces C and M from the member pointer, so an entry gives just the key and the member. For
// example F("uid", &MessageRef::UID) yields a Field<MessageRef, M>, with M the declared type of
// UID and the omit rule Never.
template <class C, class M>
constexpr Field<C, M> F(const char* key, M C::*member, Omit omit = Omit::Never) {
  return Field<C, M>{key, member, omit};
}

// Specialised for every record: `name`, `Base` (void for none) and `fields`.
template <class T>
struct Record;

// Defines the specialisation for one record. The name is the type's own spelling through #T, so
// renaming the C++ type renames it too. The parentheses of each F(...) keep its commas from
// splitting the macro's arguments. The primary template has no body, so using a record without an
// entry here fails to compile. A new record also needs a place in AllRecords and a codec line in
// json.cpp.
#define ORVESTA_RECORD(T, B, ...)                              \
  template <>                                                  \
  struct Record<T> {                                           \
    static constexpr std::string_view name = #T;               \
    using Base = B;                                            \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  }


// With an empty AccountID and Field the JSON holds just code, message and retryable. The last of
// these is written when false as well, so a reader need not guess a default.
ORVESTA_RECORD(MailError, void, F("code", &MailError::Code), F("accountId", &MailError::AccountID, Omit::WhenEmpty),
               F("message", &MailError::Message), F("retryable", &MailError::Retryable),
               F("field", &MailError::Field, Omit::WhenEmpty));
// Also the base of PartRef: a key added or renamed here changes the JSON of both records.
ORVESTA_RECORD(MessageRef, void, F("accountId", &MessageRef::AccountID), F("folderId", &MessageRef::FolderID),
               F("uid", &MessageRef::UID));
// Written flat as accountId, folderId, uid and then part, with no nested reference object. A key
// here must differ from those of the base, since the writer assigns by key and a repeat would
// replace the base's value.
ORVESTA_RECORD(PartRef, MessageRef, F("part", &PartRef::Part));
// Blank settings keep their keys, so an unset username shows up as an empty value.
ORVESTA_RECORD(ServerConfig, void, F("host", &ServerConfig::Host), F("port", &ServerConfig::Port),
               F("security", &ServerConfig::Security), F("username", &ServerConfig::Username));
// A role without a folder is still written under its key, so the object has the same five keys
// whatever is assigned.
ORVESTA_RECORD(FolderRoles, void, F("sent", &FolderRoles::Sent), F("drafts", &FolderRoles::Drafts),
               F("trash", &FolderRoles::Trash), F("junk", &FolderRoles::Junk), F("archive", &FolderRoles::Archive));
// The base of both AccountInput and Account, so an edit here reaches three JSON shapes, and a key
// appended at the end lands before the keys those two add. It lists no password; those are fields
// of AccountInput alone.
ORVESTA_RECORD(AccountConfig, void, F("id", &AccountConfig::ID), F("name", &AccountConfig::Name),
               F("email", &AccountConfig::Email), F("displayName", &AccountConfig::DisplayName),
               F("aliases", &AccountConfig::Aliases), F("color", &AccountConfig::Color),
               F("preset", &AccountConfig::Preset), F("imap", &AccountConfig::IMAP), F("smtp", &AccountConfig::SMTP),
               F("auth", &AccountConfig::Auth), F("secretBackend", &AccountConfig::SecretBackend),
               F("roles", &AccountConfig::Roles), F("skipSentAppend", &AccountConfig::SkipSentAppend),
               F("initialWindow", &AccountConfig::InitialWindow),
               F("pollIntervalSec", &AccountConfig::PollIntervalSec), F("enabled", &AccountConfig::Enabled),
               F("position", &AccountConfig::Position), F("createdAt", &AccountConfig::CreatedAt));
// The passwords follow the configuration's keys at the same level. With both empty, the JSON has
// exactly the keys of an AccountConfig.
ORVESTA_RECORD(AccountInput, AccountConfig, F("imapPassword", &AccountInput::IMAPPassword, Omit::WhenEmpty),
               F("smtpPassword", &AccountInput::SMTPPassword, Omit::WhenEmpty));
// The two error keys are dropped independently of each other, so one may appear without the other.
// The counters and times stay even at zero: no pending work reads as "pendingOps": 0, not as a
// missing key.
ORVESTA_RECORD(AccountStatus, void, F("accountId", &AccountStatus::AccountID), F("state", &AccountStatus::State),
               F("error", &AccountStatus::Error, Omit::WhenEmpty), F("errorCode", &AccountStatus::ErrorCode, Omit::WhenEmpty),
               F("lastSyncAt", &AccountStatus::LastSyncAt), F("nextRetryAt", &AccountStatus::NextRetryAt),
               F("pendingOps", &AccountStatus::PendingOps), F("idleActive", &AccountStatus::IdleActive),
               F("capabilities", &AccountStatus::Capabilities), F("unreadInbox", &AccountStatus::UnreadInbox));
// The configuration is a base and is spread over the outer object, while status is a member and
// sits under its own key: {"id": ..., "createdAt": ..., "status": ...}.
ORVESTA_RECORD(Account, AccountConfig, F("status", &Account::Status));
// Shares keys such as preset, imap, smtp and skipSentAppend with AccountConfig, but through a
// description of its own, so renaming a key in one leaves the other as it was.
ORVESTA_RECORD(PresetInfo, void, F("preset", &PresetInfo::Preset), F("label", &PresetInfo::Label),
               F("imap", &PresetInfo::IMAP), F("smtp", &PresetInfo::SMTP), F("note", &PresetInfo::Note),
               F("helpUrl", &PresetInfo::HelpURL), F("skipSentAppend", &PresetInfo::SkipSentAppend),
               F("usernameIsEmail", &PresetInfo::UsernameIsEmail));
// Nothing is left out, loadError included. An empty loadError is therefore present in the JSON,
// unlike the error of AccountStatus, and a reader must test its value and not its presence.
ORVESTA_RECORD(SiteConfig, void, F("companyName", &SiteConfig::CompanyName),
               F("supportEmail", &SiteConfig::SupportEmail), F("logoDataUrl", &SiteConfig::LogoDataURL),
               F("domain", &SiteConfig::Domain), F("imap", &SiteConfig::IMAP), F("smtp", &SiteConfig::SMTP),
               F("usernameStyle", &SiteConfig::UsernameStyle), F("lockServers", &SiteConfig::LockServers),
               F("allowPublicPresets", &SiteConfig::AllowPublicPresets),
               F("pollIntervalSec", &SiteConfig::PollIntervalSec), F("initialWindow", &SiteConfig::InitialWindow),
               F("blockRemoteImages", &SiteConfig::BlockRemoteImages), F("senderLogos", &SiteConfig::SenderLogos),
               F("source", &SiteConfig::Source), F("loadError", &SiteConfig::LoadError));
// Both syncError and noInferiors vanish when empty, so a reader takes a missing key as no error
// and as false. The rest, such as complete and syncing, are written in either state.
ORVESTA_RECORD(Folder, void, F("id", &Folder::ID), F("accountId", &Folder::AccountID), F("name", &Folder::Name),
               F("delimiter", &Folder::Delimiter), F("role", &Folder::Role), F("selectable", &Folder::Selectable),
               F("total", &Folder::Total), F("unseen", &Folder::Unseen), F("cached", &Folder::Cached),
               F("uidValidity", &Folder::UIDValidity), F("floorUid", &Folder::FloorUID),
               F("complete", &Folder::Complete), F("lastSyncAt", &Folder::LastSyncAt),
               F("syncing", &Folder::Syncing), F("syncError", &Folder::SyncError, Omit::WhenEmpty),
               F("position", &Folder::Position), F("noInferiors", &Folder::NoInferiors, Omit::WhenEmpty));
// The key is "address" although the member is Addr. The key is what stored and exchanged JSON
// depends on, so the member can be renamed freely while the key cannot.
ORVESTA_RECORD(Address, void, F("name", &Address::Name), F("address", &Address::Addr));
// Also the base of MessageDetail, which puts these keys first in its own object. None of them is
// omitted, so the flags are present in both shapes even when false.
ORVESTA_RECORD(MessageSummary, void, F("key", &MessageSummary::Key), F("accountId", &MessageSummary::AccountID),
               F("folderId", &MessageSummary::FolderID), F("uid", &MessageSummary::UID),
               F("messageId", &MessageSummary::MessageID), F("subject", &MessageSummary::Subject),
               F("from", &MessageSummary::From), F("to", &MessageSummary::To), F("date", &MessageSummary::Date),
               F("internalDate", &MessageSummary::InternalDate), F("size", &MessageSummary::Size),
               F("seen", &MessageSummary::Seen), F("flagged", &MessageSummary::Flagged),
               F("answered", &MessageSummary::Answered), F("forwarded", &MessageSummary::Forwarded),
               F("draft", &MessageSummary::Draft), F("hasAttachments", &MessageSummary::HasAttachments),
               F("snippet", &MessageSummary::Snippet), F("pending", &MessageSummary::Pending),
               F("bodyCached", &MessageSummary::BodyCached));
// A part without a content id has no contentId key; an empty filename or url is still written.
ORVESTA_RECORD(Attachment, void, F("part", &Attachment::Part), F("filename", &Attachment::Filename),
               F("contentType", &Attachment::ContentType), F("size", &Attachment::Size),
               F("contentId", &Attachment::ContentID, Omit::WhenEmpty), F("inline", &Attachment::Inline),
               F("url", &Attachment::URL));
// Adds to the summary's keys at the same level, so code that reads a summary finds its keys in a
// detail as well. Of the keys added here, listUnsubscribe alone is left out when empty.
ORVESTA_RECORD(MessageDetail, MessageSummary, F("cc", &MessageDetail::Cc), F("bcc", &MessageDetail::Bcc),
               F("replyTo", &MessageDetail::ReplyTo), F("inReplyTo", &MessageDetail::InReplyTo),
               F("references", &MessageDetail::References), F("text", &MessageDetail::Text),
               F("html", &MessageDetail::HTML), F("hasBlockedRemote", &MessageDetail::HasBlockedRemote),
               F("remoteAllowed", &MessageDetail::RemoteAllowed), F("attachments", &MessageDetail::Attachments),
               F("warnings", &MessageDetail::Warnings), F("listUnsubscribe", &MessageDetail::ListUnsubscribe, Omit::WhenEmpty));
// Close to Attachment, but with disposition and encoding where that one has inline and url.
// contentId follows the same omit rule in both.
ORVESTA_RECORD(PartInfo, void, F("part", &PartInfo::Part), F("filename", &PartInfo::Filename),
               F("contentType", &PartInfo::ContentType), F("contentId", &PartInfo::ContentID, Omit::WhenEmpty),
               F("disposition", &PartInfo::Disposition), F("encoding", &PartInfo::Encoding),
               F("size", &PartInfo::Size));
// The one record that uses Base64. Two data bytes 0x48 0x69 are written as "SGk=", and empty data
// is written as "" with its key in place.
ORVESTA_RECORD(InlinePart, void, F("contentType", &InlinePart::ContentType),
               F("data", &InlinePart::Data, Omit::Base64));
// The flags are written even when false, because a cleared flag is a change as well: under
// WhenEmpty, "seen": false would disappear and could not be told from a flag that was not
// reported.
ORVESTA_RECORD(FlagChange, void, F("uid", &FlagChange::UID), F("seen", &FlagChange::Seen),
               F("flagged", &FlagChange::Flagged), F("answered", &FlagChange::Answered),
               F("forwarded", &FlagChange::Forwarded), F("draft", &FlagChange::Draft),
               F("pending", &FlagChange::Pending));
// A blank cursor and a zero limit are written as they are. The description sets no default or
// range for them.
ORVESTA_RECORD(ListRequest, void, F("accountId", &ListRequest::AccountID), F("folderId", &ListRequest::FolderID),
               F("cursor", &ListRequest::Cursor), F("limit", &ListRequest::Limit),
               F("unreadOnly", &ListRequest::UnreadOnly), F("flaggedOnly", &ListRequest::FlaggedOnly));
// An empty nextCursor is still written, so the end of a listing has to be read from the value and
// not from a missing key.
ORVESTA_RECORD(ListPage, void, F("items", &ListPage::Items), F("nextCursor", &ListPage::NextCursor),
               F("serverHasMore", &ListPage::ServerHasMore), F("total", &ListPage::Total));
// Unused filters are written as blank values, so the JSON shows the whole request and not just the
// filters that are set.
ORVESTA_RECORD(SearchRequest, void, F("accountId", &SearchRequest::AccountID),
               F("folderId", &SearchRequest::FolderID), F("text", &SearchRequest::Text),
               F("from", &SearchRequest::From), F("subject", &SearchRequest::Subject),
               F("since", &SearchRequest::Since), F("before", &SearchRequest::Before),
               F("unreadOnly", &SearchRequest::UnreadOnly), F("flaggedOnly", &SearchRequest::FlaggedOnly),
               F("limit", &SearchRequest::Limit), F("allFolders", &SearchRequest::AllFolders));
// skipped appears only when it holds something; offline and truncated are written either way.
ORVESTA_RECORD(SearchResult, void, F("items", &SearchResult::Items), F("matchCount", &SearchResult::MatchCount),
               F("truncated", &SearchResult::Truncated), F("offline", &SearchResult::Offline),
               F("skipped", &SearchResult::Skipped, Omit::WhenEmpty));
// path and source are dropped separately. The description does not require either, so JSON with
// both, one or neither of them can be written.
ORVESTA_RECORD(ComposeAttachment, void, F("filename", &ComposeAttachment::Filename),
               F("contentType", &ComposeAttachment::ContentType), F("size", &ComposeAttachment::Size),
               F("path", &ComposeAttachment::Path, Omit::WhenEmpty), F("source", &ComposeAttachment::Source, Omit::WhenEmpty));
// inReplyTo and inReplyToId are separate fields with different rules: the first is left out when
// empty, the second is written even when blank. draftRef and replaces follow the first.
ORVESTA_RECORD(ComposeRequest, void, F("requestId", &ComposeRequest::RequestID),
               F("accountId", &ComposeRequest::AccountID), F("mode", &ComposeRequest::Mode),
               F("inReplyTo", &ComposeRequest::InReplyTo, Omit::WhenEmpty), F("draftRef", &ComposeRequest::DraftRef, Omit::WhenEmpty),
               F("from", &ComposeRequest::From), F("to", &ComposeRequest::To), F("cc", &ComposeRequest::Cc),
               F("bcc", &ComposeRequest::Bcc), F("subject", &ComposeRequest::Subject),
               F("text", &ComposeRequest::Text), F("html", &ComposeRequest::HTML),
               F("attachments", &ComposeRequest::Attachments), F("inReplyToId", &ComposeRequest::InReplyToID),
               F("references", &ComposeRequest::References),
               F("replaces", &ComposeRequest::Replaces, Omit::WhenEmpty));
ORVESTA_RECORD(SendHandle, void, F("sendId", &SendHandle::SendID), F("messageId", &SendHandle::MessageID));
// Names the account and nothing more, so a receiver has to get the folders themselves by another
// way.
ORVESTA_RECORD(FoldersChanged, void, F("accountId", &FoldersChanged::AccountID));
// Repeats the changing keys of Folder, but the folder's own id is under "folderId" here and under
// "id" there. syncError is left out once it is empty, so code that merges this into a Folder must
// take the missing key as no error, or the old text stays.
ORVESTA_RECORD(FolderCounts, void, F("accountId", &FolderCounts::AccountID), F("folderId", &FolderCounts::FolderID),
               F("total", &FolderCounts::Total), F("unseen", &FolderCounts::Unseen),
               F("cached", &FolderCounts::Cached), F("complete", &FolderCounts::Complete),
               F("syncing", &FolderCounts::Syncing), F("syncError", &FolderCounts::SyncError, Omit::WhenEmpty));
// Account, folder and role are given once for the whole batch in messages.
ORVESTA_RECORD(MessagesUpserted, void, F("accountId", &MessagesUpserted::AccountID),
               F("folderId", &MessagesUpserted::FolderID), F("role", &MessagesUpserted::Role),
               F("reason", &MessagesUpserted::Reason), F("messages", &MessagesUpserted::Messages));
// uids and all are both written whatever they hold, so a reader has to look at all before it
// relies on the list.
ORVESTA_RECORD(MessagesRemoved, void, F("accountId", &MessagesRemoved::AccountID),
               F("folderId", &MessagesRemoved::FolderID), F("uids", &MessagesRemoved::UIDs),
               F("all", &MessagesRemoved::All));
// A FlagChange holds a uid but no folder, so its entries have meaning only together with the
// accountId and folderId given here.
ORVESTA_RECORD(FlagsChanged, void, F("accountId", &FlagsChanged::AccountID), F("folderId", &FlagsChanged::FolderID),
               F("changes", &FlagsChanged::Changes));
ORVESTA_RECORD(NewMail, void, F("accountId", &NewMail::AccountID), F("folderId", &NewMail::FolderID),
               F("count", &NewMail::Count), F("preview", &NewMail::Preview));
// done and total are written at zero too, so a phase that has just begun still has both numbers.
ORVESTA_RECORD(SyncProgress, void, F("accountId", &SyncProgress::AccountID), F("folderId", &SyncProgress::FolderID),
               F("phase", &SyncProgress::Phase), F("done", &SyncProgress::Done), F("total", &SyncProgress::Total),
               F("error", &SyncProgress::Error, Omit::WhenEmpty));
// "pending": 0 is written, which lets a receiver see that the queue has drained.
ORVESTA_RECORD(OpsProgress, void, F("accountId", &OpsProgress::AccountID), F("pending", &OpsProgress::Pending),
               F("action", &OpsProgress::Action, Omit::WhenEmpty));
// code is written even when empty here, while SendProgress and ComposeState leave theirs out.
ORVESTA_RECORD(ActionFailed, void, F("opId", &ActionFailed::OpID), F("accountId", &ActionFailed::AccountID),
               F("kind", &ActionFailed::Kind), F("refs", &ActionFailed::Refs), F("message", &ActionFailed::Message),
               F("code", &ActionFailed::Code));
// Carries both sendId and requestId, so a receiver can match it by either. message stays when
// blank; code does not.
ORVESTA_RECORD(SendProgress, void, F("sendId", &SendProgress::SendID), F("requestId", &SendProgress::RequestID),
               F("accountId", &SendProgress::AccountID), F("phase", &SendProgress::Phase),
               F("message", &SendProgress::Message), F("code", &SendProgress::Code, Omit::WhenEmpty));
// Only requestId and state are certain to be present. With the other members empty, the JSON has
// those two keys and no more.
ORVESTA_RECORD(ComposeState, void, F("requestId", &ComposeState::RequestID), F("state", &ComposeState::State),
               F("sendId", &ComposeState::SendID, Omit::WhenEmpty), F("phase", &ComposeState::Phase, Omit::WhenEmpty),
               F("message", &ComposeState::Message, Omit::WhenEmpty), F("code", &ComposeState::Code, Omit::WhenEmpty));
ORVESTA_RECORD(SenderLogo, void, F("domain", &SenderLogo::Domain), F("dataUrl", &SenderLogo::DataURL),
               F("source", &SenderLogo::Source));
// millis is kept at zero, so a very quick step still reports a time.
ORVESTA_RECORD(TestStep, void, F("name", &TestStep::Name), F("ok", &TestStep::OK), F("detail", &TestStep::Detail),
               F("millis", &TestStep::Millis));
ORVESTA_RECORD(TestResult, void, F("ok", &TestResult::OK), F("steps", &TestResult::Steps),
               F("capabilities", &TestResult::Capabilities), F("folders", &TestResult::Folders),
               F("detectedRoles", &TestResult::DetectedRoles), F("smtpAuth", &TestResult::SMTPAuth));
ORVESTA_RECORD(DeleteAuth, void, F("token", &DeleteAuth::Token), F("expiresAt", &DeleteAuth::ExpiresAt),
               F("method", &DeleteAuth::Method));
// reason is left out when empty; available and kind are written in either case.
ORVESTA_RECORD(DeviceAuthInfo, void, F("available", &DeviceAuthInfo::Available), F("kind", &DeviceAuthInfo::Kind),
               F("reason", &DeviceAuthInfo::Reason, Omit::WhenEmpty));
ORVESTA_RECORD(PlatformInfo, void, F("os", &PlatformInfo::OS), F("mobile", &PlatformInfo::Mobile));

#undef ORVESTA_RECORD

// Every described record, in the order the generated interfaces list them
// (a base before the records that embed it).
using AllRecords =
    std::tuple<MailError, MessageRef, PartRef, ServerConfig, FolderRoles, AccountConfig, AccountInput, AccountStatus,
               Account, PresetInfo, SiteConfig, Folder, Address, MessageSummary, Attachment, MessageDetail, PartInfo,
               InlinePart, FlagChange, ListRequest, ListPage, SearchRequest, SearchResult, ComposeAttachment,
               ComposeRequest, SendHandle, FoldersChanged, FolderCounts, MessagesUpserted, MessagesRemoved,
               FlagsChanged, NewMail, SyncProgress, OpsProgress, ActionFailed, SendProgress, ComposeState, SenderLogo,
               TestStep, TestResult, DeleteAuth, DeviceAuthInfo, PlatformInfo>;

}  // namespace orvesta::model
