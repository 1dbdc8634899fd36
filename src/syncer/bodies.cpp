// Bodies and parts: a message fetched whole and parsed when it is small,
// else its header, text, HTML and small inline images section by section,
// so that opening a message never downloads its attachments; one decoded
// part from the cached raw copy or the server.
#include "base/text.h"
#include "imapx/classify.h"
#include "imapx/fetch.h"
#include "mime/parse.h"
#include "mime/part.h"
#include "sanitize/sanitize.h"
#include "syncer/events.h"
#include "syncer/internal.h"
#include "syncer/reads.h"
#include "syncer/select_cache.h"

namespace orvesta::syncer {

namespace {

// A message above this size is fetched section by section.
constexpr int64_t kMaxWholeFetch = 10 * 1024 * 1024;
// A whole message up to this size keeps its raw copy.
constexpr size_t kMaxRawCopy = 2 * 1024 * 1024;
// A sectioned body embeds inline images below this size.
constexpr int64_t kMaxInlineFetch = 1024 * 1024;
// Passed to sanitize::Snippet as the limit for the preview that FetchBody stores with every body.
constexpr int kSnippetLength = 200;

// Copies the fields that both fetch paths take from a parse. Attachments and Raw are left out on
// purpose: fetchWhole fills them itself, and fetchSections must leave them unset.
store::Body bodyFromParsed(const mime::Parsed& p) {
  store::Body b;
  b.Text = p.Text;
  b.HTML = p.HTML;
  b.Inline = p.Inline;
  b.InReplyTo = p.InReplyTo;
  b.References = p.References;
  b.Cc = p.Cc;
  b.Bcc = p.Bcc;
  b.ReplyTo = p.ReplyTo;
  b.ListUnsubscribe = p.ListUnsubscribe;
  b.Warnings = p.Warnings;
  return b;
}

// A failed fetch goes back as it came, so that FetchBody can classify it; a failed parse is
// wrapped as CodeInternal with the parser's message in the text.
Result<store::Body> fetchWhole(const Context& ctx, imapx::Client& client, uint32_t uid) {
  auto raw = TRY(imapx::FetchRaw(ctx, client, uid));
  auto parsed = mime::Parse(raw);
  if (!parsed) {
    return Fail(model::Wrap(parsed.error(), model::CodeInternal,
                            "cannot parse the message: " + parsed.error().Message()));
  }
  store::Body b = bodyFromParsed(*parsed);
  b.Attachments = parsed->Attachments;
  // A 3 MiB message is still fetched whole, but its body is stored without Raw, so FetchPart has
  // to ask the server for its parts.
  if (raw.size() <= kMaxRawCopy) b.Raw = std::move(raw);
  return b;
}

}  // namespace

// Shared by fetchSections and FetchPart. The part's header is fetched along with its data because
// DecodePart works from both.
Result<mime::DecodedPart> fetchDecoded(const Context& ctx, imapx::Client& client, uint32_t uid,
                                       std::string_view path) {
  auto data = TRY(imapx::FetchPart(ctx, client, uid, path));
  auto part = mime::DecodePart(data.header, data.body);
  if (!part) {
    return Fail(model::Wrap(part.error(), model::CodeInternal,
                            "cannot decode MIME part " + std::string(path) + ": " + part.error().Message()));
  }
  return part;
}

namespace {

// The header parse gives the address and threading fields; text and HTML then come from the
// sections named in the summary row, and an empty section name skips that fetch. A failure in
// either of them fails the whole body.
Result<store::Body> fetchSections(const Context& ctx, imapx::Client& client, const store::SummaryRow& sum) {
  auto header = TRY(imapx::FetchHeader(ctx, client, sum.UID));
  auto parsed = mime::ParseHeader(header);
  if (!parsed) {
    return Fail(model::Wrap(parsed.error(), model::CodeInternal,
                            "cannot parse the message header: " + parsed.error().Message()));
  }
  store::Body b = bodyFromParsed(*parsed);
  // No attachment list: the stored one, from the body structure, stays.
  if (!sum.TextSection.empty()) {
    auto text = TRY(fetchDecoded(ctx, client, sum.UID, sum.TextSection));
    b.Text = std::move(text.Data);
  }
  if (!sum.HTMLSection.empty()) {
    auto html = TRY(fetchDecoded(ctx, client, sum.UID, sum.HTMLSection));
    b.HTML = std::move(html.Data);
  }
  for (const auto& p : sum.Attachments) {
    // The Content-ID is the key in b.Inline, so an image without one has no place there. An image
    // of exactly 1 MiB is already left out.
    if (p.ContentID.empty() || p.Size >= kMaxInlineFetch || !HasPrefixFold(p.ContentType, "image/")) continue;
    auto img = fetchDecoded(ctx, client, sum.UID, p.Part);
    if (!img) {
      // Not found ends the whole fetch, while another error costs just this image and leaves a
      // warning in the body.
      if (isCode(img.error(), model::CodeNotFound)) return Fail(img.error());
      b.Warnings.push_back("inline image " + p.Part + " could not be fetched: " + img.error().Message());
      continue;
    }
    model::InlinePart ip;
    // The type decoded from the part itself wins; the one in the summary row fills in when that is
    // empty.
    ip.ContentType = img->ContentType.empty() ? p.ContentType : img->ContentType;
    ip.Data = std::move(img->Data);
    b.Inline[p.ContentID] = std::move(ip);
  }
  return b;
}

}  // namespace

// The summary row is read before the server is asked, since its Size picks the path and its
// sections drive fetchSections. Then the folder is checked, the body fetched, completed, stored
// and announced, in that order.
Result<store::Body> FetchBody(const Context& ctx, const Deps& deps, imapx::Conn& slot, const SyncAccount& acct,
                              imapx::Client& client, const imapx::CapSet& caps, const store::FolderRow& row,
                              uint32_t uid) {
  (void)caps;
  if (Error e = ctxErr(ctx)) return Fail(e);
  const model::MessageRef ref{acct.ID, row.ID, uid};
  auto sum = TRY(deps.Store->SummaryRow(ctx, ref));
  bool reused = false;
  // Sets reused, which fetchOnFreshSelection takes below, so this check has to run before the
  // fetch.
  TRY(checkFetchFolder(ctx, deps, slot, acct.ID, client, row, &reused));

  auto body = fetchOnFreshSelection(ctx, client, reused, [&] {
    // A message of exactly 10 MiB (10485760 bytes) is still fetched whole.
    return sum.Size > kMaxWholeFetch ? fetchSections(ctx, client, sum) : fetchWhole(ctx, client, uid);
  });
  if (!body) return Fail(imapx::Classify(body.error()));

  // The time and preview are set before PutBody, so the stored body and the returned one agree.
  body->FetchedAt = nowMs(deps);
  body->Preview = sanitize::Snippet(body->Text, body->HTML, kSnippetLength);
  TRY(deps.Store->PutBody(ctx, ref, &*body));
  // Read again after PutBody so that the event carries the summary as it now stands. If this read
  // fails, the event is skipped and the body is still returned.
  if (auto updated = deps.Store->Summary(ctx, ref)) {
    emitUpserted(deps, acct.ID, row, model::ReasonSync, {*updated});
  }
  return body;
}

Result<mime::DecodedPart> FetchPart(const Context& ctx, const Deps& deps, imapx::Conn* slot, imapx::Client* client,
                                    const store::FolderRow& row, uint32_t uid, std::string_view part) {
  if (Error e = ctxErr(ctx)) return Fail(e);
  const model::MessageRef ref{row.AccountID, row.ID, uid};
  auto cached = TRY(deps.Store->GetBody(ctx, ref));
  // With a raw copy the answer is final, even when it is an error: the server is not tried after
  // it.
  if (cached && cached->Raw) return mime::PartByPath(*cached->Raw, part);
  // Callers may pass null for either pointer when offline; parts of messages with a raw copy have
  // been served by then.
  if (slot == nullptr || client == nullptr) {
    return Fail(model::NewError(model::CodeOffline, "the message part is not cached and the account is offline"));
  }
  bool reused = false;
  if (auto st = checkFetchFolder(ctx, deps, *slot, row.AccountID, *client, row, &reused); !st) {
    return Fail(st.error());
  }
  auto decoded = fetchOnFreshSelection(ctx, *client, reused, [&] { return fetchDecoded(ctx, *client, uid, part); });
  if (!decoded) return Fail(imapx::Classify(decoded.error()));
  return decoded;
}

}  // namespace orvesta::syncer
