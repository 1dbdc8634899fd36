// sanitize: turns the HTML of received mail into HTML that the interface
// can show safely, and HTML into plain text and previews.
//
// Owns the HTML5 tokenizer (tokenizer.h), the URL parser (url.h), the CSS
// tokenizer (css_syntax.h), the CSS sanitiser (css.h) and the display
// policies (policy.h). Pure functions over
// text, no I/O; may call base and model. Every function accepts any input and
// keeps no state, so any number of threads may call them at once.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.h"
#include "sanitize/css.h"

namespace orvesta::sanitize {

using model::InlinePart;

// Inline parts by Content-ID, as the MIME reader and the store give them.
using InlineParts = std::map<std::string, model::InlinePart>;

struct Rendered {
  std::string html;
  int blocked = 0;  // remote images disarmed with "blocked:" (0 when allowed)
  // What was changed beyond the policy's rules, for the reader to list
  // with the message's other problems.
  std::vector<std::string> warnings;
};

// The HTML to show: inline images embedded as data URLs, the message's
// sanitised style sheets in one leading style element, the body through the
// display policy (remote images disarmed unless `allow_remote`). Attribute
// values cut to their bound are reported in `warnings`.
Rendered Render(std::string_view html, const InlineParts& inline_parts, bool allow_remote);

// Plain text of an HTML body: block elements become line breaks, table
// cells spaces, references resolved, white space tidied.
std::string ToText(std::string_view html);

// At most `n` characters of preview: the text body, or the HTML's text when
// the text body is blank, with white space collapsed.
std::string Snippet(std::string_view text, std::string_view html, int n);

// The steps of embedding inline images.
std::string inlineCID(std::string_view html, const InlineParts& inline_parts);
std::optional<std::string> cidRef(std::string_view value);
std::string normCID(std::string_view cid);
std::map<std::string, std::string> cidIndex(const InlineParts& inline_parts);
std::optional<std::string> dataURI(std::string_view content_type, std::string_view data);

// Resolves HTML character references in a text.
std::string unescape(std::string_view s);

}  // namespace orvesta::sanitize
