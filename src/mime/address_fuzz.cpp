// Fuzzes the address, message-id and date parsers and the encoded-word
// and parameter decoders, all of which read header values from outside.
// A parsed addr-spec must parse again to itself.
#include <cstdint>
#include <string>

#include "mime/address.h"
#include "mime/dates.h"
#include "mime/msgid.h"
#include "mime/rfc2047.h"
#include "mime/rfc2231.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvesta::mime;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto list = ParseAddressList(in)) {
    for (const auto& m : *list) {
      if (m.address.find('@') == std::string::npos) __builtin_trap();
    }
  }
  (void)ParseAddress(in);
  if (auto spec = ParseAddrSpec(in)) {
    if (IsDotAtom(spec->substr(0, spec->rfind('@')))) {
      auto again = ParseAddrSpec(*spec);
      if (!again || *again != *spec) __builtin_trap();
    }
  }
  (void)LenientAddressList(in);
  (void)ParseMsgIDList(in);
  (void)LenientMsgIDs(in, 1);
  (void)ParseDate(in);
  (void)LenientDate(in);
  (void)DecodeHeaderText(in);
  (void)ParseMediaType(in);
  return 0;
}
