// A strict parser of one RFC 5322 addr-spec (local-part "@" domain), with
// UTF-8 allowed in atoms, quoted strings and domain literals (RFC 6532).
// Pure function, no I/O; it depends on nothing but the base text helpers so
// that every layer that checks addresses can share it.
//
// Accepted:  local-part = dot-atom / quoted-string
//            domain     = dot-atom / domain-literal
// Refused:   comments and folding white space around the parts, the
//            obsolete forms (obs-local-part, obs-domain), empty atoms, bare
//            CR or LF anywhere, invalid UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvesta {

struct AddrSpec {
  // The local part as written for a dot-atom; for a quoted string, its
  // content with quoted pairs resolved (the quotes removed).
  std::string local;
  // The domain as written; a domain literal keeps its brackets.
  std::string domain;
  // True when the local part was a quoted string.
  bool quoted_local = false;

  // local "@" domain, the local part quoted when it is not a dot-atom.
  std::string Address() const;
};

// Parses the whole text as one addr-spec; nothing may precede or follow it.
std::optional<AddrSpec> ParseAddrSpec(std::string_view text);

// RFC 5322 atext (RFC 6532: every non-ASCII code point counts as atext).
bool IsAtext(char32_t c);
// True when `s` is a dot-atom: 1*atext *("." 1*atext).
bool IsDotAtom(std::string_view s);

}  // namespace orvesta
