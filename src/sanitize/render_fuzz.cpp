// Fuzz target: Render (both switches), ToText, Snippet, SanitizeCSS and the
// tokenizer on arbitrary bytes. Beyond not crashing, it checks the output
// invariants a display relies on.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sanitize/policy.h"
#include "sanitize/sanitize.h"
#include "sanitize/tokenizer.h"
#include "sanitize/url.h"

using namespace orvesta::sanitize;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Lower-cased copy for the invariant checks.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  InlineParts parts;
  parts["a"] = InlinePart{"image/png", "PNG"};
  for (bool remote : {false, true}) {
    Rendered r = Render(in, parts, remote);
    std::string low = Lower(r.html);
    Check(low.find("<script") == std::string::npos);
    Check(low.find("<iframe") == std::string::npos);
    Check(low.find("<object") == std::string::npos);
    Check(remote ? r.blocked == 0 : r.blocked >= 0 && r.blocked <= kMaxImages);
    // No more images than a message shows.
    size_t images = 0;
    for (size_t p = low.find("<img"); p != std::string::npos; p = low.find("<img", p + 4)) images++;
    Check(images <= static_cast<size_t>(kMaxImages));
    // The leading style element is the only one, and CSS never holds "<".
    size_t style_end = low.find("</style>");
    if (style_end != std::string::npos) {
      Check(low.rfind("<style>", 0) == 0);
      Check(low.find('<', 7) == style_end);
      Check(low.find("<style", 1) == std::string::npos);
      // What was written reads back as written: sanitising it again
      // changes nothing.
      std::string sheet = r.html.substr(7, style_end - 7);
      Check(SanitizeCSS(sheet, remote) == sheet);
    }
    // Every tag the output holds is re-tokenised the same way: no
    // attribute named on*, no attribute value with a script URL.
    Tokenizer tz(r.html);
    Token t;
    while (tz.Next(t)) {
      if (t.type != TokenType::kStartTag) continue;
      for (const auto& a : t.attrs) {
        Check(!(a.name.size() > 2 && a.name[0] == 'o' && a.name[1] == 'n'));
        if (a.name == "style") {
          Check(a.value.find('\\') == std::string::npos);
          Check(SanitizeStyleAttr(a.value, remote) == a.value);
        }
        if (a.name == "href" || a.name == "src") {
          std::string v = Lower(a.value);
          Check(v.rfind("http:", 0) == 0 || v.rfind("https:", 0) == 0 ||
                v.rfind("mailto:", 0) == 0 || v.rfind("data:image/", 0) == 0 ||
                v.rfind("blocked:http", 0) == 0);
        }
      }
    }
  }
  std::string text = ToText(in);
  std::string snip = Snippet("", in, 200);
  Check(snip.size() <= 200 * 4);
  std::string css = SanitizeCSS(in, true);
  Check(css.find('<') == std::string::npos);
  if (auto u = ParseURL(in)) {
    auto again = ParseURL(u->Serialize());
    Check(again.has_value() && again->Serialize() == u->Serialize());
  }
  return 0;
}
