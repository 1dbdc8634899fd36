// The composer's input to the MIME writer: a validated request's headers,
// date (in the computer's zone), bodies and attachment files.
#include <time.h>

#include "compose/compose.h"
#include "model/errors.h"

namespace orvesta::compose {
namespace {

// A Unix time in milliseconds as a date in the computer's zone.
mime::DateTime localDate(int64_t unix_ms) {
  // Rounds down, also before 1970, so the remainder is never negative: -1 ms gives second -1 and
  // 999 ms left over, where plain division would give second 0 and -1 ms.
  const int64_t secs = unix_ms >= 0 ? unix_ms / 1000 : -((-unix_ms + 999) / 1000);
  const time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&t, &tm);
  // The remainder is at most 999 ms, or 999000000 ns, which fits in 32 bits. The offset is the one
  // in force at that instant, daylight saving included.
  return mime::DateTime{true, secs, static_cast<int32_t>((unix_ms - secs * 1000) * 1000000),
                        static_cast<int32_t>(tm.tm_gmtoff)};
}

}  // namespace

mime::BuildInput Composer::buildInput(const Context& ctx, const model::ComposeRequest& req,
                                      std::string_view message_id, bool include_bcc) const {
  mime::BuildInput in;
  in.From = req.From;
  in.To = req.To;
  in.Cc = req.Cc;
  in.Bcc = req.Bcc;
  // The Bcc list is copied whatever the flag says; the flag travels beside it.
  in.IncludeBcc = include_bcc;
  in.Subject = req.Subject;
  in.Text = req.Text;
  in.HTML = req.HTML;
  // Only answers and drafts thread; a new message or a forward starts anew.
  if (req.Mode == model::ComposeDraft || req.Mode == model::ComposeReply || req.Mode == model::ComposeReplyAll) {
    in.InReplyTo = req.InReplyToID;
    in.References = req.References;
  }
  in.Date = localDate(d.Now->Wall());
  in.MessageID = std::string(message_id);
  in.Attachments = buildAttachments(ctx, req.Attachments);
  in.UserAgent = kUserAgent;
  return in;
}

// Keeps the request's order and opens nothing itself; each entry carries a function that does so
// later. A path wins over a source, and an entry with neither is left out, so the result can be
// shorter than atts.
std::vector<mime::BuildAttachment> Composer::buildAttachments(const Context& ctx,
                                                              const std::vector<model::ComposeAttachment>& atts) const {
  std::vector<mime::BuildAttachment> out;
  out.reserve(atts.size());
  for (const auto& a : atts) {
    mime::BuildAttachment b;
    b.Filename = a.Filename;
    b.ContentType = a.ContentType.empty() ? contentTypeFor(a.Filename) : a.ContentType;
    if (!a.Path.empty()) {
      if (b.Filename.empty()) b.Filename = baseName(a.Path);
      // Holds its own copy of the path, so it can run after the request is gone.
      b.Open = [path = a.Path]() { return openAttachment(path); };
    } else if (a.Source) {
      if (b.Filename.empty()) b.Filename = "attachment";
      // Copies the context, the opener and the source instead of capturing this, so it does not
      // depend on the composer's lifetime. A missing opener or part therefore shows up as an error
      // when the attachment is opened, not while the input is built.
      b.Open = [ctx, open = d.OpenPart,
                src = *a.Source]() -> Result<std::unique_ptr<mime::AttachmentReader>> {
        if (!open) return Fail(model::NewError(model::CodeInternal, "compose: OpenPart is not wired"));
        auto part = TRY(open(ctx, src));
        if (!part) {
          return Fail(model::NewError(model::CodeNotFound, "compose: forwarded part " + src.Part + " not found"));
        }
        // OpenBytes returns an opener, which is called at once. The data can be moved out because
        // each call fetches its own part.
        return mime::OpenBytes(std::move(part->Data))();
      };
    } else {
      continue;
    }
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace orvesta::compose
