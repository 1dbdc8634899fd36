// The start page's first-screen data block: escaping and insertion.
#include "shell/first_screen.h"

namespace orvesta::shell {

std::string ScriptSafeJson(std::string_view json) {
  std::string out;
  out.reserve(json.size() + json.size() / 8);
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      // U+2028 and U+2029.
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // With the loop's own step this passes all three bytes of the separator.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string WithFirstScreen(std::string_view html, std::string_view json) {
  if (json.empty()) return std::string(html);
  std::string block = "<script type=\"application/json\" id=\"";
  block += kFirstScreenId;
  block += "\">";
  block += ScriptSafeJson(json);
  block += "</script>";
  // The last match is taken, as earlier text such as a script may contain the same characters. For
  // "<body></body>" it is 6, so the block lands between the tags.
  const size_t at = html.rfind("</body>");
  std::string out;
  out.reserve(html.size() + block.size());
  if (at == std::string_view::npos) {
    out.append(html);
    out += block;
  } else {
    out.append(html.substr(0, at));
    out += block;
    out.append(html.substr(at));
  }
  return out;
}

}  // namespace orvesta::shell
