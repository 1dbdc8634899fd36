#include "mime/validate.h"

#include <string>

#include "base/addr_spec.h"
#include "base/ascii.h"
#include "base/text.h"
#include "mime/idna.h"
#include "model/errors.h"

namespace orvesta::mime {
Result<model::Address> ValidateAddress(std::string_view name, std::string_view address, std::string_view field) {
  auto invalid = [&](std::string message) { return Fail(model::Invalid(std::string(field), std::move(message))); };

  name = TrimSpace(name);
  std::string_view addr = TrimSpace(address);
  if (HasLineBreak(name) || HasLineBreak(addr)) return invalid("address contains a line break");
  if (addr.size() >= 2 && addr.front() == '<' && addr.back() == '>') {
    addr = TrimSpace(addr.substr(1, addr.size() - 2));
  }
  if (addr.empty()) return invalid("address is empty");

  const std::string shown(addr);
  const size_t at = addr.rfind('@');
  if (at == std::string_view::npos || at == 0 || at == addr.size() - 1) {
    return invalid("address must look like user@domain: " + shown);
  }
  std::string_view local = addr.substr(0, at);
  std::string_view domain = addr.substr(at + 1);
  if (local.find_first_of(" \t<>,;\"") != std::string_view::npos ||
      domain.find_first_of(" \t<>,;\"@/\\") != std::string_view::npos) {
    return invalid("address contains invalid characters: " + shown);
  }
  for (char c : local) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 128 || b < 32 || b == 127) {
      return invalid(
          "the part before @ must use plain ASCII characters (internationalised mailbox names are not "
          "supported): " +
          shown);
    }
  }

  if (domain.ends_with('.')) domain.remove_suffix(1);
  // Invalid UTF-8 is refused rather than lower-cased into U+FFFD.
  std::optional<std::string> ascii;
  if (ValidUTF8(domain)) {
    const std::string lowered = ToLower(domain);
    ascii = DomainToASCIIUTS46(lowered);
    if (!ascii) ascii = DomainToASCIIPunycode(lowered);
  }
  if (!ascii || ascii->empty()) return invalid("invalid domain in address: " + shown);
  // The fallback keeps ASCII labels as they are, so characters that no
  // domain may hold ("(", ":", "[" inside a name, empty labels) would get
  // through and make a header that readers cannot parse, or split into
  // several addresses. The domain must be a dot-atom or a domain literal.
  *ascii = AsciiLower(*ascii);
  if (!orvesta::ParseAddrSpec("x@" + *ascii)) return invalid("invalid domain in address: " + shown);

  return model::Address{std::string(name), std::string(local) + "@" + *ascii};
}

}  // namespace orvesta::mime
