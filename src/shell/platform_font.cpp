// The desktop's interface font: read from the toolkit, written into the
// start page.
#include "shell/platform_font.h"

#include <gtk/gtk.h>

#include <cstdio>

namespace orvesta::shell {

// Pango separates the family from the style and size, so that "Cantarell Bold 11" gives
// "Cantarell". Each missing piece on the way gives an empty string, which WithPlatformFont takes
// as no font.
std::string PlatformFontFamily() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return "";
  gchar* name = nullptr;
  g_object_get(settings, "gtk-font-name", &name, nullptr);
  if (!name) return "";
  PangoFontDescription* desc = pango_font_description_from_string(name);
  g_free(name);
  std::string family;
  if (const char* f = pango_font_description_get_family(desc)) family = f;
  pango_font_description_free(desc);
  // A list of families: the first.
  family = family.substr(0, family.find(','));
  // Spaces around the name are cut; a name of nothing but spaces counts as none.
  const size_t start = family.find_first_not_of(' ');
  if (start == std::string::npos) return "";
  return family.substr(start, family.find_last_not_of(' ') - start + 1);
}

std::string CssFamilyString(std::string_view family) {
  if (family.empty() || !g_utf8_validate(family.data(), static_cast<gssize>(family.size()), nullptr)) return "";
  std::string out = "\"";
  for (const char ch : family) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up belong to multi-byte characters, already validated above, and are copied
    // one by one.
    if (g_ascii_isalnum(c) || c == ' ' || c == '-' || c == '_' || c >= 0x80) {
      out += ch;
    } else {
      char esc[8];
      // The space ends the escape. Without it "<b" would become "\3cb", a single other character,
      // instead of "\3c b". At most three characters and the space are written, which fits the
      // buffer.
      std::snprintf(esc, sizeof esc, "\\%x ", c);
      out += esc;
    }
  }
  out += '"';
  return out;
}

std::string WithPlatformFont(std::string_view html, std::string_view family) {
  const std::string value = CssFamilyString(family);
  // The first match counts, and only in lower case.
  const size_t at = html.find("</head>");
  if (value.empty() || at == std::string_view::npos) return std::string(html);
  const std::string block = "<style>:root{--platform-font:" + value + ",}</style>";
  std::string out;
  out.reserve(html.size() + block.size());
  out.append(html.substr(0, at));
  out += block;
  out.append(html.substr(at));
  return out;
}

}  // namespace orvesta::shell
