// The CSS side of sanitising: the style sheets of a message's style
// elements reduced to a safe subset, and the value checks that style
// attributes use too.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvesta::sanitize {

// The sanitised style sheet (possibly empty). The result never contains "<".
// With `remote_left`, remote backgrounds take their addresses from it and
// are kept only while it stays at 0 or above (it goes below once one was
// refused).
std::string SanitizeCSS(std::string_view css, bool allow_remote, int* remote_left = nullptr);

// "<style>" + the sanitised CSS of every usable style element + "</style>",
// or "" when nothing survives.
std::string styleBlock(std::string_view html, bool allow_remote, int* remote_left = nullptr);

// The CSS texts of the usable style elements, in document order.
std::vector<std::string> extractStyles(std::string_view html);

std::string sanitizeRules(std::string_view css, int depth, bool allow_remote, int* remote_left = nullptr);
std::string sanitizeDecls(std::string_view block, bool allow_remote, int* remote_left = nullptr);
std::vector<std::string_view> splitDecls(std::string_view block);

struct BraceBlock {
  std::string_view content;  // between the braces
  size_t end;                // index just past the closing brace
};
// The block that the "{" at `open` starts, or nothing when it never closes.
std::optional<BraceBlock> braceBlock(std::string_view s, size_t open);

bool cssSafeValue(std::string_view v);
bool cssColorValue(std::string_view v);
bool cssLengthValue(std::string_view v);
bool cssRemoteValue(std::string_view v);
bool remoteBackground(std::string_view v);

// The font-family rule of style attributes: every comma-separated name is
// lower-case letters, spaces and hyphens, bare or in apostrophes.
bool attrFontFamily(std::string_view lowered);

enum class PropCheck { kNone, kColor, kFontFamily, kLength, kSafe };
// The check of a property of the property table, kNone when it is not there.
PropCheck cssPropCheck(std::string_view name);

// One declaration as the browser reads it: the name with its escapes
// resolved, the value written back from its tokens (escapes resolved,
// comments and white-space runs made one space, trimmed), the important
// mark split off.
struct Declaration {
  std::string property;
  std::string value;
  bool important = false;
};
// Parses a style attribute (or one declaration of a style sheet) with the
// CSS tokenizer, so that the declarations found are the browser's. A
// declaration whose value cannot be written back as read (a colon or
// semicolon in it, a backslash, a string or url that needs an escape) is
// left out. Nothing when the text is not a plain declaration list: braces,
// a declaration that does not begin with a name and a colon, an unclosed
// comment, string, url or block, a bad string or bad url.
std::optional<std::vector<Declaration>> ParseDeclarations(std::string_view text);
// The same, one declaration at a time; false when the text is not a
// declaration list (`f` may have seen some of its declarations by then).
bool ForEachDeclaration(std::string_view text, const std::function<void(Declaration&)>& f);

// The colour and length patterns (matched by hand; the tests compare them
// with the patterns themselves).
bool MatchesColorPattern(std::string_view v);
bool MatchesLengthPattern(std::string_view v);

// Whether `s` contains `lower` (given in lower case) without regard to
// ASCII case.
bool ContainsFold(std::string_view s, std::string_view lower);

}  // namespace orvesta::sanitize
