#include "engine/engine.h"
#include "model/errors.h"

namespace orvesta::engine {

namespace {
Error notBuilt() { return model::NewError(model::CodeInternal, "not built yet"); }
}  // namespace

Result<std::vector<model::Folder>> Engine::Folders(const Context&, const std::string&) { return Fail(notBuilt()); }
Status Engine::RefreshFolders(const std::string&) { return Fail(notBuilt()); }
Result<model::ListPage> Engine::List(const Context&, const model::ListRequest&) { return Fail(notBuilt()); }
Status Engine::SyncFolder(const std::string&, int64_t) { return Fail(notBuilt()); }
void Engine::SetViewedFolder(const std::string&, int64_t) {}
Result<int64_t> Engine::LoadOlder(const Context&, const std::string&, int64_t, int64_t) { return Fail(notBuilt()); }
Result<model::MessageDetail> Engine::Open(const Context&, const model::MessageRef&, bool) { return Fail(notBuilt()); }
Result<model::Bytes> Engine::RawSource(const Context&, const model::MessageRef&) { return Fail(notBuilt()); }
Result<mime::DecodedPart> Engine::Part(const Context&, const model::PartRef&) { return Fail(notBuilt()); }
model::SenderLogo Engine::SenderLogo(const Context&, const std::string&) { return {}; }

}  // namespace orvesta::engine
