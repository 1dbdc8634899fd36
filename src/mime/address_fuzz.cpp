// Fuzzes the address, message-id and date parsers and the encoded-word
// and parameter decoders, all of which read header values from outside.
// An addr-spec that the strict check accepts reads the same as a mailbox.
#include <cstdint>
#include <string>

#include "base/addr_spec.h"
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
  // What the strict check of account settings accepts, the mailbox
  // parser reads as the same address.
  if (auto spec = orvesta::ParseAddrSpec(in)) {
    auto m = ParseAddress(in);
    if (!m || m->address != spec->local + "@" + spec->domain) __builtin_trap();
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
