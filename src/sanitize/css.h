// The CSS side of sanitising: the style sheets of a message's style
// elements reduced to a safe subset, and the value checks that style
// attributes use too.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvesta::sanitize {

// The sanitised style sheet (possibly empty). The result never contains "<".
std::string SanitizeCSS(std::string_view css, bool allow_remote);

// "<style>" + the sanitised CSS of every usable style element + "</style>",
// or "" when nothing survives.
std::string styleBlock(std::string_view html, bool allow_remote);

// The CSS texts of the usable style elements, in document order.
std::vector<std::string> extractStyles(std::string_view html);

std::string sanitizeRules(std::string_view css, int depth, bool allow_remote);
std::string sanitizeDecls(std::string_view block, bool allow_remote);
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

// One declaration of a style attribute as written (name and value trimmed,
// comments replaced by a space, the important mark split off).
struct Declaration {
  std::string property;
  std::string value;
  bool important = false;
};
// Parses a style attribute; nothing when it is not a declaration list.
std::optional<std::vector<Declaration>> ParseDeclarations(std::string_view text);

// The colour and length patterns (matched by hand; the tests compare them
// with the patterns themselves).
bool MatchesColorPattern(std::string_view v);
bool MatchesLengthPattern(std::string_view v);

// Whether `s` contains `lower` (given in lower case) without regard to
// ASCII case.
bool ContainsFold(std::string_view s, std::string_view lower);

// Resolves CSS hexadecimal escapes (a backslash and 1 to 6 hex digits, with
// one following white-space character swallowed).
std::string ResolveCSSEscapes(std::string_view v);

}  // namespace orvesta::sanitize
