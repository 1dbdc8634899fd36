// The data the start page carries for its first screen: JSON text written
// into the document as an inert data block (never markup), which the page's
// first script reads before the rest of the interface has loaded.
#pragma once

#include <string>
#include <string_view>

namespace orvesta::shell {

// The element of the start page that holds the data.
inline constexpr std::string_view kFirstScreenId = "first-screen";

// `json` made safe inside a <script type="application/json"> element: every
// '<', '>' and '&' and the two line separators written as JSON escapes, so
// that no text of the data can end the element or start markup, and the
// element's text still parses to the same value.
std::string ScriptSafeJson(std::string_view json);

// `html` with the data block inserted before its "</body>" (at its end when
// it has none); `html` unchanged when `json` is empty.
std::string WithFirstScreen(std::string_view html, std::string_view json);

}  // namespace orvesta::shell
