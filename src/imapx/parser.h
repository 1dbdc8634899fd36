// The IMAP response parser. A response is given whole in wire form: its
// lines with their line ends, each literal's bytes right after the line
// that announces it ("{n}" or "{n+}"), exactly as the server sent them.
// The parser never recurses deeper than the depth cap, and checks literal
// sizes against the caps before use; number sets stay ranges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "imapx/protocol_types.h"

namespace orvesta::imapx {

struct Limits {
  size_t max_line = 16u << 20;       // one line, line end included
  size_t max_literal = 128u << 20;   // one literal
  size_t max_response = 256u << 20;  // lines and literals of one response
  int max_depth = 64;                // nesting of parenthesised lists
};

// Parses one complete response. Failures are ProtocolError values.
Result<Response> ParseResponse(std::string_view wire, const Limits& limits = {});

// The size of the literal that `line` (with its line end) announces at its
// end, or nullopt when it announces none.
std::optional<uint64_t> TrailingLiteral(std::string_view line);

// The length of the first complete response at the start of `data`; 0 when
// more bytes are needed. A cap exceeded is a ProtocolError.
Result<size_t> FrameResponse(std::string_view data, const Limits& limits = {});

}  // namespace orvesta::imapx
