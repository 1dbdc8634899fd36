// One body part, whole and decoded: looked up by its section path in a
// cached message (PartByPath) or decoded from a part fetched alone as its
// MIME header and body (DecodePart).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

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
  // Damage met while decoding ("illegal base64 data at input byte 12"):
  // Data then holds what could be decoded.
  std::vector<std::string> Warnings;
};

// The first leaf part whose section path equals `path` (trimmed; compared
// as text, so "01" is not "1"). Errors: invalidInput "empty part path"
// (field "part"), "malformed message: ...", "malformed message body: ...";
// notFound "part \"x\" not found". Damaged encoded data is no error: the
// part holds what could be decoded and Warnings says what was wrong.
Result<DecodedPart> PartByPath(std::string_view message, std::string_view path);

// A part fetched alone: its MIME header (trailing line ends ignored) and
// its body. Errors: invalidInput "malformed part header: ..."; damage as
// for PartByPath.
Result<DecodedPart> DecodePart(std::string_view header, std::string_view body);

}  // namespace orvesta::mime
