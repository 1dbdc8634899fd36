// Plain text to an HTML fragment for the HTML part of a message written as
// text: paragraphs, <br> inside them, nested <blockquote> for lines that
// begin with ">", and links for http(s) addresses. Every character of the
// text is escaped; the only markup is our own. Quote blocks of any depth are
// rendered without recursion.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvesta::mime {

std::string TextToHTML(std::string_view text);

// Appends the blocks of `lines` to `out` (paragraphs and quote blocks).
void renderBlocks(std::string& out, const std::vector<std::string_view>& lines);

// True when the line's very first character is ">".
bool isQuoteLine(std::string_view line);
// A quote line without one leading ">" and then one leading space.
std::string_view unquote(std::string_view line);
// The HTML escaping of text: & ' < > " as entities.
std::string escapeHTML(std::string_view s);
// An escaped line with each http:// or https:// address made a link.
std::string linkify(std::string_view escaped);

}  // namespace orvesta::mime
