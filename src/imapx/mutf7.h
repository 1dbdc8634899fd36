// Modified UTF-7 for mailbox names (RFC 3501 section 5.1.3).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvesta::imapx {

// UTF-8 to modified UTF-7. Invalid UTF-8 bytes become U+FFFD.
std::string EncodeMailboxName(std::string_view utf8);
// Modified UTF-7 to UTF-8; nullopt when the text is not valid modified UTF-7.
std::optional<std::string> DecodeMailboxName(std::string_view mutf7);

}  // namespace orvesta::imapx
