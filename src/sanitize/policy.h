// The allow-list policies that sanitise HTML for display, and the URL and
// style-attribute rules they apply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvesta::sanitize {

// The longest attribute value kept (URLs and styles aside), in bytes. A
// browser lays out a title or alt text in time that grows faster than its
// length, and a tooltip or the text in place of an image needs no more
// than a few lines.
inline constexpr size_t kMaxAttrValue = 4096;

// The most characters (code points) of a title kept. The window shows a
// title as a tooltip of one line wherever it has no white space to wrap at,
// and its toolkit cannot draw one wider than 32,767 px (a black band shows
// across the screen instead); a few lines is all a tooltip is for.
inline constexpr size_t kMaxTitleChars = 300;

// A title gets a break opportunity (a zero-width space) after every
// kTitleRunChars characters of a run without white space. A tooltip wraps
// only where it may break a line, so three hundred characters without one
// draw a tooltip of one line some 2,400 px wide, past the edge of a screen;
// two dozen characters of any letters fit on one (and a word that long is
// rare enough that a break inside it does no harm).
inline constexpr size_t kTitleRunChars = 24;

class Policy {
 public:
  enum class Kind { kBlocking, kRemote, kStrip };
  explicit Policy(Kind kind) : kind_(kind) {}

  // The sanitised HTML: allowed elements with their allowed attributes,
  // text escaped, comments and doctypes removed, other tags removed (and
  // the content of script, style and the like with them). A kept attribute
  // value other than a URL or a style is cut to kMaxAttrValue bytes, a
  // title to kMaxTitleChars characters (with break opportunities in its
  // long runs, kTitleRunChars).
  std::string Sanitize(std::string_view html) const;
  // The same, appended to `out`; `shortened`, when given, counts the
  // attribute values that were cut to kMaxAttrValue bytes.
  void SanitizeTo(std::string& out, std::string_view html, int* shortened = nullptr) const;

 private:
  Kind kind_;
};

// The display policies and the tag-stripping policy, made once.
const Policy& blockingPolicy();
const Policy& remotePolicy();
const Policy& stripPolicy();

// A display policy with remote content allowed or blocked.
Policy newPolicy(bool allow_remote);

// The URL rule for a's href and img's src: the serialised URL when it is
// accepted. `has_host` tells whether it has a host, `http` whether its
// scheme is http or https.
std::optional<std::string> CheckURL(std::string_view value, bool* has_host, bool* http);

// A style attribute filtered declaration by declaration; nothing when no
// declaration survives or it does not parse.
std::optional<std::string> SanitizeStyleAttr(std::string_view value, bool allow_remote);

}  // namespace orvesta::sanitize
