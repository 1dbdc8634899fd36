// ComposeService: forwards to the composer, and the attachment picker.
#include "compose/compose.h"
#include "engine/engine.h"
#include "services/methods.h"
#include "services/runtime.h"

namespace orvesta::services {

Result<model::ComposeRequest> ComposeService_Prepare(const Context& ctx, const std::string& mode,
                                                      const model::MessageRef& ref) {
  auto e = eng();
  if (!e) return Fail(e.error());
  return (*e)->Prepare(ctx, mode, ref);
}

Result<std::vector<model::ComposeAttachment>> ComposeService_InspectFiles(const Context&, const Strings& paths) {
  return compose::InspectFiles(paths);
}

Result<std::vector<model::ComposeAttachment>> ComposeService_PickAttachments(const Context& ctx) {
  auto s = shell();
  if (!s) return Fail(notWired());
  auto chosen = s->OpenFileDialog(ctx, OpenDialogOptions{.title = "Attach files", .multiple = true,
                                                         .canCreateFolders = true});
  if (!chosen) {
    if (chosen.error().Is(DialogCancelled())) return std::vector<model::ComposeAttachment>{};
    return Fail(chosen.error());
  }
  if (chosen->empty()) return std::vector<model::ComposeAttachment>{};
  return compose::InspectFiles(*chosen);
}

Result<model::SendHandle> ComposeService_Send(const Context& ctx, const model::ComposeRequest& req) {
  auto e = eng();
  if (!e) return Fail(e.error());
  return (*e)->Send(ctx, req);
}

Status ComposeService_SaveDraft(const Context& ctx, const model::ComposeRequest& req) {
  auto e = eng();
  if (!e) return Fail(e.error());
  return (*e)->SaveDraft(ctx, req);
}

Status ComposeService_DiscardDraft(const Context& ctx, const model::MessageRef& ref) {
  auto e = eng();
  if (!e) return Fail(e.error());
  return (*e)->DiscardDraft(ctx, ref);
}

Status ComposeService_Discard(const Context& ctx, const model::ComposeRequest& req) {
  auto e = eng();
  if (!e) return Fail(e.error());
  return (*e)->DiscardCompose(ctx, req);
}

Result<std::vector<model::ComposeState>> ComposeService_States(const Context& ctx, const Strings& ids) {
  auto e = eng();
  if (!e) return Fail(e.error());
  return (*e)->ComposeStates(ctx, ids);
}

}  // namespace orvesta::services
