// RFC 5322 addresses (with the UTF-8 of RFC 6532 and RFC 2047 encoded
// words in display names), strict and lenient.
//
// The strict parsers follow the grammar, including groups, comments,
// quoted strings, obs-phrase dots in names and obs-route in angle
// addresses. They never merge "Smith, John <john@x.example>" into one
// mailbox: that text is not an address list, and only the lenient reader
// makes entries of it. Nothing here recurses; nested comments are counted.
// The strict check of a bare addr-spec (account settings) is ParseAddrSpec
// of base/addr_spec.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvesta::mime {

// One mailbox: the display name (decoded, may be empty) and the address
// "local@domain", where a quoted local part is given without its quotes
// and escapes.
struct Mailbox {
  std::string name;
  std::string address;
  friend bool operator==(const Mailbox&, const Mailbox&) = default;
};

// An address list (From, To, Cc, Bcc, Reply-To). Groups are flattened into
// their members; an empty group adds nothing; empty list entries (",,")
// are skipped. Blank text is an error ("no address"). A bare address
// followed by a comment takes the comment as its name.
Result<std::vector<Mailbox>> ParseAddressList(std::string_view text);

// Exactly one mailbox (a name-addr or an addr-spec, with surrounding
// comments and white space); a group or a second address is an error.
Result<Mailbox> ParseAddress(std::string_view text);

// The reading of an address header that failed to parse: split at every
// comma, one entry per non-blank piece; each piece is parsed as one
// address, else the first bare address in it (a run of characters other
// than white space, < > , ; " and ' holding an "@" with something on
// both sides) is taken with the text before it as the name (trimmed of
// blanks, quotes and angle brackets, encoded words decoded), else the
// piece, trimmed the same way, is a name without an address.
std::vector<Mailbox> LenientAddressList(std::string_view text);

}  // namespace orvesta::mime
