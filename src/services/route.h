// The part route's helpers (internal).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "services/services.h"

namespace orvesta::services {

// The policy of every served part: nothing runs, only data: images.
inline constexpr char kPartPolicy[] = "default-src 'none'; img-src data:; style-src 'unsafe-inline'; sandbox";

// The keys of a query with their first values, percent-decoded ("+" is a
// space); none for a malformed escape.
std::optional<std::map<std::string, std::string>> parseQuery(std::string_view rawQuery);
// The Content-Type of a served part: a non-text type bare; a text type
// with the charset "utf-8" (its bytes were converted) unless the declared
// charset is one the conversion does not know, which is kept.
std::string servedContentType(std::string_view type, const std::map<std::string, std::string>& params);
bool charsetKnown(std::string_view name);
// "type; key=value" with each value a token, a quoted string, or, when not
// ASCII, the RFC 2231 form key*=utf-8''%XX.
std::string formatMediaType(std::string_view type, const std::vector<std::pair<std::string, std::string>>& params);

// The answer to a part the engine could not give: none (write false) for a
// cancellation without a MailError, 404 for "invalidInput" and "notFound",
// 502 for everything else.
HttpResponse partFailure(const Error& err);

// The reader's frame script, exactly as frontend/src/features/reader/frame-script.js.
std::string_view FrameScript();

}  // namespace orvesta::services
