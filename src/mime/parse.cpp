/*
 * Turns a message, or a header block alone, into one Parsed record. ReadEntity reads the outer
 * header and readHeader fills the fields from it; Parse then steps a Walker through the parts and
 * passes those that are not multipart to leaf, which sorts them into the text, the HTML or the
 * attachments. The record is passed by reference through all of this, so warnings stand in the
 * order they arose. A failure of ReadEntity fails the call, while a later failure of the walk
 * becomes a warning and keeps the parts already read.
 */
#include "mime/parse.h"

#include "base/ascii.h"
#include "base/text.h"
#include "mime/address.h"
#include "mime/charset.h"
#include "mime/msgid.h"
#include "mime/reader.h"
#include "mime/rfc2047.h"
#include "model/errors.h"

namespace orvesta::mime {

std::string sectionPath(const std::vector<int>& indices) {
  // An empty list stands for a message that is not split into parts. The first child of a
  // multipart, {0}, gives "1" as well.
  if (indices.empty()) return "1";
  std::string out;
  for (size_t i = 0; i < indices.size(); ++i) {
    if (i) out += '.';
    out += std::to_string(indices[i] + 1);
  }
  return out;
}

std::string decodeWord(std::string_view text) { return DecodeWordsOrRaw(text); }

std::string partFilename(const std::map<std::string, std::string>& disposition,
                         const std::map<std::string, std::string>& contentType) {
  std::string_view name;
  if (auto it = disposition.find("filename"); it != disposition.end()) name = TrimSpace(it->second);
  // A filename of nothing but white space counts as missing, so the name parameter still gets its
  // turn.
  if (name.empty()) {
    if (auto it = contentType.find("name"); it != contentType.end()) name = TrimSpace(it->second);
  }
  if (name.empty()) return {};
  return LimitClinging(decodeWord(name));
}

int64_t encodedSize(int64_t n, std::string_view encoding) {
  // Four characters for each started group of three bytes, plus a CRLF for each started line of
  // 76. For 57 bytes that is 4 * 19 = 76 characters and one line break, 78 in all. The
  // quoted-printable figure below is an estimate that adds a tenth.
  if (encoding == "base64") return 4 * ((n + 2) / 3) + 2 * ((4 * n / 3 + 75) / 76);
  if (encoding == "quoted-printable") return n + n / 10;
  return n;
}

namespace {

// Follows the damage text of a header that ended at a line that is no field.
constexpr char kHeaderEnded[] = ": the header ends there and the line starts the body";

std::vector<model::Address> ToModel(std::vector<Mailbox> list) {
  std::vector<model::Address> out;
  out.reserve(list.size());
  for (auto& m : list) out.push_back({LimitClinging(m.name), std::move(m.address)});
  return out;
}

// Tries the strict reader first and falls back to the lenient one with a warning that names the
// field. A missing or blank field leaves the list empty and adds no warning.
void addresses(Parsed& p, const Header& h, const char* name, std::vector<model::Address>& out) {
  const std::string* raw = h.Find(name);
  if (raw == nullptr) return;
  auto list = ParseAddressList(*raw);
  if (list) {
    out = ToModel(std::move(*list));
    return;
  }
  std::string_view trimmed = TrimSpace(*raw);
  if (trimmed.empty()) return;
  p.warn(std::string(name) + ": " + list.error().Message());
  out = ToModel(LenientAddressList(trimmed));
}

void readHeader(Parsed& p, const Header& h) {
  const std::string subject = h.Get("Subject");
  if (auto s = DecodeHeaderText(subject)) {
    p.Subject = LimitClinging(*s);
  } else {
    p.Subject = LimitClinging(subject);
    p.warn("Subject: " + s.error().Message());
  }

  addresses(p, h, "From", p.From);
  addresses(p, h, "To", p.To);
  addresses(p, h, "Cc", p.Cc);
  addresses(p, h, "Bcc", p.Bcc);
  addresses(p, h, "Reply-To", p.ReplyTo);

  if (const std::string* date = h.Find("Date")) {
    if (auto t = ParseDate(*date)) {
      p.Date = *t;
    } else {
      p.Date = LenientDate(*date);
      // The warning needs both readers to fail on a field that is not blank. A date that the
      // lenient layouts accept passes silently, and the message quoted is the strict reader's.
      if (p.Date.IsZero() && !TrimSpace(*date).empty()) p.warn("Date: " + t.error().Message());
    }
  }

  const std::string msgid = h.Get("Message-Id");
  if (auto id = ParseMsgID(msgid)) {
    p.MessageID = std::move(*id);
  } else {
    // An id that breaks the syntax is kept as text without its angle brackets, and no warning is
    // given.
    p.MessageID = std::string(TrimAngles(msgid));
  }

  const std::string irt = h.Get("In-Reply-To");
  if (auto ids = ParseMsgIDList(irt)) {
    p.InReplyTo = ids->empty() ? std::string() : std::move(ids->front());
  } else {
    // Asking for one entry yields exactly one, possibly empty, so front() is valid here even when
    // the field is blank.
    p.InReplyTo = LenientMsgIDs(irt, 1).front();
  }

  const std::string refs = h.Get("References");
  if (auto ids = ParseMsgIDList(refs)) {
    p.References = std::move(*ids);
  } else {
    p.References = LenientMsgIDs(refs, 0);
  }

  const std::string unsub = h.Get("List-Unsubscribe");
  if (auto u = DecodeHeaderText(unsub)) {
    p.ListUnsubscribe = std::string(TrimSpace(*u));
  } else {
    p.ListUnsubscribe = std::string(TrimSpace(unsub));
  }
}

// Files one part that is not multipart. Plain or HTML text with no filename and no attachment
// disposition becomes body text; everything else is listed as an attachment, and its data may be
// kept for inline use. An unreadable Content-Disposition counts as an absent one.
void leaf(Parsed& p, const std::string& path, const std::string& mediaType, const Entity& e,
          const Error& soft, SoftKind softKind) {
  std::map<std::string, std::string> dispParams;
  std::string disposition;
  if (const std::string* cd = e.header.Find("Content-Disposition")) {
    if (auto mt = ParseMediaType(*cd)) {
      disposition = std::string(TrimSpace(mt->value));
      dispParams = std::move(mt->params);
    }
  }
  std::string filename = partFilename(dispParams, e.params);
  int64_t n = 0;
  std::string contentID(TrimAngles(e.header.Get("Content-ID")));
  const std::string& encoding = e.encoding;

  if (disposition != "attachment" && (mediaType == "text/plain" || mediaType == "text/html") &&
      filename.empty()) {
    Decoded body = ReadBody(e);
    if (body.err) p.warn("part " + path + ": " + body.err.Message());
    if (body.damage) p.warn("part " + path + ": " + body.damage.Message());
    // Bytes in an unknown charset are only repaired to valid UTF-8. Reading them as windows-1252
    // would show wrong letters as though the charset were known.
    if (soft && softKind == SoftKind::kCharset) {
      body.data = ToValidUTF8(body.data);
    } else {
      // Text in a known charset is UTF-8 by now; 8-bit text without one
      // (or left encoded) is read as windows-1252 unless it is UTF-8.
      body.data = UTF8OrWindows1252(std::move(body.data));
    }
    if (mediaType == "text/plain") {
      // The first plain text that is not empty wins, so an empty part does not take the place.
      // HTML works the other way: the last part replaces earlier ones, even when it is empty.
      if (p.Text.empty()) p.Text = std::move(body.data);
    } else {
      p.HTML = std::move(body.data);
    }
    return;
  }

  // Data is kept only for parts that have a Content-ID to find them by. An attachment disposition
  // rules that out except for images.
  bool retain = !contentID.empty() && (disposition != "attachment" || mediaType.starts_with("image/"));
  // drain: read errors are ignored and the bytes so far count; a part that
  // is not kept is only counted. Repaired damage is worth a warning: the
  // attachment opens, but may be cut short.
  Decoded body;
  if (retain) {
    body = ReadBody(e);
  } else {
    DecodedCount c = CountBody(e);
    body.damage = c.damage;
    n = c.size;
  }
  if (retain) n = static_cast<int64_t>(body.data.size());
  if (body.damage) p.warn("part " + path + ": " + body.damage.Message());
  p.Attachments.push_back({path, filename, mediaType, contentID, disposition, encoding,
                           encodedSize(n, encoding)});
  // A part above the limit still has its entry in Attachments. When two parts share a Content-ID,
  // both are listed but the later one's data replaces the earlier.
  if (retain && body.data.size() <= kMaxInlineBytes) {
    p.Inline[contentID] = model::InlinePart{mediaType, std::move(body.data)};
  }
}

}  // namespace

Result<Parsed> Parse(std::string_view message) {
  auto root = ReadEntity(message);
  if (!root) {
    return Fail(model::Wrap(root.error(), model::CodeInvalidInput,
                            "malformed message: " + root.error().Message()));
  }
  Parsed p;
  // Copied now because the root entity is moved into the walker below, and the loop still needs
  // these values.
  const Error rootSoft = root->soft;
  const SoftKind rootKind = root->soft_kind;
  if (rootSoft) p.warn(rootSoft.Message());
  if (root->damage) p.warn(root->damage.Message() + kHeaderEnded);
  readHeader(p, root->header);

  Walker walker(std::move(*root));
  while (true) {
    auto more = walker.Next();
    if (!more) {
      p.warn("body: " + more.error().Message());
      break;
    }
    if (!*more) break;
    const Entity& e = walker.Current();
    const std::vector<int>& indices = walker.Path();
    std::string path = sectionPath(indices);
    Error soft = e.soft;
    SoftKind kind = e.soft_kind;
    // No indices means the message itself is the part. Its problems were reported above without a
    // part prefix, so they are handed on to leaf but not reported again.
    if (indices.empty()) {
      if (!soft) {
        soft = rootSoft;
        kind = rootKind;
      }
    } else {
      if (e.damage) p.warn("part " + path + ": " + e.damage.Message() + kHeaderEnded);
      if (soft) p.warn("part " + path + ": " + soft.Message());
    }
    // A multipart adds nothing beyond its warnings; its children arrive in later steps of the
    // walk.
    if (e.IsMultipart()) continue;
    leaf(p, path, e.media_type, e, soft, kind);
  }
  p.finish();
  return p;
}

Result<Parsed> ParseHeader(std::string_view header) {
  std::string block(header);
  // ReadEntity expects a blank line after the header, so one is added when missing. If the block
  // already ends in one line break, the surplus goes to the body, which this function does not
  // read.
  if (!block.ends_with("\n\n") && !block.ends_with("\r\n\r\n")) block += "\r\n\r\n";
  auto root = ReadEntity(block);
  if (!root) {
    return Fail(model::Wrap(root.error(), model::CodeInvalidInput,
                            "malformed header: " + root.error().Message()));
  }
  Parsed p;
  if (root->soft) p.warn(root->soft.Message());
  if (root->damage) p.warn(root->damage.Message() + kHeaderEnded);
  readHeader(p, root->header);
  p.finish();
  return p;
}

}  // namespace orvesta::mime
