// Checking and normalising one address of a message being written, before
// the message is built.
#pragma once

#include <string_view>

#include "base/error.h"
#include "model/records.h"

namespace orvesta::mime {

// The display name trimmed and the address normalised: angle brackets
// removed, one trailing dot of the domain dropped, the domain lower-cased
// and in its ASCII ("xn--") form, the local part unchanged. A failure is an
// "invalidInput" MailError whose Field is `field`.
Result<model::Address> ValidateAddress(std::string_view name, std::string_view address, std::string_view field);

}  // namespace orvesta::mime
