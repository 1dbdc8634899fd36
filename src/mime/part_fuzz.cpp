// Fuzzes PartByPath: the first line of the input is the section path, the
// rest the message. Also feeds the halves to DecodePart.
#include <cstdint>
#include <string>

#include "mime/part.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view path = nl == std::string_view::npos ? in : in.substr(0, nl);
  std::string_view message = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  (void)orvesta::mime::PartByPath(message, path);
  for (const char* p : {"1", "2", "1.1", "2.1"}) (void)orvesta::mime::PartByPath(message, p);
  size_t mid = message.find("\n\n");
  if (mid != std::string_view::npos) {
    (void)orvesta::mime::DecodePart(message.substr(0, mid), message.substr(mid + 2));
  }
  return 0;
}
