// One body part, whole and decoded: looked up by its section path in a
// cached message (PartByPath) or decoded from a part fetched alone as its
// MIME header and body (DecodePart).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "model/records.h"

namespace orvesta::mime {

struct DecodedPart {
  std::string ContentType;                    // lower case, without parameters
  std::map<std::string, std::string> Params;  // Content-Type parameters
  std::string Filename;
  std::string ContentID;
  std::string Disposition;
  model::Bytes Data;  // transfer encoding removed; text in a known charset as UTF-8
};

// The first leaf part whose section path equals `path` (trimmed; compared
// as text, so "01" is not "1"). Errors: invalidInput "empty part path"
// (field "part"), "malformed message: ...", "malformed message body: ...",
// "decode part: ..."; notFound "part \"x\" not found".
Result<DecodedPart> PartByPath(std::string_view message, std::string_view path);

// A part fetched alone: its MIME header (trailing line ends ignored) and
// its body. Errors: invalidInput "malformed part header: ...",
// "decode part: ...".
Result<DecodedPart> DecodePart(std::string_view header, std::string_view body);

}  // namespace orvesta::mime
