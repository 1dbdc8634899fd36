// Pieces of the engine's reading operations that tests reach directly.
#pragma once

#include "model/records.h"
#include "model/refs.h"
#include "store/store.h"

namespace orvesta::engine {

// The opened message: the summary row's fields under the reference's
// account, folder and UID, the body's text and addresses (the row's where
// the body has none), the HTML through the sanitiser (remote images
// disarmed unless `allowRemote`), and every part as an attachment with its
// part URL.
model::MessageDetail detailOf(const model::MessageRef& ref, const store::SummaryRow& row, const store::Body& body,
                              bool allowRemote);

}  // namespace orvesta::engine
