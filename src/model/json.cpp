#include "model/json.h"

#include <cmath>
#include <limits>

#include "base/text.h"

namespace orvesta::model {

std::string Dump(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

Result<Json> ParseJSON(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Fail(NewErr("json: syntax error"));
  return j;
}

namespace {

const char* KindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::binary:
      return "binary";
    case Json::value_t::discarded:
      return "discarded";
    default:
      return "number";
  }
}

// ---- writing ----

// Every key through one helper: a list is always an array, so an empty one
// is written as [], never left out or null.
template <class T>
void Put(Json& j, const char* key, const T& v) {
  j[key] = v;
}
template <class T>
void Put(Json& j, const char* key, const std::vector<T>& v) {
  Json a = Json::array();
  for (const T& e : v) a.push_back(Json(e));
  j[key] = std::move(a);
}

void PutIfNotEmpty(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutIfTrue(Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}
void PutIfNotZero(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
template <class T>
void PutIfPresent(Json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = Json(*v);
}

// ---- reading ----

bool Object(const Json& j, JsonDecoder& d, std::string_view key) { return DecodeObject(j, d, key); }

template <class T>
void Get(const Json& j, const char* key, T& out, JsonDecoder& d) {
  DecodeField(j, key, out, d);
}

void GetBytes(const Json& j, const char* key, Bytes& out, JsonDecoder& d) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) {
    d.WrongType(key, "base64 string", *it);
    return;
  }
  auto decoded = Base64Decode(it->get_ref<const std::string&>());
  if (!decoded) {
    d.Bad(key, "invalid base64");
    return;
  }
  out = std::move(*decoded);
}

// An integral JSON number within [lo, hi], or nothing.
template <class I>
std::optional<I> Integral(const Json& j) {
  constexpr auto lo = std::numeric_limits<I>::min();
  constexpr auto hi = std::numeric_limits<I>::max();
  if (j.is_number_unsigned()) {
    auto v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(hi)) return std::nullopt;
    return static_cast<I>(v);
  }
  if (j.is_number_integer()) {
    auto v = j.get<int64_t>();
    if (v < static_cast<int64_t>(lo)) return std::nullopt;
    if (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(hi)) return std::nullopt;
    return static_cast<I>(v);
  }
  if (j.is_number_float()) {
    double v = j.get<double>();
    if (!std::isfinite(v) || std::trunc(v) != v) return std::nullopt;
    // The bounds as doubles: hi + 1 is a power of two, exactly representable.
    if (v < static_cast<double>(lo) || v >= static_cast<double>(hi) + 1.0) return std::nullopt;
    return static_cast<I>(v);
  }
  return std::nullopt;
}

}  // namespace

void JsonDecoder::WrongType(std::string_view key, std::string_view want, const Json& got) {
  if (!problem_.empty()) return;
  std::string k = key.empty() ? std::string("value") : fmt::format("\"{}\"", key);
  problem_ = fmt::format("{}: want {}, got {}", k, want, KindName(got));
}

void JsonDecoder::Bad(std::string_view key, std::string_view what) {
  if (!problem_.empty()) return;
  std::string k = key.empty() ? std::string("value") : fmt::format("\"{}\"", key);
  problem_ = fmt::format("{}: {}", k, what);
}

bool DecodeObject(const Json& j, JsonDecoder& d, std::string_view key) {
  if (j.is_object()) return true;
  if (!j.is_null()) d.WrongType(key, "object", j);
  return false;
}

void Decode(const Json& j, std::string& out, JsonDecoder& d, std::string_view key) {
  if (j.is_null()) return;
  if (!j.is_string()) return d.WrongType(key, "string", j);
  out = j.get_ref<const std::string&>();
}

void Decode(const Json& j, bool& out, JsonDecoder& d, std::string_view key) {
  if (j.is_null()) return;
  if (!j.is_boolean()) return d.WrongType(key, "boolean", j);
  out = j.get<bool>();
}

void Decode(const Json& j, int64_t& out, JsonDecoder& d, std::string_view key) {
  if (j.is_null()) return;
  if (!j.is_number()) return d.WrongType(key, "integer", j);
  auto v = Integral<int64_t>(j);
  if (!v) return d.Bad(key, "not a 64-bit integer");
  out = *v;
}

void Decode(const Json& j, uint32_t& out, JsonDecoder& d, std::string_view key) {
  if (j.is_null()) return;
  if (!j.is_number()) return d.WrongType(key, "integer", j);
  auto v = Integral<uint32_t>(j);
  if (!v) return d.Bad(key, "not an unsigned 32-bit integer");
  out = *v;
}

void Decode(const Json& j, int32_t& out, JsonDecoder& d, std::string_view key) {
  if (j.is_null()) return;
  if (!j.is_number()) return d.WrongType(key, "integer", j);
  auto v = Integral<int32_t>(j);
  if (!v) return d.Bad(key, "not a 32-bit integer");
  out = *v;
}

// ---- MailError ----

void to_json(Json& j, const MailError& v) {
  j = Json::object();
  Put(j, "code", v.Code);
  PutIfNotEmpty(j, "accountId", v.AccountID);
  Put(j, "message", v.Message);
  Put(j, "retryable", v.Retryable);
  PutIfNotEmpty(j, "field", v.Field);
}

void Decode(const Json& j, MailError& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  Get(j, "code", out.Code, d);
  Get(j, "accountId", out.AccountID, d);
  Get(j, "message", out.Message, d);
  Get(j, "retryable", out.Retryable, d);
  Get(j, "field", out.Field, d);
}

// ---- Identity ----

namespace {
void PutFields(Json& j, const MessageRef& v) {
  Put(j, "accountId", v.AccountID);
  Put(j, "folderId", v.FolderID);
  Put(j, "uid", v.UID);
}
void GetFields(const Json& j, MessageRef& out, JsonDecoder& d) {
  Get(j, "accountId", out.AccountID, d);
  Get(j, "folderId", out.FolderID, d);
  Get(j, "uid", out.UID, d);
}
}  // namespace

void to_json(Json& j, const MessageRef& v) {
  j = Json::object();
  PutFields(j, v);
}

void Decode(const Json& j, MessageRef& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  GetFields(j, out, d);
}

void to_json(Json& j, const PartRef& v) {
  j = Json::object();
  PutFields(j, static_cast<const MessageRef&>(v));
  Put(j, "part", v.Part);
}

void Decode(const Json& j, PartRef& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  GetFields(j, static_cast<MessageRef&>(out), d);
  Get(j, "part", out.Part, d);
}

// ---- Accounts and servers ----

void to_json(Json& j, const ServerConfig& v) {
  j = Json::object();
  Put(j, "host", v.Host);
  Put(j, "port", v.Port);
  Put(j, "security", v.Security);
  Put(j, "username", v.Username);
}

void Decode(const Json& j, ServerConfig& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  Get(j, "host", out.Host, d);
  Get(j, "port", out.Port, d);
  Get(j, "security", out.Security, d);
  Get(j, "username", out.Username, d);
}

void to_json(Json& j, const FolderRoles& v) {
  j = Json::object();
  Put(j, "sent", v.Sent);
  Put(j, "drafts", v.Drafts);
  Put(j, "trash", v.Trash);
  Put(j, "junk", v.Junk);
  Put(j, "archive", v.Archive);
}

void Decode(const Json& j, FolderRoles& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  Get(j, "sent", out.Sent, d);
  Get(j, "drafts", out.Drafts, d);
  Get(j, "trash", out.Trash, d);
  Get(j, "junk", out.Junk, d);
  Get(j, "archive", out.Archive, d);
}

namespace {
void PutFields(Json& j, const AccountConfig& v) {
  Put(j, "id", v.ID);
  Put(j, "name", v.Name);
  Put(j, "email", v.Email);
  Put(j, "displayName", v.DisplayName);
  Put(j, "aliases", v.Aliases);
  Put(j, "color", v.Color);
  Put(j, "preset", v.Preset);
  Put(j, "imap", v.IMAP);
  Put(j, "smtp", v.SMTP);
  Put(j, "auth", v.Auth);
  Put(j, "secretBackend", v.SecretBackend);
  Put(j, "roles", v.Roles);
  Put(j, "skipSentAppend", v.SkipSentAppend);
  Put(j, "initialWindow", v.InitialWindow);
  Put(j, "pollIntervalSec", v.PollIntervalSec);
  Put(j, "enabled", v.Enabled);
  Put(j, "position", v.Position);
  Put(j, "createdAt", v.CreatedAt);
}
void GetFields(const Json& j, AccountConfig& out, JsonDecoder& d) {
  Get(j, "id", out.ID, d);
  Get(j, "name", out.Name, d);
  Get(j, "email", out.Email, d);
  Get(j, "displayName", out.DisplayName, d);
  Get(j, "aliases", out.Aliases, d);
  Get(j, "color", out.Color, d);
  Get(j, "preset", out.Preset, d);
  Get(j, "imap", out.IMAP, d);
  Get(j, "smtp", out.SMTP, d);
  Get(j, "auth", out.Auth, d);
  Get(j, "secretBackend", out.SecretBackend, d);
  Get(j, "roles", out.Roles, d);
  Get(j, "skipSentAppend", out.SkipSentAppend, d);
  Get(j, "initialWindow", out.InitialWindow, d);
  Get(j, "pollIntervalSec", out.PollIntervalSec, d);
  Get(j, "enabled", out.Enabled, d);
  Get(j, "position", out.Position, d);
  Get(j, "createdAt", out.CreatedAt, d);
}
}  // namespace

void to_json(Json& j, const AccountConfig& v) {
  j = Json::object();
  PutFields(j, v);
}

void Decode(const Json& j, AccountConfig& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  GetFields(j, out, d);
}

void to_json(Json& j, const AccountInput& v) {
  j = Json::object();
  PutFields(j, static_cast<const AccountConfig&>(v));
  PutIfNotEmpty(j, "imapPassword", v.IMAPPassword);
  PutIfNotEmpty(j, "smtpPassword", v.SMTPPassword);
}

void Decode(const Json& j, AccountInput& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  GetFields(j, static_cast<AccountConfig&>(out), d);
  Get(j, "imapPassword", out.IMAPPassword, d);
  Get(j, "smtpPassword", out.SMTPPassword, d);
}

void to_json(Json& j, const AccountStatus& v) {
  j = Json::object();
  Put(j, "accountId", v.AccountID);
  Put(j, "state", v.State);
  PutIfNotEmpty(j, "error", v.Error);
  PutIfNotEmpty(j, "errorCode", v.ErrorCode);
  Put(j, "lastSyncAt", v.LastSyncAt);
  Put(j, "nextRetryAt", v.NextRetryAt);
  Put(j, "pendingOps", v.PendingOps);
  Put(j, "idleActive", v.IdleActive);
  Put(j, "capabilities", v.Capabilities);
  Put(j, "unreadInbox", v.UnreadInbox);
}

void Decode(const Json& j, AccountStatus& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  Get(j, "accountId", out.AccountID, d);
  Get(j, "state", out.State, d);
  Get(j, "error", out.Error, d);
  Get(j, "errorCode", out.ErrorCode, d);
  Get(j, "lastSyncAt", out.LastSyncAt, d);
  Get(j, "nextRetryAt", out.NextRetryAt, d);
  Get(j, "pendingOps", out.PendingOps, d);
  Get(j, "idleActive", out.IdleActive, d);
  Get(j, "capabilities", out.Capabilities, d);
  Get(j, "unreadInbox", out.UnreadInbox, d);
}

void to_json(Json& j, const Account& v) {
  j = Json::object();
  PutFields(j, static_cast<const AccountConfig&>(v));
  Put(j, "status", v.Status);
}

void Decode(const Json& j, Account& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  GetFields(j, static_cast<AccountConfig&>(out), d);
  Get(j, "status", out.Status, d);
}

void to_json(Json& j, const PresetInfo& v) {
  j = Json::object();
  Put(j, "preset", v.Preset);
  Put(j, "label", v.Label);
  Put(j, "imap", v.IMAP);
  Put(j, "smtp", v.SMTP);
  Put(j, "note", v.Note);
  Put(j, "helpUrl", v.HelpURL);
  Put(j, "skipSentAppend", v.SkipSentAppend);
  Put(j, "usernameIsEmail", v.UsernameIsEmail);
}

void Decode(const Json& j, PresetInfo& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  Get(j, "preset", out.Preset, d);
  Get(j, "label", out.Label, d);
  Get(j, "imap", out.IMAP, d);
  Get(j, "smtp", out.SMTP, d);
  Get(j, "note", out.Note, d);
  Get(j, "helpUrl", out.HelpURL, d);
  Get(j, "skipSentAppend", out.SkipSentAppend, d);
  Get(j, "usernameIsEmail", out.UsernameIsEmail, d);
}

void to_json(Json& j, const SiteConfig& v) {
  j = Json::object();
  Put(j, "companyName", v.CompanyName);
  Put(j, "supportEmail", v.SupportEmail);
  Put(j, "logoDataUrl", v.LogoDataURL);
  Put(j, "domain", v.Domain);
  Put(j, "imap", v.IMAP);
  Put(j, "smtp", v.SMTP);
  Put(j, "usernameStyle", v.UsernameStyle);
  Put(j, "lockServers", v.LockServers);
  Put(j, "allowPublicPresets", v.AllowPublicPresets);
  Put(j, "pollIntervalSec", v.PollIntervalSec);
  Put(j, "initialWindow", v.InitialWindow);
  Put(j, "blockRemoteImages", v.BlockRemoteImages);
  Put(j, "senderLogos", v.SenderLogos);
  Put(j, "source", v.Source);
  Put(j, "loadError", v.LoadError);
}

void Decode(const Json& j, SiteConfig& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  Get(j, "companyName", out.CompanyName, d);
  Get(j, "supportEmail", out.SupportEmail, d);
  Get(j, "logoDataUrl", out.LogoDataURL, d);
  Get(j, "domain", out.Domain, d);
  Get(j, "imap", out.IMAP, d);
  Get(j, "smtp", out.SMTP, d);
  Get(j, "usernameStyle", out.UsernameStyle, d);
  Get(j, "lockServers", out.LockServers, d);
  Get(j, "allowPublicPresets", out.AllowPublicPresets, d);
  Get(j, "pollIntervalSec", out.PollIntervalSec, d);
  Get(j, "initialWindow", out.InitialWindow, d);
  Get(j, "blockRemoteImages", out.BlockRemoteImages, d);
  Get(j, "senderLogos", out.SenderLogos, d);
  Get(j, "source", out.Source, d);
  Get(j, "loadError", out.LoadError, d);
}

// ---- Folders ----

void to_json(Json& j, const Folder& v) {
  j = Json::object();
  Put(j, "id", v.ID);
  Put(j, "accountId", v.AccountID);
  Put(j, "name", v.Name);
  Put(j, "delimiter", v.Delimiter);
  Put(j, "role", v.Role);
  Put(j, "selectable", v.Selectable);
  Put(j, "total", v.Total);
  Put(j, "unseen", v.Unseen);
  Put(j, "cached", v.Cached);
  Put(j, "uidValidity", v.UIDValidity);
  Put(j, "floorUid", v.FloorUID);
  Put(j, "complete", v.Complete);
  Put(j, "lastSyncAt", v.LastSyncAt);
  Put(j, "syncing", v.Syncing);
  PutIfNotEmpty(j, "syncError", v.SyncError);
  Put(j, "position", v.Position);
  PutIfTrue(j, "noInferiors", v.NoInferiors);
}

void Decode(const Json& j, Folder& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  Get(j, "id", out.ID, d);
  Get(j, "accountId", out.AccountID, d);
  Get(j, "name", out.Name, d);
  Get(j, "delimiter", out.Delimiter, d);
  Get(j, "role", out.Role, d);
  Get(j, "selectable", out.Selectable, d);
  Get(j, "total", out.Total, d);
  Get(j, "unseen", out.Unseen, d);
  Get(j, "cached", out.Cached, d);
  Get(j, "uidValidity", out.UIDValidity, d);
  Get(j, "floorUid", out.FloorUID, d);
  Get(j, "complete", out.Complete, d);
  Get(j, "lastSyncAt", out.LastSyncAt, d);
  Get(j, "syncing", out.Syncing, d);
  Get(j, "syncError", out.SyncError, d);
  Get(j, "position", out.Position, d);
  Get(j, "noInferiors", out.NoInferiors, d);
}

// ---- Messages and parts ----

void to_json(Json& j, const Address& v) {
  j = Json::object();
  Put(j, "name", v.Name);
  Put(j, "address", v.Addr);
}

void Decode(const Json& j, Address& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  Get(j, "name", out.Name, d);
  Get(j, "address", out.Addr, d);
}

namespace {
void PutFields(Json& j, const MessageSummary& v) {
  Put(j, "key", v.Key);
  Put(j, "accountId", v.AccountID);
  Put(j, "folderId", v.FolderID);
  Put(j, "uid", v.UID);
  Put(j, "messageId", v.MessageID);
  Put(j, "subject", v.Subject);
  Put(j, "from", v.From);
  Put(j, "to", v.To);
  Put(j, "date", v.Date);
  Put(j, "internalDate", v.InternalDate);
  Put(j, "size", v.Size);
  Put(j, "seen", v.Seen);
  Put(j, "flagged", v.Flagged);
  Put(j, "answered", v.Answered);
  Put(j, "forwarded", v.Forwarded);
  Put(j, "draft", v.Draft);
  Put(j, "hasAttachments", v.HasAttachments);
  Put(j, "snippet", v.Snippet);
  Put(j, "pending", v.Pending);
  Put(j, "bodyCached", v.BodyCached);
}
void GetFields(const Json& j, MessageSummary& out, JsonDecoder& d) {
  Get(j, "key", out.Key, d);
  Get(j, "accountId", out.AccountID, d);
  Get(j, "folderId", out.FolderID, d);
  Get(j, "uid", out.UID, d);
  Get(j, "messageId", out.MessageID, d);
  Get(j, "subject", out.Subject, d);
  Get(j, "from", out.From, d);
  Get(j, "to", out.To, d);
  Get(j, "date", out.Date, d);
  Get(j, "internalDate", out.InternalDate, d);
  Get(j, "size", out.Size, d);
  Get(j, "seen", out.Seen, d);
  Get(j, "flagged", out.Flagged, d);
  Get(j, "answered", out.Answered, d);
  Get(j, "forwarded", out.Forwarded, d);
  Get(j, "draft", out.Draft, d);
  Get(j, "hasAttachments", out.HasAttachments, d);
  Get(j, "snippet", out.Snippet, d);
  Get(j, "pending", out.Pending, d);
  Get(j, "bodyCached", out.BodyCached, d);
}
}  // namespace

void to_json(Json& j, const MessageSummary& v) {
  j = Json::object();
  PutFields(j, v);
}

void Decode(const Json& j, MessageSummary& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  GetFields(j, out, d);
}

void to_json(Json& j, const Attachment& v) {
  j = Json::object();
  Put(j, "part", v.Part);
  Put(j, "filename", v.Filename);
  Put(j, "contentType", v.ContentType);
  Put(j, "size", v.Size);
  PutIfNotEmpty(j, "contentId", v.ContentID);
  Put(j, "inline", v.Inline);
  Put(j, "url", v.URL);
}

void Decode(const Json& j, Attachment& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  Get(j, "part", out.Part, d);
  Get(j, "filename", out.Filename, d);
  Get(j, "contentType", out.ContentType, d);
  Get(j, "size", out.Size, d);
  Get(j, "contentId", out.ContentID, d);
  Get(j, "inline", out.Inline, d);
  Get(j, "url", out.URL, d);
}

void to_json(Json& j, const MessageDetail& v) {
  j = Json::object();
  PutFields(j, static_cast<const MessageSummary&>(v));
  Put(j, "cc", v.Cc);
  Put(j, "bcc", v.Bcc);
  Put(j, "replyTo", v.ReplyTo);
  Put(j, "inReplyTo", v.InReplyTo);
  Put(j, "references", v.References);
  Put(j, "text", v.Text);
  Put(j, "html", v.HTML);
  Put(j, "hasBlockedRemote", v.HasBlockedRemote);
  Put(j, "remoteAllowed", v.RemoteAllowed);
  Put(j, "attachments", v.Attachments);
  Put(j, "warnings", v.Warnings);
  PutIfNotEmpty(j, "listUnsubscribe", v.ListUnsubscribe);
}

void Decode(const Json& j, MessageDetail& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  GetFields(j, static_cast<MessageSummary&>(out), d);
  Get(j, "cc", out.Cc, d);
  Get(j, "bcc", out.Bcc, d);
  Get(j, "replyTo", out.ReplyTo, d);
  Get(j, "inReplyTo", out.InReplyTo, d);
  Get(j, "references", out.References, d);
  Get(j, "text", out.Text, d);
  Get(j, "html", out.HTML, d);
  Get(j, "hasBlockedRemote", out.HasBlockedRemote, d);
  Get(j, "remoteAllowed", out.RemoteAllowed, d);
  Get(j, "attachments", out.Attachments, d);
  Get(j, "warnings", out.Warnings, d);
  Get(j, "listUnsubscribe", out.ListUnsubscribe, d);
}

void to_json(Json& j, const PartInfo& v) {
  j = Json::object();
  Put(j, "part", v.Part);
  Put(j, "filename", v.Filename);
  Put(j, "contentType", v.ContentType);
  PutIfNotEmpty(j, "contentId", v.ContentID);
  Put(j, "disposition", v.Disposition);
  Put(j, "encoding", v.Encoding);
  Put(j, "size", v.Size);
}

void Decode(const Json& j, PartInfo& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  Get(j, "part", out.Part, d);
  Get(j, "filename", out.Filename, d);
  Get(j, "contentType", out.ContentType, d);
  Get(j, "contentId", out.ContentID, d);
  Get(j, "disposition", out.Disposition, d);
  Get(j, "encoding", out.Encoding, d);
  Get(j, "size", out.Size, d);
}

void to_json(Json& j, const InlinePart& v) {
  j = Json::object();
  Put(j, "contentType", v.ContentType);
  Put(j, "data", Base64Encode(v.Data));
}

void Decode(const Json& j, InlinePart& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  Get(j, "contentType", out.ContentType, d);
  GetBytes(j, "data", out.Data, d);
}

void to_json(Json& j, const FlagChange& v) {
  j = Json::object();
  Put(j, "uid", v.UID);
  Put(j, "seen", v.Seen);
  Put(j, "flagged", v.Flagged);
  Put(j, "answered", v.Answered);
  Put(j, "forwarded", v.Forwarded);
  Put(j, "draft", v.Draft);
  Put(j, "pending", v.Pending);
}

void Decode(const Json& j, FlagChange& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  Get(j, "uid", out.UID, d);
  Get(j, "seen", out.Seen, d);
  Get(j, "flagged", out.Flagged, d);
  Get(j, "answered", out.Answered, d);
  Get(j, "forwarded", out.Forwarded, d);
  Get(j, "draft", out.Draft, d);
  Get(j, "pending", out.Pending, d);
}

// ---- Lists and search ----

void to_json(Json& j, const ListRequest& v) {
  j = Json::object();
  Put(j, "accountId", v.AccountID);
  Put(j, "folderId", v.FolderID);
  Put(j, "cursor", v.Cursor);
  Put(j, "limit", v.Limit);
  Put(j, "unreadOnly", v.UnreadOnly);
  Put(j, "flaggedOnly", v.FlaggedOnly);
}

void Decode(const Json& j, ListRequest& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  Get(j, "accountId", out.AccountID, d);
  Get(j, "folderId", out.FolderID, d);
  Get(j, "cursor", out.Cursor, d);
  Get(j, "limit", out.Limit, d);
  Get(j, "unreadOnly", out.UnreadOnly, d);
  Get(j, "flaggedOnly", out.FlaggedOnly, d);
}

void to_json(Json& j, const ListPage& v) {
  j = Json::object();
  Put(j, "items", v.Items);
  Put(j, "nextCursor", v.NextCursor);
  Put(j, "serverHasMore", v.ServerHasMore);
  Put(j, "total", v.Total);
}

void Decode(const Json& j, ListPage& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  Get(j, "items", out.Items, d);
  Get(j, "nextCursor", out.NextCursor, d);
  Get(j, "serverHasMore", out.ServerHasMore, d);
  Get(j, "total", out.Total, d);
}

void to_json(Json& j, const SearchRequest& v) {
  j = Json::object();
  Put(j, "accountId", v.AccountID);
  Put(j, "folderId", v.FolderID);
  Put(j, "text", v.Text);
  Put(j, "from", v.From);
  Put(j, "subject", v.Subject);
  Put(j, "since", v.Since);
  Put(j, "before", v.Before);
  Put(j, "unreadOnly", v.UnreadOnly);
  Put(j, "flaggedOnly", v.FlaggedOnly);
  Put(j, "limit", v.Limit);
  Put(j, "allFolders", v.AllFolders);
}

void Decode(const Json& j, SearchRequest& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  Get(j, "accountId", out.AccountID, d);
  Get(j, "folderId", out.FolderID, d);
  Get(j, "text", out.Text, d);
  Get(j, "from", out.From, d);
  Get(j, "subject", out.Subject, d);
  Get(j, "since", out.Since, d);
  Get(j, "before", out.Before, d);
  Get(j, "unreadOnly", out.UnreadOnly, d);
  Get(j, "flaggedOnly", out.FlaggedOnly, d);
  Get(j, "limit", out.Limit, d);
  Get(j, "allFolders", out.AllFolders, d);
}

void to_json(Json& j, const SearchResult& v) {
  j = Json::object();
  Put(j, "items", v.Items);
  Put(j, "matchCount", v.MatchCount);
  Put(j, "truncated", v.Truncated);
  Put(j, "offline", v.Offline);
  PutIfNotZero(j, "skipped", v.Skipped);
}

void Decode(const Json& j, SearchResult& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  Get(j, "items", out.Items, d);
  Get(j, "matchCount", out.MatchCount, d);
  Get(j, "truncated", out.Truncated, d);
  Get(j, "offline", out.Offline, d);
  Get(j, "skipped", out.Skipped, d);
}

// ---- Compose and send ----

void to_json(Json& j, const ComposeAttachment& v) {
  j = Json::object();
  Put(j, "filename", v.Filename);
  Put(j, "contentType", v.ContentType);
  Put(j, "size", v.Size);
  PutIfNotEmpty(j, "path", v.Path);
  PutIfPresent(j, "source", v.Source);
}

void Decode(const Json& j, ComposeAttachment& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  Get(j, "filename", out.Filename, d);
  Get(j, "contentType", out.ContentType, d);
  Get(j, "size", out.Size, d);
  Get(j, "path", out.Path, d);
  Get(j, "source", out.Source, d);
}

void to_json(Json& j, const ComposeRequest& v) {
  j = Json::object();
  Put(j, "requestId", v.RequestID);
  Put(j, "accountId", v.AccountID);
  Put(j, "mode", v.Mode);
  PutIfPresent(j, "inReplyTo", v.InReplyTo);
  PutIfPresent(j, "draftRef", v.DraftRef);
  Put(j, "from", v.From);
  Put(j, "to", v.To);
  Put(j, "cc", v.Cc);
  Put(j, "bcc", v.Bcc);
  Put(j, "subject", v.Subject);
  Put(j, "text", v.Text);
  Put(j, "html", v.HTML);
  Put(j, "attachments", v.Attachments);
  Put(j, "inReplyToId", v.InReplyToID);
  Put(j, "references", v.References);
}

void Decode(const Json& j, ComposeRequest& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  Get(j, "requestId", out.RequestID, d);
  Get(j, "accountId", out.AccountID, d);
  Get(j, "mode", out.Mode, d);
  Get(j, "inReplyTo", out.InReplyTo, d);
  Get(j, "draftRef", out.DraftRef, d);
  Get(j, "from", out.From, d);
  Get(j, "to", out.To, d);
  Get(j, "cc", out.Cc, d);
  Get(j, "bcc", out.Bcc, d);
  Get(j, "subject", out.Subject, d);
  Get(j, "text", out.Text, d);
  Get(j, "html", out.HTML, d);
  Get(j, "attachments", out.Attachments, d);
  Get(j, "inReplyToId", out.InReplyToID, d);
  Get(j, "references", out.References, d);
}

void to_json(Json& j, const SendHandle& v) {
  j = Json::object();
  Put(j, "sendId", v.SendID);
  Put(j, "messageId", v.MessageID);
}

void Decode(const Json& j, SendHandle& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  Get(j, "sendId", out.SendID, d);
  Get(j, "messageId", out.MessageID, d);
}

// ---- Event payloads ----

void to_json(Json& j, const FoldersChanged& v) {
  j = Json::object();
  Put(j, "accountId", v.AccountID);
}

void Decode(const Json& j, FoldersChanged& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  Get(j, "accountId", out.AccountID, d);
}

void to_json(Json& j, const FolderCounts& v) {
  j = Json::object();
  Put(j, "accountId", v.AccountID);
  Put(j, "folderId", v.FolderID);
  Put(j, "total", v.Total);
  Put(j, "unseen", v.Unseen);
  Put(j, "cached", v.Cached);
  Put(j, "complete", v.Complete);
  Put(j, "syncing", v.Syncing);
  PutIfNotEmpty(j, "syncError", v.SyncError);
}

void Decode(const Json& j, FolderCounts& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  Get(j, "accountId", out.AccountID, d);
  Get(j, "folderId", out.FolderID, d);
  Get(j, "total", out.Total, d);
  Get(j, "unseen", out.Unseen, d);
  Get(j, "cached", out.Cached, d);
  Get(j, "complete", out.Complete, d);
  Get(j, "syncing", out.Syncing, d);
  Get(j, "syncError", out.SyncError, d);
}

void to_json(Json& j, const MessagesUpserted& v) {
  j = Json::object();
  Put(j, "accountId", v.AccountID);
  Put(j, "folderId", v.FolderID);
  Put(j, "role", v.Role);
  Put(j, "reason", v.Reason);
  Put(j, "messages", v.Messages);
}

void Decode(const Json& j, MessagesUpserted& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  Get(j, "accountId", out.AccountID, d);
  Get(j, "folderId", out.FolderID, d);
  Get(j, "role", out.Role, d);
  Get(j, "reason", out.Reason, d);
  Get(j, "messages", out.Messages, d);
}

void to_json(Json& j, const MessagesRemoved& v) {
  j = Json::object();
  Put(j, "accountId", v.AccountID);
  Put(j, "folderId", v.FolderID);
  Put(j, "uids", v.UIDs);
  Put(j, "all", v.All);
}

void Decode(const Json& j, MessagesRemoved& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  Get(j, "accountId", out.AccountID, d);
  Get(j, "folderId", out.FolderID, d);
  Get(j, "uids", out.UIDs, d);
  Get(j, "all", out.All, d);
}

void to_json(Json& j, const FlagsChanged& v) {
  j = Json::object();
  Put(j, "accountId", v.AccountID);
  Put(j, "folderId", v.FolderID);
  Put(j, "changes", v.Changes);
}

void Decode(const Json& j, FlagsChanged& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  Get(j, "accountId", out.AccountID, d);
  Get(j, "folderId", out.FolderID, d);
  Get(j, "changes", out.Changes, d);
}

void to_json(Json& j, const NewMail& v) {
  j = Json::object();
  Put(j, "accountId", v.AccountID);
  Put(j, "folderId", v.FolderID);
  Put(j, "count", v.Count);
  Put(j, "preview", v.Preview);
}

void Decode(const Json& j, NewMail& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  Get(j, "accountId", out.AccountID, d);
  Get(j, "folderId", out.FolderID, d);
  Get(j, "count", out.Count, d);
  Get(j, "preview", out.Preview, d);
}

void to_json(Json& j, const SyncProgress& v) {
  j = Json::object();
  Put(j, "accountId", v.AccountID);
  Put(j, "folderId", v.FolderID);
  Put(j, "phase", v.Phase);
  Put(j, "done", v.Done);
  Put(j, "total", v.Total);
  PutIfNotEmpty(j, "error", v.Error);
}

void Decode(const Json& j, SyncProgress& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  Get(j, "accountId", out.AccountID, d);
  Get(j, "folderId", out.FolderID, d);
  Get(j, "phase", out.Phase, d);
  Get(j, "done", out.Done, d);
  Get(j, "total", out.Total, d);
  Get(j, "error", out.Error, d);
}

void to_json(Json& j, const OpsProgress& v) {
  j = Json::object();
  Put(j, "accountId", v.AccountID);
  Put(j, "pending", v.Pending);
  PutIfNotEmpty(j, "action", v.Action);
}

void Decode(const Json& j, OpsProgress& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  Get(j, "accountId", out.AccountID, d);
  Get(j, "pending", out.Pending, d);
  Get(j, "action", out.Action, d);
}

void to_json(Json& j, const ActionFailed& v) {
  j = Json::object();
  Put(j, "opId", v.OpID);
  Put(j, "accountId", v.AccountID);
  Put(j, "kind", v.Kind);
  Put(j, "refs", v.Refs);
  Put(j, "message", v.Message);
  Put(j, "code", v.Code);
}

void Decode(const Json& j, ActionFailed& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  Get(j, "opId", out.OpID, d);
  Get(j, "accountId", out.AccountID, d);
  Get(j, "kind", out.Kind, d);
  Get(j, "refs", out.Refs, d);
  Get(j, "message", out.Message, d);
  Get(j, "code", out.Code, d);
}

void to_json(Json& j, const SendProgress& v) {
  j = Json::object();
  Put(j, "sendId", v.SendID);
  Put(j, "requestId", v.RequestID);
  Put(j, "accountId", v.AccountID);
  Put(j, "phase", v.Phase);
  Put(j, "message", v.Message);
  PutIfNotEmpty(j, "code", v.Code);
}

void Decode(const Json& j, SendProgress& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  Get(j, "sendId", out.SendID, d);
  Get(j, "requestId", out.RequestID, d);
  Get(j, "accountId", out.AccountID, d);
  Get(j, "phase", out.Phase, d);
  Get(j, "message", out.Message, d);
  Get(j, "code", out.Code, d);
}

void to_json(Json& j, const SenderLogo& v) {
  j = Json::object();
  Put(j, "domain", v.Domain);
  Put(j, "dataUrl", v.DataURL);
  Put(j, "source", v.Source);
}

void Decode(const Json& j, SenderLogo& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  Get(j, "domain", out.Domain, d);
  Get(j, "dataUrl", out.DataURL, d);
  Get(j, "source", out.Source, d);
}

// ---- Connection tests, confirmations and the platform ----

void to_json(Json& j, const TestStep& v) {
  j = Json::object();
  Put(j, "name", v.Name);
  Put(j, "ok", v.OK);
  Put(j, "detail", v.Detail);
  Put(j, "millis", v.Millis);
}

void Decode(const Json& j, TestStep& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  Get(j, "name", out.Name, d);
  Get(j, "ok", out.OK, d);
  Get(j, "detail", out.Detail, d);
  Get(j, "millis", out.Millis, d);
}

void to_json(Json& j, const TestResult& v) {
  j = Json::object();
  Put(j, "ok", v.OK);
  Put(j, "steps", v.Steps);
  Put(j, "capabilities", v.Capabilities);
  Put(j, "folders", v.Folders);
  Put(j, "detectedRoles", v.DetectedRoles);
  Put(j, "smtpAuth", v.SMTPAuth);
}

void Decode(const Json& j, TestResult& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  Get(j, "ok", out.OK, d);
  Get(j, "steps", out.Steps, d);
  Get(j, "capabilities", out.Capabilities, d);
  Get(j, "folders", out.Folders, d);
  Get(j, "detectedRoles", out.DetectedRoles, d);
  Get(j, "smtpAuth", out.SMTPAuth, d);
}

void to_json(Json& j, const DeleteAuth& v) {
  j = Json::object();
  Put(j, "token", v.Token);
  Put(j, "expiresAt", v.ExpiresAt);
  Put(j, "method", v.Method);
}

void Decode(const Json& j, DeleteAuth& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  Get(j, "token", out.Token, d);
  Get(j, "expiresAt", out.ExpiresAt, d);
  Get(j, "method", out.Method, d);
}

void to_json(Json& j, const DeviceAuthInfo& v) {
  j = Json::object();
  Put(j, "available", v.Available);
  Put(j, "kind", v.Kind);
  PutIfNotEmpty(j, "reason", v.Reason);
}

void Decode(const Json& j, DeviceAuthInfo& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  Get(j, "available", out.Available, d);
  Get(j, "kind", out.Kind, d);
  Get(j, "reason", out.Reason, d);
}

void to_json(Json& j, const PlatformInfo& v) {
  j = Json::object();
  Put(j, "os", v.OS);
  Put(j, "mobile", v.Mobile);
}

void Decode(const Json& j, PlatformInfo& out, JsonDecoder& d, std::string_view key) {
  if (!Object(j, d, key)) return;
  Get(j, "os", out.OS, d);
  Get(j, "mobile", out.Mobile, d);
}

}  // namespace orvesta::model
