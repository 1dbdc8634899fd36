// The IMAP response parser. A response is given whole in wire form: its
// lines with their line ends, each literal's bytes right after the line
// that announces it ("{n}" or "{n+}"), exactly as the server sent them.
// The parser never recurses deeper than the depth cap, and checks literal
// sizes against the caps before use; number sets stay ranges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "imapx/protocol_types.h"

namespace orvesta::imapx {

struct Limits {
  size_t max_line = 16u << 20;  // one line, line end included
  // One literal. A whole message is fetched up to 10 MiB; one part of a
  // larger message may hold 50 MiB of attachment, about 68 MiB in base64
  // on the wire, so 72 MiB leaves room for its header.
  size_t max_literal = 72u << 20;
  size_t max_response = 80u << 20;  // lines and literals of one response
  int max_depth = 64;               // nesting of parenthesised lists
  size_t max_parts = 5000;          // nodes of one body structure
  // What one command may collect (the untagged responses its data handler
  // claims): bytes on the wire, and LIST (or LSUB) entries.
  size_t max_collected = 64u << 20;
  size_t max_mailboxes = 100'000;
};

// One response as read from the wire, its literals held apart: `text` is
// its lines with their line ends, each line that announces a literal
// ("{n}" or "{n+}") followed directly by the next line; `literals` are the
// literals' bytes in order. The parser moves a literal into the record
// that holds it, so its bytes are never copied.
struct RawResponse {
  std::string text;
  std::vector<std::string> literals;
  size_t Size() const;
};

// Parses one complete response. Failures are ProtocolError values.
Result<Response> ParseResponse(std::string_view wire, const Limits& limits = {});
// The same for a response read with its literals apart; the literals are
// moved out of `raw`.
Result<Response> ParseResponse(RawResponse& raw, const Limits& limits = {});

// The size of the literal that `line` (with its line end) announces at its
// end, or nullopt when it announces none.
std::optional<uint64_t> TrailingLiteral(std::string_view line);

// The length of the first complete response at the start of `data`; 0 when
// more bytes are needed. A cap exceeded is a ProtocolError.
Result<size_t> FrameResponse(std::string_view data, const Limits& limits = {});

}  // namespace orvesta::imapx
