// Internal steps of the on-demand reads (older mail, bodies, parts and
// server search), shared with their tests.
#pragma once

#include <cstdint>
#include <string_view>

#include "imapx/client.h"
#include "mime/part.h"
#include "model/records.h"

namespace orvesta::syncer {

// The IMAP criteria of a search request (all must hold; none matches every
// message). Texts are trimmed; dates are the UTC calendar days.
imapx::SearchCriteria searchCriteria(const model::SearchRequest& req);

// The part's MIME header and content fetched and decoded; a decoding
// failure is "internal" "cannot decode MIME part <path>: <error>".
Result<mime::DecodedPart> fetchDecoded(const Context& ctx, imapx::Client& client, uint32_t uid,
                                       std::string_view path);

}  // namespace orvesta::syncer
