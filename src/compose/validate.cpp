// Validate (a compose request before it is sent or saved: mode, identity,
// address lists, attachments) and InspectFiles (files the user picked,
// as attachments).
#include "base/text.h"
#include "compose/compose.h"
#include "mime/validate.h"
#include "model/errors.h"

namespace orvesta::compose {
namespace {

// The attachments of one message may weigh this much in total (50 MiB).
constexpr int64_t kMaxAttachmentTotal = mime::kMaxAttachmentBytes;

bool blank(std::string_view s) { return TrimSpace(s).empty(); }

// A carriage return on its own counts as a line break too, so "a\rb.txt" is caught as well as
// "a\nb.txt".
bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The comparison is exact and case-sensitive: "reply" is known, "Reply" is not.
bool knownMode(std::string_view mode) {
  return mode == model::ComposeNew || mode == model::ComposeDraft || mode == model::ComposeReply ||
         mode == model::ComposeReplyAll || mode == model::ComposeForward;
}

}  // namespace

// The result is only trimmed here. Validate sends it through mime::ValidateAddress like a sender
// that came with the request.
model::Address identity(const model::AccountConfig& acct) {
  return model::Address{std::string(TrimSpace(acct.DisplayName)), std::string(TrimSpace(acct.Email))};
}

// A row with both parts blank is dropped, as an unfilled input row would be. A name without an
// address is kept and goes to ValidateAddress, which refuses it. The first bad entry fails the
// whole list, and `field` tells the caller which list it was.
Result<std::vector<model::Address>> validateList(const std::vector<model::Address>& list, std::string_view field) {
  std::vector<model::Address> out;
  out.reserve(list.size());
  for (const auto& a : list) {
    if (blank(a.Name) && blank(a.Addr)) continue;
    auto v = TRY(mime::ValidateAddress(a.Name, a.Addr, field));
    out.push_back(std::move(v));
  }
  return out;
}

// Cleans the request in place while checking it, and stops at the first failure. A refused request
// may therefore already hold trimmed or defaulted values from the earlier steps.
Status Composer::Validate(model::ComposeRequest* req, bool sending) const {
  using namespace model;
  if (req == nullptr) return Fail(NewError(CodeInvalidInput, "compose: nil request"));

  req->AccountID = std::string(TrimSpace(req->AccountID));
  if (req->AccountID.empty()) {
    return Fail(fieldError(CodeInvalidInput, "accountId", "choose the account to send from"));
  }
  auto acct = account(req->AccountID);
  if (!acct) return Fail(fieldError(CodeNotFound, "accountId", "unknown account", req->AccountID));

  if (req->Mode.empty()) req->Mode = ComposeNew;
  if (!knownMode(req->Mode)) {
    return Fail(fieldError(CodeInvalidInput, "mode", "unknown compose mode: " + req->Mode));
  }
  const bool answers = req->Mode == ComposeReply || req->Mode == ComposeReplyAll || req->Mode == ComposeForward;
  // An original without an account id cannot be compared, so such a reply is let through.
  if (answers && req->InReplyTo && !req->InReplyTo->AccountID.empty() &&
      req->InReplyTo->AccountID != req->AccountID) {
    return Fail(fieldError(CodeInvalidInput, "from",
                           "replies and forwards must be sent from the account the message arrived in",
                           req->AccountID));
  }

  // A blank address replaces the whole sender, so a name given without an address is lost.
  if (blank(req->From.Addr)) req->From = identity(*acct);
  auto from = TRY(mime::ValidateAddress(req->From.Name, req->From.Addr, "from"));
  req->From = std::move(from);

  const std::pair<std::vector<Address>*, const char*> lists[] = {
      {&req->To, "to"}, {&req->Cc, "cc"}, {&req->Bcc, "bcc"}};
  for (const auto& [list, field] : lists) {
    auto cleaned = TRY(validateList(*list, field));
    *list = std::move(cleaned);
  }
  // Tested after the lists are cleaned, so that blank rows do not count as recipients.
  if (sending && req->To.empty() && req->Cc.empty() && req->Bcc.empty()) {
    return Fail(fieldError(CodeInvalidInput, "to", "add at least one recipient"));
  }

  req->Subject = std::string(TrimSpace(req->Subject));
  if (hasLineBreak(req->Subject)) {
    return Fail(fieldError(CodeInvalidInput, "subject", "the subject must be a single line"));
  }

  int64_t total = 0;
  for (auto& a : req->Attachments) {
    int64_t weight = 0;
    // A path wins over a source part: the file's real size replaces the one in the request and is
    // what counts towards the limit.
    if (std::string_view path = TrimSpace(a.Path); !path.empty()) {
      auto file = TRY(statAttachment(path));
      // `path` is a view into a.Path, so a new string is built from it before the assignment
      // replaces that buffer.
      a.Path = std::string(path);
      a.Size = file.Size;
      if (blank(a.Filename)) a.Filename = file.Filename;
      // Depends on the name having been filled in just above.
      if (a.ContentType.empty()) a.ContentType = contentTypeFor(a.Filename);
      weight = a.Size;
    } else if (!a.Source) {
      return Fail(fieldError(CodeInvalidInput, "attachments",
                             "attachment " + a.Filename + " has neither a file path nor a source part"));
    } else if (a.Source->AccountID.empty() || a.Source->Part.empty()) {
      return Fail(fieldError(CodeInvalidInput, "attachments", "forwarded attachment is missing its source part"));
    } else {
      if (blank(a.Filename)) a.Filename = "attachment";
      if (a.ContentType.empty()) a.ContentType = contentTypeFor(a.Filename);
      // A negative size would lower the running total. The division below comes first so that a
      // huge size cannot overflow: 69905068 / 4 * 3 = 52428801.
      if (a.Size < 0) a.Size = 0;
      // A server part's recorded size is that of its transfer encoding
      // (base64 as a rule): the decoded bytes are about three quarters.
      weight = a.Size / 4 * 3;
    }
    if (hasLineBreak(a.Filename)) {
      return Fail(fieldError(CodeInvalidInput, "attachments", "attachment name contains a line break"));
    }
    // Written as a subtraction because total + weight could overflow. `total` never passes the
    // limit, so the right side stays at zero or above.
    if (weight > kMaxAttachmentTotal - total) {
      return Fail(fieldError(CodeTooLarge, "attachments",
                             fmt::format("attachments exceed the {} MiB limit", kMaxAttachmentTotal >> 20)));
    }
    total += weight;
  }
  return {};
}

// Keeps the order of `paths`, and one bad path fails the whole call. The sizes are not added up
// here; the total is checked in Validate.
Result<std::vector<model::ComposeAttachment>> InspectFiles(const std::vector<std::string>& paths) {
  std::vector<model::ComposeAttachment> out;
  out.reserve(paths.size());
  for (const auto& raw : paths) {
    std::string_view path = TrimSpace(raw);
    if (path.empty()) return Fail(fieldError(model::CodeInvalidInput, "attachments", "empty file path"));
    auto a = TRY(statAttachment(path));
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace orvesta::compose
