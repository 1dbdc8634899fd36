// ComposeService: inspecting files and the attachment picker; the methods
// that are one engine call are generated (forwards.cpp).
#include "compose/compose.h"
#include "services/methods.h"
#include "services/runtime.h"

namespace orvesta::services {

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

}  // namespace orvesta::services
