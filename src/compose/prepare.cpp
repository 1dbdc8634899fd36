// Prepare: a new message, a reply, a reply to all, a forward or a reopened
// draft as a compose request, with the copies of a reopened draft's
// attachments.
#include <sys/stat.h>

#include <cerrno>

#include "base/text.h"
#include "compose/compose.h"
#include "mime/reply.h"
#include "model/errors.h"
#include "sanitize/sanitize.h"

namespace orvesta::compose {
namespace {

// The entries of a list that carry an address.
std::vector<model::Address> copyAddrs(const std::vector<model::Address>& list) {
  std::vector<model::Address> out;
  for (const auto& a : list) {
    // An address of blanks counts as missing, even when the entry has a display name. Entries that
    // are kept are copied untrimmed.
    if (!TrimSpace(a.Addr).empty()) out.push_back(a);
  }
  return out;
}

}  // namespace

// Makes one path element out of a name taken from a message. Reserved characters are replaced one
// for one, so "a/b:c.txt" becomes "a_b_c.txt". A NUL is dropped, since it would cut the path short
// at the system call.
std::string safeFileName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        out += '_';
        break;
      case '\0':
        break;
      default:
        out += c;
    }
  }
  // No separator is left, so the trimmed name is its own last element.
  std::string trimmed(TrimSpace(out));
  // Tested after trimming, so that " .. " is caught as well. "." and ".." would name a directory
  // instead of a file in it.
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return "attachment";
  return trimmed;
}

// Describes the attachments by reference only: nothing is fetched, and Source records where each
// part can be read later.
std::vector<model::ComposeAttachment> forwardAttachments(std::string_view account_id, int64_t folder_id,
                                                         uint32_t uid, const model::MessageDetail& detail) {
  std::vector<model::ComposeAttachment> out;
  for (const auto& a : detail.Attachments) {
    // Without a part path there is nothing to fetch the content by.
    if (a.Part.empty()) continue;
    model::ComposeAttachment c;
    c.Filename = a.Filename.empty() ? "attachment-" + a.Part : a.Filename;
    // Uses the name settled on the line above. A nameless part "3" becomes "attachment-3", which
    // has no extension and so gets the octet-stream type.
    c.ContentType = a.ContentType.empty() ? contentTypeFor(c.Filename) : a.ContentType;
    c.Size = a.Size;
    model::PartRef src;
    src.AccountID = std::string(account_id);
    src.FolderID = folder_id;
    src.UID = uid;
    src.Part = a.Part;
    c.Source = std::move(src);
    out.push_back(std::move(c));
  }
  return out;
}

// Copies server parts into private files as far as it can. Failures are logged and not returned:
// an entry either changes completely, to a Path without a Source, or stays the server part it was.
void Composer::localizeAttachments(const Context& ctx, std::vector<model::ComposeAttachment>& atts) const {
  if (!d.OpenPart || atts.empty()) return;
  std::string dir;  // made when the first part has been read
  for (size_t i = 0; i < atts.size(); ++i) {
    auto& a = atts[i];
    if (!a.Source) continue;
    auto part = d.OpenPart(ctx, *a.Source);
    // Two failures meet here: OpenPart returned an error, or it succeeded without a part. The
    // second gets a not-found error of its own for the log.
    if (!part || !*part) {
      Error err = part ? model::Errorf(model::CodeNotFound, "compose: part {} not found", a.Source->Part)
                       : part.error();
      d.Log->Warn("draft: attachment kept as a server part", {A("part", a.Source->Part), A("error", err)});
      continue;
    }
    // Created on first need, so a draft whose parts all fail to load leaves no empty folder
    // behind.
    if (dir.empty()) {
      auto made = makePrivateDir(tempDir(), "orvesta-draft-");
      if (!made) {
        d.Log->Warn("draft: temp dir for attachments", {A("error", made.error())});
        // No entry has been changed at this point, so all of them remain server parts.
        return;
      }
      dir = std::move(*made);
    }
    // A subfolder per index lets two attachments share a name, as in "0/a.txt" and "1/a.txt". The
    // index counts skipped entries too, so the numbers can have gaps.
    const std::string sub = dir + "/" + std::to_string(i);
    // chmod runs only if mkdir succeeded, and restores owner bits that the umask may have removed.
    if (::mkdir(sub.c_str(), 0700) != 0 || ::chmod(sub.c_str(), 0700) != 0) {
      d.Log->Warn("draft: temp dir for attachment", {A("error", ErrnoErr("mkdir " + sub, errno))});
      continue;
    }
    const std::string path = sub + "/" + safeFileName(a.Filename);
    const std::string& data = (*part)->Data;
    if (auto st = writePrivateFile(path, data); !st) {
      d.Log->Warn("draft: copy attachment", {A("error", st.error())});
      continue;
    }
    // Changed only after the file is completely written, so a failed copy never leaves an entry
    // without a source.
    a.Path = path;
    a.Source.reset();
    // The length of the decoded data replaces the size the message listed.
    a.Size = static_cast<int64_t>(data.size());
  }
}

// Rejects bad modes and unknown accounts before it loads the message, then fills the request by
// mode. Errors from Body pass through unchanged, while a successful but empty answer becomes
// "message not found".
Result<model::ComposeRequest> Composer::Prepare(const Context& ctx, std::string_view mode,
                                                const model::MessageRef& ref) {
  using namespace model;
  // "new" is a known mode, but it has no message to start from, so it gets a different message
  // from an unknown one.
  if (mode == ComposeNew) {
    return Fail(fieldError(CodeInvalidInput, "mode", "Prepare needs reply, replyAll, forward or draft"));
  }
  if (mode != ComposeReply && mode != ComposeReplyAll && mode != ComposeForward && mode != ComposeDraft) {
    return Fail(fieldError(CodeInvalidInput, "mode", "unknown compose mode: " + std::string(mode)));
  }
  auto acct = account(ref.AccountID);
  if (!acct) return Fail(fieldError(CodeNotFound, "", "unknown account", ref.AccountID));
  if (!d.Body) return Fail(NewError(CodeInternal, "compose: Body is not wired"));

  auto opened = TRY(d.Body(ctx, ref, false));
  if (!opened) return Fail(fieldError(CodeNotFound, "", "message not found", ref.AccountID));
  const MessageDetail& msg = *opened;

  std::string text = msg.Text;
  // Only a message without plain text is converted. The request's HTML stays empty in all modes.
  if (text.empty() && !msg.HTML.empty()) text = sanitize::ToText(msg.HTML);

  ComposeRequest req;
  // A fresh id each time; a reopened draft may take over an earlier one below.
  req.RequestID = NewUUID();
  req.AccountID = ref.AccountID;
  req.Mode = std::string(mode);
  req.From = identity(*acct);

  if (mode == ComposeDraft) {
    req.DraftRef = ref;
    req.To = copyAddrs(msg.To);
    req.Cc = copyAddrs(msg.Cc);
    req.Bcc = copyAddrs(msg.Bcc);
    req.Subject = msg.Subject;
    req.Text = std::move(text);
    // A draft carries its own threading, so its fields are copied as they are. A reply instead
    // points at the message it answers.
    req.InReplyToID = msg.InReplyTo;
    req.References = msg.References;
    req.Attachments = forwardAttachments(ref.AccountID, ref.FolderID, ref.UID, msg);
    // The parts just listed lie in the draft message itself, which later saves can replace, so
    // their content is copied out now.
    localizeAttachments(ctx, req.Attachments);
    // A copy that a compose request of this run saved goes on under that
    // request: the sheet still editing it is the one continued, and the
    // request's later saves and its send replace the copy. Not under one
    // already sent (a failed send's id is never sent again).
    if (auto saver = requestThatSaved(msg.MessageID); saver && !sendStarted(ctx, *saver)) {
      req.RequestID = std::move(*saver);
    }
  } else if (mode == ComposeForward) {
    // A forward remembers which message it came from, but InReplyToID and References stay empty,
    // so it starts a thread of its own.
    req.InReplyTo = ref;
    req.Subject = mime::SubjectPrefix(mode, msg.Subject);
    req.Text = mime::ForwardText(&msg, text);
    // These remain references to the server's parts; no local copies are made for a forward.
    req.Attachments = forwardAttachments(ref.AccountID, ref.FolderID, ref.UID, msg);
  } else {
    // The account's address and aliases, handed to ReplyRecipients so that a reply to all does not
    // go back to the sender.
    std::vector<std::string> own;
    if (!acct->Email.empty()) own.push_back(acct->Email);
    own.insert(own.end(), acct->Aliases.begin(), acct->Aliases.end());
    auto rcpt = mime::ReplyRecipients(mode, &msg, own);
    req.InReplyTo = ref;
    req.To = std::move(rcpt.To);
    req.Cc = std::move(rcpt.Cc);
    req.Subject = mime::SubjectPrefix(mode, msg.Subject);
    req.Text = mime::QuoteText(&msg, text);
    req.InReplyToID = msg.MessageID;
    // The original's references followed by its own id: "root" and then "orig" in the tests.
    req.References = mime::MergeReferences(&msg);
  }
  return req;
}

}  // namespace orvesta::compose
