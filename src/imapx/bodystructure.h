// Reading a message's body structure: which part is its text, which its
// HTML, and the other single parts listed beside them.
//
// Section paths here are the one numbering of the whole system, the same
// that the MIME reader (mime::sectionPath over its walk) gives: the parts
// of a multipart are numbered from 1, nested levels joined with ".", the
// one part of a message that is not multipart is "1", and a
// message/rfc822 part is one part whose inner parts are not numbered. The
// mime tests check both against the same message.
#pragma once

#include <string>
#include <vector>

#include "imapx/protocol_types.h"
#include "model/records.h"

namespace orvesta::imapx {

struct Analysis {
  bool has_attachments = false;
  std::string text;                    // section path of the text part, empty when none
  std::string html;                    // section path of the HTML part, empty when none
  std::vector<model::PartInfo> parts;  // every other single part, in walk order
};

// The analysis of `body` (null gives an empty one).
Analysis Analyze(const BodyStructure* body);

}  // namespace orvesta::imapx
