// RFC 5322 message identifiers (Message-ID, In-Reply-To, References).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvesta::mime {

// Exactly one msg-id, "<" id-left "@" id-right ">" with optional comments
// and white space around it; returns the id without angle brackets.
// id-left is a dot-atom (dots anywhere, as in obs-id-left) or a quoted
// string; id-right a dot-atom or a domain literal.
Result<std::string> ParseMsgID(std::string_view text);

// Zero or more msg-ids separated by white space or comments; blank text
// gives an empty list.
Result<std::vector<std::string>> ParseMsgIDList(std::string_view text);

// The reading of a damaged id list: the text split at runs of white
// space, each token trimmed of "<", ">" and "," at both ends, empty ones
// dropped. With want > 0 the list is cut or padded with empty texts to
// exactly want entries; want 0 keeps it as it is.
std::vector<std::string> LenientMsgIDs(std::string_view text, int want);

}  // namespace orvesta::mime
