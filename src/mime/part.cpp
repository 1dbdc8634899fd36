#include "mime/part.h"

#include "base/ascii.h"
#include "base/text.h"
#include "mime/parse.h"
#include "mime/reader.h"
#include "mime/rfc2231.h"
#include "model/errors.h"

namespace orvesta::mime {

namespace {

Result<DecodedPart> decodeEntity(const Entity& e) {
  std::map<std::string, std::string> dispParams;
  std::string disposition;
  if (const std::string* cd = e.header.Find("Content-Disposition")) {
    if (auto mt = ParseMediaType(*cd)) {
      disposition = std::string(TrimSpace(mt->value));
      dispParams = std::move(mt->params);
    }
  }
  // Damaged encoded data is decoded as far as it can be, as the message
  // reader does, and the damage reported with the part.
  Decoded body = ReadBody(e, true);
  DecodedPart out;
  if (body.err) out.Warnings.push_back(body.err.Message());
  if (body.damage) out.Warnings.push_back(body.damage.Message());
  out.ContentType = e.media_type;
  out.Params = e.params;
  out.Filename = partFilename(dispParams, e.params);
  out.ContentID = std::string(TrimAngles(e.header.Get("Content-ID")));
  out.Disposition = std::move(disposition);
  out.Data = std::move(body.data);
  return out;
}

}  // namespace

Result<DecodedPart> PartByPath(std::string_view message, std::string_view path) {
  std::string_view want = TrimSpace(path);
  if (want.empty()) return Fail(model::Invalid("part", "empty part path"));
  auto root = ReadEntity(message);
  if (!root) {
    return Fail(model::Wrap(root.error(), model::CodeInvalidInput,
                            "malformed message: " + root.error().Message()));
  }
  Walker walker(std::move(*root));
  while (true) {
    auto more = walker.Next();
    if (!more) {
      return Fail(model::Wrap(more.error(), model::CodeInvalidInput,
                              "malformed message body: " + more.error().Message()));
    }
    if (!*more) break;
    const Entity& e = walker.Current();
    if (e.IsMultipart() || sectionPath(walker.Path()) != want) continue;
    // Found: the walk stops here, so later parts are never read.
    return decodeEntity(e);
  }
  return Fail(model::Errorf(model::CodeNotFound, "part {} not found", Quote(path)));
}

Result<DecodedPart> DecodePart(std::string_view header, std::string_view body) {
  while (!header.empty() && (header.back() == '\r' || header.back() == '\n')) header.remove_suffix(1);
  std::string joined;
  joined.reserve(header.size() + 4 + body.size());
  joined.append(header);
  // An empty header is only the blank line; two line ends would add one
  // to the front of the body.
  joined.append(header.empty() ? "\r\n" : "\r\n\r\n");
  joined.append(body);
  auto e = ReadEntity(joined);
  if (!e) {
    return Fail(model::Wrap(e.error(), model::CodeInvalidInput,
                            "malformed part header: " + e.error().Message()));
  }
  return decodeEntity(*e);
}

}  // namespace orvesta::mime
