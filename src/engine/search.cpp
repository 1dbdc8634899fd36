#include "engine/engine.h"
#include "model/errors.h"

namespace orvesta::engine {

namespace {
Error notBuilt() { return model::NewError(model::CodeInternal, "not built yet"); }
}  // namespace

Result<model::SearchResult> Engine::Search(const Context&, const model::SearchRequest&) { return Fail(notBuilt()); }

}  // namespace orvesta::engine
