// The reading side of the engine: folder lists, pages, which folder the
// user views, syncs on request, older mail, opening a message, one part,
// the raw source and sender logos. What the store holds is answered from
// it; what is missing is fetched on the account's fetch connection.
#include <chrono>

#include "base/text.h"
#include "engine/engine.h"
#include "engine/reading_internal.h"
#include "engine/session.h"
#include "imapx/fetch.h"
#include "mime/part.h"
#include "model/errors.h"
#include "sanitize/sanitize.h"
#include "syncer/events.h"
#include "syncer/syncer.h"

namespace orvesta::engine {

using namespace std::chrono_literals;

namespace {

// Used by LoadOlder when the count passed in is zero or negative.
constexpr int64_t kDefaultOlder = 100;
constexpr Duration kSyncFolderLookup = 10s;

Error messageNotFound(const std::string& accountID) {
  return accountError(accountID, model::CodeNotFound, "message not found");
}

// The folder of a reference, which must belong to the account it names:
// a reference that names no account, or a folder of another account, never
// reaches another account's messages.
Result<store::FolderRow> refFolder(Engine& e, const Context& ctx, const model::MessageRef& ref) {
  if (ref.AccountID.empty()) return Fail(messageNotFound(ref.AccountID));
  return e.folderOf(ctx, ref.AccountID, ref.FolderID);
}

// Older mail of one folder on the account's fetch connection: the number
// stored, and the error that ended the load (none when it ran through).
std::pair<int64_t, Error> loadOlderIn(Engine& e, const Context& ctx, const store::FolderRow& folder, int64_t count) {
  auto s = e.requireSession(folder.AccountID);
  if (!s) return {0, s.error()};
  Session& sess = **s;
  int64_t stored = 0;
  auto st = sess.doFetch(ctx, [&](const Context& c, imapx::Client& client, const imapx::CapSet& caps) -> Status {
    // Read again inside the operation, as the caller's row may be out of date by now: in the
    // unified view it was read before the earlier inboxes were loaded.
    auto row = TRY(e.opts().Store->Folder(c, folder.ID));
    auto r = syncer::Backfill(c, sess.deps(), sess.fetchSlot(), sess.syncAcct(), client, caps, &row, count);
    // Taken over before the error is looked at, so a load that stores 40 messages and then fails
    // gives 40 together with the error.
    stored = r.stored;
    if (r.err) return Fail(r.err);
    return {};
  });
  return {stored, st ? Error() : st.error()};
}

template <class T>
std::vector<T> firstNonEmpty(const std::vector<T>& a, const std::vector<T>& b) {
  return a.empty() ? b : a;
}

}  // namespace

// An unknown account is an error here, so the caller can tell it from an account whose folder list
// is still empty.
Result<std::vector<model::Folder>> Engine::Folders(const Context& ctx, const std::string& accountID) {
  if (!accountConfig(accountID)) return Fail(unknownAccount(accountID));
  auto folders = opts_.Store->Folders(ctx, accountID);
  if (!folders) return Fail(WithAccount(folders.error(), accountID));
  return std::move(*folders);
}

// Returns once the job is queued: success says nothing about the refresh itself, whose failure
// does not come back to this caller.
Status Engine::RefreshFolders(const std::string& accountID) {
  auto s = TRY(requireSession(accountID));
  s->enqueue(s->jobFolders());
  return {};
}

Result<model::ListPage> Engine::List(const Context& ctx, const model::ListRequest& req) {
  // An empty account id skips this check, as it asks for a list across accounts; the store is
  // given the enabled ids with every request.
  if (!req.AccountID.empty() && !accountConfig(req.AccountID)) {
    return Fail(unknownAccount(req.AccountID));
  }
  auto page = opts_.Store->List(ctx, req, enabledIDs());
  if (!page) return Fail(WithAccount(page.error(), req.AccountID));
  return std::move(*page);
}

Status Engine::SyncFolder(const std::string& accountID, int64_t folderID) {
  auto s = TRY(requireSession(accountID));
  // There is no caller's context here, so the lookup and the queuing share a limit of 10 s under
  // the engine's own context. The folder is looked up first so that a wrong id is reported to the
  // caller instead of failing later in a job.
  auto [c, cancel] = WithTimeout(ctx_, kSyncFolderLookup);
  auto row = folderOf(c, accountID, folderID);
  if (!row) {
    cancel();
    return Fail(row.error());
  }
  s->enqueueFolderSync(c, folderID, kPrioViewed, true, false);
  cancel();
  return {};
}

// Every session is told, not just the one concerned, so that the account viewed before stops
// treating its folder as viewed. Viewing folder 12 of account A passes 12 to A and 0 to the
// others; an empty account with folder 0 is the unified view and passes -1 to them all.
void Engine::SetViewedFolder(const std::string& accountID, int64_t folderID) {
  const bool unified = accountID.empty() && folderID == 0;
  for (auto& s : allSessions()) {
    if (unified) {
      s->setViewed(-1);
    } else {
      s->setViewed(s->id() == accountID ? folderID : 0);
    }
  }
}

// With an account or a folder given, loads that one folder; with neither, goes through the inboxes
// of the enabled accounts one after another. Each inbox is asked for the full count, so a count of
// 100 over three inboxes asks for 300 messages in all.
Result<int64_t> Engine::LoadOlder(const Context& ctx, const std::string& accountID, int64_t folderID, int64_t count) {
  if (count <= 0) count = kDefaultOlder;
  if (!accountID.empty() || folderID != 0) {
    auto row = TRY(folderOf(ctx, accountID, folderID));
    auto [stored, err] = loadOlderIn(*this, ctx, row, count);
    // What was stored stays stored and was published: a load that ended
    // early after adding messages still reports them.
    if (err && stored == 0) return Fail(err);
    return stored;
  }

  auto inboxes = opts_.Store->InboxFolders(ctx, enabledIDs());
  if (!inboxes) return Fail(WithAccount(inboxes.error(), ""));
  int64_t sum = 0;
  Error first;
  for (const auto& inbox : *inboxes) {
    if (ctx.Done()) {
      // An error from an earlier inbox is kept, as it tells more than the cancellation that
      // followed it.
      if (!first) first = WithAccount(syncer::ctxErr(ctx), "");
      break;
    }
    auto [stored, err] = loadOlderIn(*this, ctx, inbox, count);
    sum += stored;
    if (err && !first) first = err;
  }
  // An error is returned only when nothing at all was stored: one inbox failing and another adding
  // 30 gives 30. No error and nothing stored gives 0, as when there are no inboxes.
  if (sum > 0 || !first) return sum;
  return Fail(first);
}

// Answers from the store when the body is there, which needs neither a session nor a connection.
// Otherwise the body is fetched on the fetch connection, and both ways end in detailOf.
Result<model::MessageDetail> Engine::Open(const Context& ctx, const model::MessageRef& ref, bool allowRemote) {
  if (ref.AccountID.empty()) return Fail(messageNotFound(ref.AccountID));
  auto row = opts_.Store->SummaryRow(ctx, ref);
  if (!row) return Fail(WithAccount(row.error(), ref.AccountID));
  if (row->AccountID != ref.AccountID) return Fail(messageNotFound(ref.AccountID));

  auto stored = opts_.Store->GetBody(ctx, ref);
  if (!stored) return Fail(WithAccount(stored.error(), ref.AccountID));
  if (*stored) return detailOf(ref, *row, **stored, allowRemote);

  auto s = TRY(requireSession(ref.AccountID));
  auto folder = TRY(folderOf(ctx, ref.AccountID, ref.FolderID));
  Session& sess = *s;
  std::optional<store::Body> body;
  auto st = sess.doFetch(ctx, [&](const Context& c, imapx::Client& client, const imapx::CapSet& caps) -> Status {
    auto b = TRY(syncer::FetchBody(c, sess.deps(), sess.fetchSlot(), sess.syncAcct(), client, caps, folder, ref.UID));
    body = std::move(b);
    return {};
  });
  if (!st) return Fail(st.error());
  // The fetch updated the row (snippet, body-cached mark); the first read
  // stands when the second fails.
  if (auto again = opts_.Store->SummaryRow(ctx, ref)) row = std::move(again);
  // No list at all differs from an empty one: only a body without a list is completed from the
  // store. If that read fails too, detailOf falls back to the row's attachments.
  if (!body->Attachments) {
    if (auto parts = opts_.Store->Attachments(ctx, ref)) body->Attachments = std::move(*parts);
  }
  return detailOf(ref, *row, *body, allowRemote);
}

// Builds the detail from three sources: the reference gives the identity, the row the summary
// fields, and the body the content. Where body and row both hold a header, the body's value wins
// unless it is empty.
model::MessageDetail detailOf(const model::MessageRef& ref, const store::SummaryRow& row, const store::Body& body,
                              bool allowRemote) {
  auto rendered = sanitize::Render(body.HTML, body.Inline, allowRemote);

  model::MessageDetail d;
  static_cast<model::MessageSummary&>(d) = static_cast<const model::MessageSummary&>(row);
  d.AccountID = ref.AccountID;
  d.FolderID = ref.FolderID;
  d.UID = ref.UID;
  d.Key = ref.Key();
  // Set here rather than taken from the row, which may date from before the fetch if Open could
  // not read it again.
  d.BodyCached = true;

  d.Cc = firstNonEmpty(body.Cc, row.Cc);
  d.Bcc = firstNonEmpty(body.Bcc, row.Bcc);
  d.ReplyTo = firstNonEmpty(body.ReplyTo, row.ReplyTo);
  d.InReplyTo = body.InReplyTo.empty() ? row.InReplyTo : body.InReplyTo;
  d.References = firstNonEmpty(body.References, row.References);

  d.Text = body.Text;
  d.HTML = std::move(rendered.html);
  d.HasBlockedRemote = rendered.blocked > 0;
  d.RemoteAllowed = allowRemote;
  d.Warnings = body.Warnings;
  d.Warnings.insert(d.Warnings.end(), rendered.warnings.begin(), rendered.warnings.end());
  d.ListUnsubscribe = body.ListUnsubscribe;

  const std::vector<model::PartInfo>& parts =
      body.Attachments && !body.Attachments->empty() ? *body.Attachments : row.Attachments;
  d.Attachments.reserve(parts.size());
  for (const auto& p : parts) {
    model::Attachment a;
    a.Part = p.Part;
    a.Filename = p.Filename;
    a.ContentType = p.ContentType;
    a.Size = p.Size;
    a.ContentID = p.ContentID;
    // A part counts as inline only if the body's inline set holds its content id; one that has an
    // id but is not in that set stays an ordinary attachment.
    a.Inline = !p.ContentID.empty() && body.Inline.contains(p.ContentID);
    a.URL = partURL(ref.AccountID, ref.FolderID, ref.UID, p.Part);
    d.Attachments.push_back(std::move(a));
  }
  return d;
}

// Tries the cheapest source first: the raw bytes in the store, then a body fetch, then a fetch of
// the whole message. A failed read of the stored body is not reported but leads on to the server.
Result<model::Bytes> Engine::RawSource(const Context& ctx, const model::MessageRef& ref) {
  auto folder = TRY(refFolder(*this, ctx, ref));
  if (auto stored = opts_.Store->GetBody(ctx, ref); stored && *stored && (*stored)->Raw) {
    return std::move(*(*stored)->Raw);
  }
  // A message the store has no summary for ends here, before the connection is used.
  if (auto sum = opts_.Store->Summary(ctx, ref); !sum) return Fail(WithAccount(sum.error(), ref.AccountID));

  auto s = TRY(requireSession(ref.AccountID));
  Session& sess = *s;
  model::Bytes raw;
  auto st = sess.doFetch(ctx, [&](const Context& c, imapx::Client& client, const imapx::CapSet& caps) -> Status {
    auto body = syncer::FetchBody(c, sess.deps(), sess.fetchSlot(), sess.syncAcct(), client, caps, folder, ref.UID);
    if (!body) {
      // A body that cannot be parsed or stored still has its bytes on the
      // server: with the folder selected, fetch them whole.
      auto me = model::AsMailError(body.error());
      // FetchRaw is given only a UID, which means something just within the selected folder; with
      // another folder selected it could name a different message. Errors other than an internal
      // one are returned as they are.
      if (!me || me->Code != model::CodeInternal || sess.fetchSlot().Selected() != folder.Name) {
        return Fail(body.error());
      }
    } else if (body->Raw) {
      raw = std::move(*body->Raw);
      return {};
    }
    // Reached after such an internal error, and also when the fetch succeeded but its body came
    // without raw bytes.
    auto whole = TRY(imapx::FetchRaw(c, client, ref.UID));
    raw = std::move(whole);
    return {};
  });
  if (!st) return Fail(st.error());
  return raw;
}

Result<mime::DecodedPart> Engine::Part(const Context& ctx, const model::PartRef& ref) {
  if (TrimSpace(ref.Part).empty()) return Fail(model::Invalid("part", "part is required"));
  auto folder = TRY(refFolder(*this, ctx, ref));
  if (auto stored = opts_.Store->GetBody(ctx, ref); stored && *stored && (*stored)->Raw) {
    // With the raw source stored, the part is cut out of it locally, and a path that fails there
    // is reported without asking the server.
    auto part = mime::PartByPath(*(*stored)->Raw, ref.Part);
    if (!part) return Fail(WithAccount(part.error(), ref.AccountID));
    return std::move(*part);
  }

  auto s = TRY(requireSession(ref.AccountID));
  Session& sess = *s;
  std::optional<mime::DecodedPart> out;
  auto st = sess.doFetch(ctx, [&](const Context& c, imapx::Client& client, const imapx::CapSet&) -> Status {
    auto part = TRY(syncer::FetchPart(c, sess.deps(), &sess.fetchSlot(), &client, folder, ref.UID, ref.Part));
    out = std::move(part);
    return {};
  });
  if (!st) return Fail(st.error());
  // Filled by the callback on its only successful path, so the status has to be checked before
  // this is read.
  return std::move(*out);
}

model::SenderLogo Engine::SenderLogo(const Context& ctx, const std::string& sender) {
  // The callback runs on the resolver's thread; it holds the emitter, not
  // the engine.
  auto emitter = emitter_;
  // The caller gets what Resolve returns now; a logo passed to the callback goes out as an event
  // instead.
  return logos_->Resolve(ctx, sender,
                         [emitter](const model::SenderLogo& logo) { emitter->Emit(model::EvSenderLogo, logo); });
}

}  // namespace orvesta::engine
