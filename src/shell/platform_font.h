// The desktop's interface font, named to the start page. WebKitGTK resolves
// the page's `system-ui` through fontconfig's own list of interface fonts,
// which often misses the font the desktop is set to; the families of the
// interface's font stack that the machine lacks then each cost a fontconfig
// match for every size and weight of the first layout. The window names the
// toolkit's font to the page, whose stack tries it first.
#pragma once

#include <string>
#include <string_view>

namespace orvesta::shell {

// The family of the toolkit's interface font ("Cantarell" of "Cantarell 11",
// the first of a list of families); empty when the toolkit has none. On the
// window's thread.
std::string PlatformFontFamily();

// `family` as a CSS string: every character but letters, digits, space,
// '-', '_' and non-ASCII ones written as a CSS escape, so that nothing of it
// can end the string or the style element. Empty for an empty family or
// text that is not UTF-8 (a NUL included).
std::string CssFamilyString(std::string_view family);

// `html` with a style element that sets the page's `--platform-font` to
// `family` and a comma (the stack's first entry), inserted before its
// "</head>"; `html` unchanged when it has none or when `family` is empty or
// not UTF-8.
std::string WithPlatformFont(std::string_view html, std::string_view family);

}  // namespace orvesta::shell
