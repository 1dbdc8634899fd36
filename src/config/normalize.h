// Cleaning and validation of account input before it is stored or tested.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "model/records.h"

namespace orvesta::config {

// The ten default account colours.
inline constexpr const char* kPalette[10] = {"#e05d5d", "#e8893c", "#d4a72c", "#5cb85c", "#2aa198",
                                             "#3b82f6", "#6f5ce8", "#b45cd6", "#d65c9e", "#8a6d4b"};

// Trims, lower-cases, fills the defaults of and validates an account in
// place; `now_ms` becomes createdAt of a new account. Stops at the first
// refusal, an invalid-input MailError naming the form field ("email",
// "aliases", "preset", "auth", "imap.host", "smtp.port", ...); the input
// is then changed up to that step. The passwords are not touched. A null
// input is refused with "missing account".
Status Normalize(model::AccountInput* in, int64_t now_ms);

// The default colour of an account: FNV-1a 32 of the id, modulo 10, into
// the palette.
std::string ColorFor(std::string_view id);

// "#" followed by six lower-case hexadecimal digits.
bool validColor(std::string_view color);

// One step of Normalize: trims and lower-cases the host, trims the user
// name (empty: `default_user`), canonicalises an IPv6 host, refuses a host
// with a port, path or other stray characters, defaults the security mode
// to "tls" and the port to `tls_port` or `other_port`, and checks the port.
// `prefix` ("imap" or "smtp") names the fields of errors.
Status normalizeServer(model::ServerConfig& server, std::string_view prefix, const std::string& default_user,
                       int64_t tls_port, int64_t other_port);

// True when `addr` (trimmed and lower-cased by the caller) is one bare
// e-mail address: no blanks, angle brackets or quotes, a non-empty local
// part, a dotted domain, and nothing an address parser would rewrite.
bool validAddress(std::string_view addr);

// The standard text of an IP address given as text: an IPv6 address
// compressed and in lower case (RFC 5952), an IPv4 or IPv4-mapped address in
// dotted form. Empty when the text is not an IP address.
std::string CanonicalIP(std::string_view text);

}  // namespace orvesta::config
