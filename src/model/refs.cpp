/*
 * Joins a message's three identity fields into one slash-separated key.
 */
#include "model/refs.h"

#include <fmt/format.h>

namespace orvesta::model {

std::string MessageRef::Key() const { return fmt::format("{}/{}/{}", AccountID, FolderID, UID); }

}  // namespace orvesta::model
