// The steps of the engine's search that tests reach directly.
#pragma once

#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/records.h"
#include "store/store.h"

namespace orvesta::engine {

class Engine;

// One folder: the server search on the account's fetch connection, or the
// local store's answer (Offline set) when the server cannot be reached.
Result<model::SearchResult> searchFolder(Engine& e, const Context& ctx, const store::FolderRow& folder,
                                         const model::SearchRequest& req);

// Every selectable folder of the request's account, the all-mail folders
// last without the messages an earlier folder already returned.
Result<model::SearchResult> searchAllFolders(Engine& e, const Context& ctx, const model::SearchRequest& req);

// Newest internal date first; equal dates by folder id, then UID, both
// descending. Stable.
void sortSearchItems(std::vector<model::MessageSummary>& items);

}  // namespace orvesta::engine
