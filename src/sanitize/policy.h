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

// The most images a message shows. A browser takes time that grows faster
// than their number to lay out many images (a frame of 5,000 images that
// fetch nothing takes seconds, 50,000 minutes), and each one with remote
// content allowed is a request. Images past the bound are dropped, their
// alt text written in their place.
inline constexpr int kMaxImages = 250;

// The most bytes of alt text that images dropped at the bounds (kMaxImages,
// kMaxRemote) write together, as much as one attribute value keeps. Past it
// they leave nothing: 50,000 images leave some 270 KB of alt text in one
// line box, which the browser lays out again each time one of the images it
// loads arrives (40 to 100 ms each, 250 of them back to back).
inline constexpr size_t kMaxDroppedAlt = kMaxAttrValue;

// The most remote addresses (image sources and backgrounds, in attributes,
// style attributes and style sheets) a message keeps with remote content
// allowed: the bound of the requests it can make. Those past it are
// dropped.
inline constexpr int kMaxRemote = 250;

// The most elements and the most bytes of text a message shows. Past them
// the body ends, with a note that says so: a browser lays out a body of
// hundreds of thousands of elements (a table of 200,000 cells, say) in
// seconds, during which the page does nothing else. A line break (br, wbr)
// counts as a quarter of an element: it costs the browser about what a
// character does, and a mailing list's digest has one at the end of every
// line. Long ordinary mail stays within the bound: a shop's newsletter of
// 200 products in layout tables has about 4,900 elements, a digest of 150
// messages about 4,100. The text bound is higher: a letter of one long word
// or run of a few megabytes shows whole (its breaks keep it cheap), and the
// elements of ordinary HTML reach their bound long before their text
// reaches its own. The message's source shows all of it.
inline constexpr int kMaxElements = 6000;
inline constexpr int kElementWeight = 4;
inline constexpr int kLineBreakWeight = 1;
inline constexpr size_t kMaxText = size_t{4} << 20;

// The note that ends a body cut at those bounds.
inline constexpr std::string_view kCutNote =
    "This message is too long to show in full; the rest of it is left out. \"View source\" shows the whole message.";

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
  // What a display policy kept within the bounds of one message.
  struct Bounds {
    int remote_left = kMaxRemote;  // addresses left; below 0 once one was refused
    int shortened = 0;             // attribute values cut
    int images_dropped = 0;        // images past kMaxImages
    int images_silent = 0;         // of those, the ones past kMaxDroppedAlt (which wrote nothing)
    size_t dropped_alt_left = kMaxDroppedAlt;  // bytes of alt text dropped images may still write
    bool cut = false;              // the body ends early (kMaxElements, kMaxText)
  };
  // The same, within `bounds` (which start where a style sheet left them).
  void SanitizeTo(std::string& out, std::string_view html, Bounds& bounds) const;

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
