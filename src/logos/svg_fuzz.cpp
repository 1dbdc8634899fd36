// Fuzzes what a sender's domain controls: the SVG check and its XML reader,
// the BIMI record parser and the sender-domain rules. Nothing may crash;
// an accepted SVG reads to its end in the XML reader; a mail domain never
// holds what could change the host a lookup goes to.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logos/internal.h"
#include "logos/xml_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvesta::logos;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!ValidateSVG(in)) {
    xmlReader rd(in);
    for (int i = 0;; ++i) {
      auto t = rd.Next();
      if (!t) std::abort();
      if (t->kind == xmlToken::End) break;
      if (t->kind == xmlToken::Directive) std::abort();
    }
  }
  (void)parseBIMI(in);
  (void)looksLikeSVG(in);
  if (auto d = DomainOf(in)) {
    if (d->empty() || d->find('.') == std::string::npos) std::abort();
    if (d->find_first_of(" \t/\\:@[]") != std::string::npos) std::abort();
    if (IPAddress::Parse(*d)) std::abort();
    if (*d == "localhost" || d->ends_with(".localhost")) std::abort();
  }
  return 0;
}
