#include "engine/engine.h"
#include "model/errors.h"

namespace orvesta::engine {

namespace {
Error notBuilt() { return model::NewError(model::CodeInternal, "not built yet"); }
}  // namespace

Result<model::Folder> Engine::CreateFolder(const Context&, const std::string&, int64_t, const std::string&) {
  return Fail(notBuilt());
}
Status Engine::DeleteFolder(const Context&, const std::string&, int64_t) { return Fail(notBuilt()); }
Status Engine::ReorderFolders(const Context&, const std::string&, const std::vector<int64_t>&) {
  return Fail(notBuilt());
}
Status Engine::ResetFolderOrder(const Context&, const std::string&) { return Fail(notBuilt()); }
Result<model::Folder> Engine::RenameFolder(const Context&, const std::string&, int64_t, const std::string&) {
  return Fail(notBuilt());
}

}  // namespace orvesta::engine
