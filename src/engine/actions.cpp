#include "engine/engine.h"
#include "model/errors.h"

namespace orvesta::engine {

namespace {
Error notBuilt() { return model::NewError(model::CodeInternal, "not built yet"); }
}  // namespace

Status Engine::MarkRead(const Context&, const std::vector<model::MessageRef>&, bool) { return Fail(notBuilt()); }
Status Engine::SetFlagged(const Context&, const std::vector<model::MessageRef>&, bool) { return Fail(notBuilt()); }
Status Engine::Delete(const Context&, const std::vector<model::MessageRef>&) { return Fail(notBuilt()); }
Status Engine::Archive(const Context&, const std::vector<model::MessageRef>&) { return Fail(notBuilt()); }
Status Engine::Move(const Context&, const std::vector<model::MessageRef>&, int64_t) { return Fail(notBuilt()); }
Status Engine::EmptyTrash(const Context&, const std::string&, int64_t) { return Fail(notBuilt()); }
Status Engine::DiscardDraft(const Context&, const model::MessageRef&) { return Fail(notBuilt()); }
Status Engine::enqueueAppend(const Context&, std::string_view, std::string_view, const model::Bytes&,
                             const store::OpPayload&) {
  return Fail(notBuilt());
}
Status Engine::enqueueComposeFlag(const Context&, const model::MessageRef&, std::string_view) {
  return Fail(notBuilt());
}
Status Engine::enqueueExpunge(const Context&, const model::MessageRef&, std::string_view) { return Fail(notBuilt()); }
Result<store::FolderRow> Engine::resolveRole(const Context&, const std::string&, const std::string&) {
  return Fail(notBuilt());
}
void Engine::kickOps(const std::string&) {}

}  // namespace orvesta::engine
